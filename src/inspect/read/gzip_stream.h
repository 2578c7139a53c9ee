// The payload's one gzip layer: the tar stream inflated from it, and what makes it not one
// whole gzip stream (a broken deflate block, a wrong CRC-32 or length, bytes after it).
#ifndef ADDONSMITH_GZIP_STREAM_H
#define ADDONSMITH_GZIP_STREAM_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <zlib.h>

#include "inspect/read/sha256_digest.h"

enum gzip_state { GZIP_INFLATING, GZIP_ENDED, GZIP_FAILED };

struct gzip_stream {
    int source = -1;          // read by offset from the payload's first byte on
    uint64_t next_offset = 0;  // of the next byte to read
    z_stream inflater{};
    int inflater_ready = 0;
    std::unique_ptr<unsigned char[]> input;
    gzip_state state = GZIP_FAILED;
    std::string problem;   // the payload-format finding's message once it failed
    sha256_digest tar_digest;  // of every inflated byte, when asked for
};

// Starts inflating the payload of the image open at `source`; with `digest`, the inflated
// bytes are hashed as they are read. 0 with the problem set when it is no gzip stream.
int open_gzip_stream(gzip_stream &stream, int source, int digest);

// Inflates up to `size` bytes of the tar stream; fewer only at its end or when it fails.
size_t read_tar_bytes(gzip_stream &stream, unsigned char *out, size_t size);

// After the tar stream's end: the bytes that follow the gzip trailer fail it. 0 with the
// problem set when the stream is not one whole gzip stream.
int finish_gzip_stream(gzip_stream &stream);

void close_gzip_stream(gzip_stream &stream);

#endif
