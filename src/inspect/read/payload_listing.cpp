// The payload as plain inspection reads it: every member, and the content the checks judge.
#include "inspect/read/payload_listing.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "build/build_record.h"
#include "descriptor/descriptor.h"
#include "image/signature.h"
#include "inspect/read/member_names.h"
#include "inspect/read/payload_reader.h"

// Larger manifests or signatures than these are not what the build writes.
constexpr size_t MANIFEST_LIMIT = 1 << 20;
constexpr size_t SIGNATURE_LIMIT = 1 << 16;
// Of apkg.rc and the lifecycle scripts, the start is enough to judge their text.
constexpr size_t TEXT_LIMIT = 1 << 20;

static int is_kept_name(const std::string &name)
{
    if (name == DESCRIPTOR_FILE || name == "apkg.xml" || name == SIGNATURE_FILE)
        return 1;
    return std::any_of(lifecycle_scripts, lifecycle_scripts + LIFECYCLE_SCRIPT_COUNT,
                       [&name](const char *script) { return name == script; });
}

std::string kept_file_name(const std::string &top_directory, const payload_member &member)
{
    const std::string place = member_place(member), prefix = top_directory + "/";
    if (place.compare(0, prefix.size(), prefix) != 0)
        return {};
    std::string name = place.substr(prefix.size());
    return name.find('/') == std::string::npos && is_kept_name(name) ? name : std::string();
}

// The first `limit` bytes of the current member's data, or all of a shorter one.
static std::string read_head(payload_reader &reader, int64_t size, size_t limit)
{
    std::string head(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(size), limit)), '\0');
    size_t filled = 0;
    while (filled < head.size()) {
        size_t count = read_member_data(reader, reinterpret_cast<unsigned char *>(&head[filled]), head.size() - filled);
        if (!count)
            break;
        filled += count;
    }
    head.resize(filled);
    return head;
}

// A second reading for the content of files that a kept name turned out to be a hard link
// to; it must meet the same members as the first.
static int read_linked_heads(image_inspection &inspection, int source, const std::set<size_t> &wanted,
                             std::map<size_t, std::string> &heads)
{
    payload_reader reader;
    open_payload_reader(reader, source, 0);
    payload_member member;
    size_t index = 0;
    int same = 1;
    for (; same && index <= *wanted.rbegin() && next_member(reader, member); ++index) {
        const payload_member &first = inspection.members[index];
        same = member.path == first.path && member.kind == first.kind && member.size == first.size;
        if (same && wanted.count(index))
            heads[index] = read_head(reader, member.size, TEXT_LIMIT);
    }
    close_payload_reader(reader);
    if (same && index > *wanted.rbegin())
        return 1;
    add_image_finding(inspection, FINDING_PAYLOAD_FORMAT, "the payload changed while it was read");
    return 0;
}

// Sets the content the checks read from each kept name's last member, followed through hard links.
static void keep_contents(image_inspection &inspection, const std::map<std::string, size_t> &last_of,
                          const std::vector<size_t> &holders, std::map<size_t, std::string> &heads)
{
    for (const auto &kept : last_of) {
        const size_t holder = holders[kept.second];
        if (holder == NO_MEMBER)
            continue;
        const uint64_t size = static_cast<uint64_t>(inspection.members[holder].size);
        const std::string &head = heads[holder];
        if (kept.first == "apkg.xml") {
            inspection.manifest_present = size <= MANIFEST_LIMIT && head.size() == size;
            inspection.manifest_text = head;
            if (!inspection.manifest_present)
                add_image_finding(inspection, FINDING_MANIFEST_INVALID, "manifest is larger than " +
                                  std::to_string(MANIFEST_LIMIT) + " bytes or cannot be read");
        } else if (kept.first == SIGNATURE_FILE) {
            inspection.signature_present = 1;
            if (size <= SIGNATURE_LIMIT && head.size() == size)
                inspection.signature_bytes = head;
            else
                add_image_finding(inspection, FINDING_SIGNATURE_INVALID, "signature is larger than " +
                                  std::to_string(SIGNATURE_LIMIT) + " bytes or cannot be read");
        } else {
            inspection.member_texts[kept.first] = head;
        }
    }
}

void list_payload(image_inspection &inspection, const image_file &file)
{
    payload_reader reader;
    open_payload_reader(reader, payload_source(file), 0);
    std::map<size_t, std::string> heads;          // content read, by member index
    std::map<std::string, size_t> last_of, held;  // by kept name: its last member, the one whose content is held
    payload_member member;
    while (next_member(reader, member)) {
        const size_t index = inspection.members.size();
        if (index == 0)
            inspection.top_directory = first_component(member.path);
        const std::string name = kept_file_name(inspection.top_directory, member);
        if (!name.empty())
            last_of[name] = index;
        // Only the last copy of a name is judged, so an earlier one's content is let go.
        if (!name.empty() && member.kind == MEMBER_FILE) {
            if (held.count(name))
                heads.erase(held[name]);
            held[name] = index;
            heads[index] = read_head(reader, member.size, TEXT_LIMIT);
        }
        inspection.members.push_back(member);
    }
    close_payload_reader(reader);
    if (!reader.problem.empty()) {
        add_image_finding(inspection, FINDING_PAYLOAD_FORMAT, reader.problem);
        return;
    }
    inspection.payload_listed = 1;
    const std::vector<size_t> holders = data_holders(inspection.members);
    std::set<size_t> wanted;
    for (const auto &kept : last_of) {
        const size_t holder = holders[kept.second];
        if (holder != NO_MEMBER && !heads.count(holder))
            wanted.insert(holder);
    }
    if (!wanted.empty() && !read_linked_heads(inspection, payload_source(file), wanted, heads)) {
        inspection.payload_listed = 0;
        return;
    }
    keep_contents(inspection, last_of, holders, heads);
}
