// Reproducible builds: the times of what the build itself puts into the archive.
#include "image/epoch_times.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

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
            std::fprintf(stderr, "addonsmith: cannot give %s the time of SOURCE_DATE_EPOCH (%s); the image carries the build time\n",
                         entry.shown, std::strerror(errno));
            all_set = 0;
        }
    }
    return all_set;
}
