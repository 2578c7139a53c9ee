// What the device makes of each member: its name, kind, owner, permission bits and text.
#include "inspect/rules/member_checks.h"

#include <set>

#include "descriptor/descriptor.h"
#include "image/signature.h"
#include "inspect/read/payload_listing.h"
#include "inspect/rules/device_rules.h"

// The member's name in the top directory, when it lies right there; "" otherwise.
static std::string name_in_top(const image_inspection &inspection, const payload_member &member)
{
    const std::string prefix = inspection.top_directory + "/";
    if (member.path.compare(0, prefix.size(), prefix) != 0)
        return {};
    std::string name = member.path.substr(prefix.size());
    return name.find('/') == std::string::npos ? name : std::string();
}

static int is_lifecycle_script(const std::string &name)
{
    for (const char *script : lifecycle_scripts) {
        if (name == script)
            return 1;
    }
    return 0;
}

static void check_script_member(image_inspection &inspection, const payload_member &member,
                                const std::string &name, const std::string &shown)
{
    std::vector<finding> &findings = inspection.findings;
    if (member.kind == MEMBER_SYMLINK) {
        findings.push_back({FINDING_SCRIPT_NOT_REGULAR, shown, "is a symbolic link, not a regular file"});
        return;
    }
    if (member.kind != MEMBER_FILE && member.kind != MEMBER_HARDLINK) {
        findings.push_back({FINDING_SCRIPT_NOT_REGULAR, shown, "is not a regular file"});
        return;
    }
    if ((member.mode & 0111) == 0)
        findings.push_back({FINDING_SCRIPT_NOT_EXECUTABLE, shown, "is not executable"});
    auto text = inspection.member_texts.find(name);
    if (text != inspection.member_texts.end())
        check_script_text(shown, text->second, findings);
}

void check_member_attributes(image_inspection &inspection)
{
    std::vector<finding> &findings = inspection.findings;
    owner_tally owners{};
    std::set<std::string> version_control;
    for (const payload_member &member : inspection.members) {
        const std::string shown = printable(member.path);
        check_version_control(member.path, "is version control data, packed with the add-on", version_control,
                              findings);
        count_owner(owners, member.path, member.uid, member.gid);
        if (has_control_bytes(member.path))
            findings.push_back({FINDING_CONTROL_CHARACTER_NAME, shown, "name holds control bytes"});
        // Links leading elsewhere are already failures of the member's path.
        if (member.kind == MEMBER_HARDLINK && member_problem(inspection.top_directory, member).empty())
            findings.push_back({FINDING_HARD_LINK, shown,
                                "is a hard link to " + printable(member.link_target) + ", not a file of its own"});
        if (member.kind != MEMBER_SYMLINK)
            check_mode_bits(shown, member.mode, findings);

        const std::string name = name_in_top(inspection, member);
        if (is_lifecycle_script(name))
            check_script_member(inspection, member, name, shown);
        else if ((name == "apkg.xml" || name == SIGNATURE_FILE) && member.kind != MEMBER_FILE)
            findings.push_back({FINDING_PACKAGE_FILE_NOT_REGULAR, shown, "is not a regular file"});
        else if (name == DESCRIPTOR_FILE && inspection.member_texts.count(name))
            check_descriptor_text(shown, inspection.member_texts[name], findings);
    }
    report_owners(owners, "members", findings);
}
