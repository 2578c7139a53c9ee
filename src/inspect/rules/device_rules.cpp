// Rules about what a device does with an add-on, shared by the image and add-on checks.
#include "inspect/rules/device_rules.h"

#include <algorithm>
#include <cstdlib>

#include "descriptor/descriptor.h"
#include "inspect/read/member_names.h"
#include "inspect/report/text_escape.h"

// Flags C0 controls and DEL only. Bytes above 0x7F are not counted here.
int has_control_bytes(const std::string &name)
{
    for (char character : name) {
        unsigned char byte = static_cast<unsigned char>(character);
        if (byte < 0x20 || byte == 0x7F)
            return 1;
    }
    return 0;
}

void check_script_text(const std::string &where, const std::string &text, std::vector<finding> &findings)
{
    // An empty or one-byte script cannot match the two-byte prefix, so it also gets the no-shebang
    // finding.
    if (text.compare(0, 2, "#!") != 0)
        findings.push_back({FINDING_SCRIPT_NO_SHEBANG, where,
                            "does not begin with a #! line; make the first line #!/bin/sh, or the #! line of the shell "
                            "it is written for"});

    long line = 1, first_crlf = 0, crlf_lines = 0;
    for (size_t index = 0; index < text.size(); ++index) {
        if (text[index] != '\n')
            continue;
        // The index check keeps a line feed at the very start from reading before the text.
        if (index > 0 && text[index - 1] == '\r') {
            ++crlf_lines;
            if (!first_crlf)
                first_crlf = line;
        }
        ++line;
    }
    if (crlf_lines)
        findings.push_back({FINDING_SCRIPT_CRLF, where,
                            "CR LF line end (" + std::to_string(crlf_lines) + (crlf_lines == 1 ? " line" : " lines") +
                                "); the shell takes the CR as part of each command; convert the line ends to LF, as "
                                "sed -i 's/\\r$//' does",
                            first_crlf});
}

void check_script_mode(const std::string &where, unsigned mode, std::vector<finding> &findings)
{
    // Any execute bit for owner, group or others is enough: 0644 is flagged, 0744 is not.
    if ((mode & 0111) == 0)
        findings.push_back({FINDING_SCRIPT_NOT_EXECUTABLE, where, "is not executable; fix it with chmod 755"});
}

void check_descriptor_text(const std::string &where, const std::string &text, std::vector<finding> &findings)
{
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        findings.push_back({FINDING_DESCRIPTOR_BOM, where,
                            "starts with a UTF-8 byte order mark; the build takes it as part of the first line"});
    // A CR followed by more text on a file without LF: every key after the first is lost.
    size_t carriage_return = text.find('\r');
    // Fires only when the file has no LF at all and something other than CR, tab or space follows
    // the first CR. "A: 1\rB: 2" is flagged; "A: 1\r" is not, since it holds only one line anyway.
    if (text.find('\n') == std::string::npos && carriage_return != std::string::npos &&
        text.find_first_not_of("\r\t ", carriage_return) != std::string::npos)
        findings.push_back({FINDING_DESCRIPTOR_CR_LINE_ENDS, where,
                            "has CR line ends without LF; the build reads the whole file as one line"});
}

// Dotted numbers such as 2.10 or 5.02.201: digits, single dots between them.
static int is_dotted_numbers(const std::string &text)
{
    // "2.10" passes, while "", ".2", "2.", "2..1" and "2.1a" fail.
    if (text.empty() || text.front() == '.' || text.back() == '.' || text.find("..") != std::string::npos)
        return 0;
    return text.find_first_not_of("0123456789.") == std::string::npos;
}

// Compares two dotted versions part by part as numbers, missing parts counting 0.
static int compare_dotted(const std::string &left, const std::string &right)
{
    const char *left_part = left.c_str(), *right_part = right.c_str();
    while (*left_part || *right_part) {
        char *left_end, *right_end;
        // At the end of a string strtoull reads 0 and leaves the end pointer in place, which is
        // how a missing part counts as 0. "2.0" equals "2", "5.02" equals "5.2", and "2.10" is
        // above "2.9".
        unsigned long long left_number = std::strtoull(left_part, &left_end, 10);
        unsigned long long right_number = std::strtoull(right_part, &right_end, 10);
        if (left_number != right_number)
            return left_number < right_number ? -1 : 1;
        // Steps over the dot, but never past the terminating null.
        left_part = *left_end ? left_end + 1 : left_end;
        right_part = *right_end ? right_end + 1 : right_end;
    }
    return 0;
}

