// What apkg.rc names that the build cannot use: keys it does not know, files the add-on lacks.
#ifndef ADDONSMITH_DESCRIPTOR_REFERENCES_H
#define ADDONSMITH_DESCRIPTOR_REFERENCES_H

#include <string>
#include <vector>

#include "build/build_record.h"
#include "inspect/findings.h"

// A trimmed line that holds no key the build knows but is shaped like "Key: value": the build
// drops it silently. The finding names the nearest known key when one is a small edit away.
// `line_number` is the line's in apkg.rc.
void check_unknown_key(const char *line, long line_number, std::vector<finding> &findings);

// The index page and the icon, as the build takes them, must be files of the add-on;
// `index_page_line` and `icon_line` are the lines of apkg.rc that gave them, 0 for a value
// not to check.
void check_named_files(const std::string &directory, const build_record &record, long index_page_line,
                       long icon_line, std::vector<finding> &findings);

#endif
