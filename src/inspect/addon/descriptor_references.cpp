// The add-on check of keys apkg.rc misspells and of files it names that the add-on lacks.
#include "inspect/addon/descriptor_references.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sys/stat.h>

#include "descriptor/descriptor.h"
#include "inspect/image_inspection.h"
#include "inspect/report/text_escape.h"

// Edits (insertions, deletions, replacements) between two words, ignoring case, since a key
// in the wrong case is as unknown to the build as a misspelt one.
static size_t edit_distance(const std::string &left, const std::string &right)
{
    std::vector<size_t> previous(right.size() + 1), current(right.size() + 1);
    for (size_t column = 0; column <= right.size(); ++column)
        previous[column] = column;
    for (size_t row = 1; row <= left.size(); ++row) {
        current[0] = row;
        for (size_t column = 1; column <= right.size(); ++column) {
            const int same = std::tolower(static_cast<unsigned char>(left[row - 1])) ==
                             std::tolower(static_cast<unsigned char>(right[column - 1]));
            current[column] = std::min({previous[column] + 1, current[column - 1] + 1,
                                        previous[column - 1] + (same ? 0 : 1)});
        }
        std::swap(previous, current);
    }
    return previous[right.size()];
}

// The key of a "Key: value" line, colon included; "" when the line has no such shape. A colon
// followed by "//" starts a URL, not a key.
static std::string key_shape(const char *line)
{
    const char *start = skip_blank(line), *end = start;
    if (!std::isalpha(static_cast<unsigned char>(*end)))
        return {};
    while (std::isalnum(static_cast<unsigned char>(*end)) || *end == '_' || *end == '-')
        ++end;
    if (*end != ':' || std::strncmp(end + 1, "//", 2) == 0)
        return {};
    return {start, end + 1};
}

void check_unknown_key(const char *line, long line_number, std::vector<finding> &findings)
{
    const std::string key = key_shape(line);
    if (key.empty())
        return;
    const char *nearest = nullptr;
    size_t nearest_distance = 3;  // more edits than two is another word
    for (const descriptor_key &entry : descriptor_keys) {
        size_t distance = edit_distance(key, entry.key);
        if (distance < nearest_distance) {
            nearest = entry.key;
            nearest_distance = distance;
        }
    }
    findings.push_back({FINDING_UNKNOWN_KEY, DESCRIPTOR_FILE,
                        printable(key) + " is no key the build knows" +
                            (nearest ? std::string(" (did you mean ") + nearest + "?)" : std::string()) +
                            "; the build ignores the line",
                        line_number});
}

// `folders` are where the device may look the file up, relative to the add-on.
static void check_named_file(const std::string &directory, const char *key, const std::string &value,
                             const std::vector<std::string> &folders, long line_number,
                             std::vector<finding> &findings)
{
    // A web path or an address is the device's to resolve; only files of the add-on are checked.
    std::string path = value.substr(0, value.find_first_of("?#"));
    if (!line_number || path.empty() || path[0] == '/' || value.find("://") != std::string::npos)
        return;
    struct stat status;
    for (const std::string &folder : folders) {
        std::string candidate = directory;
        candidate.append("/").append(folder).append(path);
        if (stat(candidate.c_str(), &status) == 0)
            return;
    }
    findings.push_back({FINDING_MISSING_FILE, DESCRIPTOR_FILE,
                        std::string(key) + " names " + printable(path) + ", which the add-on does not hold", line_number});
}

void check_named_files(const std::string &directory, const build_record &record, long index_page_line,
                       long icon_line, std::vector<finding> &findings)
{
    // Add-ons serve their pages from www, so an index page may be named from there.
    check_named_file(directory, "AddonIndexPage:", header_text(record.index_page, sizeof record.index_page),
                     {"", "www/"}, index_page_line, findings);
    check_named_file(directory, "Icon:", header_text(record.icon, sizeof record.icon), {""}, icon_line, findings);
}
