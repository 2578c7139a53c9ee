// Writer of the manifest apkg.xml.
#ifndef ADDONSMITH_MANIFEST_H
#define ADDONSMITH_MANIFEST_H

#include <cstdint>

#include "build/build_record.h"

constexpr const char *MANIFEST_FILE = "apkg.xml";
// Where the manifest is written before it is renamed into place.
constexpr const char *MANIFEST_TEMP_FILE = "apkg.xml.tmp";

// Decimal text of `value` in one static buffer that every call overwrites.
const char *int_to_decimal(int32_t value);

// Writes apkg.xml into the current directory; 0 when it could not be saved.
int write_manifest(build_record &record);

#endif