void check_firmware_bounds(const placed_value &minimum, const placed_value &maximum, std::vector<finding> &findings)
{
    const struct {
        const char *key;
        const placed_value &bound;
    } bounds[] = {{"MinFWVer", minimum}, {"MaxFWVer", maximum}};
    // An empty bound is not an error but turns off the range check, as does a malformed one, which
    // also gets a format finding.
    int both_usable = 1;
    for (const auto &named : bounds) {
        if (named.bound.value.empty()) {
            both_usable = 0;
        } else if (!is_dotted_numbers(named.bound.value)) {
            both_usable = 0;
            findings.push_back({FINDING_FIRMWARE_FORMAT, named.bound.where,
                                std::string(named.key) + " value \"" + printable(named.bound.value) +
                                    "\" is not dotted numbers such as 2.10; the device cannot compare it",
                                named.bound.line});
        }
    }
    // Both values have passed is_dotted_numbers by now, so they hold only digits and dots. The
    // range finding is placed where the minimum was found.
    if (both_usable && compare_dotted(minimum.value, maximum.value) > 0)
        findings.push_back({FINDING_FIRMWARE_RANGE, minimum.where,
                            "MinFWVer " + minimum.value + " is above MaxFWVer " + maximum.value +
                                "; no firmware can install the add-on",
                            minimum.line});
}

void check_mode_bits(const std::string &where, unsigned mode, std::vector<finding> &findings)
{
    // Either bit triggers the finding. When both are set, the message names set-user-ID.
    if (mode & 06000)
        findings.push_back({FINDING_SETUID_SETGID, where,
                            std::string("is ") + ((mode & 04000) ? "set-user-ID" : "set-group-ID") +
                                "; the device unpacks it so, running with the owner's rights"});
    if (mode & 0002)
        findings.push_back({FINDING_WORLD_WRITABLE, where, "is writable by every user of the device"});
}

static int is_root_name(const std::string &name)
{
    // An owner with no name counts as root's, so only a name other than "root" marks an entry.
    return name.empty() || name == "root";
}

void count_owner(owner_tally &tally, const std::string &path, int64_t uid, int64_t gid, const std::string &user,
                 const std::string &group)
{
    // Every entry counts toward the total. Only one with a nonzero uid or gid, or a non-root name,
    // counts as owned by others.
    ++tally.total;
    const int named_other = !is_root_name(user) || !is_root_name(group);
    if (uid == 0 && gid == 0 && !named_other)
        return;
    // Once any other-owned entry carries a non-root name, the finding speaks of owners instead of
    // ids.
    tally.names_count |= named_other;
    // The post-increment is zero only for the first other-owned entry, so its details are the ones
    // recorded.
    if (!tally.owned_by_others++) {
        tally.first_path = path;
        tally.first_uid = uid;
        tally.first_gid = gid;
        tally.first_user = user;
        tally.first_group = group;
    }
}

void report_owners(const owner_tally &tally, const char *what, const std::string &where,
                   std::vector<finding> &findings)
{
    if (!tally.owned_by_others)
        return;
    // One summary finding covers all such entries, for example "3 of 10 files ... (first bin/x,
    // 1000:1000 user:user)". The names are added only when at least one of them is known.
    std::string first = printable(tally.first_path) + ", " + std::to_string(tally.first_uid) + ":" +
                        std::to_string(tally.first_gid);
    if (!tally.first_user.empty() || !tally.first_group.empty())
        first += " " + printable(tally.first_user) + ":" + printable(tally.first_group);
    findings.push_back({FINDING_NON_ROOT_OWNER, where,
                        std::to_string(tally.owned_by_others) + " of " + std::to_string(tally.total) + " " + what +
                            (tally.names_count ? " belong to a uid, gid or owner name other than root's (first "
                                               : " belong to a uid or gid other than 0 (first ") +
                            first + "); the device unpacks them with these " + (tally.names_count ? "owners" : "ids")});
}

