// Output images read back with plain byte arithmetic and the tar and openssl commands.
#include "image_reading.h"

#include <sstream>

#include "test_support.h"

// Builds the word lowest byte first, so bytes 01 02 03 04 give 0x04030201. Each byte passes
// through unsigned char before widening, so a byte above 0x7F cannot sign-extend into the upper
// bits. There is no bounds check: the caller keeps offset + 4 within the string.
static uint32_t little_endian_word(const std::string &bytes, size_t offset)
{
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[offset])) |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[offset + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[offset + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[offset + 3])) << 24;
}

// When the field holds no zero byte, find gives npos and the second substr keeps all `width`
// bytes.
static std::string text_field(const std::string &bytes, size_t offset, size_t width)
{
    std::string field = bytes.substr(offset, width);
    return field.substr(0, field.find('\0'));
}

int read_image(const std::string &path, image_fields &fields)
{
    std::string bytes = read_file(path);
    // 200 is the header size: the offsets read below run from 0 to 199, so a shorter file could
    // not supply them.
    if (bytes.size() < 200)
        return 0;
    fields.platform_tag = bytes.substr(0, 8);
    fields.package_name = text_field(bytes, 8, 68);
    fields.version = text_field(bytes, 76, 36);
    fields.format_version = little_endian_word(bytes, 112);
    fields.product_id = little_endian_word(bytes, 116);
    fields.custom_id = little_endian_word(bytes, 120);
    fields.model_id = little_endian_word(bytes, 124);
    fields.is_signed = little_endian_word(bytes, 128);
    fields.reserved = bytes.substr(132, 60);
    fields.payload_checksum = little_endian_word(bytes, 192);
    fields.payload_length = little_endian_word(bytes, 196);
    // The payload is every byte from 200 to the end, taken regardless of payload_length, so tests
    // can compare the recorded length with the real one.
    fields.payload = bytes.substr(200);
    return 1;
}

uint32_t reference_checksum(const std::string &bytes)
{
    uint32_t accumulator = 0;
    // The loop stops when fewer than four bytes remain, so a final 1 to 3 bytes are left out: for
    // five bytes only offset 0 is taken.
    for (size_t offset = 0; offset + 4 <= bytes.size(); offset += 4)
        accumulator ^= little_endian_word(bytes, offset);
    return accumulator;
}

std::vector<std::string> list_payload_members(const std::string &payload, const std::string &scratch, int owners)
{
    std::string path = scratch + "/payload-to-list.tgz";
    write_file(path, payload);
    // With `owners`, the shell gets the archive path as $0, and awk keeps the second and sixth
    // columns of the verbose listing, which are the numeric owner pair and the name.
    run_result listing =
        owners ? run_program({"/bin/sh", "-c", "tar tvzf \"$0\" --numeric-owner | awk '{print $2, $6}'", path}, scratch)
               : run_program({"tar", "tzf", path}, scratch);
    std::vector<std::string> members;
    // Only standard output is read, one member per line; the exit status of the listing is not
    // consulted.
    std::istringstream lines(listing.out);
    for (std::string line; std::getline(lines, line);)
        members.push_back(line);
    return members;
}

std::string extract_payload_member(const std::string &payload, const std::string &member,
                           const std::string &scratch)
{
    std::string path = scratch + "/payload-to-extract.tgz";
    write_file(path, payload);
    // The "--" keeps a member name that starts with "-" from being read as an option, and O sends
    // the content to standard output rather than into scratch.
    return run_program({"tar", "xzOf", path, "--", member}, scratch).out;
}

std::string decipher_signature(const std::string &signature, const std::string &scratch)
{
    std::string path = scratch + "/signature-to-decipher";
    write_file(path, signature);
    // Blowfish CBC is loaded through the legacy provider, with the default provider beside it;
    // only the deciphered standard output is returned.
    return run_program({"openssl", "bf-cbc", "-d", "-provider", "legacy", "-provider", "default",
                        "-k", "Tarvu.pqe7R2x", "-in", path},
                       scratch)
        .out;
}
