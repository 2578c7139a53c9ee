// The inspector's report of one image or add-on directory, as text for people and as JSON for pipelines.
#include "inspect/report/image_report.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "build/build_record.h"
#include "inspect/image_inspection.h"
#include "inspect/report/text_escape.h"
#include "model/model_table.h"

static std::string platform_tag_text(const image_header &header)
{
    // The platform tag takes the field's full width, zero bytes included, rather than stopping at
    // the first zero; printable then shows every byte.
    return {reinterpret_cast<const char *>(header.platform_tag), sizeof header.platform_tag};
}

static std::string model_names(const image_inspection &inspection)
{
    std::string names;
    // Model names are joined with ", " in header_models order, for example "A, B". "none" stands
    // for an empty list.
    for (int row : inspection.header_models)
        names += (names.empty() ? "" : ", ") + std::string(model_table[row].model_name);
    return names.empty() ? "none" : names;
}

static std::string signed_text(int32_t value)
{
    // Only 0 and 1 are meaningful here; any other value is shown, as in "invalid value 7".
    if (value == 0)
        return "no";
    if (value == 1)
        return "yes";
    return "invalid value " + std::to_string(value);
}

static void print_members(const image_inspection &inspection, FILE *out)
{
    std::fprintf(out, "members:        %zu\n", inspection.members.size());
    for (const payload_member &member : inspection.members) {
        std::string line = printable(member.path);
        if (member.kind == MEMBER_SYMLINK)
            line += " -> " + printable(member.link_target);
        else if (member.kind == MEMBER_HARDLINK)
            line += " link to " + printable(member.link_target);
        // Each size is right-aligned in ten columns before the path. A symlink adds " -> target",
        // and a hard link adds " link to target".
        std::fprintf(out, "  %10lld  %s\n", static_cast<long long>(member.size), line.c_str());
    }
}

static std::string verdict_text(const image_inspection &inspection)
{
    long errors = count_errors(inspection.findings);
    // Warnings are every finding that is not an error. For example, 2 errors and 1 warning give
    // "FAILED, 2 problems, 1 warning".
    long warnings = static_cast<long>(inspection.findings.size()) - errors;
    std::string verdict = errors ? "FAILED, " + std::to_string(errors) + (errors == 1 ? " problem" : " problems")
                                 : std::string("OK");
    // An image that passed but could not be unpacked has not done what was asked of it.
    if (!errors && !inspection.extract_error.empty())
        verdict = "FAILED, not extracted";
    if (warnings)
        verdict += ", " + std::to_string(warnings) + (warnings == 1 ? " warning" : " warnings");
    return verdict;
}

void print_text_report(const image_inspection &inspection, const std::string &extracted_to, FILE *out)
{
    const image_header &header = inspection.header;
    std::fprintf(out, "image:          %s\n", printable(inspection.image_path).c_str());
    // An unreadable image gets only the image and verdict lines.
    if (!inspection.readable) {
        std::fprintf(out, "verdict:        UNREADABLE\n");
        return;
    }
    std::fprintf(out, "size:           %llu bytes\n", static_cast<unsigned long long>(inspection.file_size));
    // Header fields, members and the signature are printed only when a header was read. The
    // extraction line and the verdict are printed in every readable case.
    if (inspection.has_header) {
        std::fprintf(out, "platform tag:   %s\n", printable(platform_tag_text(header)).c_str());
        std::fprintf(out, "models:         %s\n", model_names(inspection).c_str());
        std::fprintf(out, "package:        %s\n",
                     printable(header_text(header.package_name, sizeof header.package_name)).c_str());
        std::fprintf(out, "version:        %s\n",
                     printable(header_text(header.version, sizeof header.version)).c_str());
        std::fprintf(out, "format version: %lu\n", static_cast<unsigned long>(header.format_version));
        std::fprintf(out, "identifiers:    product %ld, custom %ld, model %ld\n",
                     static_cast<long>(header.product_id), static_cast<long>(header.custom_id),
                     static_cast<long>(header.model_id));
        std::fprintf(out, "signed:         %s\n", signed_text(header.is_signed).c_str());
        std::fprintf(out, "checksum:       %s\n", hex_word(header.payload_checksum).c_str());
        std::fprintf(out, "length:         %lu\n", static_cast<unsigned long>(header.payload_length));
        print_members(inspection, out);
        // The signature line appears only when the signature was deciphered.
        if (inspection.signature_deciphered)
            std::fprintf(out, "signature:      deciphers to \"%s\"\n",
                         printable(inspection.signature_text).c_str());
    }
    if (!extracted_to.empty())
        std::fprintf(out, "extracted to:   %s\n", printable(extracted_to).c_str());
    std::fprintf(out, "verdict:        %s\n", verdict_text(inspection).c_str());
}

