// Comparing the members of two images: which were added and removed, and of those both hold,
// the content, the attributes kind by kind, and their order.
#include "inspect/diff/member_diff.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

static const char *type_name(member_kind kind)
{
    static const char *const names[] = {"file", "directory", "symlink", "hardlink", "special"};
    return names[kind];
}

static std::string id_and_name(int64_t number, const std::string &name)
{
    return std::to_string(number) + (name.empty() ? "" : " (" + name + ")");
}

// UTC, to the second, as the archive keeps it.
static std::string mtime_text(const member_digest &member)
{
    time_t seconds = static_cast<time_t>(member.member.mtime);
    struct tm parts {};
    char text[64];
    if (!gmtime_r(&seconds, &parts) || !std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts))
        return std::to_string(member.member.mtime);
    return text;
}

struct member_attribute {
    diff_kind kind;
    std::string (*text)(const member_digest &);
};

// A member's identity: its path and which occurrence of that path it is, as a tar may
// hold one path more than once. Directories are stored with a trailing slash, which is
// dropped so that a directory replaced by a file of its name is one member changing type.
static std::vector<std::string> member_keys(const std::vector<member_digest> &members)
{
    std::unordered_map<std::string, int> seen;
    std::vector<std::string> keys;
    keys.reserve(members.size());
    for (const member_digest &member : members) {
        std::string path = member.member.path;
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        keys.push_back(path + '\0' + std::to_string(++seen[path]));
    }
    return keys;
}

// A file, or a hard link to a file the digest found: both hold data.
static int holds_content(const member_digest &member)
{
    return (member.member.kind == MEMBER_FILE || member.member.kind == MEMBER_HARDLINK) && !member.sha256.empty();
}

// The one amount by which every common member's mtime moved, told as one finding; 0 when the
// members moved apart, did not move, or are too few for a shift to say more than their lines.
static int time_shift(const std::vector<member_digest> &old_members, const std::vector<member_digest> &new_members,
                      const std::vector<std::pair<size_t, size_t>> &common, std::vector<diff_finding> &findings)
{
    if (common.size() < 2)
        return 0;
    int64_t seconds = 0;
    int same_times = 1;
    for (size_t position = 0; position < common.size(); ++position) {
        const payload_member &before = old_members[common[position].first].member,
                             &after = new_members[common[position].second].member;
        int64_t moved;
        // Times come from the archive, so their difference may not fit.
        if (__builtin_sub_overflow(after.mtime, before.mtime, &moved) || moved == 0 || (position && moved != seconds))
            return 0;
        seconds = moved;
        same_times &= before.mtime == old_members[common[0].first].member.mtime;
    }
    const member_digest &first_old = old_members[common[0].first], &first_new = new_members[common[0].second];
    diff_finding found = make_diff_finding(DIFF_MTIME_SHIFT, "", same_times ? mtime_text(first_old) : "",
                                           same_times ? mtime_text(first_new) : "");
    found.members = static_cast<int64_t>(common.size());
    found.seconds = seconds;
    findings.push_back(found);
    return 1;
}

void diff_members(const std::vector<member_digest> &old_members, const std::vector<member_digest> &new_members,
                  std::vector<diff_finding> &findings, diff_summary &summary)
{
    std::vector<std::string> old_keys = member_keys(old_members), new_keys = member_keys(new_members);
    std::unordered_map<std::string, size_t> old_index, new_index;
    for (size_t index = 0; index < old_keys.size(); ++index)
        old_index[old_keys[index]] = index;
    for (size_t index = 0; index < new_keys.size(); ++index)
        new_index[new_keys[index]] = index;

    std::vector<std::pair<size_t, size_t>> common;  // in OLD's order
    std::vector<size_t> common_in_new_order;
    for (size_t index = 0; index < new_keys.size(); ++index) {
        if (!old_index.count(new_keys[index]))
            findings.push_back(make_diff_finding(DIFF_ADDED, new_members[index].member.path, "", ""));
        else
            common_in_new_order.push_back(old_index[new_keys[index]]);
    }
    for (size_t index = 0; index < old_keys.size(); ++index) {
        auto found = new_index.find(old_keys[index]);
        if (found == new_index.end())
            findings.push_back(make_diff_finding(DIFF_REMOVED, old_members[index].member.path, "", ""));
        else
            common.emplace_back(index, found->second);
    }

    summary.added = static_cast<int64_t>(new_keys.size() - common_in_new_order.size());
    summary.removed = static_cast<int64_t>(old_keys.size() - common.size());
    // What differs of each common member, in OLD's order: its content, its attributes.
    std::vector<char> content_differs(common.size()), attributes_differ(common.size());
    for (size_t position = 0; position < common.size(); ++position) {
        const member_digest &before = old_members[common[position].first], &after = new_members[common[position].second];
        if (!holds_content(before) || !holds_content(after) ||
            (before.member.size == after.member.size && before.sha256 == after.sha256))
            continue;
        content_differs[position] = 1;
        findings.push_back(make_diff_finding(DIFF_CONTENT, before.member.path, before.sha256, after.sha256));
        findings.back().old_size = before.member.size;
        findings.back().new_size = after.member.size;
    }
    // The attributes compared after content, each kind in one pass over the common members.
    static const member_attribute member_attributes[] = {
        {DIFF_TYPE, [](const member_digest &member) { return std::string(type_name(member.member.kind)); }},
        {DIFF_LINK_TARGET, [](const member_digest &member) { return member.member.link_target; }},
        {DIFF_MODE, [](const member_digest &member) {
             char text[16];
             std::snprintf(text, sizeof text, "%04o", member.member.mode);
             return std::string(text);
         }},
        {DIFF_OWNER, [](const member_digest &member) { return id_and_name(member.member.uid, member.member.user); }},
        {DIFF_GROUP, [](const member_digest &member) { return id_and_name(member.member.gid, member.member.group); }},
        {DIFF_MTIME, mtime_text},
    };
    for (const auto &attribute : member_attributes) {
        if (attribute.kind == DIFF_MTIME && time_shift(old_members, new_members, common, findings)) {
            std::fill(attributes_differ.begin(), attributes_differ.end(), 1);
            continue;
        }
        for (size_t position = 0; position < common.size(); ++position) {
            const member_digest &before = old_members[common[position].first],
                                &after = new_members[common[position].second];
            // A link target is compared only between links of one kind; a change of kind says the rest.
            if (attribute.kind == DIFF_LINK_TARGET && before.member.kind != after.member.kind)
                continue;
            std::string old_value = attribute.text(before), new_value = attribute.text(after);
            if (old_value == new_value)
                continue;
            attributes_differ[position] = 1;
            findings.push_back(make_diff_finding(attribute.kind, before.member.path, old_value, new_value));
        }
    }
    summary.content = std::count(content_differs.begin(), content_differs.end(), 1);
    summary.attributes = 0;
    for (size_t position = 0; position < common.size(); ++position)
        summary.attributes += attributes_differ[position] && !content_differs[position];

    for (size_t position = 0; position < common.size(); ++position) {
        if (common[position].first != common_in_new_order[position]) {
            findings.push_back(make_diff_finding(DIFF_ORDER, "", old_members[common[position].first].member.path,
                                       old_members[common_in_new_order[position]].member.path));
            break;
        }
    }
}

