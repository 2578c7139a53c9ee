// Length and word-XOR checksum of the payload archive.
#ifndef ADDONSMITH_CHECKSUM_H
#define ADDONSMITH_CHECKSUM_H

#include <cstddef>
#include <cstdint>

#include "build/build_record.h"

constexpr size_t CHECKSUM_BLOCK_SIZE = 65536;

// XOR of the whole 32-bit little-endian words in `size` bytes; trailing bytes take no part.
uint32_t xor_words(const unsigned char *bytes, size_t size);

// XOR of all whole words of the file, read in 64 KiB blocks; 0 when it cannot be read.
uint32_t word_xor_checksum(const char *path);

// The same of the file open as `file`, read from its start whatever its offset.
uint32_t word_xor_checksum_of_file(int file);

// 1 when an archive of `size` bytes can be described by the header's 32-bit length.
int payload_length_fits(long long size);

// Stores the archive's length and checksum in the header; 0 when the checksum is 0 or the
// archive is too large for the header's 32-bit length.
int measure_payload(build_record &record);

#endif
