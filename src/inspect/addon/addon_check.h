// Checking an add-on directory before it is packed, without changing it.
#ifndef ADDONSMITH_ADDON_CHECK_H
#define ADDONSMITH_ADDON_CHECK_H

#include <cstdio>
#include <string>
#include <vector>

#include "inspect/findings.h"

// Replays apkg.rc through the build's own descriptor reader and reports what the build
// would take: keys found inside other lines, values cut to their field, unclean numbers,
// duplicate keys, mandatory keys missing or empty, names the build refuses, firmware bounds
// the device cannot use, and a byte order mark or CR-only line ends.
void check_descriptor_file(const std::string &directory, std::vector<finding> &findings);

// The lifecycle scripts: present, regular, executable, a #! line, no CR LF, and clean
// syntax for the shell their #! line names.
void check_lifecycle_scripts(const std::string &directory, std::vector<finding> &findings);

// Every file the build would pack: editor leftovers, names with control bytes, devices,
// FIFOs and sockets, hard links, owners other than root, risky permission bits, and an
// apkg.xml or apkg.sign that is not a regular file.
void check_addon_tree(const std::string &directory, std::vector<finding> &findings);

// All of the above; 0 when `directory` is no readable directory (nothing is checked then).
int check_addon_directory(const std::string &directory, std::vector<finding> &findings,
                          std::string &error);

// One finding line each: "error[NAME]: WHERE: MESSAGE" or "warning[NAME]: WHERE: MESSAGE".
void print_findings(const std::vector<finding> &findings, FILE *out);

#endif
