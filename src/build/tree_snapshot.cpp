// What the add-on directory holds, taken before and after packing so that changes show.
#include "build/tree_snapshot.h"

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "build/build_lock.h"

// A directory still to be walked, open as `descriptor`, with its path below the top.
struct pending_directory {
    // Owned by the walk: it is closed through closedir once the directory is listed, or directly
    // when fdopendir fails.
    int descriptor;
    std::string prefix;
};

// Walks depth-first from a stack of open directories, recording each entry's status under its path
// below the top, with "." for the top itself. It then sorts by path so that two snapshots can be
// merged in order and searched with lower_bound. A top that cannot be opened or read leaves the
// snapshot empty.
void take_tree_snapshot(tree_snapshot &snapshot)
{
    snapshot.entries.clear();
    int top = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::vector<pending_directory> pending;
    tree_entry directory;
    directory.path = ".";
    if (top >= 0 && fstat(top, &directory.status) == 0) {
        snapshot.entries.push_back(directory);
        pending.push_back({top, ""});
    } else if (top >= 0) {
        close(top);
    }
    while (!pending.empty()) {
        pending_directory current = pending.back();
        pending.pop_back();
        DIR *listing = fdopendir(current.descriptor);
        if (!listing) {
            close(current.descriptor);
            continue;
        }
        for (const struct dirent *entry = readdir(listing); entry; entry = readdir(listing)) {
            tree_entry found;
            found.path = current.prefix + entry->d_name;
            // The whole path is compared, so only the lock file at the top is skipped. Entries
            // gone before fstatat are left out, and the status is that of a link itself, never its
            // target.
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0 ||
                found.path == BUILD_LOCK_NAME ||
                fstatat(dirfd(listing), entry->d_name, &found.status, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (S_ISDIR(found.status.st_mode)) {
                // Opening relative to the parent's descriptor with O_NOFOLLOW keeps the walk below
                // the top. A directory replaced by a symbolic link after fstatat fails to open, so
                // it is recorded but not entered.
                int below = openat(dirfd(listing), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (below >= 0)
                    pending.push_back({below, found.path + "/"});
            }
            snapshot.entries.push_back(std::move(found));
        }
        closedir(listing);
    }
    std::sort(snapshot.entries.begin(), snapshot.entries.end(),
              [](const tree_entry &left, const tree_entry &right) { return left.path < right.path; });
}

// Whether tar would pack the entry differently now: any change to a file, its content
// included, moves its change time, which no program can set back.
static int entry_changed(const struct stat &before, const struct stat &after)
{
    return before.st_dev != after.st_dev || before.st_ino != after.st_ino || before.st_mode != after.st_mode ||
           before.st_uid != after.st_uid || before.st_gid != after.st_gid || before.st_size != after.st_size ||
           before.st_mtim.tv_sec != after.st_mtim.tv_sec || before.st_mtim.tv_nsec != after.st_mtim.tv_nsec ||
           before.st_ctim.tv_sec != after.st_ctim.tv_sec || before.st_ctim.tv_nsec != after.st_ctim.tv_nsec;
}

// Merges the two sorted lists: a path only in before has gone, one only in after has come, and one
// in both is compared by status. The first changed non-directory is returned at once. The first
// changed directory is kept and returned only when no file changed, and an empty string means
// nothing differs.
std::string first_tree_change(const tree_snapshot &before, const tree_snapshot &after)
{
    std::string changed_directory;
    size_t left = 0, right = 0;
    while (left < before.entries.size() || right < after.entries.size()) {
        const tree_entry *changed = nullptr;
        // Before {a, b} and after {a, c}: the two a entries are compared, then b < c, so b is
        // taken as gone and, being a file, returned.
        if (right == after.entries.size() ||
            (left < before.entries.size() && before.entries[left].path < after.entries[right].path)) {
            changed = &before.entries[left++];
        } else if (left == before.entries.size() || after.entries[right].path < before.entries[left].path) {
            changed = &after.entries[right++];
        } else {
            if (entry_changed(before.entries[left].status, after.entries[right].status))
                changed = &after.entries[right];
            ++left;
            ++right;
        }
        // A file that comes or goes changes its directory too; the file is what to name.
        if (changed && !S_ISDIR(changed->status.st_mode))
            return changed->path;
        if (changed && changed_directory.empty())
            changed_directory = changed->path;
    }
    return changed_directory;
}

// Needs the snapshot sorted by path, as take_tree_snapshot leaves it. It returns 1 only when the
// path is present with the same device and inode.
int snapshot_holds(const tree_snapshot &snapshot, const std::string &path, const file_identity &identity)
{
    auto found =
        std::lower_bound(snapshot.entries.begin(), snapshot.entries.end(), path,
                         [](const tree_entry &entry, const std::string &wanted) { return entry.path < wanted; });
    return found != snapshot.entries.end() && found->path == path &&
           static_cast<uint64_t>(found->status.st_dev) == identity.device &&
           static_cast<uint64_t>(found->status.st_ino) == identity.inode;
}
