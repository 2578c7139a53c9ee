// What the inspector learns about one output image, as the checks and the reports share it.
#ifndef ADDONSMITH_IMAGE_INSPECTION_H
#define ADDONSMITH_IMAGE_INSPECTION_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "build/build_record.h"
#include "inspect/findings.h"

enum member_kind { MEMBER_FILE, MEMBER_DIRECTORY, MEMBER_SYMLINK, MEMBER_HARDLINK, MEMBER_SPECIAL };

struct payload_member {
    std::string path;         // as stored in the archive: clean, a directory's with its "/"
    std::string link_target;  // symbolic or hard link target; empty otherwise
    member_kind kind;
    int64_t size;
    int64_t uid = 0, gid = 0;
    unsigned mode = 0644;  // permission, set-ID and sticky bits
    int name_too_long = 0;  // the name or link target passes the path limit; `path` holds its start
    std::string user, group;  // owner names as stored; empty when the archive holds none
    int64_t mtime = 0;
};

struct image_inspection {
    std::string image_path;
    int readable;  // 0: the file could not be read at all (exit status 2)
    std::string read_error;
    uint64_t file_size;
    int has_header;
    image_header header;
    std::vector<int> header_models;  // rows whose tag and identifiers the header carries
    uint64_t payload_size;           // bytes after the header
    uint32_t payload_checksum;       // word XOR of those bytes
    int payload_listed;              // the payload read as a gzip tar to its end
    std::vector<payload_member> members;
    std::string top_directory;
    int manifest_present;
    std::string manifest_text;
    int signature_present;
    std::string signature_bytes;
    int signature_deciphered;
    std::string signature_text;
    std::map<std::string, std::string> member_texts;  // apkg.rc and the lifecycle scripts, by name
    std::vector<finding> findings;
    std::string extract_error;  // why --extract did not unpack an image; empty when it did or was not asked
};

// Adds a finding about the image as a whole; the message names what it is about.
void add_image_finding(image_inspection &inspection, finding_id kind, const std::string &message);

// 1 when the whole file at `path` was read into `text`.
int read_whole_file(const std::string &path, std::string &text);

// The folder for the inspector's own scratch files: TMPDIR, or /tmp.
std::string temporary_folder();

// A fixed-width header field's text.
std::string header_text(const char *field, size_t width);

// Upper-case hexadecimal, no prefix, no leading zeros.
std::string hex_word(uint32_t value);

#endif
