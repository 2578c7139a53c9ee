// What --diff prints: one finding a line or one JSON object, and why images cannot be compared.
#include "inspect/report/diff_report.h"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "inspect/diff/image_diff.h"
#include "inspect/report/text_escape.h"

// Keys keep the order they are set in, so that each finding reads kind first.
using diff_json = nlohmann::ordered_json;

// "absent" stands for a side that lacks the value. Kinds that diff_kind_is_text treats as text are
// quoted, so a text whose value is the word absent, or one with leading or trailing spaces, still
// reads apart from a missing one.
static std::string shown_value(const diff_finding &found, const std::string &value, int absent)
{
    if (absent)
        return "absent";
    if (diff_kind_is_text(found.kind, found.name))
        return "\"" + printable(value) + "\"";
    return printable(value);
}

static std::string size_and_digest(int64_t size, const std::string &sha256)
{
    // For example, size 1 gives "1 byte, sha256 " and the digest, and size 2048 gives "2048 bytes,
    // sha256 " and the digest.
    return std::to_string(size) + (size == 1 ? " byte" : " bytes") + ", sha256 " + sha256;
}

static std::string counted(int64_t count, const char *singular, const char *plural)
{
    // Minus one is singular as well, because an mtime shift can be negative: -1 gives "-1 second",
    // and -2 gives "-2 seconds".
    return std::to_string(count) + " " + (count == 1 || count == -1 ? singular : plural);
}

static std::string finding_line(const diff_finding &found)
{
    const std::string name = printable(found.name);
    switch (found.kind) {
    case DIFF_ADDED:
    case DIFF_REMOVED:
        return std::string(diff_kind_name(found.kind)) + ": " + name;
    case DIFF_CONTENT:
        return "content " + name + ": " + size_and_digest(found.old_size, found.old_value) + " -> " +
               size_and_digest(found.new_size, found.new_value);
    case DIFF_MTIME_SHIFT:
        // A positive shift gets an explicit "+", and a negative one keeps the minus from
        // to_string. For example, 12 members shifted by 3600 give "mtime shift: every member (12)
        // by +3600 seconds". The old and new values are appended only when old_value is not empty.
        return "mtime shift: every member (" + std::to_string(found.members) + ") by " +
               (found.seconds > 0 ? "+" : "") + counted(found.seconds, "second", "seconds") +
               (found.old_value.empty() ? "" : ", " + found.old_value + " -> " + found.new_value);
    case DIFF_ORDER:
        return "member order differs, first at: " + printable(found.old_value) + " -> " +
               printable(found.new_value);
    case DIFF_COMPRESSION:
        return "same members and content, compressed differently";
    case DIFF_ARCHIVING:
        return "same members and content, archived differently";
    // Every other kind prints its kind name, the member name and both sides through shown_value,
    // with "absent" for a side that lacks the value.
    default:
        return std::string(diff_kind_name(found.kind)) + " " + name + ": " +
               shown_value(found, found.old_value, found.old_absent) + " -> " +
               shown_value(found, found.new_value, found.new_absent);
    }
}

// Text as a JSON string. Bytes that are not UTF-8 would all become U+FFFD, making two names
// that differ only there one string; such text, and text with a backslash, is written with
// each byte outside printable ASCII as \xHH instead, as the text lines show it.
static diff_json json_text(const std::string &text)
{
    // The same string is dumped twice. The ignore handler drops invalid UTF-8 bytes, and the
    // replace handler turns them into U+FFFD, so the two dumps are equal only when the text is
    // valid UTF-8.
    diff_json value = text;
    int is_utf8 = value.dump(-1, ' ', false, diff_json::error_handler_t::ignore) ==
                  value.dump(-1, ' ', false, diff_json::error_handler_t::replace);
    // A backslash in the text also sends it through printable, so that a real backslash cannot be
    // read as the start of one of the \xHH escapes that printable writes.
    return is_utf8 && text.find('\\') == std::string::npos ? value : diff_json(printable(text));
}

// A header value as plain --json gives the field: a number where that is one.
static diff_json header_value(const diff_finding &found, const std::string &value)
{
    // These header fields are numbers in plain --json, so they are parsed with strtoll in base 10:
    // "42" gives 42, and text with no leading digits gives 0.
    static const char *const numeric_fields[] = {"product id", "custom id", "model id", "format version", "length"};
    for (const char *field : numeric_fields) {
        if (found.name == field) {
            diff_json number = std::strtoll(value.c_str(), nullptr, 10);
            return number;
        }
    }
    return json_text(value);
}

