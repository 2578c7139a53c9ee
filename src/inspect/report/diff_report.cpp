// What --diff prints, one finding a line or one JSON object, and the order of its reading.
#include "inspect/report/diff_report.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "inspect/cli/inspect_cli.h"
#include "inspect/diff/image_damage.h"
#include "inspect/diff/image_diff.h"
#include "inspect/findings.h"
#include "inspect/image_inspection.h"

// Keys keep the order they are set in, so that each finding reads kind first.
using diff_json = nlohmann::ordered_json;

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
    return std::to_string(size) + (size == 1 ? " byte" : " bytes") + ", sha256 " + sha256;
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
    case DIFF_ORDER:
        return "member order differs, first at: " + printable(found.old_value) + " -> " +
               printable(found.new_value);
    case DIFF_COMPRESSION:
        return "same members and content, compressed differently";
    case DIFF_ARCHIVING:
        return "same members and content, archived differently";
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
    diff_json value = text;
    int is_utf8 = value.dump(-1, ' ', false, diff_json::error_handler_t::ignore) ==
                  value.dump(-1, ' ', false, diff_json::error_handler_t::replace);
    return is_utf8 && text.find('\\') == std::string::npos ? value : diff_json(printable(text));
}

// A header value as plain --json gives the field: a number where that is one.
static diff_json header_value(const diff_finding &found, const std::string &value)
{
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
    diff_json object = {{"kind", diff_kind_name(found.kind)}};
    if (!found.name.empty())
        object["name"] = json_text(found.name);
    if (found.kind == DIFF_CONTENT) {
        object["old"] = {{"size", found.old_size}, {"sha256", found.old_value}};
        object["new"] = {{"size", found.new_size}, {"sha256", found.new_value}};
    } else if (found.kind == DIFF_HEADER) {
        object["old"] = header_value(found, found.old_value);
        object["new"] = header_value(found, found.new_value);
    } else if (found.kind != DIFF_ADDED && found.kind != DIFF_REMOVED && found.kind != DIFF_COMPRESSION &&
               found.kind != DIFF_ARCHIVING) {
        object["old"] = found.old_absent ? diff_json() : json_text(found.old_value);
        object["new"] = found.new_absent ? diff_json() : json_text(found.new_value);
    }
    return object;
}

static void print_findings(const std::string &old_path, const std::string &new_path, int identical,
                           const std::vector<diff_finding> &findings, int as_json)
{
    if (!as_json) {
        for (const diff_finding &found : findings)
            std::printf("%s\n", finding_line(found).c_str());
        return;
    }
    diff_json findings_array = diff_json::array();
    for (const diff_finding &found : findings)
        findings_array.push_back(finding_object(found));
    diff_json report = {{"old", json_text(old_path)},
                        {"new", json_text(new_path)},
                        {"identical", identical != 0},
                        {"findings", findings_array}};
    std::string line = escape_invisible(report.dump(-1, ' ', false, diff_json::error_handler_t::replace));
    std::printf("%s\n", line.c_str());
}

static int explains_payload(const diff_finding &found)
{
    return found.kind != DIFF_HEADER;
}

// When no member tells the payloads apart, their tar streams say whether gzip alone differs.
static int judge_payload(const std::string &old_path, const std::string &new_path,
                         std::vector<diff_finding> &findings, std::string &error, std::string &where)
{
    std::string old_sha256, new_sha256;
    if (!tar_stream_sha256(old_path, old_sha256, error)) {
        where = old_path;
        return 0;
    }
    if (!tar_stream_sha256(new_path, new_sha256, error)) {
        where = new_path;
        return 0;
    }
    diff_finding found{};
    found.kind = old_sha256 == new_sha256 ? DIFF_COMPRESSION : DIFF_ARCHIVING;
    findings.push_back(found);
    return 1;
}

// Why two images cannot be compared: one cannot be read, or is damaged.
struct diff_failure {
    std::string image;
    std::string name;     // the failed check's finding; empty when the image cannot be read
    std::string message;  // printable
};

static void print_failure_object(const std::string &old_path, const std::string &new_path, const char *verdict,
                                 const diff_json &errors)
{
    diff_json report = {
        {"old", json_text(old_path)}, {"new", json_text(new_path)}, {"verdict", verdict}, {"errors", errors}};
    std::printf("%s\n", escape_invisible(report.dump(-1, ' ', false, diff_json::error_handler_t::replace)).c_str());
}

