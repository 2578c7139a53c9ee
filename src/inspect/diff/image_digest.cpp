// Streaming an image's payload for --diff: member metadata and SHA-256, never a whole member.
#include "inspect/diff/image_digest.h"

#include <archive.h>
#include <algorithm>
#include <archive_entry.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <unistd.h>
#include <unordered_map>

#include "inspect/read/payload_listing.h"

// The build writes a manifest of a few KiB; a larger one is compared by its digest only.
constexpr size_t MANIFEST_KEEP_LIMIT = 1 << 20;
constexpr size_t STREAM_BLOCK_SIZE = 1 << 16;
// Zeros hashed for the holes of sparse members, in the whole image.
constexpr uint64_t HOLE_LIMIT = uint64_t(64) << 20;

static std::string lower_hex(const unsigned char *bytes, unsigned int length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int index = 0; index < length; ++index) {
        text += digits[bytes[index] >> 4];
        text += digits[bytes[index] & 0x0F];
    }
    return text;
}

// Hashes the current entry's data block by block, so that memory stays flat whatever the
// member's size; `kept`, when given, also collects the data up to about `keep_limit` bytes.
// The holes of a sparse member are hashed as the zeros they read as, out of `hole_budget`:
// a crafted member can declare exabytes of holes in a few bytes.
static int hash_entry_data(struct archive *reader, int64_t size, std::string &sha256, std::string *kept,
                           size_t keep_limit, uint64_t &hole_budget)
{
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return 0;
    static const char zeros[STREAM_BLOCK_SIZE] = {};
    const void *block;
    size_t count;
    la_int64_t offset;
    uint64_t position = 0;
    for (;;) {
        int result = archive_read_data_block(reader, &block, &count, &offset);
        // At the end, what the size declares beyond the last block is a final hole.
        uint64_t next = result == ARCHIVE_EOF ? static_cast<uint64_t>(std::max<int64_t>(size, 0))
                                              : static_cast<uint64_t>(std::max<la_int64_t>(offset, 0));
        if (result != ARCHIVE_OK && result != ARCHIVE_EOF)
            return 0;
        if (next > position && next - position > hole_budget)
            return -1;
        for (; next > position; position += std::min<uint64_t>(next - position, STREAM_BLOCK_SIZE)) {
            size_t length = static_cast<size_t>(std::min<uint64_t>(next - position, STREAM_BLOCK_SIZE));
            hole_budget -= length;
            if (EVP_DigestUpdate(context.get(), zeros, length) != 1)
                return 0;
        }
        if (result == ARCHIVE_EOF)
            break;
        if (EVP_DigestUpdate(context.get(), block, count) != 1)
            return 0;
        position += count;
        if (kept && kept->size() <= keep_limit)
            kept->append(static_cast<const char *>(block), count);
    }
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), value, &length) != 1)
        return 0;
    sha256 = lower_hex(value, length);
    return 1;
}

static int stop_reading(struct archive *reader, int file, const std::string &problem, std::string &error)
{
    error = problem;
    archive_read_free(reader);
    close(file);
    return 0;
}

static int fail_payload(struct archive *reader, int file, std::string &error)
{
    const char *message = archive_error_string(reader);
    return stop_reading(reader, file,
                        "payload is not a readable gzip tar archive: " + printable(message ? message : "unknown error"),
                        error);
}

static member_digest describe_member(struct archive_entry *entry)
{
    member_digest digest{};
    digest.member = describe_entry(entry);
    digest.mode = static_cast<unsigned>(archive_entry_perm(entry));
    digest.uid = archive_entry_uid(entry);
    digest.gid = archive_entry_gid(entry);
    const char *user = archive_entry_uname(entry);
    const char *group = archive_entry_gname(entry);
    digest.user = user ? user : "";
    digest.group = group ? group : "";
    digest.mtime = archive_entry_mtime(entry);
    digest.mtime_nanoseconds = archive_entry_mtime_nsec(entry);
    return digest;
}

int read_digest_header(const std::string &path, image_digest &digest, std::string &error)
{
    image_inspection &inspection = digest.inspection;
    inspection.image_path = path;
    if (!read_image_header(inspection)) {
        error = inspection.read_error;
        return 0;
    }
    if (!inspection.has_header) {
        error = inspection.findings.empty() ? "image has no header" : finding_text(inspection.findings.front());
        return 0;
    }
    return 1;
}

// Why the payload cannot be compared from this member on: not one gzip layer over a tar, a
// name past the path limit, or more members or name bytes than an image may hold; "" when none.
static std::string reading_problem(struct archive *reader, const image_digest &digest, uint64_t &name_bytes,
                                   const member_digest &member)
{
    if (digest.members.empty()) {
        std::string format = payload_format_problem(reader);
        if (!format.empty())
            return format;
    }
    if (member.member.name_too_long)
        return member_problem(std::string(), member.member);
    std::string count = member_count_problem(digest.members.size(), name_bytes, member.member);
    return count.empty() ? count : count + ", too many to compare";
}

