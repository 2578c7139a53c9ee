// Comparing two images field by field and member by member.
#include "inspect/diff/image_diff.h"

#include <cstdio>
#include <ctime>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <unordered_map>
#include <utility>

#include "inspect/rules/content_checks.h"
#include "model/model_table.h"

const char *diff_kind_name(diff_kind kind)
{
    static const char *const names[] = {"header", "manifest", "added",  "removed", "content",
                                        "type",   "link target", "mode", "owner",   "group",
                                        "mtime",  "order",   "compression", "archiving"};
    return names[kind];
}

int diff_kind_is_text(diff_kind kind, const std::string &name)
{
    if (kind == DIFF_HEADER)
        return name == "platform tag" || name == "package" || name == "version";
    return kind == DIFF_MANIFEST || kind == DIFF_LINK_TARGET;
}

int is_sealing_field(const diff_finding &found)
{
    return found.kind == DIFF_HEADER && (found.name == "length" || found.name == "checksum");
}

static diff_finding make_diff_finding(diff_kind kind, const std::string &name, const std::string &old_value,
                            const std::string &new_value)
{
    diff_finding found{};
    found.kind = kind;
    found.name = name;
    found.old_value = old_value;
    found.new_value = new_value;
    return found;
}

static std::string model_names(const image_inspection &image)
{
    std::string names;
    for (int row : image.header_models)
        names += (names.empty() ? "" : ", ") + std::string(model_table[row].model_name);
    return names.empty() ? "none" : names;
}

static std::string signed_text(const image_inspection &image)
{
    int32_t value = image.header.is_signed;
    return value == 0 ? "no" : value == 1 ? "yes" : std::to_string(value);
}

// "zero", or the bytes in hexadecimal up to the last one that is not zero.
static std::string trimmed_hex(const unsigned char *bytes, size_t size)
{
    while (size > 0 && bytes[size - 1] == 0)
        --size;
    std::string text;
    for (size_t index = 0; index < size; ++index) {
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02x", bytes[index]);
        text += pair;
    }
    return text.empty() ? "zero" : text;
}

// What follows the text in the package and version fields: zero as the build writes it,
// but a crafted image may hide bytes there.
static std::string text_padding(const image_inspection &image)
{
    const image_header &header = image.header;
    std::string package = header_text(header.package_name, sizeof header.package_name);
    std::string version = header_text(header.version, sizeof header.version);
    std::string padding(header.package_name + package.size(), sizeof header.package_name - package.size());
    padding.append(header.version + version.size(), sizeof header.version - version.size());
    return trimmed_hex(reinterpret_cast<const unsigned char *>(padding.data()), padding.size());
}

static void diff_header(const image_inspection &old_image, const image_inspection &new_image,
                        std::vector<diff_finding> &findings)
{
    struct header_field {
        const char *name;
        std::string (*text)(const image_inspection &);
    };
    static const header_field fields[] = {
        {"model", model_names},
        {"platform tag", [](const image_inspection &image) {
             return std::string(reinterpret_cast<const char *>(image.header.platform_tag),
                                sizeof image.header.platform_tag);
         }},
        {"product id", [](const image_inspection &image) { return std::to_string(image.header.product_id); }},
        {"custom id", [](const image_inspection &image) { return std::to_string(image.header.custom_id); }},
        {"model id", [](const image_inspection &image) { return std::to_string(image.header.model_id); }},
        {"package", [](const image_inspection &image) {
             return header_text(image.header.package_name, sizeof image.header.package_name);
         }},
        {"version", [](const image_inspection &image) {
             return header_text(image.header.version, sizeof image.header.version);
         }},
        {"format version", [](const image_inspection &image) { return std::to_string(image.header.format_version); }},
        {"signed", signed_text},
        {"text padding", text_padding},
        {"reserved bytes", [](const image_inspection &image) {
             return trimmed_hex(image.header.reserved, sizeof image.header.reserved);
         }},
        {"length", [](const image_inspection &image) { return std::to_string(image.header.payload_length); }},
        {"checksum", [](const image_inspection &image) { return hex_word(image.header.payload_checksum); }},
    };
    for (const auto &field : fields) {
        std::string old_value = field.text(old_image), new_value = field.text(new_image);
        if (old_value != new_value)
            findings.push_back(make_diff_finding(DIFF_HEADER, field.name, old_value, new_value));
    }
}

