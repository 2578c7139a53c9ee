// Helpers of the inspection record: image findings, header text, scratch files.
#include "inspect/image_inspection.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "build/build_record.h"

int read_whole_file(const std::string &path, std::string &text)
{
    FILE *file = std::fopen(path.c_str(), "rb");
    if (!file)
        return 0;
    char buffer[8192];
    size_t count;
    // A short read means the end or an error; reading on after it is undefined.
    do {
        count = std::fread(buffer, 1, sizeof buffer, file);
        text.append(buffer, count);
    } while (count == sizeof buffer);
    int read_ok = !std::ferror(file);
    std::fclose(file);
    return read_ok;
}

void add_image_finding(image_inspection &inspection, finding_id kind, const std::string &message)
{
    inspection.findings.push_back({kind, std::string(), message});
}

std::string temporary_folder()
{
    const char *temporary = std::getenv("TMPDIR");
    return temporary && *temporary ? temporary : "/tmp";
}

std::string header_text(const char *field, size_t width)
{
    return {field, field_length(field, width)};
}

std::string hex_word(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%lX", static_cast<unsigned long>(value));
    return text;
}
