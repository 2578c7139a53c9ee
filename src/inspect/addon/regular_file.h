// A file of an add-on read only when it is a regular file, and only its bounded start: a FIFO,
// a device or a symbolic link, as a cloned repository can carry them, is never opened.
#ifndef ADDONSMITH_REGULAR_FILE_H
#define ADDONSMITH_REGULAR_FILE_H

#include <cstddef>
#include <string>
#include <sys/stat.h>

// The same cap as for the lifecycle scripts and apkg.rc in an image.
constexpr size_t ADDON_TEXT_LIMIT = 1 << 20;

enum addon_file_state { ADDON_FILE_READ, ADDON_FILE_MISSING, ADDON_FILE_LINK, ADDON_FILE_NOT_REGULAR,
                        ADDON_FILE_UNREADABLE };

struct addon_file {
    addon_file_state state;
    struct stat status;  // of the name itself, a link not followed
    std::string text;    // at most `limit` bytes
    int larger;          // the file holds more than that
    int error;           // errno of a failed look-up, open or read
};

// Reads at most `limit` bytes of the regular file at `path`.
addon_file read_addon_file(const std::string &path, size_t limit);

#endif
