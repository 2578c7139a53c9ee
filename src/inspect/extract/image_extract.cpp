// Safe extraction of a payload: the payload reader's members written by libarchive's disk writer.
#include "inspect/extract/image_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "inspect/read/payload_reader.h"
#include "inspect/report/text_escape.h"
#include "inspect/rules/member_paths.h"

constexpr int EXTRACT_FLAGS = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                              ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                              ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;
constexpr size_t COPY_BLOCK_SIZE = 1 << 16;

static std::string archive_message(struct archive *handle)
{
    const char *message = archive_error_string(handle);
    return printable(message ? message : "unknown error");
}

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
           checked.link_target == member.link_target && checked.mode == member.mode && checked.uid == member.uid &&
           checked.gid == member.gid && checked.user == member.user && checked.group == member.group &&
           checked.mtime == member.mtime;
}

// The entry libarchive writes for a member: no set-user-ID, set-group-ID or sticky bits from
// an untrusted archive, and no owner (the disk writer keeps the extracting user's).
static struct archive_entry *entry_of(const payload_member &member)
{
    struct archive_entry *entry = archive_entry_new();
    archive_entry_set_pathname(entry, member.path.c_str());
    archive_entry_set_perm(entry, member.mode & 0777);
    archive_entry_set_mtime(entry, member.mtime, 0);
    if (member.kind == MEMBER_DIRECTORY) {
        archive_entry_set_filetype(entry, AE_IFDIR);
    } else if (member.kind == MEMBER_SYMLINK) {
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, member.link_target.c_str());
    } else {
        archive_entry_set_filetype(entry, AE_IFREG);
        if (member.kind == MEMBER_HARDLINK)
            archive_entry_set_hardlink(entry, member.link_target.c_str());
        else
            archive_entry_set_size(entry, member.size);
    }
    return entry;
}

// Copies the current member's data from the reader to the writer; "" or what went wrong.
static std::string copy_data(payload_reader &reader, struct archive *writer)
{
    std::unique_ptr<unsigned char[]> block(new unsigned char[COPY_BLOCK_SIZE]);
    while (size_t count = read_member_data(reader, block.get(), COPY_BLOCK_SIZE)) {
        if (archive_write_data(writer, block.get(), count) != static_cast<la_ssize_t>(count))
            return "cannot write: " + archive_message(writer);
    }
    return reader.problem;
}

// Writes every member relative to the current directory, which is the target directory.
static std::string unpack_members(payload_reader &reader, struct archive *writer, const image_inspection &inspection)
{
    size_t index = 0;
    payload_member member;
    while (next_member(reader, member)) {
        // The image was verified, but each member is checked again as it is written, so that
        // whatever was read cannot place anything outside the directory.
        std::string problem = member_problem(inspection.top_directory, member);
        if (!problem.empty())
            return problem;
        if (!as_checked(inspection, index++, member))
            return "the image changed since it was checked, at " + printable(member.path);
        struct archive_entry *entry = entry_of(member);
        int written = archive_write_header(writer, entry);
        archive_entry_free(entry);
        if (written < ARCHIVE_WARN)
            return "cannot write " + printable(member.path) + ": " + archive_message(writer);
        std::string failure = member.kind == MEMBER_FILE ? copy_data(reader, writer) : std::string();
        if (!failure.empty())
            return failure;
        if (archive_write_finish_entry(writer) < ARCHIVE_WARN)
            return "cannot finish " + printable(member.path) + ": " + archive_message(writer);
    }
    if (!reader.problem.empty())
        return reader.problem;
    if (!inspection.members.empty() && index != inspection.members.size())
        return "the image changed since it was checked: it ends after " + std::to_string(index) + " members";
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

// Runs the extraction inside the target directory: libarchive's secure flags judge paths
// relative to the working directory, so it enters the target and returns at once.
static std::string extract_inside(const image_inspection &inspection, const image_file &file, int target,
                                  const std::string &directory)
{
    int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct archive *writer = archive_write_disk_new();
    payload_reader reader;
    open_payload_reader(reader, payload_source(file), 0);
    std::string error;
    if (here < 0 || !writer || archive_write_disk_set_options(writer, EXTRACT_FLAGS) != ARCHIVE_OK) {
        error = "cannot start extracting";
    } else if (fchdir(target) != 0) {
        error = "cannot enter " + printable(directory) + ": " + std::strerror(errno);
    } else {
        error = unpack_members(reader, writer, inspection);
        if (archive_write_close(writer) != ARCHIVE_OK && error.empty())
            error = "cannot finish extracting: " + archive_message(writer);
        if (fchdir(here) != 0 && error.empty())
            error = std::string("cannot return to the working directory: ") + std::strerror(errno);
    }
    close_payload_reader(reader);
    if (writer)
        archive_write_free(writer);
    if (here >= 0)
        close(here);
    return error;
}

int extract_payload(const image_inspection &inspection, const image_file &file, const std::string &directory,
                    std::string &extracted_to, std::string &error, FILE *notice)
{
    const std::string &top = inspection.top_directory;
    if (!file.copy_error.empty()) {
        error = file.copy_error;
        return 0;
    }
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
    error = extract_inside(inspection, file, target, directory);
    close(target);
    if (!error.empty())
        return 0;
    extracted_to = directory + "/" + top;
    return 1;
}
