// The payload as libarchive reads it: members, where they would land, and the files checked later.
#include "inspect/payload_listing.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "build/build_record.h"
#include "descriptor/descriptor.h"
#include "image/signature.h"
#include "inspect/image_inspection.h"

// Larger manifests or signatures than these are not what the build writes.
constexpr size_t MANIFEST_LIMIT = 1 << 20;
// read_member_data applies these two limits to whole members, and refuses a larger apkg.xml or
// apkg.sign outright. TEXT_LIMIT, by contrast, only caps how much of a text member is kept.
constexpr size_t SIGNATURE_LIMIT = 1 << 16;
// Of apkg.rc and the lifecycle scripts, the start is enough to judge their text.
constexpr size_t TEXT_LIMIT = 1 << 20;

// Names compared here are the second path component of a regular file directly under the top
// directory. A match makes list_payload keep the member's text in member_texts under that name.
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

// Path components with "." and empty ones (from "//" or a trailing "/") dropped.
static std::vector<std::string> components(const std::string &path)
{
    // For example "top//a/./b/" gives {"top", "a", "b"}. The loop runs while start <= size so that
    // a last part after a trailing "/" is seen and then dropped. ".." is kept so that callers can
    // refuse it, and an empty path gives no parts at all.
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

// Joins the first `count` parts with "/"; SIZE_MAX takes them all. For {"top", "a", "b"}, a count
// of 2 gives "top/a". Joining components makes "top//a/" and "top/a" compare equal.
static std::string joined(const std::vector<std::string> &parts, size_t count)
{
    std::string path;
    for (size_t index = 0; index < count && index < parts.size(); ++index)
        path += (index ? "/" : "") + parts[index];
    return path;
}

std::string first_component(const std::string &path)
{
    std::vector<std::string> parts = components(path);
    return parts.empty() ? std::string() : parts[0];
}

// Whether `path`, taken from the archive's root, stays inside `top`.
static int inside_top(const std::string &top, const std::string &path)
{
    // Hard link targets are read from the archive's root, not from the link's directory. So the
    // target must be relative, contain no "..", and begin with the top directory.
    if (path.empty() || path[0] == '/')
        return 0;
    std::vector<std::string> parts = components(path);
    for (const std::string &part : parts) {
        if (part == "..")
            return 0;
    }
    return !parts.empty() && parts[0] == top;
}

static std::string symlink_problem(const std::string &link_path, const std::string &target)
{
    std::string shown = printable(link_path) + " -> " + printable(target);
    if (target.empty())
        return "symbolic link has an empty target: " + shown;
    if (target[0] == '/')
        return "symbolic link points to an absolute path: " + shown;
    // Depth of the link's own directory, the top directory counting 1. The directories on the
    // way up are real ones (no member may lie beneath a link), so leading ".." steps are
    // exact; a ".." after a name could climb out of a linked directory, and is refused.
    long depth = static_cast<long>(components(link_path).size()) - 1;
    int descended = 0;
    // Example: for the link "top/a/l", depth starts at 2. "../x" lowers depth to 1 and is
    // accepted; "../../x" reaches 0 and leads outside. "b/../c" is refused because its ".." comes
    // after a name.
    for (const std::string &part : components(target)) {
        if (part != "..") {
            descended = 1;
        } else if (descended) {
            return "symbolic link climbs back after descending: " + shown;
        } else if (--depth < 1) {
            return "symbolic link leads outside the top directory: " + shown;
        }
    }
    return {};
}

// Only the first problem is returned, in this order: empty name, absolute path, "..", outside the
// top directory, top-level non-directory, special file, symbolic link, hard link. The kind is
// chosen from the member's kind alone, so a special file with an absolute path is reported as
// special-file.
std::string member_problem(const std::string &top_directory, const payload_member &member, finding_id *problem_kind)
{
    const std::string shown = printable(member.path);
    if (problem_kind)
        *problem_kind = member.kind == MEMBER_SPECIAL ? FINDING_SPECIAL_FILE : FINDING_UNSAFE_PATH;
    if (member.path.empty())
        return "member has an empty name";
    if (member.path[0] == '/')
        return "member has an absolute path: " + shown;
    std::vector<std::string> parts = components(member.path);
    for (const std::string &part : parts) {
        if (part == "..")
            return "member has a \"..\" component: " + shown;
    }
    if (parts.empty() || parts[0] != top_directory)
        return "member lies outside the top directory " + printable(top_directory) + ": " + shown;
    // A single component means the member is TOP itself, such as "top/", which has to be a
    // directory.
    if (parts.size() == 1 && member.kind != MEMBER_DIRECTORY)
        return "top-level member is not a directory: " + shown;
    if (member.kind == MEMBER_SPECIAL)
        return "member is a device, FIFO or socket: " + shown;
    if (member.kind == MEMBER_SYMLINK)
        return symlink_problem(member.path, member.link_target);
    if (member.kind == MEMBER_HARDLINK && !inside_top(top_directory, member.link_target))
        return "hard link points outside the top directory: " + shown + " -> " +
               printable(member.link_target);
    return {};
}

// Opening with O_NONBLOCK keeps open() from waiting when the path is a FIFO. The seek past the
// header means libarchive sees only the payload, read from the descriptor in 64 KiB blocks. On
// success the caller owns both the reader and `file`, and must free and close them; on failure
// both are already released and `file` is -1.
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
        archive_read_open_fd(reader, file, 65536) == ARCHIVE_OK)
        return reader;
    const char *message = reader ? archive_error_string(reader) : nullptr;
    error = printable(message ? message : "cannot start reading");
    if (reader)
        archive_read_free(reader);
    close(file);
    file = -1;
    return nullptr;
}

