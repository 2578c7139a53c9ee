// What --diff prints, one finding a line or one JSON object, and the order of its reading.
#include "inspect/diff_report.h"

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "inspect/image_diff.h"
#include "inspect/inspect_cli.h"

// Keys keep the order they are set in, so that each finding reads kind first.
using diff_json = nlohmann::ordered_json;

// A manifest element that one side lacks reads "absent" instead of an empty value. Free-text kinds
// are quoted, so an empty or space-padded value stays visible; every other kind prints bare.
static std::string shown_value(const diff_finding &found, const std::string &value, int absent)
{
    if (absent)
        return "absent";
    if (diff_kind_is_text(found.kind, found.name))
        return "\"" + printable(value) + "\"";
    return printable(value);
}

// For example, size 1 gives "1 byte, sha256 …" and size 4096 gives "4096 bytes, sha256 …". Only
// exactly 1 takes the singular, so 0 reads "0 bytes".
static std::string size_and_digest(int64_t size, const std::string &sha256)
{
    return std::to_string(size) + (size == 1 ? " byte" : " bytes") + ", sha256 " + sha256;
}

// Added and removed show only the path, and content shows size and digest on each side. Order
// shows the first pair of paths that disagree. The two payload verdicts carry no name or values,
// and every other kind takes the form "kind name: old -> new".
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

// Kind is set first and name is left out when empty, as for order and the payload verdicts.
// Content nests size and digest objects. Added, removed and the verdicts carry no old or new, and
// the other kinds carry strings, or null for an absent manifest element.
static diff_json finding_object(const diff_finding &found)
{
    diff_json object = {{"kind", diff_kind_name(found.kind)}};
    if (!found.name.empty())
        object["name"] = found.name;
    if (found.kind == DIFF_CONTENT) {
        object["old"] = {{"size", found.old_size}, {"sha256", found.old_value}};
        object["new"] = {{"size", found.new_size}, {"sha256", found.new_value}};
    } else if (found.kind != DIFF_ADDED && found.kind != DIFF_REMOVED && found.kind != DIFF_COMPRESSION &&
               found.kind != DIFF_ARCHIVING) {
        object["old"] = found.old_absent ? diff_json() : diff_json(found.old_value);
        object["new"] = found.new_absent ? diff_json() : diff_json(found.new_value);
    }
    return object;
}

// Identical images reach here with no findings. Text mode then prints nothing at all, while JSON
// mode still prints one single-line object with an empty findings array.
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
    diff_json report = {
        {"old", old_path}, {"new", new_path}, {"identical", identical != 0}, {"findings", findings_array}};
    // Names in an image need not be UTF-8; such bytes become U+FFFD rather than an abort.
    std::string line = escape_invisible(report.dump(-1, ' ', false, diff_json::error_handler_t::replace));
    std::printf("%s\n", line.c_str());
}

// Any finding other than a header field means something inside the payload was found to differ. A
// header change alone, such as its length or checksum, says nothing about why the payload bytes
// differ.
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
    // Zero-initialised, so the name, values, sizes and counts are empty. Equal tar digests mean
    // only the gzip layer differs; unequal ones mean the tar stream differs although no member
    // finding shows where.
    diff_finding found{};
    found.kind = old_sha256 == new_sha256 ? DIFF_COMPRESSION : DIFF_ARCHIVING;
    findings.push_back(found);
    return 1;
}

// Prints the reason and the path it concerns on stderr, and returns the status for an image that
// cannot be used.
static int unreadable(const std::string &error, const std::string &path)
{
    std::fprintf(stderr, "%s [%s]\n", printable(error).c_str(), printable(path).c_str());
    return INSPECT_UNUSABLE;
}

int run_image_diff(const std::string &old_path, const std::string &new_path, int as_json)
{
    image_digest old_image{}, new_image{};
    std::string error, where;
    if (!read_digest_header(old_path, old_image, error))
        return unreadable(error, old_path);
    if (!read_digest_header(new_path, new_image, error))
        return unreadable(error, new_path);
    int payload_same = 0;
    // payload_same is only meaningful when this call succeeds, which is why a failure stops the
    // run here.
    if (!same_bytes_from(old_path, new_path, IMAGE_HEADER_SIZE, payload_same)) {
        std::fprintf(stderr, "cannot compare the images' bytes [%s] [%s]\n", printable(old_path).c_str(),
                     printable(new_path).c_str());
        return INSPECT_UNUSABLE;
    }
    // Both the payload bytes and the raw header bytes must match. A header-only edit leaves
    // identical at 0 while payload_same stays 1.
    int identical = payload_same && std::memcmp(&old_image.inspection.header, &new_image.inspection.header,
                                                IMAGE_HEADER_SIZE) == 0;
    // Byte-identical images need no decompression, however large they are.
    std::vector<diff_finding> findings;
    if (!identical) {
        if (!read_digest_members(old_image, error))
            return unreadable(error, old_path);
        if (!read_digest_members(new_image, error))
            return unreadable(error, new_path);
        findings = diff_images(old_image, new_image);
    }
    // For example, findings that hold only a header checksum change leave explained at 0; if the
    // payloads also differ, judge_payload then adds the compression or archiving verdict.
    int explained = 0;
    for (const diff_finding &found : findings)
        explained |= explains_payload(found);
    // judge_payload reads both files again, so it runs only when the payloads differ and no
    // finding accounts for that. `where` names whichever file failed to read.
    if (!payload_same && !explained && !judge_payload(old_path, new_path, findings, error, where))
        return unreadable(error, where);
    print_findings(old_path, new_path, identical, findings, as_json);
    // Only byte-identical images give INSPECT_OK; any difference, even compression alone, gives
    // INSPECT_FAILED.
    return identical ? INSPECT_OK : INSPECT_FAILED;
}
