// What addonsmith-inspect --diff prints: its findings as text lines or one JSON object, and
// why two images cannot be compared.
#ifndef ADDONSMITH_DIFF_REPORT_H
#define ADDONSMITH_DIFF_REPORT_H

#include <string>
#include <vector>

#include "inspect/diff/image_diff.h"

// Why two images cannot be compared: one cannot be read, is damaged or not in the build's form.
struct diff_failure {
    std::string image;
    std::string name;     // the failed check's finding; empty when the image cannot be read
    std::string message;  // printable
};

// How NEW differs from OLD on standard output: one finding a line and, when they differ, a
// last line that counts the members that differ; or one JSON object with the same.
void print_diff_findings(const std::string &old_path, const std::string &new_path, int identical,
                         const std::vector<diff_finding> &findings, const diff_summary &summary, int as_json);

// One line each on standard error, as plain inspection words them; with `as_json`, also one
// object on standard output with the `verdict` ("damaged" or "unreadable"), so that a pipeline
// reading it learns why there is no comparison.
void print_diff_failures(const std::string &old_path, const std::string &new_path,
                         const std::vector<diff_failure> &failures, const char *verdict, int as_json);

#endif
