// How an inspected image is shown: readable text, or one JSON object per line.
#ifndef ADDONSMITH_IMAGE_REPORT_H
#define ADDONSMITH_IMAGE_REPORT_H

#include <cstdio>
#include <string>
#include <vector>

#include "inspect/image_inspection.h"

// The header fields, the members, the signature and the verdict line.
void print_text_report(const image_inspection &inspection, const std::string &extracted_to, FILE *out);

// The same facts as one JSON object on one line.
void print_json_report(const image_inspection &inspection, const std::string &extracted_to, FILE *out);

// The findings of an add-on check as one JSON object on one line: addon, failures, findings
// and verdict, as in an image's report.
void print_addon_json_report(const std::string &directory, const std::vector<finding> &findings, FILE *out);

// Each finding on its own line, "error[NAME]: " or "warning[NAME]: " and what is wrong, then
// the image in brackets; an unreadable file's reason alone.
void print_failures(const image_inspection &inspection, FILE *out);

#endif
