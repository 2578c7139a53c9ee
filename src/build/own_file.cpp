// Temporary files of a build and their rename into place.
#include "build/own_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

int create_own_file(const char *path)
{
    if (unlink(path) != 0 && errno != ENOENT)
        return -1;
    return open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

void report_build_problem(const std::string &message)
{
    int cause = errno;
    std::fflush(stdout);
    std::fprintf(stderr, "addonsmith: %s\n", message.c_str());
    std::fflush(stderr);
    errno = cause;
}

void report_own_file_failure(const char *doing, const char *path)
{
    int cause = errno;
    struct stat standing;
    // In a shared directory with the sticky bit, what another user's build left cannot be
    // removed: name the owner, so that the builder knows whom to ask.
    if ((cause == EPERM || cause == EACCES) && lstat(path, &standing) == 0 && standing.st_uid != geteuid())
        report_build_problem(std::string("cannot ") + doing + " " + path + ": it belongs to another user (uid " +
                             std::to_string(standing.st_uid) + "): " + std::strerror(cause));
    else
        report_build_problem(std::string("cannot ") + doing + " " + path + ": " + std::strerror(cause));
    errno = cause;
}

int write_whole(int descriptor, const void *bytes, size_t size)
{
    // A write can be short (a file size limit reached, a full disk): the rest is retried,
    // so that the error that stops it, not a shortened file, is what the caller sees.
    const char *next = static_cast<const char *>(bytes);
    while (size > 0) {
        ssize_t written = write(descriptor, next, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            if (written == 0)
                errno = EIO;
            return 0;
        }
        next += written;
        size -= static_cast<size_t>(written);
    }
    return 1;
}

static mode_t current_umask()
{
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

int names_own_file(int descriptor, const char *path)
{
    struct stat own, named;
    return fstat(descriptor, &own) == 0 && lstat(path, &named) == 0 && own.st_dev == named.st_dev &&
           own.st_ino == named.st_ino;
}

void remove_own_file(int descriptor, const char *path)
{
    if (names_own_file(descriptor, path))
        unlink(path);
    close(descriptor);
}

file_identity own_file_identity(int descriptor)
{
    struct stat own;
    if (fstat(descriptor, &own) != 0)
        return {0, 0};
    return {static_cast<uint64_t>(own.st_dev), static_cast<uint64_t>(own.st_ino)};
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
