// The add-on check of apkg.rc: every line replayed through the build's descriptor reader.
#include "inspect/addon/addon_check.h"

#include <cerrno>
#include <cstddef>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>

#include "build/build_record.h"
#include "descriptor/descriptor.h"
#include "inspect/addon/descriptor_references.h"
#include "inspect/addon/regular_file.h"
#include "inspect/image_inspection.h"
#include "inspect/report/text_escape.h"
#include "inspect/rules/device_rules.h"

// A finding about apkg.rc, at `line` (0: the file as a whole).
static void add_finding(std::vector<finding> &findings, long line, finding_id kind, const std::string &message)
{
    findings.push_back({kind, DESCRIPTOR_FILE, message, line});
}

static std::string quoted(const char *text, size_t length)
{
    return "\"" + printable(std::string(text, length)) + "\"";
}

// A clean integer: an optional sign and digits, nothing else.
static int is_clean_integer(const char *text)
{
    if (*text == '+' || *text == '-')
        ++text;
    if (!*text)
        return 0;
    for (; *text; ++text) {
        if (*text < '0' || *text > '9')
            return 0;
    }
    return 1;
}

static void check_number(const descriptor_key &entry, const char *value, int32_t taken, long line_number,
                         std::vector<finding> &findings)
{
    if (!*value)
        return;
    std::string shown = quoted(value, std::strlen(value));
    if (!is_clean_integer(value)) {
        add_finding(findings, line_number, FINDING_UNCLEAN_NUMBER, std::string(entry.key) + " value " + shown +
                                            " is not a clean integer; the build takes " + std::to_string(taken));
        return;
    }
    errno = 0;
    long long whole = std::strtoll(value, nullptr, 10);
    if (errno == ERANGE || whole != taken)
        add_finding(findings, line_number, FINDING_UNCLEAN_NUMBER, std::string(entry.key) + " value " + shown +
                                            " is out of range; the build takes " + std::to_string(taken));
}

// Offset of the byte fgets wrote as its terminator: the last zero byte of a buffer that held
// none before, so that zero bytes inside the line do not hide its true length.
static size_t piece_length(const char *buffer, size_t size)
{
    size_t length = 0;
    for (size_t index = 0; index < size; ++index) {
        if (buffer[index] == '\0')
            length = index;
    }
    return length;
}

// What the replay of apkg.rc has gathered so far.
struct descriptor_replay {
    build_record record;                 // as the build's reader fills it
    long seen_on[DESCRIPTOR_KEY_COUNT];  // line of each key's first occurrence, 0 when absent
    long last_on[DESCRIPTOR_KEY_COUNT];  // line whose value the build keeps
    int build_stopped;                   // a mandatory key was empty: the build ends there
};

// The value the build keeps in a key's field: a number or a quoted text.
static std::string taken_value(const descriptor_key &entry, const char *field)
{
    if (entry.kind == VALUE_NUMBER)
        return std::to_string(*reinterpret_cast<const int32_t *>(field));
    return quoted(field, field_length(field, entry.width));
}

// Numbers the build reads leniently, and texts longer than their field.
static void check_value(const descriptor_key &entry, const char *value, const char *field, long line_number,
                        std::vector<finding> &findings)
{
    if (entry.kind == VALUE_NUMBER) {
        check_number(entry, value, *reinterpret_cast<const int32_t *>(field), line_number, findings);
    } else if (std::strlen(value) > entry.width) {
        add_finding(findings, line_number, FINDING_VALUE_TRUNCATED, std::string(entry.key) + " value is " + std::to_string(std::strlen(value)) +
                                            " bytes, longer than its " + std::to_string(entry.width) +
                                            "-byte field; the build cuts it to " + taken_value(entry, field));
    }
}

// One trimmed line (or piece of a long line) that holds a key somewhere.
static void check_key_line(descriptor_replay &replay, const char *line, int index, long line_number,
                           std::vector<finding> &findings)
{
    const descriptor_key &entry = descriptor_keys[index];
    const size_t key_length = std::strlen(entry.key);
    const char *value = std::strlen(line) > key_length ? skip_blank(line + key_length) : "";
    const char *field = reinterpret_cast<const char *>(&replay.record) + entry.field_offset;

    if (replay.seen_on[index])
        add_finding(findings, line_number, FINDING_DUPLICATE_KEY,
                    std::string(entry.key) + " given again (first on line " +
                        std::to_string(replay.seen_on[index]) + "); this value replaces the earlier");
    else
        replay.seen_on[index] = line_number;
    replay.last_on[index] = line_number;
    if (!apply_descriptor_line(replay.record, line, nullptr)) {
        add_finding(findings, line_number, FINDING_EMPTY_KEY, std::string(entry.key) + " is mandatory and empty" +
                                            (replay.build_stopped ? "" : "; the build stops here and fails"));
        replay.build_stopped = 1;
        return;
    }
    if (std::strstr(line, entry.key) != line)
        add_finding(findings, line_number, FINDING_KEY_INSIDE_LINE, std::string(entry.key) + " occurs inside the line, so the build takes "
                                            "this line's value for " + entry.key + " as " + taken_value(entry, field));
    check_value(entry, value, field, line_number, findings);
}

