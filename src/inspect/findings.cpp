// The names and severities of the inspector's findings, and how a finding is shown.
#include "inspect/findings.h"

#include <algorithm>

struct finding_kind {
    finding_id id;
    const char *name;
    int is_error;
};

// Names are part of the interface: scripts pass them to --ignore, so they never change.
static const finding_kind finding_kinds[] = {
    {FINDING_IMAGE_TOO_SHORT, "image-too-short", 1},
    {FINDING_UNKNOWN_MODEL, "unknown-model", 1},
    {FINDING_FORMAT_VERSION, "format-version", 1},
    {FINDING_SIGNED_FLAG, "signed-flag", 1},
    {FINDING_RESERVED_BYTES, "reserved-bytes", 1},
    {FINDING_UNSAFE_NAME, "unsafe-name", 1},
    {FINDING_LENGTH_MISMATCH, "length-mismatch", 1},
    {FINDING_CHECKSUM_MISMATCH, "checksum-mismatch", 1},
    {FINDING_FILE_NAME_MISMATCH, "file-name-mismatch", 1},
    {FINDING_PAYLOAD_FORMAT, "payload-format", 1},
    {FINDING_PAYLOAD_EMPTY, "payload-empty", 1},
    {FINDING_MISSING_MEMBER, "missing-member", 1},
    {FINDING_MANIFEST_INVALID, "manifest-invalid", 1},
    {FINDING_MANIFEST_MISMATCH, "manifest-mismatch", 1},
    {FINDING_SIGNATURE_MISSING, "signature-missing", 1},
    {FINDING_SIGNATURE_UNEXPECTED, "signature-unexpected", 1},
    {FINDING_SIGNATURE_INVALID, "signature-invalid", 1},
    {FINDING_SIGNATURE_MISMATCH, "signature-mismatch", 1},
    {FINDING_UNSAFE_PATH, "unsafe-path", 1},
    {FINDING_SPECIAL_FILE, "special-file", 1},
    {FINDING_CONTROL_CHARACTER_NAME, "control-character-name", 1},
    {FINDING_PACKAGE_FILE_NOT_REGULAR, "package-file-not-regular", 1},
    {FINDING_NON_ROOT_OWNER, "non-root-owner", 0},
    {FINDING_SETUID_SETGID, "setuid-setgid", 0},
    {FINDING_WORLD_WRITABLE, "world-writable", 0},
    {FINDING_HARD_LINK, "hard-link", 0},
    {FINDING_DESCRIPTOR_UNREADABLE, "descriptor-unreadable", 1},
    {FINDING_MISSING_KEY, "missing-key", 1},
    {FINDING_EMPTY_KEY, "empty-key", 1},
    {FINDING_KEY_INSIDE_LINE, "key-inside-line", 1},
    {FINDING_VALUE_TRUNCATED, "value-truncated", 0},
    {FINDING_UNCLEAN_NUMBER, "unclean-number", 0},
    {FINDING_DUPLICATE_KEY, "duplicate-key", 0},
    {FINDING_LONG_LINE, "long-line", 0},
    {FINDING_NUL_BYTE, "nul-byte", 0},
    {FINDING_DESCRIPTOR_BOM, "descriptor-bom", 0},
    {FINDING_DESCRIPTOR_CR_LINE_ENDS, "descriptor-cr-line-ends", 0},
    {FINDING_FIRMWARE_FORMAT, "firmware-format", 0},
    {FINDING_FIRMWARE_RANGE, "firmware-range", 0},
    {FINDING_SCRIPT_MISSING, "script-missing", 1},
    {FINDING_SCRIPT_NOT_REGULAR, "script-not-regular", 1},
    {FINDING_SCRIPT_NOT_EXECUTABLE, "script-not-executable", 1},
    {FINDING_SCRIPT_UNREADABLE, "script-unreadable", 1},
    {FINDING_SCRIPT_NO_SHEBANG, "script-no-shebang", 1},
    {FINDING_SCRIPT_CRLF, "script-crlf", 1},
    {FINDING_SCRIPT_SYNTAX, "script-syntax", 1},
    {FINDING_SYNTAX_UNCHECKED, "syntax-unchecked", 0},
    {FINDING_STRAY_FILE, "stray-file", 0},
};
static_assert(sizeof finding_kinds / sizeof finding_kinds[0] == FINDING_COUNT,
              "every finding has one row");

static const finding_kind &kind_of(finding_id id)
{
    for (const finding_kind &kind : finding_kinds) {
        if (kind.id == id)
            return kind;
    }
    return finding_kinds[0];
}

const char *finding_name(finding_id id)
{
    return kind_of(id).name;
}

int finding_is_error(finding_id id)
{
    return kind_of(id).is_error;
}

int find_finding(const std::string &name, finding_id &id)
{
    for (const finding_kind &kind : finding_kinds) {
        if (name == kind.name) {
            id = kind.id;
            return 1;
        }
    }
    return 0;
}

long count_errors(const std::vector<finding> &findings)
{
    return std::count_if(findings.begin(), findings.end(),
                         [](const finding &found) { return finding_is_error(found.id) != 0; });
}

void drop_ignored(std::vector<finding> &findings, const std::vector<finding_id> &ignored)
{
    auto is_ignored = [&ignored](const finding &found) {
        return !finding_is_error(found.id) &&
               std::find(ignored.begin(), ignored.end(), found.id) != ignored.end();
    };
    findings.erase(std::remove_if(findings.begin(), findings.end(), is_ignored), findings.end());
}

std::string finding_text(const finding &found)
{
    return found.where.empty() ? found.message : found.where + ": " + found.message;
}

std::string finding_line(const finding &found)
{
    return std::string(finding_is_error(found.id) ? "error[" : "warning[") + finding_name(found.id) +
           "]: " + finding_text(found);
}

static std::string counted(long count, const char *singular)
{
    return std::to_string(count) + " " + singular + (count == 1 ? "" : "s");
}

std::string finding_counts(const std::vector<finding> &findings)
{
    long errors = count_errors(findings);
    return counted(errors, "error") + ", " + counted(static_cast<long>(findings.size()) - errors, "warning");
}
