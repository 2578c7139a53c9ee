// Lock files for builds, named after the device and inode of the directory they guard.
#include "build/build_lock.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "build/build_guard.h"

// Shared by every user and every mount namespace that shares the tree, unlike $TMPDIR,
// which may be private to a user.
static const char LOCK_FOLDER[] = "/tmp";

enum lock_outcome { LOCK_HELD, LOCK_BUSY, LOCK_FAILED };

static int refuse(const char *lock_path, const char *cause)
{
    std::fflush(stdout);
    std::fprintf(stderr, "addonsmith: cannot lock %s: %s\n", lock_path, cause);
    std::fflush(stderr);
    return LOCK_FAILED;
}

// One attempt at the lock file. A file met at the name is opened without following links
// or blocking on a FIFO, and must be a regular file. The lock counts only while the name
// still leads to the locked file, since a holder removes the file before letting go.
static int try_lock_file(const char *lock_path, int &lock)
{
    for (;;) {
        lock = open(lock_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (lock < 0 && errno == ENOENT) {
            lock = open(lock_path, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444);
            // Readable by every user who may build the same directory, whatever the umask.
            if (lock >= 0)
                fchmod(lock, 0444);
            else if (errno == EEXIST)
                continue;
        }
        if (lock < 0)
            return refuse(lock_path, std::strerror(errno));
        struct stat opened;
        if (fstat(lock, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            close(lock);
            lock = -1;
            return refuse(lock_path, "not a regular file");
        }
        if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
            int cause = errno;
            close(lock);
            lock = -1;
            return cause == EWOULDBLOCK ? LOCK_BUSY : refuse(lock_path, std::strerror(cause));
        }
        struct stat named;
        if (stat(lock_path, &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)
            return LOCK_HELD;
        close(lock);
    }
}

// Takes the lock of `directory`; `waiting_message` is told once per build, before the first
// wait, with `announced` remembering that it was. Returns 1, or 0 as lock_build_directories.
static int lock_directory(const char *directory, const char *waiting_message, char *lock_path,
                          size_t lock_path_size, int &lock, int &announced)
{
    lock = -1;
    struct stat status;
    if (stat(directory, &status) != 0) {
        refuse(directory, std::strerror(errno));
        return 0;
    }
    std::snprintf(lock_path, lock_path_size, "%s/addonsmith-%llx-%llu.lock", LOCK_FOLDER,
                  static_cast<unsigned long long>(status.st_dev), static_cast<unsigned long long>(status.st_ino));
    // The termination signals are held, so a blocking flock could not be interrupted;
    // polling lets an interrupt end the wait.
    const struct timespec pause = {0, 50000000L};
    for (;;) {
        int outcome = try_lock_file(lock_path, lock);
        if (outcome != LOCK_BUSY)
            return outcome == LOCK_HELD;
        if (termination_signal_pending())
            return 0;
        if (!announced) {
            char path[PATH_MAX];
            if (!realpath(directory, path))
                std::snprintf(path, sizeof path, "%s", directory);
            std::fflush(stdout);
            std::fprintf(stderr, waiting_message, path);
            std::fflush(stderr);
            announced = 1;
        }
        nanosleep(&pause, nullptr);
    }
}

static void unlock_directory(const char *lock_path, int &lock)
{
    if (lock < 0)
        return;
    // Removed while still held, so that no later build locks a file this one is done with;
    // in a sticky folder another user's file stays, and is reused.
    unlink(lock_path);
    close(lock);
    lock = -1;
}

// The parent is locked before the add-on directory by every build, so no two builds can
// each hold the lock the other waits for.
int lock_build_directories(build_locks &locks)
{
    int announced = 0;
    locks.addon_lock = -1;
    if (lock_directory("..", "addonsmith: waiting for another build in %s\n", locks.parent_lock_path,
                       sizeof locks.parent_lock_path, locks.parent_lock, announced) != 1)
        return 0;
    if (lock_directory(".", "addonsmith: waiting for another build of %s\n", locks.addon_lock_path,
                       sizeof locks.addon_lock_path, locks.addon_lock, announced) != 1) {
        unlock_directory(locks.parent_lock_path, locks.parent_lock);
        return 0;
    }
    return 1;
}

void unlock_build_directories(build_locks &locks)
{
    unlock_directory(locks.addon_lock_path, locks.addon_lock);
    unlock_directory(locks.parent_lock_path, locks.parent_lock);
}
