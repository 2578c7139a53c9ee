// The add-on check of apkg.rc: every line replayed through the build's descriptor reader.
#include "inspect/addon_check.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include "build/build_record.h"
#include "descriptor/descriptor.h"
#include "inspect/image_inspection.h"

static void add_finding(std::vector<addon_finding> &findings, const std::string &where, int is_error,
                        const std::string &message)
{
    findings.push_back({where, is_error, message});
}

// Quotes a value for a message after passing it through printable. The length is given rather than
// found, so a fixed-width record field with no terminating zero can be quoted.
static std::string quoted(const char *text, size_t length)
{
    return "\"" + printable(std::string(text, length)) + "\"";
}

// A clean integer: an optional sign and digits, nothing else.
static int is_clean_integer(const char *text)
{
    // A leading sign is skipped first, so "+" or "-" alone, like "", is refused below. "+12" and
    // "-7" pass, while "12 " and "0x1F" do not.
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

static void check_number(const descriptor_key &entry, const char *value, int32_t taken,
                         const std::string &where, std::vector<addon_finding> &findings)
{
    // An empty value gives no finding here; a mandatory key left empty is reported by the caller.
    if (!*value)
        return;
    std::string shown = quoted(value, std::strlen(value));
    if (!is_clean_integer(value)) {
        add_finding(findings, where, 0, std::string(entry.key) + " value " + shown +
                                            " is not a clean integer; the build takes " + std::to_string(taken));
        return;
    }
    // strtoll reports overflow only through errno, so errno is cleared first. A value such as
    // 3000000000 is read without error but cannot equal any int32_t, so it is reported with the
    // number the build stored.
    errno = 0;
    long long whole = std::strtoll(value, nullptr, 10);
    if (errno == ERANGE || whole != taken)
        add_finding(findings, where, 0, std::string(entry.key) + " value " + shown +
                                            " is out of range; the build takes " + std::to_string(taken));
}

// Offset of the byte fgets wrote as its terminator: the last zero byte of a buffer that held
// none before, so that zero bytes inside the line do not hide its true length.
static size_t piece_length(const char *buffer, size_t size)
{
    // The caller fills the buffer with 'x' before fgets, so the last zero byte is the terminator.
    // For a line of "ab", a zero byte, "cd" and a newline, this gives 6 while strlen gives 2.
    size_t length = 0;
    for (size_t index = 0; index < size; ++index) {
        if (buffer[index] == '\0')
            length = index;
    }
    return length;
}

void check_descriptor_file(const std::string &directory, std::vector<addon_finding> &findings)
{
    FILE *file = std::fopen((directory + "/" + DESCRIPTOR_FILE).c_str(), "r");
    if (!file) {
        add_finding(findings, DESCRIPTOR_FILE, 1,
                    std::string("cannot be read (") + std::strerror(errno) + "); the build fails");
        return;
    }
    build_record record;
    std::memset(&record, 0, sizeof record);
    // For each key, the line of its first and of its last occurrence; 0 means not yet seen, since
    // lines count from 1.
    long seen_on[DESCRIPTOR_KEY_COUNT] = {}, last_on[DESCRIPTOR_KEY_COUNT] = {};
    long line_number = 1;
    // line_continues is set when the previous fgets piece had no newline, so this piece is the
    // tail of an over-long line. line_number advances only on a newline, so the tail is reported
    // on its head's line.
    int line_continues = 0, build_stopped = 0;
    char line[DESCRIPTOR_LINE_BUFFER];
    for (;;) {
        // Without the filler, a zero left from an earlier, longer line could be taken for this
        // piece's terminator.
        std::memset(line, 'x', sizeof line);
        if (!std::fgets(line, sizeof line, file))
            break;
        size_t length = piece_length(line, sizeof line);
        int ends_line = length > 0 && line[length - 1] == '\n';
        const long current_line = line_number;
        const std::string where = std::string(DESCRIPTOR_FILE) + ":" + std::to_string(current_line);
        if (line_continues)
            add_finding(findings, where, 0, "line is longer than " + std::to_string(DESCRIPTOR_LINE_BUFFER - 1) +
                                                " bytes; the build reads the rest as a line of its own");
        // The newline is not counted, so any zero byte before it makes strlen shorter. In the
        // example above, 2 < 5.
        if (std::strlen(line) < length - (ends_line ? 1 : 0))
            add_finding(findings, where, 0, "line holds a zero byte; the build ignores the rest of the line");
        line_continues = !ends_line;
        if (ends_line)
            ++line_number;

        trim_line_end(line);
        int index = find_descriptor_key(line);
        if (index < 0)
            continue;
        const descriptor_key &entry = descriptor_keys[index];
        const size_t key_length = std::strlen(entry.key);
        // The value starts after the key and any blanks; a line no longer than the key has the
        // empty value.
        const char *value = std::strlen(line) > key_length ? skip_blank(line + key_length) : "";
        // Points at the key's field in record, so that after apply_descriptor_line the value the
        // build stored can be read back.
        const char *field = reinterpret_cast<const char *>(&record) + entry.field_offset;

        // The first line is kept for the message. last_on moves on every occurrence, so the name
        // checks below point at the line whose value the build kept.
        if (seen_on[index])
            add_finding(findings, where, 0, std::string(entry.key) + " given again (first on line " +
                                                std::to_string(seen_on[index]) + "); this value replaces the earlier");
        else
            seen_on[index] = current_line;
        last_on[index] = current_line;
        // A false return is reported as a mandatory key with an empty value. Only the first such
        // finding says the build stops, and the remaining checks of this line are skipped.
        if (!apply_descriptor_line(record, line, nullptr)) {
            add_finding(findings, where, 1, std::string(entry.key) + " is mandatory and empty" +
                                                (build_stopped ? "" : "; the build stops here and fails"));
            build_stopped = 1;
            continue;
        }
        // The key was found but the line does not start with it. The message shows what the build
        // stored: a number read as int32_t, or text quoted up to field_length within the width.
        if (std::strstr(line, entry.key) != line) {
            std::string taken = entry.kind == VALUE_NUMBER
                                    ? std::to_string(*reinterpret_cast<const int32_t *>(field))
                                    : quoted(field, field_length(field, entry.width));
            add_finding(findings, where, 1, std::string(entry.key) + " occurs inside the line, so the build takes "
                                                "this line's value for " + entry.key + " as " + taken);
        }
        if (entry.kind == VALUE_NUMBER) {
            check_number(entry, value, *reinterpret_cast<const int32_t *>(field), where, findings);
        } else if (std::strlen(value) > entry.width) {
            add_finding(findings, where, 0, std::string(entry.key) + " value is " + std::to_string(std::strlen(value)) +
                                                " bytes, longer than its " + std::to_string(entry.width) +
                                                "-byte field; the build cuts it to " +
                                                quoted(field, field_length(field, entry.width)));
        }
    }
    std::fclose(file);

    for (int index = 0; index < DESCRIPTOR_KEY_COUNT; ++index) {
        if (descriptor_keys[index].required && !seen_on[index])
            add_finding(findings, DESCRIPTOR_FILE, 1, std::string(descriptor_keys[index].key) + " is mandatory and missing");
    }
    // key_index selects the last_on entry that gives the line reported for each refused name.
    const struct {
        const char *field;
        size_t width;
        int key_index;
        const char *what;
    } names[] = {{record.package_name, sizeof record.package_name, 0, "package name"},
                 {record.version, sizeof record.version, 1, "version"}};
    for (const auto &name : names) {
        if (!is_safe_name(name.field, name.width))
            add_finding(findings,
                        std::string(DESCRIPTOR_FILE) + ":" + std::to_string(last_on[name.key_index]), 1,
                        std::string("the build refuses the ") + name.what + " " +
                            quoted(name.field, field_length(name.field, name.width)) +
                            R"(: it names a file and a folder, so it may not hold "/" or be "." or "..")");
    }
}

int check_addon_directory(const std::string &directory, std::vector<addon_finding> &findings,
                          std::string &error)
{
    // The directory is opened only to test that it can be read. On failure nothing is checked, and
    // error holds the reason.
    DIR *listing = opendir(directory.c_str());
    if (!listing) {
        error = "cannot open add-on directory: " + std::string(std::strerror(errno));
        return 0;
    }
    closedir(listing);
    check_descriptor_file(directory, findings);
    check_lifecycle_scripts(directory, findings);
    check_stray_files(directory, findings);
    return 1;
}

void print_findings(const std::vector<addon_finding> &findings, FILE *out)
{
    // where goes through printable, since it may hold names taken from the directory; the message
    // is printed as built.
    for (const addon_finding &finding : findings)
        std::fprintf(out, "%s: %s: %s\n", printable(finding.where).c_str(),
                     finding.is_error ? "error" : "warning", finding.message.c_str());
}
