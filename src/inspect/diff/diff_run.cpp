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

// When no member tells the payloads apart, their tar streams say whether gzip alone differs.
static diff_finding payload_judgement(const image_digest &old_image, const image_digest &new_image)
{
    diff_finding found{};
    found.kind = old_image.tar_sha256 == new_image.tar_sha256 ? DIFF_COMPRESSION : DIFF_ARCHIVING;
    return found;
}

int run_image_diff(const std::string &old_path, const std::string &new_path, int as_json)
{
    image_digest old_image{}, new_image{};
    std::string error;
    if (!read_image_digest(old_path, old_image, error))
        return unreadable(old_path, new_path, error, old_path, as_json);
    if (!read_image_digest(new_path, new_image, error))
        return unreadable(old_path, new_path, error, new_path, as_json);
    // A damaged image compared as it is would pass its damage off as an edit.
    std::vector<diff_failure> failures;
    add_failures(old_image, failures);
    add_failures(new_image, failures);
    if (!failures.empty()) {
        print_diff_failures(old_path, new_path, failures, "damaged", as_json);
        return INSPECT_UNUSABLE;
    }
    const int payload_same = old_image.inspection.payload_size == new_image.inspection.payload_size &&
                             old_image.payload_sha256 == new_image.payload_sha256;
    const int identical = payload_same && std::memcmp(&old_image.inspection.header, &new_image.inspection.header,
                                                      IMAGE_HEADER_SIZE) == 0;
    std::vector<diff_finding> findings;
    if (!identical) {
        for (const image_digest *image : {&old_image, &new_image}) {
            if (!image->member_unreadable.empty()) {
                print_diff_failures(old_path, new_path, {{image->inspection.image_path, "", image->member_unreadable}},
                                    "unreadable", as_json);
                return INSPECT_UNUSABLE;
            }
        }
        findings = diff_images(old_image, new_image);
    }
    const int explained = std::any_of(findings.begin(), findings.end(),
                                      [](const diff_finding &found) { return found.kind != DIFF_HEADER; });
    if (!payload_same && !explained)
        findings.push_back(payload_judgement(old_image, new_image));
    // The payload's length and checksum follow from whatever changed it, so they come last.
    std::stable_partition(findings.begin(), findings.end(),
                          [](const diff_finding &found) { return !is_sealing_field(found); });
    print_diff_findings(old_path, new_path, identical, findings, as_json);
    return identical ? INSPECT_OK : INSPECT_FAILED;
}
