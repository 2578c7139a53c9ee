// Reading an output image back independently of the tool: header fields, payload, members.
#ifndef ADDONSMITH_IMAGE_READING_H
#define ADDONSMITH_IMAGE_READING_H

#include <cstdint>
#include <string>
#include <vector>

struct image_fields {
    std::string platform_tag;  // 8 bytes
    std::string package_name;  // up to the first zero byte of its 68
    std::string version;       // likewise of its 36
    uint32_t format_version, product_id, custom_id, model_id, is_signed;
    std::string reserved;  // 60 bytes
    uint32_t payload_checksum, payload_length;
    std::string payload;  // every byte after the header
};

// 0 when the file is shorter than a header.
int read_image(const std::string &path, image_fields &fields);

// XOR of the whole little-endian 32-bit words, computed byte by byte.
uint32_t reference_checksum(const std::string &bytes);

// Member names of a gzip tar, in archive order, listed by the tar command; with `owners`,
// each as "UID/GID NAME".
std::vector<std::string> list_payload_members(const std::string &payload, const std::string &scratch,
                                              int owners = 0);

// One member's content, extracted by the tar command.
std::string extract_payload_member(const std::string &payload, const std::string &member,
                           const std::string &scratch);

// The package name and line feed that an apkg.sign deciphers to, through openssl.
std::string decipher_signature(const std::string &signature, const std::string &scratch);

#endif
