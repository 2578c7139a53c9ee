// Inflating the payload's single gzip member with zlib, which checks its trailer.
#include "inspect/read/gzip_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <zlib.h>

#include "build/build_record.h"
#include "inspect/read/image_file.h"
#include "inspect/report/text_escape.h"

// Bytes read from the image per refill, and also the most output handed to one inflate call, which
// keeps the count cast to uInt in range even when the caller asks for more.
constexpr size_t INPUT_BLOCK_SIZE = 1 << 16;

// Marks the stream failed, which ends the loop in read_tar_bytes and makes finish_gzip_stream
// return 0; the reason is escaped for display.
static void fail(gzip_stream &stream, const std::string &reason)
{
    stream.state = GZIP_FAILED;
    stream.problem = "payload is not one whole gzip stream: " + printable(reason);
}

int open_gzip_stream(gzip_stream &stream, int source, int digest)
{
    stream.source = source;
    // The magic check below does not advance this offset, so the first refill hands zlib the gzip
    // header from the payload's first byte.
    stream.next_offset = IMAGE_HEADER_SIZE;
    unsigned char magic[2] = {0, 0};
    if (read_at(source, magic, sizeof magic, IMAGE_HEADER_SIZE) != sizeof magic || magic[0] != 0x1f ||
        magic[1] != 0x8b) {
        stream.problem = "payload is not gzip-compressed";
        return 0;
    }
    // 16 + MAX_WBITS: a gzip wrapper and nothing else, one member, its trailer checked by zlib.
    if (inflateInit2(&stream.inflater, 16 + MAX_WBITS) != Z_OK) {
        fail(stream, "cannot start inflating it");
        return 0;
    }
    // Set only after inflateInit2 succeeds, so close_gzip_stream calls inflateEnd only on an
    // inflater that was started, even when opening failed earlier.
    stream.inflater_ready = 1;
    stream.input.reset(new unsigned char[INPUT_BLOCK_SIZE]);
    stream.state = GZIP_INFLATING;
    if (digest)
        start_sha256(stream.tar_digest);
    return 1;
}

static int refill(gzip_stream &stream)
{
    ssize_t count = read_at(stream.source, stream.input.get(), INPUT_BLOCK_SIZE, stream.next_offset);
    if (count <= 0) {
        // read_at returns 0 only at the end of the file, so here the file ran out while zlib still
        // expected input and the trailer never came.
        fail(stream, count < 0 ? std::string("cannot read it: ") + std::strerror(errno) : "it ends before its trailer");
        return 0;
    }
    stream.next_offset += static_cast<uint64_t>(count);
    stream.inflater.next_in = stream.input.get();
    stream.inflater.avail_in = static_cast<uInt>(count);
    return 1;
}

size_t read_tar_bytes(gzip_stream &stream, unsigned char *out, size_t size)
{
    size_t filled = 0;
    while (filled < size && stream.state == GZIP_INFLATING) {
        if (stream.inflater.avail_in == 0 && !refill(stream))
            break;
        stream.inflater.next_out = out + filled;
        stream.inflater.avail_out = static_cast<uInt>(std::min(size - filled, INPUT_BLOCK_SIZE));
        int result = inflate(&stream.inflater, Z_NO_FLUSH);
        // Progress is taken from where zlib left next_out, so a call that writes nothing leaves
        // filled unchanged.
        filled = static_cast<size_t>(stream.inflater.next_out - out);
        // Z_BUF_ERROR with no input left only means zlib needs more, and the next pass refills.
        // With input still there and output room given, no progress means a broken stream.
        if (result == Z_STREAM_END)
            stream.state = GZIP_ENDED;
        else if (result != Z_OK && (result != Z_BUF_ERROR || stream.inflater.avail_in != 0))
            fail(stream, stream.inflater.msg ? stream.inflater.msg : "inflate failed");
    }
    // The digest takes exactly the bytes returned, including those inflated before a failure.
    add_to_sha256(stream.tar_digest, out, filled);
    return filled;
}

int finish_gzip_stream(gzip_stream &stream)
{
    // Only a stream that zlib saw end can be whole; a stream that is still inflating or has failed
    // gives 0 at once.
    if (stream.state != GZIP_ENDED)
        return 0;
    // What is left of the last block read, and whatever the file holds after it.
    uint64_t trailing = stream.inflater.avail_in;
    ssize_t count;
    // Reads to the end of the file only to count. With a 16 + MAX_WBITS inflater zlib stops at the
    // first member's trailer, so any byte counted here fails the stream, for example 536 bytes
    // left in the last block.
    while ((count = read_at(stream.source, stream.input.get(), INPUT_BLOCK_SIZE, stream.next_offset)) > 0) {
        trailing += static_cast<uint64_t>(count);
        stream.next_offset += static_cast<uint64_t>(count);
    }
    if (count < 0)
        fail(stream, std::string("cannot read it: ") + std::strerror(errno));
    else if (trailing)
        fail(stream, std::to_string(trailing) + (trailing == 1 ? " byte follows it" : " bytes follow it"));
    return stream.state == GZIP_ENDED;
}

void close_gzip_stream(gzip_stream &stream)
{
    if (stream.inflater_ready)
        inflateEnd(&stream.inflater);
    // Reset so that a second close does nothing.
    stream.inflater_ready = 0;
}
