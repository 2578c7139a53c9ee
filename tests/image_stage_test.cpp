// The image stages' pieces: checksum, directory name, quoting, commands and the header layout.
#include "image/checksum.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "build/own_file.h"
#include "image/output_image.h"
#include "image/payload_archive.h"
#include "image/shell_command.h"
#include "image/signature.h"
#include "image_reading.h"
#include "test_support.h"

// write_bytes puts the bytes under the scratch folder and returns the full path, which the
// checksum and measuring calls below take as input.
class ImageStageTest : public InScratchDirectoryTest {
protected:
    std::string write_bytes(const std::string &name, const std::string &bytes)
    {
        std::string path = scratch + "/" + name;
        write_file(path, bytes);
        return path;
    }
};

// A second thread keeps hard-linking the victim to the temporary name while create_own_file is
// called again and again on that name; if any call opened the planted link, the "X" written would
// reach the victim. The thread stops on a link failure other than EEXIST, or when planting is
// cleared.
TEST_F(ImageStageTest, HardLinkPlantedAfterTheUnlinkIsNotWrittenThrough)
{
    std::string victim = write_bytes("victim", "precious");
    std::string temporary = scratch + "/own.tmp";
    std::atomic<int> planting{1};
    std::thread neighbour([&] {
        while (planting) {
            if (link(victim.c_str(), temporary.c_str()) != 0 && errno != EEXIST)
                break;
        }
    });
    // Many attempts widen the chance of landing in the window between the old name's removal and
    // the new file's creation. A negative return is tolerated, since the neighbour can hold the
    // name at that moment.
    for (int attempt = 0; attempt < 5000; ++attempt) {
        int file = create_own_file(temporary.c_str());
        if (file >= 0) {
            EXPECT_EQ(write(file, "X", 1), 1);
            close(file);
        }
    }
    planting = 0;
    neighbour.join();
    EXPECT_EQ(read_file(victim), "precious");
}

TEST_F(ImageStageTest, ChecksumLeavesTheFinalPartialWordOut)
{
    // Of five bytes only the first whole word counts, read little-endian as 0x04030201. Two equal
    // words cancel to 0, and three bytes make no word at all.
    EXPECT_EQ(word_xor_checksum(write_bytes("five", "\x01\x02\x03\x04\x05").c_str()), 0x04030201u);
    EXPECT_EQ(word_xor_checksum(write_bytes("cancel", std::string("\x01\0\0\0\x01\0\0\0", 8)).c_str()),
              0u);
    EXPECT_EQ(word_xor_checksum(write_bytes("three", "abc").c_str()), 0u);
}

TEST_F(ImageStageTest, ChecksumReadsWholeBlocksToTheEnd)
{
    // Sizes at and around multiples of 65536 bytes, two of them with a partial final word, plus a
    // small one. Each is seeded by its own size and compared with the byte-by-byte reference, both
    // from the file and through the in-memory xor_words.
    for (size_t size : {size_t{65536}, size_t{65536 * 2 + 3}, size_t{65536 * 3 - 5}, size_t{12}}) {
        std::string bytes = pseudo_random_bytes(size, static_cast<uint32_t>(size));
        std::string path = write_bytes("block" + std::to_string(size), bytes);
        EXPECT_EQ(word_xor_checksum(path.c_str()), reference_checksum(bytes)) << size;
        EXPECT_EQ(xor_words(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()),
                  reference_checksum(bytes));
    }
}

TEST_F(ImageStageTest, ChecksumOfWhatCannotBeReadIsZero)
{
    // An empty path, a missing file and a directory all give 0.
    EXPECT_EQ(word_xor_checksum(""), 0u);
    EXPECT_EQ(word_xor_checksum((scratch + "/missing").c_str()), 0u);
    // A directory opens but fails to read: never taken as a byte count.
    testing::internal::CaptureStdout();
    EXPECT_EQ(word_xor_checksum(scratch.c_str()), 0u);
    testing::internal::GetCapturedStdout();
}

TEST_F(ImageStageTest, MeasureStoresLengthAndChecksum)
{
    build_record record;
    // Zeroing the record starts the header fields at 0 before measuring.
    std::memset(&record, 0, sizeof record);
    set_field(record.payload_archive_path, 256, write_bytes("archive", "\x01\x02\x03\x04\x05").c_str());
    // On success the length is the file size and the checksum is the XOR of its whole words, here
    // the single word 0x04030201.
    EXPECT_EQ(measure_payload(record), 1);
    EXPECT_EQ(record.header.payload_length, 5u);
    EXPECT_EQ(record.header.payload_checksum, 0x04030201u);
    set_field(record.payload_archive_path, 256, write_bytes("zero", std::string(8, '\0')).c_str());
    // Eight zero bytes XOR to a checksum of 0, and the measure is then refused.
    EXPECT_EQ(measure_payload(record), 0);
}

