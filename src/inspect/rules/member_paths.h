// Where a payload's members would land: one top directory, nothing beneath a symbolic link,
// and hard links only to regular files met before them.
#ifndef ADDONSMITH_MEMBER_PATHS_H
#define ADDONSMITH_MEMBER_PATHS_H

#include <string>
#include <vector>

#include "inspect/image_inspection.h"

// What is wrong with one member taken alone, given the top-level directory name; empty when
// nothing is. Used while listing and again for every member while extracting.
// `problem_kind`, unless null, receives the kind of finding a problem is.
std::string member_problem(const std::string &top_directory, const payload_member &member,
                           finding_id *problem_kind = nullptr);

// Every member under one top directory, each safe alone, none beneath a symbolic link, hard
// links only to earlier regular files, and the lifecycle scripts, apkg.rc and apkg.xml present.
void check_members(image_inspection &inspection);

#endif
