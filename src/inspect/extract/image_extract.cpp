// Safe extraction of a payload with libarchive's disk writer.
#include "inspect/extract/image_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "inspect/image_inspection.h"
#include "inspect/read/payload_listing.h"

constexpr int EXTRACT_FLAGS = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                              ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                              ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;

static std::string archive_message(struct archive *handle)
{
    const char *message = archive_error_string(handle);
    return printable(message ? message : "unknown error");
}

// Copies the current entry's data from the reader to the writer; "" or what went wrong.
static std::string copy_data(struct archive *reader, struct archive *writer)
{
    const void *block;
    size_t size;
    la_int64_t offset;
    for (;;) {
        int result = archive_read_data_block(reader, &block, &size, &offset);
        if (result == ARCHIVE_EOF)
            return {};
        if (result != ARCHIVE_OK)
            return "payload cannot be read: " + archive_message(reader);
        if (archive_write_data_block(writer, block, size, offset) != ARCHIVE_OK)
            return "cannot write: " + archive_message(writer);
    }
}

// Writes every member relative to the current directory, which is the target directory.
// Whether a member read again is the one the checks saw at that place; an inspection that
// listed nothing (a direct call) has nothing to hold it to.
static int as_checked(const image_inspection &inspection, size_t index, const payload_member &member)
{
    if (inspection.members.empty())
        return 1;
    if (index >= inspection.members.size())
        return 0;
    const payload_member &checked = inspection.members[index];
    return checked.path == member.path && checked.kind == member.kind && checked.size == member.size &&
           checked.link_target == member.link_target && checked.mode == member.mode;
}

static std::string unpack_members(struct archive *reader, struct archive *writer, const image_inspection &inspection)
{
    const std::string &top = inspection.top_directory;
    size_t index = 0;
    struct archive_entry *entry;
    int result;
    int first = 1;
    while ((result = archive_read_next_header(reader, &entry)) == ARCHIVE_OK || result == ARCHIVE_WARN) {
        std::string format_problem = first ? payload_format_problem(reader) : std::string();
        if (!format_problem.empty())
            return format_problem;
        first = 0;
        payload_member member = describe_entry(entry);
        // The image was verified, but it is read again here: check each member again, so that
        // a file changed in between still cannot place anything outside the directory.
        std::string problem = member_problem(top, member);
        if (!problem.empty())
            return problem;
        if (!as_checked(inspection, index++, member))
            return "the image changed since it was checked, at " + printable(member.path);
        // No set-user-ID, set-group-ID or sticky bits from an untrusted archive.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        if (archive_write_header(writer, entry) < ARCHIVE_WARN)
            return "cannot write " + printable(member.path) + ": " + archive_message(writer);
        if (member.kind == MEMBER_FILE && archive_entry_size(entry) > 0) {
            std::string failure = copy_data(reader, writer);
            if (!failure.empty())
                return failure;
        }
        if (archive_write_finish_entry(writer) < ARCHIVE_WARN)
            return "cannot finish " + printable(member.path) + ": " + archive_message(writer);
    }
    if (result != ARCHIVE_EOF)
        return "payload cannot be read: " + archive_message(reader);
    return {};
}

void extraction_total(const image_inspection &inspection, uint64_t &bytes, uint64_t &entries)
{
    bytes = 0;
    entries = inspection.members.size();
    for (const payload_member &member : inspection.members) {
        if (member.kind == MEMBER_FILE && member.size > 0)
            bytes += static_cast<uint64_t>(member.size);
    }
}

int extract_payload(const image_inspection &inspection, const std::string &directory,
                    std::string &extracted_to, std::string &error, FILE *notice)
{
    const std::string &top = inspection.top_directory;
    if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
        error = "cannot make " + printable(directory) + ": " + std::strerror(errno);
        return 0;
    }
    int target = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (target < 0) {
        error = "cannot open " + printable(directory) + ": " + std::strerror(errno);
        return 0;
    }
    struct stat existing;
    if (fstatat(target, top.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        close(target);
        error = printable(directory + "/" + top) + " already exists; nothing is overwritten";
        return 0;
    }
    if (notice) {
        uint64_t bytes, entries;
        extraction_total(inspection, bytes, entries);
        std::fprintf(notice, "addonsmith: extracting %llu bytes in %llu entries into %s\n",
                     static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(entries),
                     printable(directory + "/" + top).c_str());
        std::fflush(notice);
    }
    int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int file = -1;
    std::string open_error;
    struct archive *reader = open_payload_reader(inspection.image_path, file, open_error);
    struct archive *writer = archive_write_disk_new();
    if (here < 0 || !reader || !writer || archive_write_disk_set_options(writer, EXTRACT_FLAGS) != ARCHIVE_OK) {
        error = "cannot start extracting" + (open_error.empty() ? std::string() : ": " + open_error);
    } else if (fchdir(target) != 0) {
        error = "cannot enter " + printable(directory) + ": " + std::strerror(errno);
    } else {
        // libarchive's secure flags judge paths relative to the working directory, so the
        // extraction runs inside the target directory and returns at once.
        error = unpack_members(reader, writer, inspection);
        if (archive_write_close(writer) != ARCHIVE_OK && error.empty())
            error = "cannot finish extracting: " + archive_message(writer);
        if (fchdir(here) != 0 && error.empty())
            error = std::string("cannot return to the working directory: ") + std::strerror(errno);
    }
    if (writer)
        archive_write_free(writer);
    if (reader) {
        archive_read_free(reader);
        close(file);
    }
    if (here >= 0)
        close(here);
    close(target);
    if (!error.empty())
        return 0;
    extracted_to = directory + "/" + top;
    return 1;
}
