// What the inspector learns about one output image, and the checks of its header and name.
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
    std::string path;         // as stored in the archive
    std::string link_target;  // symbolic or hard link target; empty otherwise
    member_kind kind;
    int64_t size;
    int64_t uid = 0, gid = 0;
    unsigned mode = 0644;  // permission, set-ID and sticky bits
    int name_too_long = 0;  // the name or link target passes the path limit; `path` holds its start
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

// Text with every byte outside printable ASCII, and the backslash, written as \xHH, so that
// names taken from an image cannot drive the terminal.
std::string printable(const std::string &text);

// JSON text with C1 controls and the invisible and direction-changing characters (U+200B to
// U+200F, U+2028 to U+202E, U+2060 to U+206F, U+061C, U+FEFF) written as \u escapes: the same
// strings to a JSON reader, but a terminal showing the raw line cannot be driven by them.
std::string escape_invisible(const std::string &json);

// 1 when the whole file at `path` was read into `text`.
int read_whole_file(const std::string &path, std::string &text);

// The folder for the inspector's own scratch files: TMPDIR, or /tmp.
std::string temporary_folder();

// A fixed-width header field's text.
std::string header_text(const char *field, size_t width);

// Upper-case hexadecimal, no prefix, no leading zeros.
std::string hex_word(uint32_t value);

// Reads the file's size, header and payload checksum; 0 when it cannot be read at all.
int read_image_header(image_inspection &inspection);

// Header fields that must hold: a known model, format version 2, a 0/1 signed word, zero
// reserved bytes, a safe and non-empty name and version, and the length and checksum of
// the payload.
void check_header(image_inspection &inspection);

// Where the file name follows MODEL_PACKAGE_VERSION.bin(MMDDYYYY), it must agree with the header.
void check_file_name(image_inspection &inspection);

#endif
