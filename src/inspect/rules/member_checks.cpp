// What the device makes of each member: its name, kind, owner, permission bits and text.
#include "inspect/rules/member_checks.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include "descriptor/descriptor.h"
#include "image/signature.h"
#include "inspect/read/member_names.h"
#include "inspect/read/payload_listing.h"
#include "inspect/report/text_escape.h"
#include "inspect/rules/device_rules.h"
#include "inspect/rules/member_paths.h"

// An exact, case-sensitive match against each name in lifecycle_scripts; a name that only contains
// a script's name does not count.
static int is_lifecycle_script(const std::string &name)
{
    for (const char *script : lifecycle_scripts) {
        if (name == script)
            return 1;
    }
    return 0;
}

// `member` is what the name holds on disk: the file a hard link names, else itself.
static void check_script_member(image_inspection &inspection, const payload_member &member,
                                const std::string &name, const std::string &where)
{
    std::vector<finding> &findings = inspection.findings;
    // Symbolic links get their own wording. They, and every other kind that is not a regular file,
    // end the check before mode or text is read.
    if (member.kind == MEMBER_SYMLINK) {
        findings.push_back({FINDING_SCRIPT_NOT_REGULAR, where, "is a symbolic link, not a regular file"});
        return;
    }
    if (member.kind != MEMBER_FILE) {
        findings.push_back({FINDING_SCRIPT_NOT_REGULAR, where, "is not a regular file"});
        return;
    }
    check_script_mode(where, member.mode, findings);
    // A script whose text is not in member_texts still has its mode checked, but gets no text
    // finding.
    auto text = inspection.member_texts.find(name);
    if (text != inspection.member_texts.end())
        check_script_text(where, text->second, findings);
}

// A file the device reads, as the last member of its name leaves it.
static void check_kept_file(image_inspection &inspection, const payload_member &member, const std::string &name,
                            const std::string &where)
{
    // Lifecycle scripts are tested first, so a script that is not a regular file yields
    // script-not-regular, never package-file-not-regular. apkg.rc text is judged only when it is a
    // regular file and its text was captured.
    if (is_lifecycle_script(name))
        check_script_member(inspection, member, name, where);
    else if (member.kind != MEMBER_FILE)
        inspection.findings.push_back({FINDING_PACKAGE_FILE_NOT_REGULAR, where, "is not a regular file"});
    else if (name == DESCRIPTOR_FILE && inspection.member_texts.count(name))
        check_descriptor_text(where, inspection.member_texts[name], inspection.findings);
}

// Two passes. The first maps each kept name to the index of its last member, since a later member
// of the same name replaces the earlier on unpacking. The second runs the per-member checks on
// every member, but the kept-file checks only at that last index. With apkg.rc at indexes 3 and 7,
// only index 7 is judged as the device's apkg.rc.
void check_member_attributes(image_inspection &inspection)
{
    std::vector<finding> &findings = inspection.findings;
    const std::vector<payload_member> &members = inspection.members;
    std::map<std::string, size_t> last_of;
    for (size_t index = 0; index < members.size(); ++index) {
        const std::string name = kept_file_name(inspection.top_directory, members[index]);
        if (!name.empty())
            last_of[name] = index;
    }
    // Read only for hard links: the index of the member whose data the link's file holds, or
    // NO_MEMBER.
    const std::vector<size_t> holders = data_holders(members);
    owner_tally owners{};
    std::set<std::string> version_control;
    for (size_t index = 0; index < members.size(); ++index) {
        const payload_member &member = members[index];
        const std::string &where = member.path;
        // The set is shared across all members, so each version control folder or file is told
        // once for the whole image.
        check_version_control(member.path, 1, version_control, findings);
        count_owner(owners, member.path, member.uid, member.gid, member.user, member.group);
        if (has_control_bytes(member.path))
            findings.push_back({FINDING_CONTROL_CHARACTER_NAME, where, "name holds control bytes"});
        // Links leading elsewhere are already failures of the member's path.
        if (member.kind == MEMBER_HARDLINK && member_problem(inspection.top_directory, member).empty())
            findings.push_back({FINDING_HARD_LINK, where,
                                "is a hard link to " + printable(member.link_target) + ", not a file of its own"});
        if (member.kind != MEMBER_SYMLINK)
            check_mode_bits(where, member.mode, findings);
        const std::string name = kept_file_name(inspection.top_directory, member);
        // The first pass entered every non-empty kept name, so this lookup never adds an entry.
        if (name.empty() || last_of[name] != index)
            continue;
        // tar makes a hard link the very file it names: that file's kind, mode and content.
        const int linked = member.kind == MEMBER_HARDLINK && holders[index] != NO_MEMBER;
        check_kept_file(inspection, linked ? members[holders[index]] : member, name, where);
    }
    // Owners are reported once, after every member is tallied, against the image as a whole.
    report_owners(owners, "members", "", findings);
}
