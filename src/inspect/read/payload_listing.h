// Reading an image's payload in-process and checking where its members would land.
#ifndef ADDONSMITH_PAYLOAD_LISTING_H
#define ADDONSMITH_PAYLOAD_LISTING_H

#include <cstdint>
#include <string>

#include "inspect/image_inspection.h"
#include "inspect/rules/member_paths.h"

struct archive;
struct archive_entry;

// More members than any add-on holds; past them an image is refused rather than held in memory.
constexpr size_t MEMBER_LIMIT = 100000;
// Names and link targets of all members together, likewise.
constexpr uint64_t NAME_BYTES_LIMIT = uint64_t(32) << 20;
// How much of a name past the path limit is kept, to show which one it is.
constexpr size_t SHOWN_NAME_START = 64;

// A libarchive reader of the payload that accepts only what the build makes: tar,
// gzip-compressed once. Null with the reason in `error` when it cannot start reading.
struct archive *open_payload_reader(const std::string &image_path, int &file, std::string &error);

// What makes the payload's first header not a gzip tar, the one form the device reads; "" if nothing.
std::string payload_format_problem(struct archive *reader);

// What makes a member one too many to hold, after `members_before` others whose names and
// link targets, added up in `name_bytes`, now include this one's; "" when nothing does.
std::string member_count_problem(size_t members_before, uint64_t &name_bytes, const payload_member &member);

// The member that a libarchive entry describes; of a name or link target past the path
// limit, only the start is kept.
payload_member describe_entry(struct archive_entry *entry);

// Lists the payload's members and keeps apkg.xml and apkg.sign of the top directory;
// a payload that is no gzip tar is recorded as a failure.
void list_payload(image_inspection &inspection);

#endif
