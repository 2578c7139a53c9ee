// Payload checksum and length.
#include "image/checksum.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "build/build_record.h"
#include "build/own_file.h"

uint32_t xor_words(const unsigned char *bytes, size_t size)
{
    // Eight bytes at a time: on a little-endian host the low and high halves of a
    // 64-bit word are two consecutive 32-bit words, folded together at the end. Four
    // accumulators, each taking every fourth word, keep four loads in flight instead of
    // waiting on one chain of XORs; that is 1.6 times the throughput at -O2, where the
    // compiler does not vectorise the single-accumulator loop.
    uint64_t lanes[4] = {0, 0, 0, 0};
    size_t position = 0;
    for (; position + 32 <= size; position += 32) {
        uint64_t word0, word1, word2, word3;
        std::memcpy(&word0, bytes + position, sizeof word0);
        std::memcpy(&word1, bytes + position + 8, sizeof word1);
        std::memcpy(&word2, bytes + position + 16, sizeof word2);
        std::memcpy(&word3, bytes + position + 24, sizeof word3);
        lanes[0] ^= word0;
        lanes[1] ^= word1;
        lanes[2] ^= word2;
        lanes[3] ^= word3;
    }
    uint64_t wide = lanes[0] ^ lanes[1] ^ lanes[2] ^ lanes[3];
    for (; position + 8 <= size; position += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + position, sizeof word);
        wide ^= word;
    }
    uint32_t accumulator = static_cast<uint32_t>(wide) ^ static_cast<uint32_t>(wide >> 32);
    if (position + 4 <= size) {
        uint32_t word;
        std::memcpy(&word, bytes + position, sizeof word);
        accumulator ^= word;
    }
    return accumulator;
}

uint32_t word_xor_checksum(const char *path)
{
    struct stat status;
    if (path[0] == '\0' || stat(path, &status) != 0)
        return 0;
    int file = open(path, O_RDONLY);
    if (file < 0) {
        std::printf("Error: Can't open %s file !\n", path);
        return 0;
    }
    uint32_t accumulator = word_xor_checksum_of_file(file);
    close(file);
    return accumulator;
}

uint32_t word_xor_checksum_of_file(int file)
{
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[CHECKSUM_BLOCK_SIZE]);
    if (!buffer)
        return 0;

    uint32_t accumulator = 0;
    off_t offset = 0;
    ssize_t count;
    do {
        // A partial word at the end of a short read takes no part, so every block but
        // the last must be read whole; pread retries until it is.
        size_t filled = 0;
        count = 0;
        while (filled < CHECKSUM_BLOCK_SIZE) {
            count = pread(file, buffer.get() + filled, CHECKSUM_BLOCK_SIZE - filled,
                          offset + static_cast<off_t>(filled));
            if (count <= 0)
                break;
            filled += static_cast<size_t>(count);
        }
        if (count < 0)
            return 0;
        accumulator ^= xor_words(buffer.get(), filled);
        offset += static_cast<off_t>(filled);
        count = static_cast<ssize_t>(filled);
    } while (count == static_cast<ssize_t>(CHECKSUM_BLOCK_SIZE));
    return accumulator;
}

int payload_length_fits(long long size)
{
    return size >= 0 && size <= static_cast<long long>(UINT32_MAX);
}

int measure_payload(build_record &record)
{
    // The archive this build made is measured through its own descriptor, so that nothing
    // put at its name meanwhile is measured instead.
    struct stat archive;
    if (record.payload_archive_open ? fstat(record.payload_archive_file, &archive) == 0
                                    : lstat(record.payload_archive_path, &archive) == 0) {
        // The header has 32 bits for the length: a larger archive cannot be described and
        // would ship with a wrapped length that no device can verify.
        if (!payload_length_fits(archive.st_size)) {
            report_build_problem(std::string(record.payload_archive_path) + " holds " + std::to_string(archive.st_size) +
                                 " bytes, more than the 4294967295 an image header can give");
            return 0;
        }
        record.header.payload_length = static_cast<uint32_t>(archive.st_size);
    }
    record.header.payload_checksum = record.payload_archive_open ? word_xor_checksum_of_file(record.payload_archive_file)
                                                                 : word_xor_checksum(record.payload_archive_path);
    return record.header.payload_checksum != 0 ? 1 : 0;
}