static diff_json finding_object(const diff_finding &found)
{
    // Because diff_json keeps keys in insertion order, "kind" always comes first. "name" is added
    // only when the finding has one.
    diff_json object = {{"kind", diff_kind_name(found.kind)}};
    if (!found.name.empty())
        object["name"] = json_text(found.name);
    // Each kind adds only the fields it carries. Added, removed, compression and archiving
    // findings carry no old or new value.
    if (found.kind == DIFF_CONTENT) {
        object["old"] = {{"size", found.old_size}, {"sha256", found.old_value}};
        object["new"] = {{"size", found.new_size}, {"sha256", found.new_value}};
    } else if (found.kind == DIFF_MTIME_SHIFT) {
        object["members"] = found.members;
        object["seconds"] = found.seconds;
        if (!found.old_value.empty()) {
            object["old"] = found.old_value;
            object["new"] = found.new_value;
        }
    } else if (found.kind == DIFF_HEADER) {
        object["old"] = header_value(found, found.old_value);
        object["new"] = header_value(found, found.new_value);
    } else if (found.kind != DIFF_ADDED && found.kind != DIFF_REMOVED && found.kind != DIFF_COMPRESSION &&
               found.kind != DIFF_ARCHIVING) {
        // A side that lacks the value becomes JSON null, so it stays distinct from an empty
        // string.
        object["old"] = found.old_absent ? diff_json() : json_text(found.old_value);
        object["new"] = found.new_absent ? diff_json() : json_text(found.new_value);
    }
    return object;
}

void print_diff_findings(const std::string &old_path, const std::string &new_path, int identical,
                         const std::vector<diff_finding> &findings, const diff_summary &summary, int as_json)
{
    if (!as_json) {
        for (const diff_finding &found : findings)
            std::printf("%s\n", finding_line(found).c_str());
        // The summary line appears only when the images differ. Only the content count goes
        // through counted, so "1 member" and "2 members" read correctly.
        if (!identical)
            std::printf("summary: %s changed in content, %lld added, %lld removed, %lld changed in attributes only\n",
                        counted(summary.content, "member", "members").c_str(), static_cast<long long>(summary.added),
                        static_cast<long long>(summary.removed), static_cast<long long>(summary.attributes));
        return;
    }
    diff_json findings_array = diff_json::array();
    for (const diff_finding &found : findings)
        findings_array.push_back(finding_object(found));
    diff_json report = {{"old", json_text(old_path)},
                        {"new", json_text(new_path)},
                        {"identical", identical != 0},
                        {"findings", findings_array}};
    if (!identical)
        report["summary"] = {{"content", summary.content},
                             {"added", summary.added},
                             {"removed", summary.removed},
                             {"attributes", summary.attributes}};
    // The replace handler means that text which did not go through json_text, such as digests,
    // mtime values and failure messages, turns invalid bytes into U+FFFD instead of making dump
    // throw. The dump is then passed through escape_invisible before it is printed.
    std::string line = escape_invisible(report.dump(-1, ' ', false, diff_json::error_handler_t::replace));
    std::printf("%s\n", line.c_str());
}


void print_diff_failures(const std::string &old_path, const std::string &new_path,
                         const std::vector<diff_failure> &failures, const char *verdict, int as_json)
{
    diff_json errors = diff_json::array();
    for (const diff_failure &failure : failures) {
        // The "error[name]: " prefix appears only when the failure names a check. For example,
        // name "x", message "m" and image "a.img" give "error[x]: m [a.img]".
        std::fprintf(stderr, "%s%s [%s]\n", failure.name.empty() ? "" : ("error[" + failure.name + "]: ").c_str(),
                     failure.message.c_str(), printable(failure.image).c_str());
        diff_json error = {{"image", json_text(failure.image)}};
        if (!failure.name.empty())
            error["name"] = failure.name;
        error["message"] = failure.message;
        errors.push_back(error);
    }
    // The lines on standard error are always written. The JSON object on standard output is added
    // only when as_json is set.
    if (!as_json)
        return;
    diff_json report = {
        {"old", json_text(old_path)}, {"new", json_text(new_path)}, {"verdict", verdict}, {"errors", errors}};
    std::printf("%s\n", escape_invisible(report.dump(-1, ' ', false, diff_json::error_handler_t::replace)).c_str());
}
