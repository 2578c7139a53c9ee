// The payload as libarchive reads it: members, where they would land, and the files checked later.
#include "inspect/read/payload_listing.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "build/build_record.h"
#include "descriptor/descriptor.h"
#include "image/signature.h"
#include "inspect/image_inspection.h"

// Larger manifests or signatures than these are not what the build writes.
constexpr size_t MANIFEST_LIMIT = 1 << 20;
constexpr size_t SIGNATURE_LIMIT = 1 << 16;
// Of apkg.rc and the lifecycle scripts, the start is enough to judge their text.
constexpr size_t TEXT_LIMIT = 1 << 20;

static int is_kept_text(const std::string &name)
{
    if (name == DESCRIPTOR_FILE)
        return 1;
    for (const char *script : lifecycle_scripts) {
        if (name == script)
            return 1;
    }
    return 0;
}

struct archive *open_payload_reader(const std::string &image_path, int &file, std::string &error)
{
    file = open(image_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (file < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    struct archive *reader = archive_read_new();
    if (reader && lseek(file, IMAGE_HEADER_SIZE, SEEK_SET) == IMAGE_HEADER_SIZE &&
        archive_read_support_filter_gzip(reader) == ARCHIVE_OK &&
        archive_read_support_format_tar(reader) == ARCHIVE_OK &&
        archive_read_open_fd(reader, file, 65536) == ARCHIVE_OK) {
        // libarchive peels every gzip layer it finds; the device peels one, and a tar
        // inside further layers is what no device reads, and what hides a bomb.
        int layers = archive_filter_count(reader) - 1;
        if (layers <= 1)
            return reader;
        error = "it is gzip-compressed " + std::to_string(layers) +
                " times over; the device reads one gzip layer over a tar";
    } else {
        const char *message = reader ? archive_error_string(reader) : nullptr;
        error = printable(message ? message : "cannot start reading");
    }
    if (reader)
        archive_read_free(reader);
    close(file);
    file = -1;
    return nullptr;
}

std::string payload_format_problem(struct archive *reader)
{
    if (archive_filter_code(reader, 0) != ARCHIVE_FILTER_GZIP)
        return "payload is not gzip-compressed: its compression is " + std::string(archive_filter_name(reader, 0));
    if ((archive_format(reader) & ARCHIVE_FORMAT_BASE_MASK) != ARCHIVE_FORMAT_TAR)
        return "payload is not a tar archive: its format is " + std::string(archive_format_name(reader));
    return {};
}

// A name as long as the system allows whole; of a longer one, only its start.
static std::string bounded_name(const char *name, int &too_long)
{
    if (!name)
        return {};
    size_t length = strnlen(name, PATH_MAX);
    if (length < PATH_MAX)
        return {name, length};
    too_long = 1;
    return {name, SHOWN_NAME_START};
}

payload_member describe_entry(struct archive_entry *entry)
{
    payload_member member;
    const char *hard_target = archive_entry_hardlink(entry);
    const char *symlink_target = archive_entry_symlink(entry);
    member.path = bounded_name(archive_entry_pathname(entry), member.name_too_long);
    if (hard_target) {
        member.kind = MEMBER_HARDLINK;
        member.link_target = bounded_name(hard_target, member.name_too_long);
    } else if (archive_entry_filetype(entry) == AE_IFREG) {
        member.kind = MEMBER_FILE;
    } else if (archive_entry_filetype(entry) == AE_IFDIR) {
        member.kind = MEMBER_DIRECTORY;
    } else if (archive_entry_filetype(entry) == AE_IFLNK) {
        member.kind = MEMBER_SYMLINK;
        member.link_target = bounded_name(symlink_target, member.name_too_long);
    } else {
        member.kind = MEMBER_SPECIAL;
    }
    // A hard link's size is data it carries of its own, which the checks refuse.
    int sized = member.kind == MEMBER_FILE || member.kind == MEMBER_HARDLINK;
    member.size = sized ? archive_entry_size(entry) : 0;
    member.uid = archive_entry_uid(entry);
    member.gid = archive_entry_gid(entry);
    member.mode = static_cast<unsigned>(archive_entry_mode(entry) & 07777);
    return member;
}

std::string member_count_problem(size_t members_before, uint64_t &name_bytes, const payload_member &member)
{
    name_bytes += member.path.size() + member.link_target.size();
    if (members_before >= MEMBER_LIMIT)
        return "payload holds more than " + std::to_string(MEMBER_LIMIT) + " members";
    if (name_bytes > NAME_BYTES_LIMIT)
        return "payload's member names add up to more than " + std::to_string(NAME_BYTES_LIMIT) + " bytes";
    return {};
}

// Reads at most the first `limit` bytes of a member's data; 0 when they cannot be read.
static int read_member_head(struct archive *reader, int64_t size, size_t limit, std::string &out)
{
    if (size < 0)
        return 0;
    out.assign(std::min(static_cast<size_t>(size), limit), '\0');
    return out.empty() || archive_read_data(reader, out.data(), out.size()) == static_cast<la_ssize_t>(out.size());
}

// Reads a member's data whole, up to `limit` bytes; 0 when it is larger or unreadable.
static int read_member_data(struct archive *reader, int64_t size, size_t limit, std::string &out)
{
    if (size < 0 || static_cast<uint64_t>(size) > limit)
        return 0;
    out.assign(static_cast<size_t>(size), '\0');
    la_ssize_t count = size > 0 ? archive_read_data(reader, out.data(), out.size()) : 0;
    return count == size;
}

void list_payload(image_inspection &inspection)
{
    int file = -1;
    std::string error;
    struct archive *reader = open_payload_reader(inspection.image_path, file, error);
    if (!reader) {
        add_image_finding(inspection, FINDING_PAYLOAD_FORMAT, "payload is not a readable gzip tar archive: " + error);
        return;
    }
    struct archive_entry *entry;
    int result;
    int first = 1;
    uint64_t name_bytes = 0;
    while ((result = archive_read_next_header(reader, &entry)) == ARCHIVE_OK || result == ARCHIVE_WARN) {
        std::string format_problem = first ? payload_format_problem(reader) : std::string();
        if (!format_problem.empty()) {
            add_image_finding(inspection, FINDING_PAYLOAD_FORMAT, format_problem);
            break;
        }
        payload_member member = describe_entry(entry);
        std::string limit_problem = member_count_problem(inspection.members.size(), name_bytes, member);
        if (!limit_problem.empty()) {
            add_image_finding(inspection, FINDING_PAYLOAD_FORMAT, limit_problem + "; the inspector reads no further");
            break;
        }
        if (first)
            inspection.top_directory = first_component(member.path);
        first = 0;

        std::vector<std::string> parts = path_components(member.path);
        int in_top = parts.size() == 2 && parts[0] == inspection.top_directory &&
                     member.kind == MEMBER_FILE && member_problem(inspection.top_directory, member).empty();
        if (in_top && parts[1] == "apkg.xml") {
            inspection.manifest_present = 1;
            if (!read_member_data(reader, member.size, MANIFEST_LIMIT, inspection.manifest_text)) {
                add_image_finding(inspection, FINDING_MANIFEST_INVALID, "manifest is larger than " + std::to_string(MANIFEST_LIMIT) +
                                              " bytes or cannot be read");
                inspection.manifest_present = 0;
            }
        } else if (in_top && is_kept_text(parts[1])) {
            // A failed read leaves the text short; the member checks then see less, no more.
            read_member_head(reader, member.size, TEXT_LIMIT, inspection.member_texts[parts[1]]);
        } else if (in_top && parts[1] == SIGNATURE_FILE) {
            inspection.signature_present = 1;
            if (!read_member_data(reader, member.size, SIGNATURE_LIMIT, inspection.signature_bytes)) {
                inspection.signature_bytes.clear();
                add_image_finding(inspection, FINDING_SIGNATURE_INVALID, "signature is larger than " + std::to_string(SIGNATURE_LIMIT) +
                                              " bytes or cannot be read");
            }
        }
        inspection.members.push_back(member);
    }
    if (result == ARCHIVE_EOF) {
        inspection.payload_listed = 1;
    } else if (result != ARCHIVE_OK && result != ARCHIVE_WARN) {
        const char *message = archive_error_string(reader);
        add_image_finding(inspection, FINDING_PAYLOAD_FORMAT, "payload is not a readable gzip tar archive: " +
                                      printable(message ? message : "unknown error"));
    }
    archive_read_free(reader);
    close(file);
}