// One line each on standard error, as plain inspection words them; with --json, also one
// object on standard output, so that a pipeline reading it learns why there is no comparison.
static int report_failures(const std::string &old_path, const std::string &new_path,
                           const std::vector<diff_failure> &failures, const char *verdict, int as_json)
{
    diff_json errors = diff_json::array();
    for (const diff_failure &failure : failures) {
        std::fprintf(stderr, "%s%s [%s]\n", failure.name.empty() ? "" : ("error[" + failure.name + "]: ").c_str(),
                     failure.message.c_str(), printable(failure.image).c_str());
        diff_json error = {{"image", json_text(failure.image)}};
        if (!failure.name.empty())
            error["name"] = failure.name;
        error["message"] = failure.message;
        errors.push_back(error);
    }
    if (as_json)
        print_failure_object(old_path, new_path, verdict, errors);
    return INSPECT_UNUSABLE;
}

static int unreadable(const std::string &old_path, const std::string &new_path, const std::string &error,
                      const std::string &image, int as_json)
{
    return report_failures(old_path, new_path, {{image, "", printable(error)}}, "unreadable", as_json);
}

static void add_failures(const image_digest &image, const std::vector<finding> &damage,
                         std::vector<diff_failure> &failures)
{
    for (const finding &found : damage)
        failures.push_back({image.inspection.image_path, finding_name(found.kind), finding_text(found)});
}

// The damage plain inspection finds in each image; an identical NEW has OLD's.
static int find_damage(const image_digest &old_image, const image_digest &new_image, int identical,
                       std::vector<diff_failure> &failures)
{
    std::vector<finding> old_damage, new_damage;
    check_image_whole(old_image.inspection, old_damage);
    if (identical)
        new_damage = old_damage;
    else
        check_image_whole(new_image.inspection, new_damage);
    add_failures(old_image, old_damage, failures);
    add_failures(new_image, new_damage, failures);
    return failures.empty();
}

int run_image_diff(const std::string &old_path, const std::string &new_path, int as_json)
{
    image_digest old_image{}, new_image{};
    std::string error, where;
    if (!read_digest_header(old_path, old_image, error))
        return unreadable(old_path, new_path, error, old_path, as_json);
    if (!read_digest_header(new_path, new_image, error))
        return unreadable(old_path, new_path, error, new_path, as_json);
    int payload_same = 0;
    if (!same_bytes_from(old_path, new_path, IMAGE_HEADER_SIZE, payload_same)) {
        std::fprintf(stderr, "cannot compare the images' bytes [%s] [%s]\n", printable(old_path).c_str(),
                     printable(new_path).c_str());
        if (as_json)
            print_failure_object(old_path, new_path, "unreadable",
                                 diff_json::array({{{"message", "cannot compare the images' bytes"}}}));
        return INSPECT_UNUSABLE;
    }
    int identical = payload_same && std::memcmp(&old_image.inspection.header, &new_image.inspection.header,
                                                IMAGE_HEADER_SIZE) == 0;
    // A damaged image compared as it is would pass its damage off as an edit.
    std::vector<diff_failure> failures;
    if (!find_damage(old_image, new_image, identical, failures))
        return report_failures(old_path, new_path, failures, "damaged", as_json);
    // Byte-identical images need no more reading, however large they are.
    std::vector<diff_finding> findings;
    if (!identical) {
        if (!read_digest_members(old_image, error))
            return unreadable(old_path, new_path, error, old_path, as_json);
        if (!read_digest_members(new_image, error))
            return unreadable(old_path, new_path, error, new_path, as_json);
        findings = diff_images(old_image, new_image);
    }
    int explained = 0;
    for (const diff_finding &found : findings)
        explained |= explains_payload(found);
    if (!payload_same && !explained && !judge_payload(old_path, new_path, findings, error, where))
        return unreadable(old_path, new_path, error, where, as_json);
    // The payload's length and checksum follow from whatever changed it, so they come last.
    std::stable_partition(findings.begin(), findings.end(),
                          [](const diff_finding &found) { return !is_sealing_field(found); });
    print_findings(old_path, new_path, identical, findings, as_json);
    return identical ? INSPECT_OK : INSPECT_FAILED;
}
