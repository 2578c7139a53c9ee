// Problems that the build lets through and the device reveals, judged alike for images and
// add-on directories.
#ifndef ADDONSMITH_DEVICE_RULES_H
#define ADDONSMITH_DEVICE_RULES_H

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "inspect/findings.h"

// A name holding a byte below 0x20 or 0x7F, which breaks the device's listings and scripts.
int has_control_bytes(const std::string &name);

// Lifecycle script text: a #! line, and lines that end in LF rather than CR LF. `where`
// names the script; a CR LF finding adds the first such line's number to it.
void check_script_text(const std::string &where, const std::string &text, std::vector<finding> &findings);

// apkg.rc text the build misreads: a UTF-8 byte order mark glued to the first key, and CR
// line ends without LF, which make the whole file one line.
void check_descriptor_text(const std::string &where, const std::string &text, std::vector<finding> &findings);

// Firmware bounds, each empty or dotted numbers, the minimum not above the maximum.
void check_firmware_bounds(const std::string &minimum, const std::string &minimum_where,
                           const std::string &maximum, const std::string &maximum_where,
                           std::vector<finding> &findings);

// Set-user-ID, set-group-ID and world-writable permission bits of one member or file;
// symbolic links, whose bits mean nothing, are the caller's to leave out.
void check_mode_bits(const std::string &where, unsigned mode, std::vector<finding> &findings);

// A vcs-directory finding for the version control folder (.git, .svn, .hg, .bzr, CVS) that
// `path` lies in or is, once a folder: `reported` holds the folders already told. Empty and
// "." components are dropped, so that a member and the file it was packed from agree.
void check_version_control(const std::string &path, const char *message, std::set<std::string> &reported,
                           std::vector<finding> &findings);

// A package name or version in the header that no author meant: the tail of a key the
// build found inside a line (": "), blanks, or bytes outside printable ASCII.
void check_header_value(const char *what, const std::string &value, std::vector<finding> &findings);

// Members or files owned by others than root, told once with the first of them. An owner
// name counts as much as an id: tar, unpacking as root, gives a member to the user or group
// its name names on the device, whatever id it carries.
struct owner_tally {
    long owned_by_others;
    long total;
    int names_count;  // an owner name other than root's made one of them another's
    std::string first_path, first_user, first_group;
    int64_t first_uid, first_gid;
};
void count_owner(owner_tally &tally, const std::string &path, int64_t uid, int64_t gid, const std::string &user = "",
                 const std::string &group = "");
void report_owners(const owner_tally &tally, const char *what, std::vector<finding> &findings);

#endif
