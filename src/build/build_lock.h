// The locks that make builds of one add-on directory, and of its siblings, take turns.
#ifndef ADDONSMITH_BUILD_LOCK_H
#define ADDONSMITH_BUILD_LOCK_H

// A build's hold on two lock files: one for the parent directory, whose temporaries and
// images siblings share, and one for the add-on directory itself, which other mounts of it
// share. Each lock file is named after its directory's device and inode in a folder every
// user and every view of the tree shares, so no path, mount or permission on the tree
// changes which lock a build takes, and no lock a caller holds on the tree interferes.
struct build_locks {
    int parent_lock;  // descriptors of the held lock files, -1 when not held
    int addon_lock;
    char parent_lock_path[64];
    char addon_lock_path[64];
};

// Takes both locks, the parent's first. A build that has to wait says so once on standard
// error and waits. Returns 1 when both are held; 0 when a termination signal came first (it
// stays pending) or when a lock cannot be taken, which is then told on standard error
// naming the lock file and the cause. Nothing is held after 0.
int lock_build_directories(build_locks &locks);
void unlock_build_directories(build_locks &locks);

#endif
