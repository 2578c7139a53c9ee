// libFuzzer target: the eight-bytes-at-a-time word XOR against a plain byte-by-byte one.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "image/checksum.h"

// The checksum as the image header defines it: whole 32-bit little-endian words, one
// byte at a time, the trailing bytes of a partial word left out.
static uint32_t reference_xor_words(const uint8_t *bytes, size_t size)
{
    uint32_t accumulator = 0;
    for (size_t position = 0; position + 4 <= size; position += 4) {
        uint32_t word = static_cast<uint32_t>(bytes[position]) |
                        static_cast<uint32_t>(bytes[position + 1]) << 8 |
                        static_cast<uint32_t>(bytes[position + 2]) << 16 |
                        static_cast<uint32_t>(bytes[position + 3]) << 24;
        accumulator ^= word;
    }
    return accumulator;
}

static void expect_same(const uint8_t *bytes, size_t size)
{
    if (xor_words(bytes, size) != reference_xor_words(bytes, size)) {
        std::fprintf(stderr, "fuzz_checksum: xor_words differs from the byte-by-byte XOR "
                             "on %zu bytes\n", size);
        std::abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    expect_same(data, size);
    // The file's blocks come from a heap buffer, but the words must not depend on alignment.
    if (size >= 1)
        expect_same(data + 1, size - 1);

    // The file checksum folds its 64 KiB blocks one by one: any split on a word boundary
    // must give the XOR of the whole.
    if (size >= 1) {
        size_t split = (data[0] % (size / 4 + 1)) * 4;
        uint32_t folded = xor_words(data, split) ^ xor_words(data + split, size - split);
        if (folded != reference_xor_words(data, size)) {
            std::fprintf(stderr, "fuzz_checksum: splitting at byte %zu changes the XOR\n", split);
            std::abort();
        }
    }
    return 0;
}
