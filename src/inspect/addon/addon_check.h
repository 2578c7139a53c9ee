// Checking an add-on directory before it is packed, without changing it.
#ifndef ADDONSMITH_ADDON_CHECK_H
#define ADDONSMITH_ADDON_CHECK_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "inspect/findings.h"

// Replays apkg.rc through the build's own descriptor reader and reports what the build
// would take: keys found inside other lines, values cut to their field, unclean numbers,
// duplicate keys, mandatory keys missing or empty, names the build refuses or that no author
// meant, firmware bounds the device cannot use, and a byte order mark or CR-only line ends.
void check_descriptor_file(const std::string &directory, std::vector<finding> &findings);

// The lifecycle scripts: present, regular, executable, a #! line, no CR LF, and clean
// syntax for the shell their #! line names.
void check_lifecycle_scripts(const std::string &directory, std::vector<finding> &findings);

// What the build would pack below the top of an add-on directory, as it holds them now:
// regular files (a file with several names counted once for its bytes), folders, symbolic
// links, and the largest files, largest first.
struct largest_file {
    std::string path;
    int64_t size;
};
constexpr size_t PACK_LARGEST_COUNT = 5;
struct pack_totals {
    int64_t files, folders, links, bytes;
    std::vector<largest_file> largest;  // at most PACK_LARGEST_COUNT
};

// Every file the build would pack: files and folders this user cannot read, editor
// leftovers and logs, version control and CI files, names with control bytes, devices, FIFOs
// and sockets, hard links, owners other than root, risky permission bits, and an apkg.xml or
// apkg.sign that is not a regular file; and the totals of what it would pack.
void check_addon_tree(const std::string &directory, std::vector<finding> &findings, pack_totals &totals);

// All of the above; 0 when `directory` is no readable directory (nothing is checked then).
int check_addon_directory(const std::string &directory, std::vector<finding> &findings, pack_totals &totals,
                          std::string &error);

// One finding line each: "error[NAME]: WHERE: MESSAGE" or "warning[NAME]: WHERE: MESSAGE".
void print_findings(const std::vector<finding> &findings, FILE *out);

#endif
