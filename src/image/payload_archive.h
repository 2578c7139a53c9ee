// The payload archive: the add-on directory as a gzip tar in the parent directory.
#ifndef ADDONSMITH_PAYLOAD_ARCHIVE_H
#define ADDONSMITH_PAYLOAD_ARCHIVE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "build/build_record.h"

// The last component of the current working directory into `out` (`size` bytes, zero-filled
// first); 0 when the directory cannot be read or its path does not fit.
int current_dir_name(char *out, size_t size);

// Where the archive command finds the archive the tool created for it.
constexpr const char *ARCHIVE_DESCRIPTOR_PATH = "/dev/fd/3";

// The shell command, run in the add-on directory, that packs `directory_name` from the parent
// into descriptor 3; with a `source_date_epoch` of 0 or more, a reproducible archive. Without
// `keep_owners` (a builder who is not root) every member is packed as 0:0; a reproducible
// archive always is.
std::string archive_command(const std::string &directory_name, int64_t source_date_epoch = -1, int keep_owners = 1);

// Packs the current directory into ../apkg_tar_tmp.tgz; 0 when tar fails or leaves no archive.
int make_payload_archive(build_record &record);

#endif
