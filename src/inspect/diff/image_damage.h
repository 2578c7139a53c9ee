// Whether an image is whole: the checks that tell a damaged image from an edited one.
#ifndef ADDONSMITH_IMAGE_DAMAGE_H
#define ADDONSMITH_IMAGE_DAMAGE_H

#include <vector>

#include "inspect/image_inspection.h"

// Adds a payload-format finding when the payload is not exactly one whole gzip stream:
// each deflate block valid, CRC-32 and length as the trailer records them, no byte after
// it. libarchive reads on without checking the trailer, so only this notices a damaged
// stored block or bytes added after the stream.
void check_gzip_stream(image_inspection &inspection);

// The checks of plain inspection that only damage fails, on an image whose header has been
// read: the payload's length and checksum against the header, and one whole gzip stream.
// Their findings go to `damage`; 1 when there are none.
int check_image_whole(const image_inspection &inspection, std::vector<finding> &damage);

#endif
