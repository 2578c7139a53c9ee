// Opening a file of an add-on only once it is known to be a regular file, and reading a bounded part.
#include "inspect/addon/regular_file.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

addon_file read_addon_file(const std::string &path, size_t limit)
{
    addon_file file{};
    if (lstat(path.c_str(), &file.status) != 0) {
        file.error = errno;
        file.state = errno == ENOENT ? ADDON_FILE_MISSING : ADDON_FILE_UNREADABLE;
        return file;
    }
    if (!S_ISREG(file.status.st_mode)) {
        file.state = S_ISLNK(file.status.st_mode) ? ADDON_FILE_LINK : ADDON_FILE_NOT_REGULAR;
        return file;
    }
    // What was looked at must be what is opened: no link followed, no FIFO waited for, and
    // the same file still.
    int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    struct stat opened;
    if (descriptor < 0 || fstat(descriptor, &opened) != 0 || !S_ISREG(opened.st_mode) ||
        opened.st_dev != file.status.st_dev || opened.st_ino != file.status.st_ino) {
        file.error = descriptor < 0 ? errno : 0;
        file.state = descriptor < 0 ? ADDON_FILE_UNREADABLE : ADDON_FILE_NOT_REGULAR;
        if (descriptor >= 0)
            close(descriptor);
        return file;
    }
    file.state = ADDON_FILE_READ;
    char buffer[8192];
    for (;;) {
        ssize_t count = read(descriptor, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            file.error = errno;
            file.state = ADDON_FILE_UNREADABLE;
        }
        if (count <= 0)
            break;
        size_t room = limit - file.text.size();
        file.text.append(buffer, static_cast<size_t>(count) < room ? static_cast<size_t>(count) : room);
        if (static_cast<size_t>(count) > room) {
            file.larger = 1;
            break;
        }
    }
    close(descriptor);
    return file;
}
