// Reader of the add-on's descriptor file apkg.rc.
#ifndef ADDONSMITH_DESCRIPTOR_H
#define ADDONSMITH_DESCRIPTOR_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "build/build_record.h"

constexpr const char *DESCRIPTOR_FILE = "apkg.rc";
constexpr int DESCRIPTOR_LINE_BUFFER = 1024;  // one byte of it for the terminator

enum descriptor_value_kind { VALUE_TEXT, VALUE_NUMBER, VALUE_FIRMWARE };

struct descriptor_key {
    const char *key;
    size_t field_offset;  // into build_record
    size_t width;         // text width; 0 for numbers
    descriptor_value_kind kind;
    int required;  // an empty value fails the read
};

constexpr int DESCRIPTOR_KEY_COUNT = 19;
extern const descriptor_key descriptor_keys[DESCRIPTOR_KEY_COUNT];

// Bytes 0x01-0x20 and 0x7F: white space and control characters of the POSIX locale.
int is_blank(unsigned char byte);

// Zeroes the blank bytes at the end of `text`.
void trim_line_end(char *text);

// The first byte of `text` that is not blank (the terminator when there is none).
const char *skip_blank(const char *text);

// The value of `line`, taken by position just after a key of that length, into `field`.
void value_after_key(const char *line, const char *key, char *field, size_t width);

// The first key of the table that occurs anywhere in `line`, or -1.
int find_descriptor_key(const char *line);

// A signed decimal in the manner of strtol, from the first 12 bytes of `text`,
// clamped to the 32-bit range.
int32_t read_number(const char *text);

// 1 when a package name or version can name a file and an install folder safely:
// no "/" and not "." or "..".
int is_safe_name(const char *field, size_t width);

// Applies one trimmed line (or piece of a long line) to the record as read_descriptor does;
// 0 when it gives a required key an empty value. The firmware bounds are echoed to
// `firmware_echo` unless it is null, so that a checker can replay lines silently.
int apply_descriptor_line(build_record &record, const char *line, FILE *firmware_echo);

int read_descriptor(build_record &record);

#endif
