// Where members would land, checked in time linear in the length of their names.
#include "inspect/rules/member_paths.h"

#include <climits>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "build/build_record.h"
#include "descriptor/descriptor.h"
#include "inspect/read/member_names.h"
#include "inspect/report/text_escape.h"

static std::string joined(const std::vector<std::string> &parts, size_t count)
{
    std::string path;
    for (size_t index = 0; index < count && index < parts.size(); ++index)
        path += (index ? "/" : "") + parts[index];
    return path;
}

// Whether `path`, taken from the archive's root, stays inside `top`.
static int inside_top(const std::string &top, const std::string &path)
{
    if (path.empty() || path[0] == '/')
        return 0;
    std::vector<std::string> parts = path_components(path);
    for (const std::string &part : parts) {
        if (part == "..")
            return 0;
    }
    return !parts.empty() && parts[0] == top;
}

// The reason a symbolic link is unsafe, "" when it is not.
static const char *symlink_reason(const std::string &link_path, const std::string &target)
{
    if (target.empty())
        return "symbolic link has an empty target";
    if (target[0] == '/')
        return "symbolic link points to an absolute path";
    // Depth of the link's own directory, the top directory counting 1. The directories on the
    // way up are real ones (no member may lie beneath a link), so leading ".." steps are
    // exact; a ".." after a name could climb out of a linked directory, and is refused.
    long depth = static_cast<long>(path_components(link_path).size()) - 1;
    int descended = 0;
    for (const std::string &part : path_components(target)) {
        if (part != "..") {
            descended = 1;
        } else if (descended) {
            return "symbolic link climbs back after descending";
        } else if (--depth < 1) {
            return "symbolic link leads outside the top directory";
        }
    }
    return "";
}

// The reason the member's name alone is wrong, "" when it is not.
static std::string name_reason(const std::string &top_directory, const payload_member &member)
{
    if (member.name_too_long)
        return "member name or link target is longer than the path limit of " + std::to_string(PATH_MAX - 1) +
               " bytes";
    if (member.path.empty())
        return "member has an empty name";
    if (member.path[0] == '/')
        return "member has an absolute path";
    std::vector<std::string> parts = path_components(member.path);
    for (const std::string &part : parts) {
        if (part == "..")
            return "member has a \"..\" component";
    }
    if (parts.empty() || parts[0] != top_directory)
        return "member lies outside the top directory " + printable(top_directory);
    if (parts.size() == 1 && member.kind != MEMBER_DIRECTORY)
        return "top-level member is not a directory";
    if (member.kind == MEMBER_SPECIAL)
        return "member is a device, FIFO or socket";
    return {};
}

int find_path_problem(const std::string &top_directory, const payload_member &member, path_problem &problem)
{
    problem.kind = member.kind == MEMBER_SPECIAL ? FINDING_SPECIAL_FILE : FINDING_UNSAFE_PATH;
    problem.reason = name_reason(top_directory, member);
    problem.of_link = 0;
    problem.target = printable(member.link_target);
    if (!problem.reason.empty())
        return 1;
    if (member.kind == MEMBER_SYMLINK)
        problem.reason = symlink_reason(member.path, member.link_target);
    else if (member.kind == MEMBER_HARDLINK && !inside_top(top_directory, member.link_target))
        problem.reason = "hard link points outside the top directory";
    // The extraction would write this data into the file linked to, with the link's mode:
    // not what the check saw of that file.
    else if (member.kind == MEMBER_HARDLINK && member.size > 0)
        problem.reason = "hard link carries " + std::to_string(member.size) + " bytes of its own";
    problem.of_link = !problem.reason.empty();
    return problem.of_link;
}

std::string member_problem(const std::string &top_directory, const payload_member &member, finding_id *problem_kind)
{
    path_problem problem;
    const int found = find_path_problem(top_directory, member, problem);
    if (problem_kind)
        *problem_kind = problem.kind;
    if (!found || member.path.empty())
        return problem.reason;
    const std::string line = problem.reason + ": " + printable(member.path);
    if (member.name_too_long)
        return line + "...";
    return problem.of_link ? line + " -> " + problem.target : line;
}

