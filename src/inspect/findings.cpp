// The names and severities of the inspector's findings, and how a finding is shown.
#include "inspect/findings.h"

#include <algorithm>

#include "inspect/report/text_escape.h"

// One row per finding: the name users see and pass to --ignore, the enum value it stands for, and
// 1 when the finding is an error or 0 when it is a warning.
struct finding_kind {
    const char *name;
    finding_id id;
    int is_error;
};

// Names are part of the interface: scripts pass them to --ignore, so they never change.
static const finding_kind finding_kinds[] = {
    {"image-too-short", FINDING_IMAGE_TOO_SHORT, 1},
    {"unknown-model", FINDING_UNKNOWN_MODEL, 1},
    {"format-version", FINDING_FORMAT_VERSION, 1},
    {"signed-flag", FINDING_SIGNED_FLAG, 1},
    {"reserved-bytes", FINDING_RESERVED_BYTES, 1},
    {"unsafe-name", FINDING_UNSAFE_NAME, 1},
    {"length-mismatch", FINDING_LENGTH_MISMATCH, 1},
    {"checksum-mismatch", FINDING_CHECKSUM_MISMATCH, 1},
    {"file-name-mismatch", FINDING_FILE_NAME_MISMATCH, 1},
    {"payload-format", FINDING_PAYLOAD_FORMAT, 1},
    {"payload-empty", FINDING_PAYLOAD_EMPTY, 1},
    {"missing-member", FINDING_MISSING_MEMBER, 1},
    {"manifest-invalid", FINDING_MANIFEST_INVALID, 1},
    {"manifest-mismatch", FINDING_MANIFEST_MISMATCH, 1},
    {"signature-missing", FINDING_SIGNATURE_MISSING, 1},
    {"signature-unexpected", FINDING_SIGNATURE_UNEXPECTED, 1},
    {"signature-invalid", FINDING_SIGNATURE_INVALID, 1},
    {"signature-mismatch", FINDING_SIGNATURE_MISMATCH, 1},
    {"unsafe-path", FINDING_UNSAFE_PATH, 1},
    {"special-file", FINDING_SPECIAL_FILE, 1},
    {"control-character-name", FINDING_CONTROL_CHARACTER_NAME, 1},
    {"package-file-not-regular", FINDING_PACKAGE_FILE_NOT_REGULAR, 1},
    {"unreadable-file", FINDING_UNREADABLE_FILE, 1},
    {"non-root-owner", FINDING_NON_ROOT_OWNER, 0},
    {"setuid-setgid", FINDING_SETUID_SETGID, 0},
    {"world-writable", FINDING_WORLD_WRITABLE, 0},
    {"hard-link", FINDING_HARD_LINK, 0},
    {"vcs-directory", FINDING_VCS_DIRECTORY, 0},
    {"vcs-control-file", FINDING_VCS_CONTROL_FILE, 0},
    {"suspect-header-value", FINDING_SUSPECT_HEADER_VALUE, 0},
    {"descriptor-unreadable", FINDING_DESCRIPTOR_UNREADABLE, 1},
    {"missing-key", FINDING_MISSING_KEY, 1},
    {"empty-key", FINDING_EMPTY_KEY, 1},
    {"key-inside-line", FINDING_KEY_INSIDE_LINE, 1},
    {"value-truncated", FINDING_VALUE_TRUNCATED, 0},
    {"unclean-number", FINDING_UNCLEAN_NUMBER, 0},
    {"duplicate-key", FINDING_DUPLICATE_KEY, 0},
    {"long-line", FINDING_LONG_LINE, 0},
    {"nul-byte", FINDING_NUL_BYTE, 0},
    {"descriptor-bom", FINDING_DESCRIPTOR_BOM, 0},
    {"descriptor-cr-line-ends", FINDING_DESCRIPTOR_CR_LINE_ENDS, 0},
    {"firmware-format", FINDING_FIRMWARE_FORMAT, 0},
    {"firmware-range", FINDING_FIRMWARE_RANGE, 0},
    {"unknown-key", FINDING_UNKNOWN_KEY, 0},
    {"missing-file", FINDING_MISSING_FILE, 0},
    {"script-missing", FINDING_SCRIPT_MISSING, 1},
    {"script-not-regular", FINDING_SCRIPT_NOT_REGULAR, 1},
    {"script-not-executable", FINDING_SCRIPT_NOT_EXECUTABLE, 1},
    {"script-unreadable", FINDING_SCRIPT_UNREADABLE, 1},
    {"script-no-shebang", FINDING_SCRIPT_NO_SHEBANG, 1},
    {"script-crlf", FINDING_SCRIPT_CRLF, 1},
    {"script-syntax", FINDING_SCRIPT_SYNTAX, 1},
    {"syntax-unchecked", FINDING_SYNTAX_UNCHECKED, 0},
    {"stray-file", FINDING_STRAY_FILE, 0},
};
// This counts rows but does not check which ids they carry. Each new enum value therefore needs
// its own row. The order of rows is free, since kind_of and find_finding search the table.
static_assert(sizeof finding_kinds / sizeof finding_kinds[0] == FINDING_COUNT,
              "every finding has one row");

