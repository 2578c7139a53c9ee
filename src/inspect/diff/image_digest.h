// One image as --diff sees it: its header and each member's metadata and SHA-256, streamed.
#ifndef ADDONSMITH_IMAGE_DIGEST_H
#define ADDONSMITH_IMAGE_DIGEST_H

#include <cstdint>
#include <string>
#include <vector>

#include "inspect/image_inspection.h"

// What --diff compares of one member; its data is kept only as a digest.
struct member_digest {
    payload_member member;  // path, kind, size (a hard link's is its target's) and link target
    unsigned mode;          // permission bits, set-id and sticky bits included
    int64_t uid, gid;
    std::string user, group;  // names as stored; empty when the archive holds none
    int64_t mtime;
    long mtime_nanoseconds;
    std::string sha256;  // lower-case hexadecimal; of regular files, and hard links to one
};

struct image_digest {
    image_inspection inspection;  // file size, header and the models it fits
    std::vector<member_digest> members;
    int manifest_found;  // TOP/apkg.xml was a regular file small enough to keep
    std::string manifest_text;
};

// Reads the file's header; 0 with the reason in `error` when it is no file of 200 bytes or more.
int read_digest_header(const std::string &path, image_digest &digest, std::string &error);

// Streams the payload once, hashing every file member; 0 with the reason in `error` when it
// cannot be read as a gzip tar to its end.
int read_digest_members(image_digest &digest, std::string &error);

// SHA-256 of the tar stream inside the payload, to tell compression from archiving.
int tar_stream_sha256(const std::string &path, std::string &sha256, std::string &error);

// Whether two files hold the same bytes from `offset` on; 0 when either cannot be read.
int same_bytes_from(const std::string &first, const std::string &second, uint64_t offset, int &same);

#endif
