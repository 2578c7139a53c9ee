// The clean form of member names, and hard links followed to the file they share.
#include "inspect/read/member_names.h"

#include <string>
#include <unordered_map>
#include <vector>

std::vector<std::string> path_components(const std::string &path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    // The <= lets the text after the last '/' be taken, and an empty path yields no parts. For
    // example "a//./b/" gives a and b; ".." is kept as it stands.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

std::string first_component(const std::string &path)
{
    std::vector<std::string> parts = path_components(path);
    return parts.empty() ? std::string() : parts[0];
}

std::string clean_member_name(const std::string &name, int is_directory)
{
    std::string clean = !name.empty() && name[0] == '/' ? "/" : "";
    for (const std::string &part : path_components(name))
        clean += part + "/";
    // Drops the trailing '/' of a non-directory but not a lone "/". "/./usr//lib/" becomes
    // "/usr/lib" as a file and "/usr/lib/" as a directory.
    if (!is_directory && clean.size() > 1)
        clean.pop_back();
    return clean;
}

std::string member_place(const payload_member &member)
{
    const std::string &path = member.path;
    // Only one trailing '/' is removed, and "/" itself is kept.
    return path.size() > 1 && path.back() == '/' ? path.substr(0, path.size() - 1) : path;
}

std::vector<size_t> data_holders(const std::vector<payload_member> &members)
{
    std::vector<size_t> holders(members.size(), NO_MEMBER);
    std::unordered_map<std::string, size_t> latest;  // the holder at each place so far
    for (size_t index = 0; index < members.size(); ++index) {
        const payload_member &member = members[index];
        if (member.kind == MEMBER_FILE) {
            holders[index] = index;
        } else if (member.kind == MEMBER_HARDLINK) {
            auto found = latest.find(member.link_target);
            holders[index] = found == latest.end() ? NO_MEMBER : found->second;
        }
        // Recorded for every member, with NO_MEMBER for a directory or symbolic link, so a later
        // member at the same place hides the earlier file. Only earlier members are in the map:
        // for file a, b linking to a and c linking to b, all three get 0.
        latest[member_place(member)] = holders[index];
    }
    return holders;
}
