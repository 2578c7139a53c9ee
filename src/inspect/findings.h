// What the inspector finds: each finding has a stable name and is an error or a warning.
#ifndef ADDONSMITH_FINDINGS_H
#define ADDONSMITH_FINDINGS_H

#include <cstdio>
#include <string>
#include <vector>

// Every kind of finding; the names users see and silence are in the table of findings.cpp.
enum finding_id {
    // The image as a whole: header, file name, payload.
    FINDING_IMAGE_TOO_SHORT,
    FINDING_UNKNOWN_MODEL,
    FINDING_FORMAT_VERSION,
    FINDING_SIGNED_FLAG,
    FINDING_RESERVED_BYTES,
    FINDING_UNSAFE_NAME,
    FINDING_LENGTH_MISMATCH,
    FINDING_CHECKSUM_MISMATCH,
    FINDING_FILE_NAME_MISMATCH,
    FINDING_PAYLOAD_FORMAT,
    FINDING_PAYLOAD_EMPTY,
    FINDING_MISSING_MEMBER,
    FINDING_MANIFEST_INVALID,
    FINDING_MANIFEST_MISMATCH,
    FINDING_SIGNATURE_MISSING,
    FINDING_SIGNATURE_UNEXPECTED,
    FINDING_SIGNATURE_INVALID,
    FINDING_SIGNATURE_MISMATCH,
    // Members or files as the device unpacks them.
    FINDING_UNSAFE_PATH,
    FINDING_SPECIAL_FILE,
    FINDING_CONTROL_CHARACTER_NAME,
    FINDING_PACKAGE_FILE_NOT_REGULAR,
    FINDING_UNREADABLE_FILE,
    FINDING_NON_ROOT_OWNER,
    FINDING_SETUID_SETGID,
    FINDING_WORLD_WRITABLE,
    FINDING_HARD_LINK,
    FINDING_VCS_DIRECTORY,
    FINDING_VCS_CONTROL_FILE,
    FINDING_SUSPECT_HEADER_VALUE,
    // apkg.rc, and the manifest values made from it.
    FINDING_DESCRIPTOR_UNREADABLE,
    FINDING_MISSING_KEY,
    FINDING_EMPTY_KEY,
    FINDING_KEY_INSIDE_LINE,
    FINDING_VALUE_TRUNCATED,
    FINDING_UNCLEAN_NUMBER,
    FINDING_DUPLICATE_KEY,
    FINDING_LONG_LINE,
    FINDING_NUL_BYTE,
    FINDING_DESCRIPTOR_BOM,
    FINDING_DESCRIPTOR_CR_LINE_ENDS,
    FINDING_FIRMWARE_FORMAT,
    FINDING_FIRMWARE_RANGE,
    FINDING_UNKNOWN_KEY,
    FINDING_MISSING_FILE,
    // The lifecycle scripts.
    FINDING_SCRIPT_MISSING,
    FINDING_SCRIPT_NOT_REGULAR,
    FINDING_SCRIPT_NOT_EXECUTABLE,
    FINDING_SCRIPT_UNREADABLE,
    FINDING_SCRIPT_NO_SHEBANG,
    FINDING_SCRIPT_CRLF,
    FINDING_SCRIPT_SYNTAX,
    FINDING_SYNTAX_UNCHECKED,
    // Files the build would pack by mistake.
    FINDING_STRAY_FILE,
    FINDING_COUNT
};

struct finding {
    finding_id kind;
    std::string where;    // a path in the add-on or in the image, as it is; empty for image findings
    std::string message;  // already printable
    long line = 0;        // the line of `where` meant, counted from 1; 0 for the file as a whole
};

// The stable kebab-case name of a finding, as shown and as --ignore takes it.
const char *finding_name(finding_id kind);

// 1 for an error, which fails the check; 0 for a warning.
int finding_is_error(finding_id kind);

// Sets `found` to the finding of that name; 0 when there is none.
int find_finding(const std::string &name, finding_id &found);

long count_errors(const std::vector<finding> &findings);

// Drops the warnings whose kind is in `ignored`.
void drop_ignored(std::vector<finding> &findings, const std::vector<finding_id> &ignored);

// "WHERE: MESSAGE" or "WHERE:LINE: MESSAGE", WHERE escaped as printable() does; the message
// alone when it names its subject itself.
std::string finding_text(const finding &found);

// "error[NAME]: " or "warning[NAME]: " and the finding's text, without a line end.
std::string finding_line(const finding &found);

// "N errors, M warnings", in the plural or singular each needs.
std::string finding_counts(const std::vector<finding> &findings);

#endif
