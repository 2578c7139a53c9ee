// The word loop of the checksum against a byte-by-byte reference, at every tail length and alignment.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "image/checksum.h"
#include "image_reading.h"
#include "test_support.h"

// The loop takes 32 bytes a round, then 8, then 4: lengths up to three rounds and every
// remainder, from every start offset within a word, reach each path and each way between them.
TEST(ChecksumLoopTest, MatchesTheByteWiseReferenceAtEveryLengthAndOffset)
{
    std::string bytes = pseudo_random_bytes(8 + 3 * 32 + 31, 2463534242u);
    for (size_t offset = 0; offset < 8; ++offset) {
        for (size_t length = 0; offset + length <= bytes.size(); ++length) {
            const unsigned char *start = reinterpret_cast<const unsigned char *>(bytes.data()) + offset;
            EXPECT_EQ(xor_words(start, length), reference_checksum(bytes.substr(offset, length)))
                << "offset " << offset << ", length " << length;
        }
    }
}
