// Comparing two images field by field: the header, the manifest, then the members.
#include "inspect/diff/image_diff.h"

#include <cstdio>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <utility>

#include "inspect/diff/member_diff.h"
#include "inspect/rules/content_checks.h"
#include "model/model_table.h"

// The kind is used directly as the index, so the fifteen names must keep the order of diff_kind's
// enumerators.
const char *diff_kind_name(diff_kind kind)
{
    static const char *const names[] = {"header", "manifest", "added",  "removed",     "content",
                                        "type",   "link target", "mode", "owner",     "group",
                                        "mtime",  "mtime shift", "order", "compression", "archiving"};
    return names[kind];
}

// The text kinds are three header fields, every manifest element and every link target; every
// other value is a number, a date or hex.
int diff_kind_is_text(diff_kind kind, const std::string &name)
{
    if (kind == DIFF_HEADER)
        return name == "platform tag" || name == "package" || name == "version";
    return kind == DIFF_MANIFEST || kind == DIFF_LINK_TARGET;
}

// Length and checksum are sealing fields. run_image_diff moves these two to the end because any
// other change to the payload also changes them.
int is_sealing_field(const diff_finding &found)
{
    return found.kind == DIFF_HEADER && (found.name == "length" || found.name == "checksum");
}

diff_finding make_diff_finding(diff_kind kind, const std::string &name, const std::string &old_value,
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
    // Each entry of header_models is a row of model_table; two rows give "A, B", and no rows give
    // "none".
    for (int row : image.header_models)
        names += (names.empty() ? "" : ", ") + std::string(model_table[row].model_name);
    return names.empty() ? "none" : names;
}

static std::string signed_text(const image_inspection &image)
{
    int32_t value = image.header.is_signed;
    // A value other than 0 or 1 is shown as its number, so an is_signed of 2 still differs from
    // "yes".
    return value == 0 ? "no" : value == 1 ? "yes" : std::to_string(value);
}

// "zero", or the bytes in hexadecimal up to the last one that is not zero.
static std::string trimmed_hex(const unsigned char *bytes, size_t size)
{
    // Only trailing zeros are cut, and inner ones stay: bytes 01 00 02 00 00 give "010002", and
    // all zeros give "zero".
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
    // The size of the string header_text returned marks where the padding starts. The package's
    // padding and then the version's are joined before trimming, so one non-zero byte in the
    // package padding keeps all the version's zero padding in the hex after it.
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
    // Findings come out in this table's order. Each entry turns a header field into text, and two
    // images differ in a field exactly when their texts differ.
    static const header_field fields[] = {
        {"model", model_names},
        {"platform tag", [](const image_inspection &image) {
             // The whole field is taken at its full size, zeros included, so a change in its
             // padding shows as a difference here.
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
    // This descends from the root to its first "apkg" element child, then to that element's first
    // "item" child. Items anywhere else are not read.
    for (const char *level : {"apkg", "item"}) {
        xmlNode *child = node ? node->children : nullptr;
        while (child && (child->type != XML_ELEMENT_NODE || xmlStrcmp(child->name, BAD_CAST level) != 0))
            child = child->next;
        node = child;
    }
    // Each element child of item gives its name and its whole text content; repeated names are all
    // kept, in document order.
    for (xmlNode *element = node ? node->children : nullptr; element; element = element->next) {
        if (element->type != XML_ELEMENT_NODE)
            continue;
        xmlChar *content = xmlNodeGetContent(element);
        items.emplace_back(reinterpret_cast<const char *>(element->name),
                           content ? reinterpret_cast<const char *>(content) : "");
        xmlFree(content);
    }
    xmlFreeDoc(document);
    // The result is 1 only when an item element was found. A manifest that parses but has no item
    // also skips the manifest diff.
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
        // Only the first element of each name is compared; later ones are skipped. With old a=1,
        // a=2 and new a=1, the first a matches and no finding is added.
        if (item_value(old_items, item.first) != &item.second || (new_value && *new_value == item.second))
            continue;
        findings.push_back(make_diff_finding(DIFF_MANIFEST, item.first, item.second, new_value ? *new_value : ""));
        // new_absent separates an element that is gone from one whose text is now empty, since
        // both carry "" as the new value.
        findings.back().new_absent = !new_value;
    }
    for (const auto &item : new_items) {
        // Names that only the new manifest has are added once each, with old_absent set.
        if (item_value(new_items, item.first) == &item.second && !item_value(old_items, item.first)) {
            findings.push_back(make_diff_finding(DIFF_MANIFEST, item.first, "", item.second));
            findings.back().old_absent = 1;
        }
    }
}

// The members are compared last, and diff_members also fills in the summary.
std::vector<diff_finding> diff_images(const image_digest &old_image, const image_digest &new_image,
                                      diff_summary &summary)
{
    std::vector<diff_finding> findings;
    diff_header(old_image.inspection, new_image.inspection, findings);
    diff_manifest(old_image, new_image, findings);
    diff_members(old_image.members, new_image.members, findings, summary);
    return findings;
}
