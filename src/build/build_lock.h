// The locks that make builds of one add-on directory, and of its siblings, take turns.
#ifndef ADDONSMITH_BUILD_LOCK_H
#define ADDONSMITH_BUILD_LOCK_H

// The lock file a build keeps in each directory it writes into: in the parent, whose
// temporaries and images siblings share, and in the add-on directory itself, which other
// mounts of it share. Lying in the directory it guards, it is the same file for every
// build that can reach the directory, whatever its mount namespace, /tmp or user, and only
// those who may write the directory can create it. The one in the add-on directory is left
// out of the image.
constexpr const char *BUILD_LOCK_NAME = ".addonsmith_lock";

// A build's hold on the two lock files: descriptors, -1 when not held.
struct build_locks {
    int parent_lock;
    int addon_lock;
};

// Takes both locks, holding neither while it waits for one, so that no two builds can each
// hold what the other waits for. A build that has to wait says so once on standard error.
// A directory this build may not write into at all needs no lock: the stage that writes
// there fails with its own message. Returns 1 when both are held; 0 when a termination
// signal came first (it stays pending) or when a lock cannot be taken, which is then told on
// standard error naming the lock file and the cause. Nothing is held after 0.
int lock_build_directories(build_locks &locks);

// Removes the lock files, while still held, and lets go of them.
void unlock_build_directories(build_locks &locks);

#endif