TEST_F(ImageStageTest, ArchiveLengthMustFitTheHeader)
{
    // 2^32 - 1 is the largest length a 32-bit header field can hold; one more does not fit.
    EXPECT_EQ(payload_length_fits((1LL << 32) - 1), 1);
    EXPECT_EQ(payload_length_fits(1LL << 32), 0);
    // A sparse file just over 4 GiB whose first word is not zero.
    std::string path = write_bytes("huge", "\x01\x02\x03\x04");
    // truncate extends the file to 2^32 + 8 = 4294967304 bytes without writing them. The first
    // word stays non-zero, so only the length check can fail.
    ASSERT_EQ(truncate(path.c_str(), (off_t{1} << 32) + 8), 0);
    build_record record;
    std::memset(&record, 0, sizeof record);
    set_field(record.payload_archive_path, 256, path.c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(measure_payload(record), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "addonsmith: " + path + " holds 4294967304 bytes, more than the 4294967295 an image header can give\n");
    // A refused measure leaves the length field at 0.
    EXPECT_EQ(record.header.payload_length, 0u);
}

TEST_F(ImageStageTest, CurrentDirNameIsTheLastComponent)
{
    char name[256];
    // At the root the last component is empty, and the call still succeeds.
    ASSERT_EQ(chdir("/"), 0);
    ASSERT_EQ(current_dir_name(name, sizeof name), 1);
    EXPECT_STREQ(name, "");
    // A name with a space is returned as it stands.
    std::string nested = scratch + "/my addon";
    ASSERT_EQ(mkdir(nested.c_str(), 0755), 0);
    ASSERT_EQ(chdir(nested.c_str()), 0);
    ASSERT_EQ(current_dir_name(name, sizeof name), 1);
    EXPECT_STREQ(name, "my addon");
}

TEST_F(ImageStageTest, CurrentDirNameFailsWhenThePathDoesNotFit)
{
    // A working directory whose path is exactly 255 characters fits 256 bytes; 256 do not.
    size_t room = 255 - scratch.size() - 1;
    // For example, with a 40-character scratch path, room is 214, giving 255 characters for `fits`
    // and 256 for `too_long`.
    std::string fits = scratch + "/" + std::string(room, 'f');
    std::string too_long = scratch + "/" + std::string(room + 1, 'g');
    ASSERT_EQ(fits.size(), 255u);
    ASSERT_EQ(mkdir(fits.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(too_long.c_str(), 0755), 0);
    char name[256];
    ASSERT_EQ(chdir(fits.c_str()), 0);
    ASSERT_EQ(current_dir_name(name, sizeof name), 1);
    EXPECT_EQ(std::string(name), std::string(room, 'f'));
    ASSERT_EQ(chdir(too_long.c_str()), 0);
    // 256 characters need 257 bytes with the terminating zero, so the call returns 0.
    EXPECT_EQ(current_dir_name(name, sizeof name), 0);
}

TEST_F(ImageStageTest, QuotedValuesReachTheShellLiterally)
{
    // The values hold a single quote, double quotes with command substitution, backticks and a
    // semicolon, quotes mixed with backslashes, a leading dash and nothing at all. printf '%s'
    // adds no line feed, so the output must equal each value byte for byte, and "-n" reaches
    // printf as the argument of %s.
    for (const std::string &value :
         {std::string("plain"), std::string("it's"), std::string("a \"b\" $(touch pwned) `touch pwned`; touch pwned"),
          std::string("''\\'\\\\"), std::string("-n"), std::string("")}) {
        run_result printed = run_shell("printf '%s' " + shell_quote(value), scratch);
        EXPECT_EQ(printed.exit_status, 0);
        EXPECT_EQ(printed.out, value);
    }
    // None of the substitutions ran.
    EXPECT_FALSE(path_exists(scratch + "/pwned"));
    // A single quote becomes close quote, backslash-escaped quote, reopened quote.
    EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
}

TEST_F(ImageStageTest, CommandsQuoteEveryValue)
{
    // The name x'y must appear quoted after "--", and again inside the quoted exclude of the lock
    // file below it.
    std::string archive = archive_command("x'y", archive_settings());
    EXPECT_NE(archive.find("-- 'x'\\''y'"), std::string::npos);
    EXPECT_NE(archive.find("'--exclude=x'\\''y/.addonsmith_lock'"), std::string::npos);
    // The signature command prints the quoted package name followed by a line feed.
    EXPECT_NE(signature_command("n'a").find("printf '%s\\n' 'n'\\''a'"), std::string::npos);
}

TEST_F(ImageStageTest, CommandStatusIsReported)
{
    // Exit 0 succeeds; a non-zero exit fails, and so does a shell that ends by a signal.
    EXPECT_EQ(command_succeeded(run_shell_command("exit 0")), 1);
    EXPECT_EQ(command_succeeded(run_shell_command("exit 3")), 0);
    EXPECT_EQ(command_succeeded(run_shell_command("kill -TERM $$")), 0);
}
