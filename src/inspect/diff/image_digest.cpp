// Reading an image for --diff: member metadata and SHA-256 as the payload streams by.
#include "inspect/diff/image_digest.h"

#include <memory>
#include <string>
#include <unordered_map>

#include "inspect/read/image_file.h"
#include "inspect/read/member_names.h"
#include "inspect/read/payload_reader.h"
#include "inspect/read/sha256_digest.h"
#include "inspect/rules/header_checks.h"
#include "inspect/rules/member_paths.h"

// The build writes a manifest of a few KiB; a larger one is compared by its digest only.
constexpr size_t MANIFEST_KEEP_LIMIT = 1 << 20;
constexpr size_t STREAM_BLOCK_SIZE = 1 << 16;

// Hashes the current member's data block by block, so that memory stays flat whatever its
// size; `kept`, when given, also collects the data up to about `keep_limit` bytes. Without
// `hash` the data is only read through.
static std::string hash_member_data(payload_reader &reader, int hash, std::string *kept, size_t keep_limit)
{
    sha256_digest digest;
    if (hash)
        start_sha256(digest);
    std::unique_ptr<unsigned char[]> block(new unsigned char[STREAM_BLOCK_SIZE]);
    while (size_t count = read_member_data(reader, block.get(), STREAM_BLOCK_SIZE)) {
        add_to_sha256(digest, block.get(), count);
        if (kept && kept->size() <= keep_limit)
            kept->append(reinterpret_cast<const char *>(block.get()), count);
    }
    return finish_sha256(digest);
}

// The failures of plain inspection that only damage, or a payload outside the build's form,
// can cause: the header's length and checksum against the payload, and the payload reader's.
static void find_damage(image_digest &digest, const std::string &reading_problem)
{
    image_inspection checked = digest.inspection;
    checked.findings.clear();
    check_header(checked);
    for (const finding &found : checked.findings) {
        if (found.kind == FINDING_LENGTH_MISMATCH || found.kind == FINDING_CHECKSUM_MISMATCH)
            digest.damage.push_back(found);
    }
    if (!reading_problem.empty())
        digest.damage.push_back({FINDING_PAYLOAD_FORMAT, std::string(), reading_problem});
}

void read_image_members(image_digest &digest, const image_file &file, int hash)
{
    payload_reader reader;
    open_payload_reader(reader, payload_source(file), hash);
    std::string manifest_path;
    std::unordered_map<std::string, size_t> file_index;  // the last file of each path
    member_digest member;
    while (next_member(reader, member.member)) {
        member.sha256.clear();
        const payload_member &read = member.member;
        if (read.name_too_long && digest.member_unreadable.empty())
            digest.member_unreadable = member_problem(std::string(), read);
        if (digest.members.empty())
            manifest_path = first_component(read.path) + "/apkg.xml";
        if (read.kind == MEMBER_FILE) {
            const int is_manifest = read.path == manifest_path && !digest.manifest_found;
            std::string kept;
            member.sha256 = hash_member_data(reader, hash, is_manifest ? &kept : nullptr, MANIFEST_KEEP_LIMIT);
            if (is_manifest && kept.size() <= MANIFEST_KEEP_LIMIT && reader.problem.empty()) {
                digest.manifest_found = 1;
                digest.manifest_text = kept;
            }
            file_index[read.path] = digest.members.size();
        }
        // A hard link holds what its target held: comparing that tells a re-pointed link.
        auto target = read.kind == MEMBER_HARDLINK ? file_index.find(read.link_target) : file_index.end();
        if (target != file_index.end()) {
            member.member.size = digest.members[target->second].member.size;
            member.sha256 = digest.members[target->second].sha256;
        }
        digest.members.push_back(member);
    }
    digest.tar_sha256 = finish_sha256(reader.stream.tar_digest);
    close_payload_reader(reader);
    find_damage(digest, reader.problem);
}

int read_digest_header(const std::string &path, image_digest &digest, image_file &file, std::string &error)
{
    image_inspection &inspection = digest.inspection;
    inspection.image_path = path;
    if (!open_image_file(inspection, file) || !read_image_header(inspection, file, DIGEST_PAYLOAD)) {
        error = inspection.read_error;
        return 0;
    }
    if (!inspection.has_header) {
        error = inspection.findings.empty() ? "image has no header" : finding_text(inspection.findings.front());
        return 0;
    }
    digest.payload_sha256 = file.payload_sha256;
    return 1;
}
