// What the archive command meets: an environment that cannot change what tar and the
// compressors write, and as many compressor threads as the process limits leave room for.
#ifndef ADDONSMITH_ARCHIVE_CONDITIONS_H
#define ADDONSMITH_ARCHIVE_CONDITIONS_H

#include <string>

// 1 when `name` (a variable's name, without "=value") is one that changes what tar, gzip,
// pigz or the shell that runs them does with the add-on directory.
int changes_archive(const char *name);

// Removes every such variable from the tool's environment, which every command inherits.
// Returns 1.
int remove_archive_changing_variables();

// How many threads pigz may start: 0 when the limits leave room for its default (one per
// core), otherwise at least 1. With 1, pigz compresses in its own thread alone, which writes
// the same bytes.
int compressor_threads_allowed();

// The full path of the command `name` in an absolute folder of PATH, or "" when there is
// none. Found here, not by the shell, which needs /dev/null to ask quietly.
std::string command_on_path(const char *name);

// 1 when the members keep their owners: the builder is root, and root of the host, not of a
// user namespace whose ids are not the host's. Otherwise every member is packed as 0:0.
int builder_keeps_owners();

#endif
