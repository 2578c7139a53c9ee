// The order of a comparison: read both images, refuse damage, compare, judge the payloads.
#include "inspect/diff/diff_run.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "build/build_record.h"
#include "inspect/cli/inspect_cli.h"
#include "inspect/diff/image_diff.h"
#include "inspect/diff/image_digest.h"
#include "inspect/report/diff_report.h"
#include "inspect/read/image_file.h"
#include "inspect/report/text_escape.h"

static int unreadable(const std::string &old_path, const std::string &new_path, const std::string &error,
                      const std::string &image, int as_json)
{
    print_diff_failures(old_path, new_path, {{image, "", printable(error)}}, "unreadable", as_json);
    return INSPECT_UNUSABLE;
}

static void add_failures(const image_digest &image, std::vector<diff_failure> &failures)
{
    for (const finding &found : image.damage)
        failures.push_back({image.inspection.image_path, finding_name(found.kind), finding_text(found)});
}

static int same_payload(const image_digest &old_image, const image_digest &new_image)
{
    return old_image.inspection.payload_size == new_image.inspection.payload_size &&
           old_image.payload_sha256 == new_image.payload_sha256;
}

static int same_image(const image_digest &old_image, const image_digest &new_image)
{
    return same_payload(old_image, new_image) &&
           std::memcmp(&old_image.inspection.header, &new_image.inspection.header, IMAGE_HEADER_SIZE) == 0;
}

// When no member tells the payloads apart, their tar streams say whether gzip alone differs.
static diff_finding payload_judgement(const image_digest &old_image, const image_digest &new_image)
{
    diff_finding found{};
    found.kind = old_image.tar_sha256 == new_image.tar_sha256 ? DIFF_COMPRESSION : DIFF_ARCHIVING;
    return found;
}

// Reads both images, each once through its own descriptor. Byte-identical images need no
// digest of their members, and the second no reading beyond its header: its damage is the first's.
static int read_both(image_digest &old_image, image_digest &new_image, std::string &error, std::string &where)
{
    image_file old_file, new_file;
    where = old_image.inspection.image_path;
    int read = read_digest_header(where, old_image, old_file, error);
    if (read) {
        where = new_image.inspection.image_path;
        read = read_digest_header(where, new_image, new_file, error);
    }
    if (read) {
        const int identical = same_image(old_image, new_image);
        read_image_members(old_image, old_file, !identical);
        if (identical)
            new_image.damage = old_image.damage;
        else
            read_image_members(new_image, new_file, 1);
    }
    close_image_file(old_file);
    close_image_file(new_file);
    return read;
}

int run_image_diff(const std::string &old_path, const std::string &new_path, int as_json)
{
    image_digest old_image{}, new_image{};
    old_image.inspection.image_path = old_path;
    new_image.inspection.image_path = new_path;
    std::string error, where;
    if (!read_both(old_image, new_image, error, where))
        return unreadable(old_path, new_path, error, where, as_json);
    // A damaged image compared as it is would pass its damage off as an edit.
    std::vector<diff_failure> failures;
    add_failures(old_image, failures);
    add_failures(new_image, failures);
    if (!failures.empty()) {
        print_diff_failures(old_path, new_path, failures, "damaged", as_json);
        return INSPECT_UNUSABLE;
    }
    const int payload_same = same_payload(old_image, new_image), identical = same_image(old_image, new_image);
    std::vector<diff_finding> findings;
    diff_summary summary{};
    if (!identical) {
        for (const image_digest *image : {&old_image, &new_image}) {
            if (!image->member_unreadable.empty()) {
                print_diff_failures(old_path, new_path, {{image->inspection.image_path, "", image->member_unreadable}},
                                    "unreadable", as_json);
                return INSPECT_UNUSABLE;
            }
        }
        findings = diff_images(old_image, new_image, summary);
    }
    const int explained = std::any_of(findings.begin(), findings.end(),
                                      [](const diff_finding &found) { return found.kind != DIFF_HEADER; });
    if (!payload_same && !explained)
        findings.push_back(payload_judgement(old_image, new_image));
    // The payload's length and checksum follow from whatever changed it, so they come last.
    std::stable_partition(findings.begin(), findings.end(),
                          [](const diff_finding &found) { return !is_sealing_field(found); });
    print_diff_findings(old_path, new_path, identical, findings, summary, as_json);
    return identical ? INSPECT_OK : INSPECT_FAILED;
}
