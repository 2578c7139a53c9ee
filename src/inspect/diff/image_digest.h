// One image as --diff sees it: its header, and each member's metadata and SHA-256, read once
// through one descriptor and the payload reader.
#ifndef ADDONSMITH_IMAGE_DIGEST_H
#define ADDONSMITH_IMAGE_DIGEST_H

#include <string>
#include <vector>

#include "inspect/findings.h"
#include "inspect/image_inspection.h"
#include "inspect/read/image_file.h"

// What --diff compares of one member; its data is kept only as a digest.
struct member_digest {
    payload_member member;  // a hard link's size is that of the file it names
    std::string sha256;     // lower-case hexadecimal; of regular files, and hard links to one
};

struct image_digest {
    image_inspection inspection;  // file size, header, the models it fits, payload length and checksum
    std::string payload_sha256;   // of the payload's bytes, to tell identical images
    std::string tar_sha256;       // of the tar stream inside them, to tell compression from archiving
    std::vector<member_digest> members;
    int manifest_found;  // TOP/apkg.xml was a regular file small enough to keep
    std::string manifest_text;
    std::vector<finding> damage;    // the failures of plain inspection that no edit explains
    std::string member_unreadable;  // a member that cannot be compared (a name past the path limit)
};

// Opens the image at `path` into `file` and reads its header and the SHA-256 of its payload;
// 0 with the reason in `error` when it is no file of 200 bytes or more.
int read_digest_header(const std::string &path, image_digest &digest, image_file &file, std::string &error);

// Reads the payload of `file` once through the payload reader: its members and, with `hash`,
// the SHA-256 of every file member and of the tar stream; then the damage found.
void read_image_members(image_digest &digest, const image_file &file, int hash);

#endif