// Linear search by id. An id with no row falls back to the first row, so it would show as
// "image-too-short" and count as an error.
static const finding_kind &kind_of(finding_id wanted)
{
    for (const finding_kind &kind : finding_kinds) {
        if (kind.id == wanted)
            return kind;
    }
    return finding_kinds[0];
}

const char *finding_name(finding_id kind)
{
    return kind_of(kind).name;
}

// Whether a finding fails the check comes from the table alone, so count_errors, drop_ignored and
// finding_line all agree on it.
int finding_is_error(finding_id kind)
{
    return kind_of(kind).is_error;
}

// Exact, case-sensitive comparison with the table's names. When no name matches, `found` is left
// as it was and 0 is returned.
int find_finding(const std::string &name, finding_id &found)
{
    for (const finding_kind &kind : finding_kinds) {
        if (name == kind.name) {
            found = kind.id;
            return 1;
        }
    }
    return 0;
}

long count_errors(const std::vector<finding> &findings)
{
    return std::count_if(findings.begin(), findings.end(),
                         [](const finding &found) { return finding_is_error(found.kind) != 0; });
}

// Only warnings are dropped; an error kind in `ignored` stays, so --ignore cannot silence an
// error. remove_if keeps the remaining findings in their order.
void drop_ignored(std::vector<finding> &findings, const std::vector<finding_id> &ignored)
{
    auto is_ignored = [&ignored](const finding &found) {
        return !finding_is_error(found.kind) &&
               std::find(ignored.begin(), ignored.end(), found.kind) != ignored.end();
    };
    findings.erase(std::remove_if(findings.begin(), findings.end(), is_ignored), findings.end());
}

std::string finding_text(const finding &found)
{
    if (found.where.empty())
        return found.message;
    return printable(found.where) + (found.line ? ":" + std::to_string(found.line) : std::string()) + ": " +
           found.message;
}

// For example "warning[long-line]: pkg/apkg.rc:3: m"; the severity word and the name both come
// from the table row of the finding's kind.
std::string finding_line(const finding &found)
{
    return std::string(finding_is_error(found.kind) ? "error[" : "warning[") + finding_name(found.kind) +
           "]: " + finding_text(found);
}

// An "s" is added for every count but exactly 1, so 0 gives "0 errors" and 1 gives "1 error".
static std::string counted(long count, const char *singular)
{
    return std::to_string(count) + " " + singular + (count == 1 ? "" : "s");
}

// Warnings are whatever is not an error, so their count is the size minus the errors: 3 findings
// with 1 error give "1 error, 2 warnings".
std::string finding_counts(const std::vector<finding> &findings)
{
    long errors = count_errors(findings);
    return counted(errors, "error") + ", " + counted(static_cast<long>(findings.size()) - errors, "warning");
}
