// The payload archive: the add-on directory as a gzip tar in the parent directory.
#ifndef ADDONSMITH_PAYLOAD_ARCHIVE_H
#define ADDONSMITH_PAYLOAD_ARCHIVE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "build/build_record.h"

// The number under which the compressor's messages reach the runner, which stops the
// archive command when there are any.
constexpr int COMPRESSOR_MESSAGES = 3;

// How the archive command packs.
struct archive_settings {
    int64_t source_date_epoch = -1;  // 0 or more: a reproducible archive of that time
    int keep_owners = 1;             // 0: every member packed as 0:0 (a reproducible one always is)
    std::string pigz;                // the pigz to compress with; "" for gzip
    int compressor_threads = 0;      // pigz's threads; its default when 0
    std::string archive_name = PAYLOAD_ARCHIVE_NAME;  // relative to the parent
};

// The last component of the current working directory into `out` (`size` bytes, zero-filled
// first); 0 when the directory cannot be read or its path does not fit.
int current_dir_name(char *out, size_t size);

// The shell command, run in the add-on directory, that packs `directory_name` from the parent
// into the settings' archive name.
std::string archive_command(const std::string &directory_name, const archive_settings &settings);

// Packs the current directory into ../apkg_tar_tmp.tgz and keeps the archive open in the
// record; 0, with no archive left, when tar fails or a file changes while it is packed.
int make_payload_archive(build_record &record);

// Closes the archive the record holds open; with `remove`, also removes it, when its name
// still leads to it.
void close_payload_archive(build_record &record, int remove);

#endif
