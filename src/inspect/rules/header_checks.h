// The checks of an image's header: a known model, sound fields, its payload and its file name.
#ifndef ADDONSMITH_HEADER_CHECKS_H
#define ADDONSMITH_HEADER_CHECKS_H

#include "inspect/image_inspection.h"

// Header fields that must hold: a known model, format version 2, a 0/1 signed word, zero
// reserved bytes, a safe and non-empty name and version, and the length and checksum of
// the payload.
void check_header(image_inspection &inspection);

// Where the file name follows MODEL_PACKAGE_VERSION.bin(MMDDYYYY), it must agree with the header.
void check_file_name(image_inspection &inspection);

#endif
