// An image opened once: its header, size and payload checksum read through one descriptor,
// and on request a private copy of the payload for everything read after that.
#ifndef ADDONSMITH_IMAGE_FILE_H
#define ADDONSMITH_IMAGE_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

#include "inspect/image_inspection.h"

struct image_file {
    int descriptor = -1;    // the image as opened; read by offset only
    int private_copy = -1;  // the payload as first read, in an unlinked file of the inspector's own
    std::string copy_error;      // why no private copy was made, when one was asked for
    std::string payload_sha256;  // of the payload bytes, when asked for
};

// What read_image_header does besides reading.
enum image_reading { READ_ONLY = 0, KEEP_PRIVATE_COPY = 1, DIGEST_PAYLOAD = 2 };

// Opens the image at the inspection's path; 0 when it cannot be opened or is no regular file,
// with the inspection marked unreadable and the reason in it.
int open_image_file(image_inspection &inspection, image_file &file);

void close_image_file(image_file &file);

// Reads the header and then every payload byte once, for its length and checksum and, as
// `reading` asks, its SHA-256 and a private copy; 0 when the file cannot be read (the
// inspection is then marked unreadable). A file shorter than the header gets its finding.
int read_image_header(image_inspection &inspection, image_file &file, int reading);

// The descriptor the payload is read from after read_image_header: its private copy when
// there is one, so that what is extracted is the very bytes that were checked.
int payload_source(const image_file &file);

// Reads up to `size` bytes at `offset`, retrying short reads; the count read, or -1.
ssize_t read_at(int descriptor, unsigned char *buffer, size_t size, uint64_t offset);

#endif
