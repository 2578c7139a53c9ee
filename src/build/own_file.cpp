// Temporary files of a build and their rename into place.
#include "build/own_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int create_own_file(const char *path)
{
    if (unlink(path) != 0 && errno != ENOENT)
        return -1;
    return open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

static mode_t current_umask()
{
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

int put_own_file_in_place(int descriptor, const char *temporary, const char *target)
{
    struct stat own, named;
    if (fstat(descriptor, &own) != 0 || lstat(temporary, &named) != 0)
        return 0;
    if (own.st_dev != named.st_dev || own.st_ino != named.st_ino) {
        errno = EEXIST;
        return 0;
    }
    if (fchmod(descriptor, 0666 & ~current_umask()) != 0)
        return 0;
    return std::rename(temporary, target) == 0;
}
