// How image NEW differs from image OLD, as findings ordered most telling first.
#ifndef ADDONSMITH_IMAGE_DIFF_H
#define ADDONSMITH_IMAGE_DIFF_H

#include <cstdint>
#include <string>
#include <vector>

#include "inspect/diff/image_digest.h"

// Kinds of finding, in the order they are reported.
enum diff_kind {
    DIFF_HEADER,       // a header field
    DIFF_MANIFEST,     // an element of TOP/apkg.xml
    DIFF_ADDED,        // a member only NEW holds
    DIFF_REMOVED,      // a member only OLD holds
    DIFF_CONTENT,      // the size or data of a regular file, or of the file a hard link names
    DIFF_TYPE,         // file, directory, link ...
    DIFF_LINK_TARGET,  // of two links of the same kind
    DIFF_MODE,
    DIFF_OWNER,
    DIFF_GROUP,
    DIFF_MTIME,
    DIFF_MTIME_SHIFT,  // one shift of every common member's mtime, told once
    DIFF_ORDER,        // the common members come in another order
    DIFF_COMPRESSION,  // same tar stream, another gzip stream
    DIFF_ARCHIVING,    // same members and content, another tar stream
};

struct diff_finding {
    diff_kind kind;
    std::string name;  // header field, manifest element or member path, as found
    std::string old_value, new_value;
    int old_absent, new_absent;  // a manifest element that one side lacks
    int64_t old_size, new_size;  // content only; the values are then SHA-256 digests
    int64_t members, seconds;    // a time shift only: how many members, by how much; the values
                                 // are then the times, when every member had one and the same
};

// How many members differ, each counted once.
struct diff_summary {
    int64_t content;     // common members whose data differ
    int64_t added, removed;
    int64_t attributes;  // common members whose data are the same but type, link target, mode,
                         // owner, group or mtime differ
};

// The kind's name, as text lines and JSON objects show it.
const char *diff_kind_name(diff_kind kind);

// Whether the kind's values are free text, shown quoted.
int diff_kind_is_text(diff_kind kind, const std::string &name);

// Whether the finding is the header's payload length or checksum, which any change of the
// payload brings along.
int is_sealing_field(const diff_finding &found);

diff_finding make_diff_finding(diff_kind kind, const std::string &name, const std::string &old_value,
                               const std::string &new_value);

// Header, manifest and member findings, and the count of members that differ. Whether only
// the compression differs takes reading the payloads again, so the caller judges that when
// no member finding explains a change.
std::vector<diff_finding> diff_images(const image_digest &old_image, const image_digest &new_image,
                                      diff_summary &summary);

#endif
