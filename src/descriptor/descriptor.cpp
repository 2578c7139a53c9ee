// Reader of apkg.rc: Key: value lines into the build record.
#include "descriptor/descriptor.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "build/build_record.h"

// Each text key records where its value lands in build_record and how many bytes it may fill, so
// apply_descriptor_line can write through the offset without knowing which field it is.
#define TEXT_KEY(key, field, required) \
    {key, offsetof(build_record, field), sizeof(build_record::field), VALUE_TEXT, required}
// Numbers carry width 0 and are never required; apply_descriptor_line stores them as an int32_t at
// the offset.
#define NUMBER_KEY(key, field) {key, offsetof(build_record, field), 0, VALUE_NUMBER, 0}
// Firmware bounds are stored as text like TEXT_KEY, and apply_descriptor_line also echoes them.
#define FIRMWARE_KEY(key, field) \
    {key, offsetof(build_record, field), sizeof(build_record::field), VALUE_FIRMWARE, 0}

// Order matters: the first key found in a line decides what the line sets.
const descriptor_key descriptor_keys[DESCRIPTOR_KEY_COUNT] = {
    TEXT_KEY("Package:", package_name, 1),
    TEXT_KEY("Version:", version, 1),
    TEXT_KEY("Packager:", packager, 1),
    TEXT_KEY("Email:", email, 0),
    TEXT_KEY("Homepage:", homepage, 0),
    TEXT_KEY("AddonShowName:", show_name, 1),
    TEXT_KEY("AddonIndexPage:", index_page, 0),
    TEXT_KEY("AddonUsedPort:", used_port, 0),
    TEXT_KEY("InstDepend:", inst_depend, 0),
    TEXT_KEY("InstConflict:", inst_conflict, 0),
    TEXT_KEY("StartDepend:", start_depend, 0),
    TEXT_KEY("StartConflict:", start_conflict, 0),
    TEXT_KEY("Description:", description, 0),
    TEXT_KEY("Icon:", icon, 0),
    NUMBER_KEY("CenterType:", center_type),
    NUMBER_KEY("UserControl:", user_control),
    NUMBER_KEY("IndividualFlag:", individual_flag),
    FIRMWARE_KEY("MinFWVer:", min_fw_version),
    FIRMWARE_KEY("MaxFWVer:", max_fw_version),
};

// value_after_key fills a scratch of this width; read_number copies it into one a byte wider and
// zeroed, so strtoll always meets a terminator.
constexpr size_t NUMBER_SCRATCH_WIDTH = 12;

int is_blank(unsigned char byte)
{
    return (byte >= 0x01 && byte <= 0x20) || byte == 0x7F;
}

void trim_line_end(char *text)
{
    // fgets keeps the newline, so it is zeroed here with any other trailing blanks; a line of only
    // blanks becomes empty.
    size_t length = std::strlen(text);
    while (length > 0 && is_blank(static_cast<unsigned char>(text[length - 1])))
        text[--length] = '\0';
}

const char *skip_blank(const char *text)
{
    while (is_blank(static_cast<unsigned char>(*text)))
        ++text;
    return text;
}

void value_after_key(const char *line, const char *key, char *field, size_t width)
{
    // The field is zeroed first, so a line that ends at its key, such as "Version:", leaves an
    // empty value.
    std::memset(field, 0, width);
    size_t key_length = std::strlen(key);
    if (std::strlen(line) <= key_length)
        return;
    const char *value = skip_blank(line + key_length);
    std::memcpy(field, value, field_length(value, width));
}

int find_descriptor_key(const char *line)
{
    // The table is scanned in its own order, so a line "Description: see Version:" sets version,
    // because Version: comes first in the table.
    for (int index = 0; index < DESCRIPTOR_KEY_COUNT; ++index) {
        if (std::strstr(line, descriptor_keys[index].key))
            return index;
    }
    return -1;
}

int32_t read_number(const char *text)
{
    char scratch[NUMBER_SCRATCH_WIDTH + 1] = {};
    std::memcpy(scratch, text, field_length(text, NUMBER_SCRATCH_WIDTH));
    // Twelve characters always fit a long long, so only the 32-bit clamp is left to do.
    long long value = std::strtoll(scratch, nullptr, 10);
    // For example "99999999999" parses to 99999999999 and comes back as 2147483647.
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

int is_safe_name(const char *field, size_t width)
{
    // Only the first width bytes are looked at; an empty name passes here.
    size_t length = field_length(field, width);
    if (std::memchr(field, '/', length))
        return 0;
    if ((length == 1 && field[0] == '.') || (length == 2 && field[0] == '.' && field[1] == '.'))
        return 0;
    return 1;
}

int apply_descriptor_line(build_record &record, const char *line, FILE *firmware_echo)
{
    int index = find_descriptor_key(line);
    if (index < 0)
        return 1;
    const descriptor_key &entry = descriptor_keys[index];
    char *field = reinterpret_cast<char *>(&record) + entry.field_offset;

    // Numbers are never required, so an empty or unparsable number is stored as 0 and the read
    // goes on.
    if (entry.kind == VALUE_NUMBER) {
        char scratch[NUMBER_SCRATCH_WIDTH];
        value_after_key(line, entry.key, scratch, sizeof scratch);
        int32_t number = read_number(scratch);
        std::memcpy(field, &number, sizeof number);
        return 1;
    }

    value_after_key(line, entry.key, field, entry.width);
    // The check follows the copy, so a required key with an empty value leaves its field zeroed
    // and stops the read.
    if (entry.required && field[0] == '\0')
        return 0;
    // Only the Package: entry points at this field; module_name follows each Package: line, so
    // with duplicates the last line wins in both.
    if (field == record.package_name)
        std::memcpy(record.module_name, record.package_name, sizeof record.module_name);
    if (entry.kind == VALUE_FIRMWARE && firmware_echo)
        std::fprintf(firmware_echo, "%s [%.*s]\n", entry.key,
                     static_cast<int>(field_length(field, entry.width)), field);
    return 1;
}

int read_descriptor(build_record &record)
{
    FILE *file = std::fopen(DESCRIPTOR_FILE, "r");
    if (!file)
        return 0;

    char line[DESCRIPTOR_LINE_BUFFER];
    // A line longer than 1023 bytes arrives as several pieces, each matched on its own.
    while (std::fgets(line, sizeof line, file)) {
        trim_line_end(line);
        if (!apply_descriptor_line(record, line, stdout)) {
            std::fclose(file);
            return 0;
        }
    }
    std::fclose(file);

    // The package name and version become a file name here and an install folder on the device.
    if (!is_safe_name(record.package_name, sizeof record.package_name) ||
        !is_safe_name(record.version, sizeof record.version))
        return 0;

    // The header's names are set only once both have passed the check, and format_version is fixed
    // at 2.
    set_field(record.header.package_name, sizeof record.header.package_name,
              record.package_name);
    set_field(record.header.version, sizeof record.header.version, record.version);
    record.header.format_version = 2;
    return 1;
}