// The item elements of a manifest, by name, in document order; 0 when it does not parse.
static int manifest_items(const image_digest &image, std::vector<std::pair<std::string, std::string>> &items)
{
    if (!image.manifest_found)
        return 0;
    std::string problem;
    xmlDoc *document = parse_manifest(image.manifest_text, problem);
    xmlNode *node = document ? xmlDocGetRootElement(document) : nullptr;
    for (const char *level : {"apkg", "item"}) {
        xmlNode *child = node ? node->children : nullptr;
        while (child && (child->type != XML_ELEMENT_NODE || xmlStrcmp(child->name, BAD_CAST level) != 0))
            child = child->next;
        node = child;
    }
    for (xmlNode *element = node ? node->children : nullptr; element; element = element->next) {
        if (element->type != XML_ELEMENT_NODE)
            continue;
        xmlChar *content = xmlNodeGetContent(element);
        items.emplace_back(reinterpret_cast<const char *>(element->name),
                           content ? reinterpret_cast<const char *>(content) : "");
        xmlFree(content);
    }
    xmlFreeDoc(document);
    return node != nullptr;
}

static const std::string *item_value(const std::vector<std::pair<std::string, std::string>> &items,
                                     const std::string &name)
{
    for (const auto &item : items) {
        if (item.first == name)
            return &item.second;
    }
    return nullptr;
}

// Element by element; a manifest that does not parse is left to its content finding.
static void diff_manifest(const image_digest &old_image, const image_digest &new_image,
                          std::vector<diff_finding> &findings)
{
    std::vector<std::pair<std::string, std::string>> old_items, new_items;
    if (!manifest_items(old_image, old_items) || !manifest_items(new_image, new_items))
        return;
    for (const auto &item : old_items) {
        const std::string *new_value = item_value(new_items, item.first);
        if (item_value(old_items, item.first) != &item.second || (new_value && *new_value == item.second))
            continue;
        findings.push_back(make_diff_finding(DIFF_MANIFEST, item.first, item.second, new_value ? *new_value : ""));
        findings.back().new_absent = !new_value;
    }
    for (const auto &item : new_items) {
        if (item_value(new_items, item.first) == &item.second && !item_value(old_items, item.first)) {
            findings.push_back(make_diff_finding(DIFF_MANIFEST, item.first, "", item.second));
            findings.back().old_absent = 1;
        }
    }
}

static const char *type_name(member_kind kind)
{
    static const char *const names[] = {"file", "directory", "symlink", "hardlink", "special"};
    return names[kind];
}

static std::string id_and_name(int64_t number, const std::string &name)
{
    return std::to_string(number) + (name.empty() ? "" : " (" + name + ")");
}

// UTC, to the second, as the archive keeps it.
static std::string mtime_text(const member_digest &member)
{
    time_t seconds = static_cast<time_t>(member.member.mtime);
    struct tm parts {};
    char text[64];
    if (!gmtime_r(&seconds, &parts) || !std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts))
        return std::to_string(member.member.mtime);
    return text;
}

struct member_attribute {
    diff_kind kind;
    std::string (*text)(const member_digest &);
};

// A member's identity: its path and which occurrence of that path it is, as a tar may
// hold one path more than once. Directories are stored with a trailing slash, which is
// dropped so that a directory replaced by a file of its name is one member changing type.
static std::vector<std::string> member_keys(const std::vector<member_digest> &members)
{
    std::unordered_map<std::string, int> seen;
    std::vector<std::string> keys;
    keys.reserve(members.size());
    for (const member_digest &member : members) {
        std::string path = member.member.path;
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        keys.push_back(path + '\0' + std::to_string(++seen[path]));
    }
    return keys;
}

