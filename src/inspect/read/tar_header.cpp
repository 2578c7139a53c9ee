// Strict reading of a GNU tar header: every field in the one form GNU tar writes it, so that
// GNU tar, busybox and libarchive all read the same member from it.
#include "inspect/read/tar_header.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "inspect/report/text_escape.h"

// GNU tar's magic and version fields, which its gnu format (the default, and the
// reproducible build's --format=gnu) writes in place of POSIX's "ustar\0" "00".
static const char GNU_MAGIC[] = "ustar  ";
constexpr size_t MAGIC_OFFSET = 257, MAGIC_SIZE = 8;
constexpr size_t CHECKSUM_OFFSET = 148, CHECKSUM_SIZE = 8;
// From here on the old GNU header keeps times, offsets and sparse maps of incremental and
// sparse archives, which the build never makes.
constexpr size_t UNUSED_OFFSET = 345;

int is_zero_block(const unsigned char *block)
{
    for (size_t index = 0; index < TAR_BLOCK_SIZE; ++index) {
        if (block[index])
            return 0;
    }
    return 1;
}

// A text field: its bytes up to the first zero, which must be followed by zeros only.
static int read_text(const unsigned char *field, size_t width, std::string &text)
{
    size_t length = strnlen(reinterpret_cast<const char *>(field), width);
    text.assign(reinterpret_cast<const char *>(field), length);
    for (size_t index = length; index < width; ++index) {
        if (field[index])
            return 0;
    }
    return 1;
}

// Which numbers GNU tar may write in base-256: sizes, ids and times past what octal holds,
// and negative times.
enum number_form { OCTAL_ONLY, LARGE_IN_BASE256, SIGNED_IN_BASE256 };

// A number as GNU tar writes it: width-1 octal digits and a zero byte; or, where the form
// allows and octal cannot hold the value, base-256: 0x80 (0xFF for a negative value) and
// big-endian bytes.
static int read_number(const unsigned char *field, size_t width, number_form form, int64_t &value)
{
    const uint64_t octal_limit = (uint64_t(1) << (3 * (width - 1))) - 1;
    if ((field[0] == 0x80 && form != OCTAL_ONLY) || (field[0] == 0xFF && form == SIGNED_IN_BASE256)) {
        const unsigned char fill = field[0] == 0xFF ? 0xFF : 0x00;
        uint64_t magnitude = 0;
        for (size_t index = 1; index < width; ++index) {
            if (index + 8 < width && field[index] != fill)
                return 0;
            magnitude = magnitude << 8 | field[index];
        }
        int sign_bit = static_cast<int>(magnitude >> 63);
        value = static_cast<int64_t>(magnitude);
        return fill ? sign_bit : !sign_bit && magnitude > octal_limit;
    }
    if (field[width - 1] != 0)
        return 0;
    uint64_t number = 0;
    for (size_t index = 0; index + 1 < width; ++index) {
        if (field[index] < '0' || field[index] > '7')
            return 0;
        number = number << 3 | static_cast<uint64_t>(field[index] - '0');
    }
    value = static_cast<int64_t>(number);
    return 1;
}

// GNU tar's checksum field: six octal digits, a zero byte and a space, holding the unsigned
// sum of the header's bytes with the field itself counted as spaces.
static int checksum_matches(const unsigned char *block)
{
    const unsigned char *field = block + CHECKSUM_OFFSET;
    int64_t recorded = 0;
    if (field[7] != ' ' || !read_number(field, CHECKSUM_SIZE - 1, OCTAL_ONLY, recorded))
        return 0;
    int64_t sum = ' ' * static_cast<int64_t>(CHECKSUM_SIZE);
    for (size_t index = 0; index < TAR_BLOCK_SIZE; ++index) {
        if (index < CHECKSUM_OFFSET || index >= CHECKSUM_OFFSET + CHECKSUM_SIZE)
            sum += block[index];
    }
    return sum == recorded;
}

static std::string type_flag_problem(char type_flag)
{
    if (std::strchr("0123456LK", type_flag) && type_flag)
        return {};
    const char *known = type_flag == 'x'   ? "pax header"
                        : type_flag == 'g' ? "global pax header"
                        : type_flag == 'S' ? "GNU sparse member"
                                           : nullptr;
    std::string what = known ? known : "type flag '" + printable(std::string(1, type_flag)) + "'";
    return what + " (the build never writes one)";
}

// A device's numbers; on any other member GNU tar leaves the fields empty.
static int read_device_number(const unsigned char *field, int is_device, int64_t &value)
{
    value = 0;
    static const unsigned char empty[8] = {};
    if (!is_device && std::memcmp(field, empty, sizeof empty) == 0)
        return 1;
    return read_number(field, 8, OCTAL_ONLY, value) && (is_device || value == 0);
}

std::string read_tar_header(const unsigned char *block, tar_header &header)
{
    if (std::memcmp(block + MAGIC_OFFSET, GNU_MAGIC, MAGIC_SIZE) != 0)
        return "its magic is \"" + printable(std::string(reinterpret_cast<const char *>(block) + MAGIC_OFFSET, MAGIC_SIZE)) +
               R"(", not GNU tar's "ustar  \x00")";
    if (!checksum_matches(block))
        return "its header checksum does not match its bytes";
    header.type_flag = static_cast<char>(block[156]);
    std::string problem = type_flag_problem(header.type_flag);
    if (!problem.empty())
        return problem;
    const int is_device = header.type_flag == '3' || header.type_flag == '4';
    int64_t mode = 0;
    const struct {
        const char *name;
        size_t offset, width;
        int ok;
    } numbers[] = {
        {"mode", 100, 8, read_number(block + 100, 8, OCTAL_ONLY, mode) && mode <= 07777},
        {"uid", 108, 8, read_number(block + 108, 8, LARGE_IN_BASE256, header.uid)},
        {"gid", 116, 8, read_number(block + 116, 8, LARGE_IN_BASE256, header.gid)},
        {"size", 124, 12, read_number(block + 124, 12, LARGE_IN_BASE256, header.size)},
        {"mtime", 136, 12, read_number(block + 136, 12, SIGNED_IN_BASE256, header.mtime)},
        {"device major", 329, 8, read_device_number(block + 329, is_device, header.device_major)},
        {"device minor", 337, 8, read_device_number(block + 337, is_device, header.device_minor)},
    };
    for (const auto &number : numbers) {
        if (!number.ok)
            return std::string("its ") + number.name + " field is not as GNU tar writes it: \"" +
                   printable(std::string(reinterpret_cast<const char *>(block) + number.offset, number.width)) + "\"";
    }
    header.mode = static_cast<unsigned>(mode);
    const struct {
        const char *name;
        int ok;
    } texts[] = {
        {"name", read_text(block, 100, header.name)},
        {"link name", read_text(block + 157, 100, header.link_name)},
        {"user name", read_text(block + 265, 32, header.user)},
        {"group name", read_text(block + 297, 32, header.group)},
    };
    for (const auto &text : texts) {
        if (!text.ok)
            return std::string("its ") + text.name + " field holds bytes after its end";
    }
    for (size_t index = UNUSED_OFFSET; index < TAR_BLOCK_SIZE; ++index) {
        if (block[index])
            return "its bytes 345 to 511, which the build leaves zero, are not";
    }
    return {};
}