// Hashes of every proper prefix of a path, extended one component at a time, so that the
// prefixes of a deep path are looked up without being built.
static std::vector<uint64_t> prefix_hashes(const std::vector<std::string> &parts)
{
    std::vector<uint64_t> hashes;
    uint64_t hash = 14695981039346656037ULL;
    for (size_t index = 0; index + 1 < parts.size(); ++index) {
        for (char character : parts[index] + '/') {
            hash ^= static_cast<unsigned char>(character);
            hash *= 1099511628211ULL;
        }
        hashes.push_back(hash);
    }
    return hashes;
}

// The symbolic link that `parts` lies beneath, or "".
static std::string link_above(const std::vector<std::string> &parts, const std::unordered_set<uint64_t> &link_hashes,
                              const std::set<std::string> &links)
{
    if (links.empty())
        return {};
    std::vector<uint64_t> hashes = prefix_hashes(parts);
    for (size_t count = 1; count <= hashes.size(); ++count) {
        // A matching hash is confirmed by the path itself; that happens at most once a member.
        if (link_hashes.count(hashes[count - 1]) && links.count(joined(parts, count)))
            return joined(parts, count);
    }
    return {};
}

static std::string hard_link_problem(const payload_member &member, const std::unordered_map<std::string, member_kind> &earlier,
                                     const std::unordered_set<uint64_t> &link_hashes, const std::set<std::string> &links)
{
    const std::string link = printable(member.path) + " -> " + printable(member.link_target);
    std::vector<std::string> target = path_components(member.link_target);
    std::string above = link_above(target, link_hashes, links);
    if (!above.empty())
        return "hard link points beneath the symbolic link " + printable(above) + ": " + link;
    auto found = earlier.find(joined(target, SIZE_MAX));
    if (found == earlier.end())
        return "hard link points to no member before it: " + link;
    if (found->second == MEMBER_SYMLINK)
        return "hard link points to a symbolic link: " + link;
    if (found->second == MEMBER_DIRECTORY)
        return "hard link points to a directory: " + link;
    return {};
}

void check_members(image_inspection &inspection)
{
    if (inspection.members.empty()) {
        add_image_finding(inspection, FINDING_PAYLOAD_EMPTY, "payload holds no members");
        return;
    }
    const std::string &top = inspection.top_directory;
    std::set<std::string> links, present;
    std::unordered_set<uint64_t> link_hashes;
    for (const payload_member &member : inspection.members) {
        if (member.kind != MEMBER_SYMLINK || member.name_too_long)
            continue;
        std::vector<std::string> parts = path_components(member.path);
        parts.emplace_back();
        link_hashes.insert(prefix_hashes(parts).back());
        parts.pop_back();
        links.insert(joined(parts, SIZE_MAX));
    }
    // What each path is at this point of the archive; a hard link stands for what it links to.
    std::unordered_map<std::string, member_kind> earlier;
    for (const payload_member &member : inspection.members) {
        finding_id problem_id;
        std::string problem = member_problem(top, member, &problem_id);
        std::vector<std::string> parts = path_components(member.path);
        std::string above = problem.empty() ? link_above(parts, link_hashes, links) : std::string();
        if (!above.empty())
            problem = "member lies beneath the symbolic link " + printable(above) + ": " + printable(member.path);
        else if (problem.empty() && member.kind == MEMBER_HARDLINK)
            problem = hard_link_problem(member, earlier, link_hashes, links);
        if (!problem.empty()) {
            add_image_finding(inspection, problem_id, problem);
            continue;
        }
        const std::string path = joined(parts, SIZE_MAX);
        earlier[path] = member.kind == MEMBER_HARDLINK ? MEMBER_FILE : member.kind;
        if (member.kind != MEMBER_DIRECTORY)
            present.insert(path);
    }

    std::vector<std::string> required(lifecycle_scripts, lifecycle_scripts + LIFECYCLE_SCRIPT_COUNT);
    required.emplace_back(DESCRIPTOR_FILE);
    required.emplace_back("apkg.xml");
    const std::string member_prefix = top + "/";
    for (const std::string &name : required) {
        const std::string member = member_prefix + name;
        if (!present.count(member))
            add_image_finding(inspection, FINDING_MISSING_MEMBER, "required member missing: " + printable(member));
    }
}
