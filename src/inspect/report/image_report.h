// How an inspected image or add-on directory is shown: readable text, or one JSON object a line.
#ifndef ADDONSMITH_IMAGE_REPORT_H
#define ADDONSMITH_IMAGE_REPORT_H

#include <cstdio>
#include <string>
#include <vector>

#include "inspect/addon/addon_check.h"
#include "inspect/image_inspection.h"

// The header fields, the members, the signature and the verdict line.
void print_text_report(const image_inspection &inspection, const std::string &extracted_to, FILE *out);

// The same facts as one JSON object on one line.
void print_json_report(const image_inspection &inspection, const std::string &extracted_to, FILE *out);

// The report of an add-on check on standard output: what the build would pack, its largest
// files, and the count of errors and warnings.
void print_addon_text_report(const std::string &directory, const std::vector<finding> &findings,
                             const pack_totals &totals, FILE *out);

// The same as one JSON object on one line: addon, totals, largest, failures, findings and
// verdict, the findings as in an image's report.
void print_addon_json_report(const std::string &directory, const std::vector<finding> &findings,
                             const pack_totals &totals, FILE *out);

// Each finding on its own line, "error[NAME]: " or "warning[NAME]: " and what is wrong, then
// the image in brackets; an unreadable file's reason alone.
void print_failures(const image_inspection &inspection, FILE *out);

#endif
