// What the add-on directory holds, taken before and after packing so that changes show.
#ifndef ADDONSMITH_TREE_SNAPSHOT_H
#define ADDONSMITH_TREE_SNAPSHOT_H

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "build/build_record.h"

// One entry as tar meets it: its path below the directory and what tar would pack of it.
struct tree_entry {
    std::string path;
    struct stat status;
};

struct tree_snapshot {
    std::vector<tree_entry> entries;  // sorted by path
};

// Every entry below the current directory, as tar walks it: into subdirectories, never
// through symbolic links, leaving out the build's lock file at the top.
void take_tree_snapshot(tree_snapshot &snapshot);

// The path of an entry that changed, appeared or went away between the two; a file rather
// than the directory holding it where there is one. "" when nothing did.
std::string first_tree_change(const tree_snapshot &before, const tree_snapshot &after);

// 1 when the snapshot holds `path` as the file `identity`.
int snapshot_holds(const tree_snapshot &snapshot, const std::string &path, const file_identity &identity);

#endif