// The part of `path` up to and including its first component named in `names`; "" when none.
template <size_t count>
static std::string named_part(const std::vector<std::string> &parts, const char *const (&names)[count])
{
    // Joins the parts until one of them matches. The components "src", ".git" and "config" give
    // "src/.git".
    std::string kept;
    for (const std::string &part : parts) {
        kept += (kept.empty() ? "" : "/") + part;
        for (const char *name : names) {
            if (part == name)
                return kept;
        }
    }
    return {};
}

void check_version_control(const std::string &path, int in_image, std::set<std::string> &reported,
                           std::vector<finding> &findings)
{
    static const char *const folders[] = {".git", ".svn", ".hg", ".bzr", "CVS"};
    // What a checkout or a forge reads and the device never does: the version control files
    // lintian names in packages, and the folders and files of the usual CI services.
    static const char *const control_files[] = {
        ".gitignore", ".gitattributes", ".gitmodules", ".gitreview", ".hgignore", ".hgtags", ".hgsigs", ".hgsub",
        ".bzrignore", ".cvsignore", ".github", ".gitlab", ".gitlab-ci.yml", ".gitea", ".forgejo", ".circleci",
        ".travis.yml", ".drone.yml", ".woodpecker", ".woodpecker.yml", ".cirrus.yml", ".appveyor.yml",
        "appveyor.yml", "azure-pipelines.yml", "bitbucket-pipelines.yml", "Jenkinsfile"};
    const std::vector<std::string> parts = path_components(path);
    const std::string folder = named_part(parts, folders);
    // The folder test comes first and returns, so files inside a version control folder are never
    // also reported as control files.
    if (!folder.empty()) {
        // reported holds the prefixes already named, so every file under "src/.git" yields a
        // single finding keyed by that prefix.
        if (reported.insert(folder).second)
            findings.push_back({FINDING_VCS_DIRECTORY, folder,
                                in_image ? "is version control data, packed with the add-on"
                                         : "is version control data; the build would pack it, so build a release "
                                           "from a clean export"});
        return;
    }
    const std::string control = named_part(parts, control_files);
    if (!control.empty() && reported.insert(control).second)
        findings.push_back({FINDING_VCS_CONTROL_FILE, control,
                            in_image ? "is a version control or CI file, packed with the add-on"
                                     : "is a version control or CI file; the build would pack it, so leave it out of "
                                       "the release export (export-ignore in .gitattributes)"});
}

// Why a name is suspect, "" when it is not.
static std::string suspect_name_cause(const std::string &value)
{
    // The causes are tried in order and the first one found is returned. A colon at the start, at
    // the end or before a blank means "Name: x" is taken as a key's tail, while "a:b" passes this
    // test and is caught by the character check at the end.
    const size_t colon = value.find(':');
    if (colon != std::string::npos && (colon == 0 || colon + 1 == value.size() || value[colon + 1] == ' '))
        return "holds the tail of a key: apkg.rc likely starts with a byte order mark or has an indented key, "
               "and the build took the value from the line's start";
    if (!value.empty() && (value.front() == ' ' || value.back() == ' ' || value.front() == '\t' || value.back() == '\t'))
        return "starts or ends with a blank";
    // Reached only with no blank at either end, so this is a blank inside the value.
    if (value.find_first_of(" \t") != std::string::npos)
        return "holds a blank, which the image's file name and the device's lists carry";
    if (has_control_bytes(value) ||
        std::any_of(value.begin(), value.end(), [](char byte) { return static_cast<unsigned char>(byte) > 0x7F; }))
        return "holds bytes outside printable ASCII";
    // Whatever is left must be letters, digits, ".", "-" or "_". The first other character is
    // quoted in the message.
    const size_t other = value.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_");
    if (other != std::string::npos)
        return "holds \"" + value.substr(other, 1) +
               "\", which shells, globs and other systems' file names read otherwise; keep it to letters, digits, "
               "\".\", \"-\" and \"_\"";
    return {};
}

void check_name_value(const std::string &subject, const placed_value &name, std::vector<finding> &findings)
{
    // Empty names and names that is_safe_name rejects get nothing from this function.
    if (name.value.empty() || !is_safe_name(name.value.data(), name.value.size()))
        return;
    const std::string cause = suspect_name_cause(name.value);
    if (!cause.empty())
        findings.push_back({FINDING_SUSPECT_HEADER_VALUE, name.where,
                            subject + " \"" + printable(name.value) + "\" " + cause, name.line});
}
