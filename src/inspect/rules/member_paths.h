// Where a payload's members would land: one top directory, nothing beneath a symbolic link,
// and hard links only to regular files met before them.
#ifndef ADDONSMITH_MEMBER_PATHS_H
#define ADDONSMITH_MEMBER_PATHS_H

#include <string>
#include <vector>

#include "inspect/image_inspection.h"

// What is wrong with one member taken alone: the reason, without the member's name, and
// whether the fault lies in the link's target rather than in the name.
struct path_problem {
    finding_id kind;  // unsafe-path or special-file
    std::string reason;
    int of_link;         // the target is at fault
    std::string target;  // the link's target, printable
};

// 1 with `problem` set when the member taken alone is wrong, given the top-level directory name.
int find_path_problem(const std::string &top_directory, const payload_member &member, path_problem &problem);

// The same as one line naming the member, "REASON: PATH" or "REASON: PATH -> TARGET"; empty
// when nothing is wrong. Used while listing and again for every member while extracting.
// `problem_kind`, unless null, receives the kind of finding a problem is.
std::string member_problem(const std::string &top_directory, const payload_member &member,
                           finding_id *problem_kind = nullptr);

// Every member under one top directory, each safe alone, none beneath a symbolic link, hard
// links only to earlier regular files, and the lifecycle scripts, apkg.rc and apkg.xml present.
void check_members(image_inspection &inspection);

#endif
