// One 512-byte header block of the one tar form the build writes, GNU tar's, read field by
// field and refused in anything that form never holds.
#ifndef ADDONSMITH_TAR_HEADER_H
#define ADDONSMITH_TAR_HEADER_H

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t TAR_BLOCK_SIZE = 512;
// The name and link name fields; longer ones come in a long-name header before the member.
constexpr size_t TAR_NAME_FIELD_SIZE = 100;
// The name GNU tar gives its long-name and long-link headers.
constexpr const char *TAR_LONG_LINK_NAME = "././@LongLink";

// The fields of one header; text fields up to their first zero byte.
struct tar_header {
    std::string name, link_name, user, group;
    char type_flag;
    unsigned mode;
    int64_t uid, gid, size, mtime, device_major, device_minor;
};

// 1 when the block holds only zero bytes, as the two blocks that end an archive do.
int is_zero_block(const unsigned char *block);

// Reads `block` into `header`: "" when it is a header as GNU tar writes one (magic
// "ustar  \0", a right checksum, a type flag the build makes, octal numbers, base-256 only
// where octal cannot hold the value, fields zero after their text, bytes 345-511 zero),
// else what is not.
std::string read_tar_header(const unsigned char *block, tar_header &header);

#endif
