// Telling a damaged image from an edited one: the payload's length, checksum and gzip trailer.
#include "inspect/diff/image_damage.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <zlib.h>

#include "build/build_record.h"

constexpr size_t INFLATE_BLOCK_SIZE = 1 << 16;
static const char NOT_GZIP[] = "not gzip";

// Inflates the payload from its first byte to the end of the file, keeping nothing; empty
// when it is one whole gzip stream, else what is wrong with it.
static std::string gzip_stream_problem(const std::string &image_path)
{
    std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(image_path.c_str(), "rb"), std::fclose);
    if (!file || fseeko(file.get(), IMAGE_HEADER_SIZE, SEEK_SET) != 0)
        return std::string("cannot read it: ") + std::strerror(errno);
    unsigned char magic[2] = {0, 0};
    if (std::fread(magic, 1, sizeof magic, file.get()) != sizeof magic || magic[0] != 0x1f || magic[1] != 0x8b)
        return NOT_GZIP;
    if (fseeko(file.get(), IMAGE_HEADER_SIZE, SEEK_SET) != 0)
        return std::string("cannot read it: ") + std::strerror(errno);
    z_stream stream{};
    // 16 + MAX_WBITS: a gzip wrapper and nothing else, its trailer checked by zlib.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        return "cannot start inflating it";
    std::unique_ptr<unsigned char[]> input(new unsigned char[INFLATE_BLOCK_SIZE]);
    std::unique_ptr<unsigned char[]> output(new unsigned char[INFLATE_BLOCK_SIZE]);
    std::string problem;
    int result = Z_OK;
    while (result != Z_STREAM_END && problem.empty()) {
        stream.next_in = input.get();
        stream.avail_in = static_cast<uInt>(std::fread(input.get(), 1, INFLATE_BLOCK_SIZE, file.get()));
        if (std::ferror(file.get())) {
            problem = "cannot read it";
        } else if (stream.avail_in == 0) {
            problem = "it ends before its trailer";
        }
        while (problem.empty() && result != Z_STREAM_END && stream.avail_in > 0) {
            stream.next_out = output.get();
            stream.avail_out = static_cast<uInt>(INFLATE_BLOCK_SIZE);
            result = inflate(&stream, Z_NO_FLUSH);
            if (result != Z_OK && result != Z_STREAM_END)
                problem = stream.msg ? stream.msg : "inflate failed";
        }
    }
    if (problem.empty()) {
        // What is left of the last block read, and whatever the file holds after it.
        uint64_t trailing = stream.avail_in;
        size_t count;
        while ((count = std::fread(input.get(), 1, INFLATE_BLOCK_SIZE, file.get())) > 0)
            trailing += count;
        if (trailing)
            problem = std::to_string(trailing) + (trailing == 1 ? " byte follows it" : " bytes follow it");
    }
    inflateEnd(&stream);
    return problem;
}

void check_gzip_stream(image_inspection &inspection)
{
    std::string problem = gzip_stream_problem(inspection.image_path);
    if (problem == NOT_GZIP)
        add_image_finding(inspection, FINDING_PAYLOAD_FORMAT, "payload is not gzip-compressed");
    else if (!problem.empty())
        add_image_finding(inspection, FINDING_PAYLOAD_FORMAT,
                          "payload is not one whole gzip stream: " + printable(problem));
}

int check_image_whole(const image_inspection &inspection, std::vector<finding> &damage)
{
    // The header's other checks judge fields that an edit may change as well; only these
    // two can fail when nothing but the bytes after the header changed.
    image_inspection checked = inspection;
    checked.findings.clear();
    check_header(checked);
    for (const finding &found : checked.findings) {
        if (found.kind == FINDING_LENGTH_MISMATCH || found.kind == FINDING_CHECKSUM_MISMATCH)
            damage.push_back(found);
    }
    checked.findings.clear();
    check_gzip_stream(checked);
    damage.insert(damage.end(), checked.findings.begin(), checked.findings.end());
    return damage.empty();
}