// A hard link target takes precedence over the file type. Only regular files get a size; every
// other kind has 0. The mode is masked to 07777, which drops the file-type bits. user, group,
// mtime and name_too_long keep their defaults here.
payload_member describe_entry(struct archive_entry *entry)
{
    payload_member member;
    const char *path = archive_entry_pathname(entry);
    const char *hard_target = archive_entry_hardlink(entry);
    const char *symlink_target = archive_entry_symlink(entry);
    member.path = path ? path : "";
    if (hard_target) {
        member.kind = MEMBER_HARDLINK;
        member.link_target = hard_target;
    } else if (archive_entry_filetype(entry) == AE_IFREG) {
        member.kind = MEMBER_FILE;
    } else if (archive_entry_filetype(entry) == AE_IFDIR) {
        member.kind = MEMBER_DIRECTORY;
    } else if (archive_entry_filetype(entry) == AE_IFLNK) {
        member.kind = MEMBER_SYMLINK;
        member.link_target = symlink_target ? symlink_target : "";
    } else {
        member.kind = MEMBER_SPECIAL;
    }
    member.size = member.kind == MEMBER_FILE ? archive_entry_size(entry) : 0;
    member.uid = archive_entry_uid(entry);
    member.gid = archive_entry_gid(entry);
    member.mode = static_cast<unsigned>(archive_entry_mode(entry) & 07777);
    return member;
}

// Reads at most the first `limit` bytes of a member's data; 0 when they cannot be read.
static int read_member_head(struct archive *reader, int64_t size, size_t limit, std::string &out)
{
    // Keeps min(size, limit) bytes: a 3 MiB script with a 1 MiB limit keeps its first 1 MiB. One
    // archive_read_data call must return every wanted byte. Empty data succeeds without reading,
    // and a negative size fails before `out` is touched.
    if (size < 0)
        return 0;
    out.assign(std::min(static_cast<size_t>(size), limit), '\0');
    return out.empty() || archive_read_data(reader, out.data(), out.size()) == static_cast<la_ssize_t>(out.size());
}

