// Reading an image's payload in-process and checking where its members would land.
#ifndef ADDONSMITH_PAYLOAD_LISTING_H
#define ADDONSMITH_PAYLOAD_LISTING_H

#include <string>

#include "inspect/image_inspection.h"

struct archive;
struct archive_entry;

// A libarchive reader of the payload that accepts only what the build makes: tar,
// gzip-compressed. Null with the reason in `error` when it cannot start reading.
struct archive *open_payload_reader(const std::string &image_path, int &file, std::string &error);

// The member that a libarchive entry describes.
payload_member describe_entry(struct archive_entry *entry);

// Lists the payload's members and keeps apkg.xml and apkg.sign of the top directory;
// a payload that is no gzip tar is recorded as a failure.
void list_payload(image_inspection &inspection);

// What is wrong with one member taken alone, given the top-level directory name; empty when
// nothing is. Used while listing and again for every member while extracting.
// `problem_kind`, unless null, receives the kind of finding a problem is.
std::string member_problem(const std::string &top_directory, const payload_member &member,
                           finding_id *problem_kind = nullptr);

// The first path component of a member, "." and empty components skipped.
std::string first_component(const std::string &path);

// Every member under one top directory, each safe alone, none beneath a symbolic link,
// and the lifecycle scripts, apkg.rc and apkg.xml present.
void check_members(image_inspection &inspection);

#endif
