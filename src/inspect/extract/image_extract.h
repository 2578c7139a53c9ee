// Unpacking a verified image's payload into a directory, never outside it.
#ifndef ADDONSMITH_IMAGE_EXTRACT_H
#define ADDONSMITH_IMAGE_EXTRACT_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "inspect/image_inspection.h"
#include "inspect/read/image_file.h"

// Unpacks the payload of `file` into `directory` (made when it does not exist), as
// `directory`/TOP; refuses when TOP is already there. The payload is read from the private
// copy that the check read, when there is one, so that the bytes written are the bytes
// checked; every member is checked again as it is written and must be the one the check
// listed at that place, in every field, and libarchive's disk writer refuses absolute paths,
// ".." and paths through links. On success `extracted_to` names the unpacked top directory;
// 0 with `error` set otherwise. With `notice`, says there how much it writes, once TOP is
// known to be new, before writing.
int extract_payload(const image_inspection &inspection, const image_file &file, const std::string &directory,
                    std::string &extracted_to, std::string &error, FILE *notice = nullptr);

// What extracting the checked members writes: the bytes of their files, and the number of entries.
void extraction_total(const image_inspection &inspection, uint64_t &bytes, uint64_t &entries);

// Extraction writes no more than this unless --extract-limit says otherwise.
constexpr uint64_t DEFAULT_EXTRACT_LIMIT = uint64_t(4) << 30;

#endif
