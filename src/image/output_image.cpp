// The image header written out, joined with the payload archive, and put in place.
#include "image/output_image.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "build/build_guard.h"
#include "build/build_record.h"
#include "build/own_file.h"
#include "image/payload_archive.h"
#include "image/shell_command.h"
#include "model/model_table.h"

std::string join_command()
{
    // Redirections rather than /dev/fd names, which need /proc; exec makes the second cat,
    // which copies the archive, the shell's own process, so that it dies with the tool.
    return "cat <&3 && exec cat <&4";
}

// The header file of this run, written whole; its descriptor, or -1.
static int write_header_file(const build_record &record)
{
    int file = create_own_file(HEADER_TEMP_PATH);
    if (file < 0) {
        report_own_file_failure("create", HEADER_TEMP_PATH);
        return -1;
    }
    if (!write_whole(file, &record.header, sizeof record.header)) {
        report_own_file_failure("write", HEADER_TEMP_PATH);
        remove_own_file(file, HEADER_TEMP_PATH);
        return -1;
    }
    // The join reads the header through this descriptor, from where the write left it.
    if (lseek(file, 0, SEEK_SET) != 0) {
        remove_own_file(file, HEADER_TEMP_PATH);
        return -1;
    }
    return file;
}

static long long file_size(int file)
{
    struct stat status;
    if (fstat(file, &status) != 0 || !S_ISREG(status.st_mode))
        return -1;
    return static_cast<long long>(status.st_size);
}

// Joins header and archive into a new file of this run and renames it over the image only
// once it is whole, so a failed or interrupted join never replaces an earlier good image.
// The archive is the one that was measured, read through the build's own descriptor, or
// when the build holds none, opened by name and checked against the measured length.
static int join_into_image(const build_record &record, int header)
{
    int archive = record.payload_archive_open ? fcntl(record.payload_archive_file, F_DUPFD_CLOEXEC, 0)
                                              : open(record.payload_archive_path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    long long archive_size = archive >= 0 ? file_size(archive) : -1;
    if (archive_size < 0 || static_cast<uint32_t>(archive_size) != record.header.payload_length ||
        lseek(archive, 0, SEEK_SET) != 0) {
        if (archive >= 0)
            close(archive);
        return 0;
    }
    int image = create_own_file(IMAGE_TEMP_PATH);
    int joined = 0;
    if (image < 0)
        report_own_file_failure("create", IMAGE_TEMP_PATH);
    if (image >= 0) {
        int status = run_shell_command(join_command(), {{header, 3}, {archive, 4}, {image, 1}});
        joined = command_succeeded(status) && file_size(image) == archive_size + IMAGE_HEADER_SIZE;
        // A stop signal that came after the join (a closed pipe the tool wrote to, say)
        // still keeps the earlier image.
        if (joined && termination_signal_pending())
            joined = 0;
        else if (joined && !put_own_file_in_place(image, IMAGE_TEMP_PATH, record.output_image_path)) {
            report_own_file_failure("rename into place", IMAGE_TEMP_PATH);
            joined = 0;
        }
        if (joined)
            close(image);
        else
            remove_own_file(image, IMAGE_TEMP_PATH);
    }
    close(archive);
    return joined;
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

    int header = write_header_file(record);
    if (header < 0)
        return 0;
    int joined = join_into_image(record, header);
    remove_own_file(header, HEADER_TEMP_PATH);
    if (!joined)
        return 0;
    if (record.payload_archive_open)
        close_payload_archive(record, 1);
    else
        unlink(record.payload_archive_path);
    return 1;
}