static const char *kind_name(member_kind kind)
{
    switch (kind) {
    case MEMBER_FILE:
        return "file";
    case MEMBER_DIRECTORY:
        return "directory";
    case MEMBER_SYMLINK:
        return "symlink";
    case MEMBER_HARDLINK:
        return "hardlink";
    // Any kind not listed here, such as a device, is reported as "special".
    default:
        return "special";
    }
}

// "failures" keeps its old meaning, the errors' texts; "findings" has every finding.
static void add_json_findings(const std::vector<finding> &findings, nlohmann::json &report)
{
    using nlohmann::json;
    // Only errors go into "failures", and so only errors make the verdict "failed"; warnings
    // appear in "findings" alone.
    json failures = json::array(), all = json::array();
    for (const finding &found : findings) {
        if (finding_is_error(found.kind))
            failures.push_back(finding_text(found));
        json entry = {{"name", finding_name(found.kind)},
                      {"severity", finding_is_error(found.kind) ? "error" : "warning"},
                      {"message", finding_text(found)}};
        // The file (an add-on's, or a member of the image) and line as fields of their own,
        // for a CI job to point at.
        if (!found.where.empty())
            entry["file"] = found.where;
        // A line of 0 means the finding has no line, so the field is left out.
        if (found.line)
            entry["line"] = found.line;
        all.push_back(entry);
    }
    report["failures"] = failures;
    report["findings"] = all;
    report["verdict"] = failures.empty() ? "ok" : "failed";
}

