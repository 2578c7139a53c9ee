// Finding the tool's own output among the add-on directory's files.
#include "build/own_output.h"

#include <cstdio>
#include <string>
#include <sys/stat.h>

#include "build/own_file.h"
#include "build/tree_snapshot.h"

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
        // Found as tar would meet it: below the directory, never through a symbolic link.
        tree_snapshot tree;
        take_tree_snapshot(tree);
        std::string found;
        for (const tree_entry &entry : tree.entries) {
            if (S_ISREG(entry.status.st_mode) && entry.status.st_dev == output.st_dev &&
                entry.status.st_ino == output.st_ino)
                found = entry.path;
        }
        if (found.empty())
            continue;
        report_build_problem(std::string(stream.stream) + " goes to " + found +
                             " inside the add-on directory, which the image would carry half-written; send it "
                             "outside it (to ../" + found.substr(found.rfind('/') + 1) + ", say)");
        return 0;
    }
    return 1;
}
