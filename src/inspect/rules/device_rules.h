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
// names the script; a CR LF finding points at the first such line. Each finding says the fix.
void check_script_text(const std::string &where, const std::string &text, std::vector<finding> &findings);

// A lifecycle script's permission bits: the device runs it, so someone must be able to.
void check_script_mode(const std::string &where, unsigned mode, std::vector<finding> &findings);

// apkg.rc text the build misreads: a UTF-8 byte order mark glued to the first key, and CR
// line ends without LF, which make the whole file one line.
void check_descriptor_text(const std::string &where, const std::string &text, std::vector<finding> &findings);

// A value as the build took it, and where it came from: apkg.rc and the line the build kept
// it from, or apkg.xml in an image (line 0).
struct placed_value {
    std::string value;
    std::string where;
    long line;
};

// Firmware bounds, each empty or dotted numbers, the minimum not above the maximum.
void check_firmware_bounds(const placed_value &minimum, const placed_value &maximum, std::vector<finding> &findings);

// Set-user-ID, set-group-ID and world-writable permission bits of one member or file;
// symbolic links, whose bits mean nothing, are the caller's to leave out.
void check_mode_bits(const std::string &where, unsigned mode, std::vector<finding> &findings);

// Version control and CI data that `path` lies in or is, each told once, `reported` holding
// what was told: a version control folder (.git, .svn, .hg, .bzr, CVS) as vcs-directory, and
// a control file or CI folder (.gitignore, .gitattributes, .github, .gitlab-ci.yml, ...) as
// vcs-control-file. Empty and "." components are dropped, so that a member and the file it
// was packed from agree; `in_image` says whether it was packed or would be.
void check_version_control(const std::string &path, int in_image, std::set<std::string> &reported,
                           std::vector<finding> &findings);

// A package name or version, as the header carries it, that no author meant: the tail of a
// key the build found inside a line (": "), blanks, bytes outside printable ASCII, or any
// other character than letters, digits, ".", "-" and "_", which shells, globs and other
// systems' file names read otherwise. `subject` opens the message ("the header's version",
// "Version: value"). A name the build refuses is left to unsafe-name, an empty one to
// missing-key.
void check_name_value(const std::string &subject, const placed_value &name, std::vector<finding> &findings);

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
// `where` names the file the finding points at, "" for the image as a whole.
void report_owners(const owner_tally &tally, const char *what, const std::string &where,
                   std::vector<finding> &findings);

#endif
