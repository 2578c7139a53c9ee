// Unpacking a verified image's payload into a directory, never outside it.
#ifndef ADDONSMITH_IMAGE_EXTRACT_H
#define ADDONSMITH_IMAGE_EXTRACT_H

#include <string>

#include "inspect/image_inspection.h"

// Unpacks the payload into `directory` (made when it does not exist), as
// `directory`/TOP; refuses when TOP is already there. Every member is checked again as it
// is written, and libarchive refuses absolute paths, ".." and paths through links.
// On success `extracted_to` names the unpacked top directory; 0 with `error` set otherwise.
int extract_payload(const image_inspection &inspection, const std::string &directory,
                    std::string &extracted_to, std::string &error);

#endif
