// Helpers for the inspector's tests: running programs, scratch add-ons, images and payloads.
#ifndef ADDONSMITH_INSPECT_SUPPORT_H
#define ADDONSMITH_INSPECT_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image_reading.h"
#include "inspect/image_inspection.h"
#include "inspect/read/image_file.h"
#include "test_support.h"

// Upper-case hexadecimal without leading zeros.
std::string upper_hex(uint32_t value);

uint32_t header_word(const std::string &image, size_t offset);
void set_header_word(std::string &image, size_t offset, uint32_t value);

// Sets the header's length and checksum to those of the bytes after it.
void reseal(std::string &image);

// One member of a payload, as the tests read and write it.
struct test_member {
    std::string path;
    char type;  // 'f' file, 'd' directory, 'l' symbolic link, 'h' hard link
    std::string data;
    std::string target;
    unsigned mode;
    // Written by with_members; read_members leaves them as they are here.
    unsigned uid = 0, gid = 0;
    std::string user{};  // no owner name is stored when empty
    int64_t mtime = 1700000000;
};

// The members of an image's payload, read with libarchive.
std::vector<test_member> read_members(const std::string &image);

// An image with the header of `image` and a tar payload of `members`, gzip-compressed
// unless `compress` is 0, resealed.
std::string with_members(const std::string &image, const std::vector<test_member> &members, int compress = 1);

// The image at `path` opened and read as --extract reads it, a private copy kept, and its
// payload listed when `list` is 1; the caller closes it.
image_file read_for_extraction(image_inspection &inspection, const std::string &path, int list);

// Scratch folder made in SetUp and removed in TearDown, with an add-on directory "addon".
class ScratchTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes the add-on: apkg.rc with `descriptor` and the seven lifecycle scripts.
    void make_addon(const std::string &descriptor);

    // Builds the add-on with addonsmith for `model`, `environment` added; returns the image's path.
    std::string build_image(const std::string &model, int sign, const std::vector<std::string> &environment = {});

    run_result inspect(const std::vector<std::string> &args);

    std::string scratch;
    std::string addon;
};

extern const char *const DEFAULT_DESCRIPTOR;

#endif