// A file, or a hard link to a file the digest found: both hold data.
static int holds_content(const member_digest &member)
{
    return (member.member.kind == MEMBER_FILE || member.member.kind == MEMBER_HARDLINK) && !member.sha256.empty();
}

static void diff_members(const std::vector<member_digest> &old_members, const std::vector<member_digest> &new_members,
                         std::vector<diff_finding> &findings)
{
    std::vector<std::string> old_keys = member_keys(old_members), new_keys = member_keys(new_members);
    std::unordered_map<std::string, size_t> old_index, new_index;
    for (size_t index = 0; index < old_keys.size(); ++index)
        old_index[old_keys[index]] = index;
    for (size_t index = 0; index < new_keys.size(); ++index)
        new_index[new_keys[index]] = index;

    std::vector<std::pair<size_t, size_t>> common;  // in OLD's order
    std::vector<size_t> common_in_new_order;
    for (size_t index = 0; index < new_keys.size(); ++index) {
        if (!old_index.count(new_keys[index]))
            findings.push_back(make_diff_finding(DIFF_ADDED, new_members[index].member.path, "", ""));
        else
            common_in_new_order.push_back(old_index[new_keys[index]]);
    }
    for (size_t index = 0; index < old_keys.size(); ++index) {
        auto found = new_index.find(old_keys[index]);
        if (found == new_index.end())
            findings.push_back(make_diff_finding(DIFF_REMOVED, old_members[index].member.path, "", ""));
        else
            common.emplace_back(index, found->second);
    }

    for (const auto &pair : common) {
        const member_digest &before = old_members[pair.first], &after = new_members[pair.second];
        if (!holds_content(before) || !holds_content(after) ||
            (before.member.size == after.member.size && before.sha256 == after.sha256))
            continue;
        findings.push_back(make_diff_finding(DIFF_CONTENT, before.member.path, before.sha256, after.sha256));
        findings.back().old_size = before.member.size;
        findings.back().new_size = after.member.size;
    }
    // The attributes compared after content, each kind in one pass over the common members.
    static const member_attribute member_attributes[] = {
        {DIFF_TYPE, [](const member_digest &member) { return std::string(type_name(member.member.kind)); }},
        {DIFF_LINK_TARGET, [](const member_digest &member) { return member.member.link_target; }},
        {DIFF_MODE, [](const member_digest &member) {
             char text[16];
             std::snprintf(text, sizeof text, "%04o", member.member.mode);
             return std::string(text);
         }},
        {DIFF_OWNER, [](const member_digest &member) { return id_and_name(member.member.uid, member.member.user); }},
        {DIFF_GROUP, [](const member_digest &member) { return id_and_name(member.member.gid, member.member.group); }},
        {DIFF_MTIME, mtime_text},
    };
    for (const auto &attribute : member_attributes) {
        for (const auto &pair : common) {
            const member_digest &before = old_members[pair.first], &after = new_members[pair.second];
            // A link target is compared only between links of one kind; a change of kind says the rest.
            if (attribute.kind == DIFF_LINK_TARGET && before.member.kind != after.member.kind)
                continue;
            std::string old_value = attribute.text(before), new_value = attribute.text(after);
            if (old_value != new_value)
                findings.push_back(make_diff_finding(attribute.kind, before.member.path, old_value, new_value));
        }
    }

    for (size_t position = 0; position < common.size(); ++position) {
        if (common[position].first != common_in_new_order[position]) {
            findings.push_back(make_diff_finding(DIFF_ORDER, "", old_members[common[position].first].member.path,
                                       old_members[common_in_new_order[position]].member.path));
            break;
        }
    }
}

std::vector<diff_finding> diff_images(const image_digest &old_image, const image_digest &new_image)
{
    std::vector<diff_finding> findings;
    diff_header(old_image.inspection, new_image.inspection, findings);
    diff_manifest(old_image, new_image, findings);
    diff_members(old_image.members, new_image.members, findings);
    return findings;
}
