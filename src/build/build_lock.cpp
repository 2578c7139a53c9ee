// Lock files for builds, kept in the directories they guard.
#include "build/build_lock.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "build/build_guard.h"
#include "build/own_file.h"

enum lock_outcome { LOCK_HELD, LOCK_BUSY, LOCK_NOT_NEEDED, LOCK_FAILED };

// A lock file guarding `directory`, for messages: its full path where it can be had.
static std::string shown_path(const char *directory, const char *name)
{
    char path[PATH_MAX];
    std::string shown = realpath(directory, path) ? path : directory;
    return name ? shown + "/" + name : shown;
}

static int refuse(const char *directory)
{
    report_own_file_failure("lock", shown_path(directory, BUILD_LOCK_NAME).c_str());
    return LOCK_FAILED;
}

// A new lock file can be opened by whoever may write the directory it lies in, and by
// nobody else, so that no one who may not build there can hold up those who may. Made by
// root, it belongs to the directory's owner, who can then still take it should a killed
// build of root's leave it behind.
static void share_with_directory_writers(int lock, const struct stat &directory)
{
    mode_t mode = 0600;
    if (geteuid() == 0 && fchown(lock, directory.st_uid, directory.st_gid) != 0) {
        // Kept by root alone: others then say whose it is when they cannot open it.
    }
    struct stat created;
    if ((directory.st_mode & S_IWGRP) != 0 &&
        (fchown(lock, static_cast<uid_t>(-1), directory.st_gid) == 0 ||
         (fstat(lock, &created) == 0 && created.st_gid == directory.st_gid)))
        mode |= 0060;
    if ((directory.st_mode & S_IWOTH) != 0)
        mode |= 0006;
    fchmod(lock, mode);
}

// One attempt at the lock file of `directory`. A file met at the name is opened without
// following links or blocking on a FIFO, and must be a regular file. The lock counts only
// while the name still leads to the locked file, since a holder removes the file before
// letting go.
static int try_lock_file(const char *directory, const struct stat &directory_status, int &lock)
{
    std::string path = std::string(directory) + "/" + BUILD_LOCK_NAME;
    if (faccessat(AT_FDCWD, directory, W_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EROFS))
        return LOCK_NOT_NEEDED;
    for (;;) {
        lock = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (lock < 0 && errno == ENOENT) {
            lock = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (lock >= 0)
                share_with_directory_writers(lock, directory_status);
            else if (errno == EEXIST)
                continue;
            else if (errno == EACCES || errno == EROFS || errno == EPERM)
                return LOCK_NOT_NEEDED;
        }
        if (lock < 0)
            return refuse(directory);
        struct stat opened;
        if (fstat(lock, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            close(lock);
            lock = -1;
            report_build_problem("cannot lock " + shown_path(directory, BUILD_LOCK_NAME) + ": not a regular file");
            return LOCK_FAILED;
        }
        if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
            int cause = errno;
            close(lock);
            lock = -1;
            errno = cause;
            return cause == EWOULDBLOCK ? LOCK_BUSY : refuse(directory);
        }
        if (names_own_file(lock, path.c_str()))
            return LOCK_HELD;
        close(lock);
    }
}

static void unlock_directory(const char *directory, int &lock)
{
    if (lock < 0)
        return;
    // Removed while still held, so that no later build locks a file this one is done with;
    // in a sticky folder another user's file stays, and is reused.
    remove_own_file(lock, (std::string(directory) + "/" + BUILD_LOCK_NAME).c_str());
    lock = -1;
}

// Takes the lock of `directory` if it is free; LOCK_HELD also when none is needed, with
// `lock` left at -1.
static int take_directory(const char *directory, int &lock)
{
    lock = -1;
    struct stat status;
    if (stat(directory, &status) != 0) {
        report_build_problem(std::string("cannot lock ") + directory + ": " + std::strerror(errno));
        return LOCK_FAILED;
    }
    int outcome = try_lock_file(directory, status, lock);
    return outcome == LOCK_NOT_NEEDED ? LOCK_HELD : outcome;
}

static int same_directory(const char *first, const char *second)
{
    struct stat one, other;
    return stat(first, &one) == 0 && stat(second, &other) == 0 && one.st_dev == other.st_dev &&
           one.st_ino == other.st_ino;
}

int lock_build_directories(build_locks &locks)
{
    static const struct {
        const char *directory, *relation;  // waiting for another build in the parent, of the add-on
    } guarded[] = {{"..", "in"}, {".", "of"}};
    // At the root the parent is the directory itself, whose one lock serves for both.
    const size_t count = same_directory(".", "..") ? 1 : 2;
    int *held[] = {&locks.parent_lock, &locks.addon_lock};
    locks.parent_lock = locks.addon_lock = -1;
    int announced = 0;
    // The termination signals are held, so a blocking flock could not be interrupted;
    // polling lets an interrupt end the wait.
    const struct timespec pause = {0, 50000000L};
    for (;;) {
        size_t taken = 0;
        int outcome = LOCK_HELD;
        while (taken < count && (outcome = take_directory(guarded[taken].directory, *held[taken])) == LOCK_HELD)
            ++taken;
        if (taken == count)
            return 1;
        unlock_build_directories(locks);
        if (outcome == LOCK_FAILED || termination_signal_pending())
            return 0;
        if (!announced) {
            report_build_problem(std::string("waiting for another build ") + guarded[taken].relation + " " +
                                 shown_path(guarded[taken].directory, nullptr));
            announced = 1;
        }
        nanosleep(&pause, nullptr);
    }
}

void unlock_build_directories(build_locks &locks)
{
    unlock_directory(".", locks.addon_lock);
    unlock_directory("..", locks.parent_lock);
}
