// The image header written out, joined with the payload archive, and put in place.
#include "image/output_image.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "build/build_record.h"
#include "image/shell_command.h"
#include "model/model_table.h"

int lock_parent_directory()
{
    int lock = open("..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock < 0)
        return -1;
    while (flock(lock, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(lock);
            return -1;
        }
    }
    return lock;
}

void unlock_parent_directory(int lock)
{
    if (lock >= 0)
        close(lock);
}

std::string join_command(const std::string &archive_path, const std::string &target)
{
    return std::string("cat ") + shell_quote(HEADER_TEMP_PATH) + " " + shell_quote(archive_path) +
           " > " + shell_quote(target);
}

// Creates `path` anew as an empty regular file of this run. The parent directory may be
// shared, so whatever stands at the fixed name (a link planted there, say) is removed
// rather than written through.
static int create_fresh_file(const char *path)
{
    if (unlink(path) != 0 && errno != ENOENT)
        return -1;
    return open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

static int write_header_file(const build_record &record)
{
    int file = create_fresh_file(HEADER_TEMP_PATH);
    if (file < 0)
        return 0;
    ssize_t written = write(file, &record.header, sizeof record.header);
    int closed = close(file);
    return written == static_cast<ssize_t>(sizeof record.header) && closed == 0;
}

static long long file_size(const char *path)
{
    struct stat status;
    if (lstat(path, &status) != 0 || !S_ISREG(status.st_mode))
        return -1;
    return static_cast<long long>(status.st_size);
}

int write_image(build_record &record)
{
    std::snprintf(record.output_image_path, sizeof record.output_image_path, "../%s_%.*s_%.*s.bin(%.*s)",
                  model_table[record.model_index].model_name,
                  static_cast<int>(field_length(record.module_name, sizeof record.module_name)),
                  record.module_name,
                  static_cast<int>(field_length(record.version, sizeof record.version)),
                  record.version,
                  static_cast<int>(field_length(record.name_date, sizeof record.name_date)),
                  record.name_date);
    std::printf("***[%s]\n", record.output_image_path);

    if (!write_header_file(record)) {
        unlink(HEADER_TEMP_PATH);
        return 0;
    }

    // The join goes to a temporary name and is renamed over the image only once it is
    // whole, so a failed or interrupted join never replaces an earlier good image.
    long long archive_size = file_size(record.payload_archive_path);
    int image_file = create_fresh_file(IMAGE_TEMP_PATH);
    int status = -1;
    if (image_file >= 0) {
        close(image_file);
        status = run_shell_command(join_command(record.payload_archive_path, IMAGE_TEMP_PATH));
    }
    int joined = archive_size >= 0 && command_succeeded(status) &&
                 file_size(IMAGE_TEMP_PATH) == archive_size + IMAGE_HEADER_SIZE &&
                 rename(IMAGE_TEMP_PATH, record.output_image_path) == 0;
    unlink(HEADER_TEMP_PATH);
    if (!joined) {
        unlink(IMAGE_TEMP_PATH);
        return 0;
    }
    unlink(record.payload_archive_path);
    return 1;
}
