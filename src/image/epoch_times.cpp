// Reproducible builds: the times of what the build itself puts into the archive.
#include "image/epoch_times.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

#include "build/own_file.h"
#include "image/signature.h"
#include "manifest/manifest.h"

int raise_build_times_to_epoch(const build_record &record)
{
    if (!record.reproducible)
        return 1;
    // tar's clamp only lowers times. With the epoch ahead of the clock, the files this build
    // has just written, and the directory their renames touched, would keep the build time,
    // and two builds a second apart would differ. The author's older files keep their times.
    static const struct {
        const char *path, *shown;
    } entries[] = {{MANIFEST_FILE, MANIFEST_FILE}, {SIGNATURE_FILE, SIGNATURE_FILE}, {".", "the add-on directory"}};
    const time_t epoch = static_cast<time_t>(record.source_date_epoch);
    const struct timespec times[2] = {{0, UTIME_OMIT}, {epoch, 0}};
    int all_set = 1;
    for (const auto &entry : entries) {
        struct stat status;
        if (lstat(entry.path, &status) != 0 || S_ISLNK(status.st_mode) || status.st_mtime >= epoch)
            continue;
        if (utimensat(AT_FDCWD, entry.path, times, AT_SYMLINK_NOFOLLOW) != 0) {
            report_build_problem(std::string("cannot give ") + entry.shown + " the time of SOURCE_DATE_EPOCH (" +
                                 std::strerror(errno) + "); the image carries the build time");
            all_set = 0;
        }
    }
    return all_set;
}
