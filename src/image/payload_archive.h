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

// The shell command, run in the add-on directory, that packs `directory_name` from the parent
// into `archive_name` (relative to the parent); with a `source_date_epoch` of 0 or more, a
// reproducible archive. Without `keep_owners` (a builder who is not root) every member is
// packed as 0:0; a reproducible archive always is. pigz gets `compressor_threads` threads, or
// its default when 0.
std::string archive_command(const std::string &directory_name, int64_t source_date_epoch = -1, int keep_owners = 1,
                            const std::string &archive_name = PAYLOAD_ARCHIVE_NAME, int compressor_threads = 0);

// Packs the current directory into ../apkg_tar_tmp.tgz; 0 when tar fails or leaves no archive.
int make_payload_archive(build_record &record);

#endif
