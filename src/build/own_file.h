// Files a build writes: created by the build itself under a temporary name, written only
// through its own descriptor, and renamed into place when whole.
#ifndef ADDONSMITH_OWN_FILE_H
#define ADDONSMITH_OWN_FILE_H

// Creates `path` anew, readable and writable by the owner alone, and returns its descriptor
// (close-on-exec), or -1. Whatever stood at the name (a link planted there, say) is removed
// rather than written through.
int create_own_file(const char *path);

#include <cstddef>
#include <string>

#include "build/build_record.h"

// One line on standard error, "addonsmith: " and `message`, after whatever standard output
// still holds, so that the two read in the order they happened.
void report_build_problem(const std::string &message);

// One line on standard error: what could not be done to `path` (the tool's own file), and
// why, from errno.
void report_own_file_failure(const char *doing, const char *path);

// Writes all `size` bytes; 1, or 0 with errno set when the file took fewer.
int write_whole(int descriptor, const void *bytes, size_t size);

// Gives the file open as `descriptor` the mode a new file gets under the umask and renames
// it from `temporary` to `target`, after checking that `temporary` still names that very
// file. Returns 1, or 0 with errno set.
int put_own_file_in_place(int descriptor, const char *temporary, const char *target);

// 1 when `path` names the very file open as `descriptor`, not another put at its name.
int names_own_file(int descriptor, const char *path);

// Closes `descriptor` and removes `path` when that still names the same file; whatever
// another program put at the name stays.
void remove_own_file(int descriptor, const char *path);

// The identity of the file open as `descriptor`; all zero when it cannot be read.
file_identity own_file_identity(int descriptor);

#endif
