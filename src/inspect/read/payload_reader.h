// The one reader of an image's payload: the tar form the build writes (GNU tar's, under one
// gzip layer) and nothing else, member by member. Plain inspection, --extract and --diff all
// read through it, so that every one of them sees the same members.
#ifndef ADDONSMITH_PAYLOAD_READER_H
#define ADDONSMITH_PAYLOAD_READER_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "inspect/image_inspection.h"
#include "inspect/read/gzip_stream.h"

// More members than any add-on holds; past them an image is refused rather than held in memory.
constexpr size_t MEMBER_LIMIT = 100000;
// Names and link targets of all members together, likewise.
constexpr uint64_t NAME_BYTES_LIMIT = uint64_t(32) << 20;
// How much of a name past the path limit is kept, to show which one it is.
constexpr size_t SHOWN_NAME_START = 64;

struct payload_reader {
    gzip_stream stream;
    size_t members = 0;  // handed out so far
    size_t current = 0;  // number of the member being read, from 1, for messages
    uint64_t name_bytes = 0;
    uint64_t data_left = 0;     // of the current member, not yet read
    uint64_t padding_left = 0;  // zero bytes after its data, up to the next header
    int at_end = 0;             // the archive was read to its end, or reading stopped
    std::string problem;        // why reading stopped: a payload-format finding's message
};

// Starts reading the payload of the image open at `source` (from its byte 200 on); with
// `digest`, the whole tar stream is hashed into the stream's tar_digest as it is read.
void open_payload_reader(payload_reader &reader, int source, int digest);

// The next member, its data then ready to read. 0 at the end of the archive, which is then
// checked to its last byte and to the gzip trailer, or when reading stops at a problem.
int next_member(payload_reader &reader, payload_member &member);

// Up to `size` bytes of the current member's data; 0 at its end or when reading stops.
size_t read_member_data(payload_reader &reader, unsigned char *buffer, size_t size);

void close_payload_reader(payload_reader &reader);

#endif