// Mandatory keys never given, names the build refuses to use for its files or that no author
// meant, and firmware bounds the device cannot use.
static void check_whole_descriptor(const descriptor_replay &replay, std::vector<finding> &findings)
{
    for (int index = 0; index < DESCRIPTOR_KEY_COUNT; ++index) {
        if (descriptor_keys[index].required && !replay.seen_on[index])
            add_finding(findings, 0, FINDING_MISSING_KEY,
                        std::string(descriptor_keys[index].key) + " is mandatory and missing");
    }
    const build_record &record = replay.record;
    const struct {
        const char *field;
        size_t width;
        int key_index;
        const char *what;
    } names[] = {{record.package_name, sizeof record.package_name, 0, "package name"},
                 {record.version, sizeof record.version, 1, "version"}};
    for (const auto &name : names) {
        const std::string value = header_text(name.field, name.width);
        const long line = replay.last_on[name.key_index];
        if (!is_safe_name(name.field, name.width))
            add_finding(findings, line, FINDING_UNSAFE_NAME,
                        std::string("the build refuses the ") + name.what + " " + quoted(value.data(), value.size()) +
                            R"(: it names a file and a folder, so it may not hold "/" or be "." or "..")");
        check_name_value(std::string(descriptor_keys[name.key_index].key) + " value", {value, DESCRIPTOR_FILE, line},
                         findings);
    }
    placed_value minimum{header_text(record.min_fw_version, sizeof record.min_fw_version), DESCRIPTOR_FILE, 0};
    placed_value maximum{header_text(record.max_fw_version, sizeof record.max_fw_version), DESCRIPTOR_FILE, 0};
    for (int index = 0; index < DESCRIPTOR_KEY_COUNT; ++index) {
        if (descriptor_keys[index].kind != VALUE_FIRMWARE)
            continue;
        const int is_minimum = descriptor_keys[index].field_offset == offsetof(build_record, min_fw_version);
        (is_minimum ? minimum : maximum).line = replay.last_on[index];
    }
    check_firmware_bounds(minimum, maximum, findings);
}

// The line whose value the build keeps for the key of that field; 0 when that line holds the
// key inside it, as its value is then already reported as a fragment.
static long key_line(const descriptor_replay &replay, size_t field_offset, const std::vector<finding> &findings)
{
    for (int index = 0; index < DESCRIPTOR_KEY_COUNT; ++index) {
        if (descriptor_keys[index].field_offset != field_offset)
            continue;
        const long line = replay.last_on[index];
        for (const finding &found : findings) {
            if (found.kind == FINDING_KEY_INSIDE_LINE && found.where == DESCRIPTOR_FILE && found.line == line)
                return 0;
        }
        return line;
    }
    return 0;
}

void check_descriptor_file(const std::string &directory, std::vector<finding> &findings)
{
    addon_file descriptor = read_addon_file(directory + "/" + DESCRIPTOR_FILE, ADDON_TEXT_LIMIT);
    // An apkg.rc that is no regular file is not read; the check of the tree reports it.
    if (descriptor.state == ADDON_FILE_LINK || descriptor.state == ADDON_FILE_NOT_REGULAR)
        return;
    if (descriptor.state != ADDON_FILE_READ) {
        add_finding(findings, 0, FINDING_DESCRIPTOR_UNREADABLE,
                    std::string("cannot be read (") + std::strerror(descriptor.error) + "); the build fails");
        return;
    }
    check_descriptor_text(DESCRIPTOR_FILE, descriptor.text, findings);
    // The build's reader takes the file line by line with fgets; the text read here is
    // replayed the same way.
    FILE *file = descriptor.text.empty() ? nullptr : fmemopen(descriptor.text.data(), descriptor.text.size(), "r");
    descriptor_replay replay;
    std::memset(&replay, 0, sizeof replay);
    long line_number = 1;
    int line_continues = 0;
    char line[DESCRIPTOR_LINE_BUFFER];
    for (;;) {
        std::memset(line, 'x', sizeof line);
        if (!file || !std::fgets(line, sizeof line, file))
            break;
        size_t length = piece_length(line, sizeof line);
        int ends_line = length > 0 && line[length - 1] == '\n';
        const long current_line = line_number;
        if (line_continues)
            add_finding(findings, current_line, FINDING_LONG_LINE,
                        "line is longer than " + std::to_string(DESCRIPTOR_LINE_BUFFER - 1) +
                            " bytes; the build reads the rest as a line of its own");
        if (std::strlen(line) < length - (ends_line ? 1 : 0))
            add_finding(findings, current_line, FINDING_NUL_BYTE,
                        "line holds a zero byte; the build ignores the rest of the line");
        const int is_continuation = line_continues;
        line_continues = !ends_line;
        if (ends_line)
            ++line_number;

        trim_line_end(line);
        int index = find_descriptor_key(line);
        if (index >= 0)
            check_key_line(replay, line, index, current_line, findings);
        else if (!is_continuation)
            check_unknown_key(line, current_line, findings);
    }
    if (file)
        std::fclose(file);
    check_whole_descriptor(replay, findings);
    check_named_files(directory, replay.record, key_line(replay, offsetof(build_record, index_page), findings),
                      key_line(replay, offsetof(build_record, icon), findings), findings);
}

int check_addon_directory(const std::string &directory, std::vector<finding> &findings, pack_totals &totals,
                          std::string &error)
{
    DIR *listing = opendir(directory.c_str());
    if (!listing) {
        error = "cannot open add-on directory: " + std::string(std::strerror(errno));
        return 0;
    }
    closedir(listing);
    check_descriptor_file(directory, findings);
    check_lifecycle_scripts(directory, findings);
    check_addon_tree(directory, findings, totals);
    return 1;
}

void print_findings(const std::vector<finding> &findings, FILE *out)
{
    for (const finding &found : findings)
        std::fprintf(out, "%s\n", finding_line(found).c_str());
}
