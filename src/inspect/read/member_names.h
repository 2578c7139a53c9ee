// Member names in their one clean form, and what each hard link stands for.
#ifndef ADDONSMITH_MEMBER_NAMES_H
#define ADDONSMITH_MEMBER_NAMES_H

#include <cstddef>
#include <string>
#include <vector>

#include "inspect/image_inspection.h"

// Path components with "." and empty ones (from "//" or a trailing "/") dropped.
std::vector<std::string> path_components(const std::string &path);

// The first path component of a member, "." and empty components skipped.
std::string first_component(const std::string &path);

// The one form the build writes a name in: no "." or empty component (a leading "/" kept, so
// that the rules still see an absolute path), and a trailing "/" exactly on a directory.
std::string clean_member_name(const std::string &name, int is_directory);

// A member's name without the trailing "/" of a directory: the path it takes on disk.
std::string member_place(const payload_member &member);

// For each member, the index of the regular file whose data it holds on disk: its own for a
// file; for a hard link, that of the member it names, the last one of that name before it,
// itself resolved; NO_MEMBER for anything else or a link to nothing such.
constexpr size_t NO_MEMBER = static_cast<size_t>(-1);
std::vector<size_t> data_holders(const std::vector<payload_member> &members);

#endif
