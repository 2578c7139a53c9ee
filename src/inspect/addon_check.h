// Checking an add-on directory before it is packed, without changing it.
#ifndef ADDONSMITH_ADDON_CHECK_H
#define ADDONSMITH_ADDON_CHECK_H

#include <cstdio>
#include <string>
#include <vector>

struct addon_finding {
    std::string where;  // "apkg.rc:LINE" or a path relative to the add-on directory
    int is_error;       // 0 for a warning
    std::string message;
};

// Replays apkg.rc through the build's own descriptor reader and reports what the build
// would take: keys found inside other lines, values cut to their field, unclean numbers,
// duplicate keys, mandatory keys missing or empty, names the build refuses.
void check_descriptor_file(const std::string &directory, std::vector<addon_finding> &findings);

// The lifecycle scripts: present, regular, executable, a #! line, no CR LF, sh -n clean.
void check_lifecycle_scripts(const std::string &directory, std::vector<addon_finding> &findings);

// Editor backups and temporary files anywhere in the directory, which the build would pack.
void check_stray_files(const std::string &directory, std::vector<addon_finding> &findings);

// All of the above; 0 when `directory` is no readable directory (nothing is checked then).
int check_addon_directory(const std::string &directory, std::vector<addon_finding> &findings,
                          std::string &error);

// "WHERE: error: MESSAGE" or "WHERE: warning: MESSAGE", one line each.
void print_findings(const std::vector<addon_finding> &findings, FILE *out);

#endif