// Reads a member's data whole, up to `limit` bytes; 0 when it is larger or unreadable.
static int read_member_data(struct archive *reader, int64_t size, size_t limit, std::string &out)
{
    // A size above the limit is refused before anything is read, and `out` is then left unchanged.
    // Size 0 succeeds with an empty `out`. A read error returns -1, which never equals the size.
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
    while ((result = archive_read_next_header(reader, &entry)) == ARCHIVE_OK || result == ARCHIVE_WARN) {
        // Both the filter and the format are known only once the first header has been read, so
        // they are checked there. Breaking out leaves `result` as OK or WARN, so no second finding
        // is added and payload_listed stays unset.
        if (first && archive_filter_code(reader, 0) != ARCHIVE_FILTER_GZIP) {
            add_image_finding(inspection, FINDING_PAYLOAD_FORMAT, "payload is not gzip-compressed: its compression is " +
                                          std::string(archive_filter_name(reader, 0)));
            break;
        }
        if (first && (archive_format(reader) & ARCHIVE_FORMAT_BASE_MASK) != ARCHIVE_FORMAT_TAR) {
            add_image_finding(inspection, FINDING_PAYLOAD_FORMAT, "payload is not a tar archive: its format is " +
                                          std::string(archive_format_name(reader)));
            break;
        }
        payload_member member = describe_entry(entry);
        // The top directory is whatever the first member's first component is. If the first member
        // is "other/x", every member under "top/" will then be reported as outside it.
        if (first)
            inspection.top_directory = first_component(member.path);
        first = 0;

        std::vector<std::string> parts = components(member.path);
        // Only regular files directly under the top directory that pass member_problem may fill
        // the manifest, the kept texts or the signature; "top/sub/apkg.xml" is just listed.
        int in_top = parts.size() == 2 && parts[0] == inspection.top_directory &&
                     member.kind == MEMBER_FILE && member_problem(inspection.top_directory, member).empty();
        if (in_top && parts[1] == "apkg.xml") {
            inspection.manifest_present = 1;
            if (!read_member_data(reader, member.size, MANIFEST_LIMIT, inspection.manifest_text)) {
                add_image_finding(inspection, FINDING_MANIFEST_INVALID, "manifest is larger than " + std::to_string(MANIFEST_LIMIT) +
                                              " bytes or cannot be read");
                // A manifest that is too large or unreadable is treated as absent from then on,
                // while the member itself stays in the list.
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
    // Only a clean end of archive sets payload_listed. A FATAL or FAILED result adds a finding
    // with libarchive's reason, which may be null.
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

void check_members(image_inspection &inspection)
{
    if (inspection.members.empty()) {
        add_image_finding(inspection, FINDING_PAYLOAD_EMPTY, "payload holds no members");
        return;
    }
    const std::string &top = inspection.top_directory;
    std::set<std::string> links, present;
    for (const payload_member &member : inspection.members) {
        // Symbolic links are collected first, so a link listed after the members beneath it is
        // still found.
        if (member.kind == MEMBER_SYMLINK)
            links.insert(joined(components(member.path), SIZE_MAX));
    }
    for (const payload_member &member : inspection.members) {
        finding_id problem_id;
        std::string problem = member_problem(top, member, &problem_id);
        // A member with a problem of its own gets one finding and is left out of `present`, so a
        // required file that is also unsafe is reported as missing too.
        if (!problem.empty()) {
            add_image_finding(inspection, problem_id, problem);
            continue;
        }
        std::vector<std::string> parts = components(member.path);
        // Each proper prefix is tried: for "top/a/b/c" these are "top", "top/a" and "top/a/b". A
        // member beneath a link is still counted as present.
        for (size_t count = 1; count < parts.size(); ++count) {
            if (links.count(joined(parts, count))) {
                add_image_finding(inspection, FINDING_UNSAFE_PATH, "member lies beneath the symbolic link " +
                                   printable(joined(parts, count)) + ": " + printable(member.path));
                break;
            }
        }
        if (member.kind != MEMBER_DIRECTORY)
            present.insert(joined(parts, SIZE_MAX));
    }

    // The required names are every lifecycle script, the descriptor file and apkg.xml, each
    // expected directly under the top directory. Any member that is not a directory counts,
    // including links: with top "pkg", the check looks for "pkg/apkg.xml".
    std::vector<std::string> required(lifecycle_scripts, lifecycle_scripts + LIFECYCLE_SCRIPT_COUNT);
    required.emplace_back(DESCRIPTOR_FILE);
    required.emplace_back("apkg.xml");
    const std::string member_prefix = top + "/";
    for (const std::string &name : required) {
        const std::string member = member_prefix + name;
        if (!present.count(member))
            add_image_finding(inspection, FINDING_MISSING_MEMBER, "required member missing: " + printable(member));
    }
}
