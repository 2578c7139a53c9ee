// Finding the tool's own output among the add-on directory's files.
#include "build/own_output.h"

#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// A directory still to be searched, open as `descriptor`, with its path below the add-on
// directory.
struct pending_directory {
    int descriptor;
    std::string prefix;
};

// Looks for the file `wanted` below the directory open as `top` (which it closes), as tar
// walks it: into subdirectories, never through symbolic links. Returns 1 with `found` set to
// its path below that directory.
static int find_file_below(int top, const struct stat &wanted, std::string &found)
{
    std::vector<pending_directory> pending{{top, ""}};
    int located = 0;
    while (!pending.empty()) {
        pending_directory current = pending.back();
        pending.pop_back();
        DIR *listing = located ? nullptr : fdopendir(current.descriptor);
        if (!listing) {
            close(current.descriptor);
            continue;
        }
        for (const struct dirent *entry = readdir(listing); entry && !located; entry = readdir(listing)) {
            std::string name = entry->d_name;
            struct stat status;
            if (name == "." || name == ".." ||
                fstatat(dirfd(listing), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (S_ISREG(status.st_mode) && status.st_dev == wanted.st_dev && status.st_ino == wanted.st_ino) {
                found = current.prefix + name;
                located = 1;
            } else if (S_ISDIR(status.st_mode)) {
                int below = openat(dirfd(listing), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (below >= 0)
                    pending.push_back({below, current.prefix + name + "/"});
            }
        }
        closedir(listing);
    }
    return located;
}

int own_output_outside_addon()
{
    static const struct {
        int descriptor;
        const char *stream;
    } streams[] = {{1, "standard output"}, {2, "standard error"}};
    struct stat earlier = {};
    for (const auto &stream : streams) {
        struct stat output;
        if (fstat(stream.descriptor, &output) != 0 || !S_ISREG(output.st_mode) || output.st_nlink == 0)
            continue;
        if (output.st_dev == earlier.st_dev && output.st_ino == earlier.st_ino)
            continue;  // one file for both, as under nohup: one line is enough
        earlier = output;
        int directory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::string found;
        if (directory < 0 || !find_file_below(directory, output, found))
            continue;
        std::fflush(stdout);
        std::fprintf(stderr,
                     "addonsmith: %s goes to %s inside the add-on directory, which the image would carry "
                     "half-written; send it outside it (to ../%s, say)\n",
                     stream.stream, found.c_str(), found.substr(found.rfind('/') + 1).c_str());
        std::fflush(stderr);
        return 0;
    }
    return 1;
}