// Names need not be UTF-8; such bytes become U+FFFD rather than an abort.
static std::string json_text(const nlohmann::json &value)
{
    // Every report and every member entry goes through this one dump, with invalid bytes replaced
    // and the result passed through escape_invisible.
    return escape_invisible(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void print_json_report(const image_inspection &inspection, const std::string &extracted_to, FILE *out)
{
    using nlohmann::json;
    json report;
    report["image"] = inspection.image_path;
    // An unreadable image gets only its path, the read error and the verdict "unreadable".
    if (!inspection.readable) {
        report["error"] = inspection.read_error;
        report["verdict"] = "unreadable";
    } else {
        report["size"] = inspection.file_size;
        if (inspection.has_header) {
            const image_header &header = inspection.header;
            json models = json::array();
            for (int row : inspection.header_models)
                models.push_back(model_table[row].model_name);
            report["header"] = {
                {"platform_tag", platform_tag_text(header)},
                {"models", models},
                {"package", header_text(header.package_name, sizeof header.package_name)},
                {"version", header_text(header.version, sizeof header.version)},
                {"format_version", header.format_version},
                {"product_id", header.product_id},
                {"custom_id", header.custom_id},
                {"model_id", header.model_id},
                {"signed", header.is_signed},
                {"checksum", hex_word(header.payload_checksum)},
                {"length", header.payload_length},
            };
            // The members are written one by one into this empty array, not held as JSON.
            report["payload"] = {
                {"length", inspection.payload_size},
                {"checksum", hex_word(inspection.payload_checksum)},
                {"members", json::array()},
            };
            report["signature"] = {
                {"present", inspection.signature_present != 0},
                {"deciphered", inspection.signature_deciphered ? json(inspection.signature_text) : json()},
            };
        }
        if (!extracted_to.empty())
            report["extracted_to"] = extracted_to;
        if (!inspection.extract_error.empty())
            report["extract_error"] = inspection.extract_error;
        add_json_findings(inspection.findings, report);
        // This must come after add_json_findings, which sets "verdict" from the errors alone and
        // would otherwise overwrite "failed".
        if (!inspection.extract_error.empty())
            report["verdict"] = "failed";
    }
    std::string line = json_text(report);
    // Quotes inside strings are escaped, so the key is found only where the dump put it.
    const std::string empty_members = "\"members\":[]";
    size_t split = line.find(empty_members);
    // Without a header there is no payload object and no members array, so the dump is printed as
    // it is.
    if (split == std::string::npos) {
        std::fprintf(out, "%s\n", line.c_str());
        return;
    }
    // The split falls on the array's "]". For example, for …"members":[]}… the prefix ends in "[",
    // the entries follow it, and the rest begins with "]".
    split += empty_members.size() - 1;
    std::fprintf(out, "%s", line.substr(0, split).c_str());
    const char *separator = "";
    for (const payload_member &member : inspection.members) {
        // Each member is dumped on its own, so the whole member list is never built as one JSON
        // value. Only symlinks and hard links get a "target".
        json entry = {{"path", member.path}, {"type", kind_name(member.kind)}, {"size", member.size}};
        if (member.kind == MEMBER_SYMLINK || member.kind == MEMBER_HARDLINK)
            entry["target"] = member.link_target;
        // A comma goes before every entry except the first.
        std::fprintf(out, "%s%s", separator, json_text(entry).c_str());
        separator = ",";
    }
    std::fprintf(out, "%s\n", line.substr(split).c_str());
}

static std::string counted(int64_t count, const char *singular, const char *plural)
{
    // Unlike the --diff version, only a count of exactly 1 is singular, since totals are never
    // negative.
    return std::to_string(count) + " " + (count == 1 ? singular : plural);
}

void print_addon_text_report(const std::string &directory, const std::vector<finding> &findings,
                             const pack_totals &totals, FILE *out)
{
    // For example: "to pack:        3 files, 1 byte; 0 folders, 1 symbolic link".
    std::fprintf(out, "to pack:        %s, %s; %s, %s\n", counted(totals.files, "file", "files").c_str(),
                 counted(totals.bytes, "byte", "bytes").c_str(), counted(totals.folders, "folder", "folders").c_str(),
                 counted(totals.links, "symbolic link", "symbolic links").c_str());
    // The heading is printed only when there are largest files to list under it.
    if (!totals.largest.empty())
        std::fprintf(out, "largest files:\n");
    for (const largest_file &file : totals.largest)
        std::fprintf(out, "  %10lld  %s\n", static_cast<long long>(file.size), printable(file.path).c_str());
    std::fprintf(out, "add-on check of %s: %s\n", printable(directory).c_str(), finding_counts(findings).c_str());
}

void print_addon_json_report(const std::string &directory, const std::vector<finding> &findings,
                             const pack_totals &totals, FILE *out)
{
    using nlohmann::json;
    json report;
    report["addon"] = directory;
    report["totals"] = {
        {"files", totals.files}, {"bytes", totals.bytes}, {"folders", totals.folders}, {"links", totals.links}};
    json largest = json::array();
    for (const largest_file &file : totals.largest)
        largest.push_back({{"path", file.path}, {"size", file.size}});
    report["largest"] = largest;
    // add_json_findings adds "failures", "findings" and "verdict" after the totals.
    add_json_findings(findings, report);
    std::fprintf(out, "%s\n", json_text(report).c_str());
}

void print_failures(const image_inspection &inspection, FILE *out)
{
    const std::string where = printable(inspection.image_path);
    // The read error, when there is one, comes first. Then every finding, warnings included, gets
    // one line, each ending with the image path in brackets.
    if (!inspection.readable)
        std::fprintf(out, "%s [%s]\n", printable(inspection.read_error).c_str(), where.c_str());
    for (const finding &found : inspection.findings)
        std::fprintf(out, "%s [%s]\n", finding_line(found).c_str(), where.c_str());
}