int read_digest_members(image_digest &digest, std::string &error)
{
    int file = -1;
    struct archive *reader = open_payload_reader(digest.inspection.image_path, file, error);
    if (!reader) {
        error.insert(0, "payload is not a readable gzip tar archive: ");
        return 0;
    }
    std::string manifest_path;
    std::unordered_map<std::string, size_t> file_index;  // the last file of each path
    struct archive_entry *entry;
    int result;
    uint64_t hole_budget = HOLE_LIMIT, name_bytes = 0;
    while ((result = archive_read_next_header(reader, &entry)) == ARCHIVE_OK || result == ARCHIVE_WARN) {
        member_digest member = describe_member(entry);
        std::string problem = reading_problem(reader, digest, name_bytes, member);
        if (!problem.empty())
            return stop_reading(reader, file, problem, error);
        if (digest.members.empty())
            manifest_path = first_component(member.member.path) + "/apkg.xml";
        if (member.member.kind == MEMBER_FILE) {
            int is_manifest = member.member.path == manifest_path;
            std::string kept;
            int hashed = hash_entry_data(reader, member.member.size, member.sha256, is_manifest ? &kept : nullptr,
                                         MANIFEST_KEEP_LIMIT, hole_budget);
            if (hashed < 0)
                return stop_reading(reader, file, "payload holds more than " + std::to_string(HOLE_LIMIT) +
                                    " bytes of holes in sparse members, too many to compare", error);
            if (!hashed)
                return fail_payload(reader, file, error);
            if (is_manifest && !digest.manifest_found && kept.size() <= MANIFEST_KEEP_LIMIT) {
                digest.manifest_found = 1;
                digest.manifest_text = kept;
            }
        }
        // A hard link holds what its target held: comparing that tells a re-pointed link.
        if (member.member.kind == MEMBER_HARDLINK && file_index.count(member.member.link_target)) {
            const member_digest &target = digest.members[file_index[member.member.link_target]];
            member.member.size = target.member.size;
            member.sha256 = target.sha256;
        }
        if (member.member.kind == MEMBER_FILE)
            file_index[member.member.path] = digest.members.size();
        digest.members.push_back(member);
    }
    if (result != ARCHIVE_EOF)
        return fail_payload(reader, file, error);
    archive_read_free(reader);
    close(file);
    return 1;
}

int tar_stream_sha256(const std::string &path, std::string &sha256, std::string &error)
{
    int file = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct archive *reader = archive_read_new();
    if (file < 0 || !reader) {
        error = "cannot open image";
        if (reader)
            archive_read_free(reader);
        if (file >= 0)
            close(file);
        return 0;
    }
    // The raw format hands over the decompressed stream whole, as one entry, without holes.
    struct archive_entry *entry;
    uint64_t no_holes = 0;
    if (lseek(file, IMAGE_HEADER_SIZE, SEEK_SET) != IMAGE_HEADER_SIZE ||
        archive_read_support_filter_gzip(reader) != ARCHIVE_OK ||
        archive_read_support_format_raw(reader) != ARCHIVE_OK ||
        archive_read_open_fd(reader, file, STREAM_BLOCK_SIZE) != ARCHIVE_OK ||
        archive_read_next_header(reader, &entry) != ARCHIVE_OK ||
        hash_entry_data(reader, -1, sha256, nullptr, 0, no_holes) != 1)
        return fail_payload(reader, file, error);
    archive_read_free(reader);
    close(file);
    return 1;
}

int same_bytes_from(const std::string &first, const std::string &second, uint64_t offset, int &same)
{
    std::unique_ptr<FILE, int (*)(FILE *)> first_file(std::fopen(first.c_str(), "rb"), std::fclose);
    std::unique_ptr<FILE, int (*)(FILE *)> second_file(std::fopen(second.c_str(), "rb"), std::fclose);
    if (!first_file || !second_file || fseeko(first_file.get(), static_cast<off_t>(offset), SEEK_SET) != 0 ||
        fseeko(second_file.get(), static_cast<off_t>(offset), SEEK_SET) != 0)
        return 0;
    std::unique_ptr<char[]> first_block(new char[STREAM_BLOCK_SIZE]);
    std::unique_ptr<char[]> second_block(new char[STREAM_BLOCK_SIZE]);
    for (;;) {
        size_t first_count = std::fread(first_block.get(), 1, STREAM_BLOCK_SIZE, first_file.get());
        size_t second_count = std::fread(second_block.get(), 1, STREAM_BLOCK_SIZE, second_file.get());
        if (std::ferror(first_file.get()) || std::ferror(second_file.get()))
            return 0;
        if (first_count != second_count || std::memcmp(first_block.get(), second_block.get(), first_count) != 0) {
            same = 0;
            return 1;
        }
        if (first_count < STREAM_BLOCK_SIZE) {
            same = 1;
            return 1;
        }
    }
}
