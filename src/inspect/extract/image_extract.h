// Unpacking a verified image's payload into a directory, never outside it.
#ifndef ADDONSMITH_IMAGE_EXTRACT_H
#define ADDONSMITH_IMAGE_EXTRACT_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "inspect/image_inspection.h"

// Unpacks the payload into `directory` (made when it does not exist), as
// `directory`/TOP; refuses when TOP is already there. Every member is checked again as it
// is written, and libarchive refuses absolute paths, ".." and paths through links.
// On success `extracted_to` names the unpacked top directory; 0 with `error` set otherwise.
// With `notice`, says there how much it writes, once TOP is known to be new, before writing.
int extract_payload(const image_inspection &inspection, const std::string &directory,
                    std::string &extracted_to, std::string &error, FILE *notice = nullptr);

// What extracting the checked members writes: the bytes of their files, holes of sparse
// files included, and the number of entries.
void extraction_total(const image_inspection &inspection, uint64_t &bytes, uint64_t &entries);

// Extraction writes no more than this unless --extract-limit says otherwise.
constexpr uint64_t DEFAULT_EXTRACT_LIMIT = uint64_t(4) << 30;

#endif
