// Reading an image's header and checking it against its payload and its file name.
#include "inspect/image_inspection.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include "build/build_record.h"
#include "descriptor/descriptor.h"
#include "image/checksum.h"
#include "model/model_table.h"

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

std::string printable(const std::string &text)
{
    std::string out;
    for (char character : text) {
        unsigned char byte = static_cast<unsigned char>(character);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            out += static_cast<char>(byte);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            out += escaped;
        }
    }
    return out;
}

std::string escape_invisible(const std::string &json)
{
    std::string out;
    for (size_t index = 0; index < json.size(); ++index) {
        const unsigned char *bytes = reinterpret_cast<const unsigned char *>(json.data()) + index;
        size_t left = json.size() - index;
        unsigned code = 0;
        size_t length = 0;
        if (left >= 2 && bytes[0] == 0xC2 && bytes[1] >= 0x80 && bytes[1] <= 0x9F) {
            code = bytes[1], length = 2;
        } else if (left >= 2 && bytes[0] == 0xD8 && bytes[1] == 0x9C) {
            code = 0x061C, length = 2;
        } else if (left >= 3 && ((bytes[0] == 0xE2 && (bytes[1] == 0x80 || bytes[1] == 0x81)) ||
                                 (bytes[0] == 0xEF && bytes[1] == 0xBB))) {
            code = (static_cast<unsigned>(bytes[0] & 0x0F) << 12) | (static_cast<unsigned>(bytes[1] & 0x3F) << 6) |
                   (bytes[2] & 0x3FU);
            int invisible = (code >= 0x200B && code <= 0x200F) || (code >= 0x2028 && code <= 0x202E) ||
                            (code >= 0x2060 && code <= 0x206F) || code == 0xFEFF;
            length = invisible && (bytes[2] & 0xC0) == 0x80 ? 3 : 0;
        }
        if (!length) {
            out += json[index];
            continue;
        }
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", code);
        out += escaped;
        index += length - 1;
    }
    return out;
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

// Reads up to `size` bytes at `offset`, retrying short reads; the count read, or -1.
static ssize_t read_fully(int file, unsigned char *buffer, size_t size, off_t offset)
{
    size_t filled = 0;
    while (filled < size) {
        ssize_t count = pread(file, buffer + filled, size - filled, offset + static_cast<off_t>(filled));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return -1;
        if (count == 0)
            break;
        filled += static_cast<size_t>(count);
    }
    return static_cast<ssize_t>(filled);
}

static int fail_read(image_inspection &inspection, const std::string &reason)
{
    inspection.readable = 0;
    inspection.read_error = reason;
    return 0;
}

static int fail_read_errno(image_inspection &inspection, int file, const char *what)
{
    int error = errno;
    if (file >= 0)
        close(file);
    return fail_read(inspection, std::string(what) + ": " + std::strerror(error));
}

int read_image_header(image_inspection &inspection)
{
    // O_NONBLOCK keeps a FIFO given as the image from hanging the open.
    int file = open(inspection.image_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (file < 0)
        return fail_read_errno(inspection, -1, "cannot open image");
    struct stat status;
    if (fstat(file, &status) != 0)
        return fail_read_errno(inspection, file, "cannot read image");
    if (!S_ISREG(status.st_mode)) {
        close(file);
        return fail_read(inspection, S_ISDIR(status.st_mode) ? "cannot read image: is a directory"
                                                              : "cannot read image: not a regular file");
    }
    inspection.readable = 1;
    inspection.file_size = static_cast<uint64_t>(status.st_size);

    ssize_t count = read_fully(file, reinterpret_cast<unsigned char *>(&inspection.header),
                               sizeof inspection.header, 0);
    if (count < 0)
        return fail_read_errno(inspection, file, "cannot read image");
    if (count < IMAGE_HEADER_SIZE) {
        close(file);
        add_image_finding(inspection, FINDING_IMAGE_TOO_SHORT, "image is shorter than its " +
                                      std::to_string(IMAGE_HEADER_SIZE) + "-byte header: " +
                                      std::to_string(count) + " bytes");
        return 1;
    }
    inspection.has_header = 1;

    // The checksum runs over the payload in 64 KiB blocks counted from the payload's first
    // byte, as the build measured the archive file, so only the payload's last partial word
    // takes no part.
    std::unique_ptr<unsigned char[]> block(new unsigned char[CHECKSUM_BLOCK_SIZE]);
    uint32_t checksum = 0;
    uint64_t payload_size = 0;
    for (;;) {
        count = read_fully(file, block.get(), CHECKSUM_BLOCK_SIZE,
                           static_cast<off_t>(IMAGE_HEADER_SIZE + payload_size));
        if (count < 0)
            return fail_read_errno(inspection, file, "cannot read image");
        checksum ^= xor_words(block.get(), static_cast<size_t>(count));
        payload_size += static_cast<uint64_t>(count);
        if (static_cast<size_t>(count) < CHECKSUM_BLOCK_SIZE)
            break;
    }
    close(file);
    inspection.payload_size = payload_size;
    inspection.payload_checksum = checksum;

    for (int row = 0; row < MODEL_COUNT; ++row) {
        const model_entry &model = model_table[row];
        const image_header &header = inspection.header;
        if (model.enabled == 1 &&
            std::memcmp(model.platform_tag, header.platform_tag, sizeof header.platform_tag) == 0 &&
            model.product_id == header.product_id && model.custom_id == header.custom_id &&
            model.model_id == header.model_id)
            inspection.header_models.push_back(row);
    }
    return 1;
}

void check_header(image_inspection &inspection)
{
    const image_header &header = inspection.header;
    if (inspection.header_models.empty()) {
        add_image_finding(inspection, FINDING_UNKNOWN_MODEL, "header matches no model: platform tag " +
                           printable(std::string(reinterpret_cast<const char *>(header.platform_tag),
                                                 sizeof header.platform_tag)) +
                           ", identifiers " + std::to_string(header.product_id) + "/" +
                           std::to_string(header.custom_id) + "/" + std::to_string(header.model_id));
    }
    if (header.format_version != 2)
        add_image_finding(inspection, FINDING_FORMAT_VERSION, "format version is " + std::to_string(header.format_version) +
                           ", expected 2");
    if (header.is_signed != 0 && header.is_signed != 1)
        add_image_finding(inspection, FINDING_SIGNED_FLAG, "signed flag is " + std::to_string(header.is_signed) +
                           ", expected 0 or 1");
    for (unsigned char byte : header.reserved) {
        if (byte != 0) {
            add_image_finding(inspection, FINDING_RESERVED_BYTES, "reserved header bytes 132-191 are not all zero");
            break;
        }
    }
    if (!is_safe_name(header.package_name, sizeof header.package_name))
        add_image_finding(inspection, FINDING_UNSAFE_NAME, "package name is not safe as a file or folder name: \"" +
                           printable(header_text(header.package_name, sizeof header.package_name)) +
                           "\"");
    if (!is_safe_name(header.version, sizeof header.version))
        add_image_finding(inspection, FINDING_UNSAFE_NAME, "version is not safe as a file or folder name: \"" +
                           printable(header_text(header.version, sizeof header.version)) + "\"");
    // A descriptor without these keys builds, and the device gets an add-on without a name.
    if (!header.package_name[0])
        add_image_finding(inspection, FINDING_MISSING_KEY, "package name is empty: apkg.rc had no Package: line");
    if (!header.version[0])
        add_image_finding(inspection, FINDING_MISSING_KEY, "version is empty: apkg.rc had no Version: line");
    if (header.payload_length != inspection.payload_size)
        add_image_finding(inspection, FINDING_LENGTH_MISMATCH, "payload length does not match: header says " +
                           std::to_string(header.payload_length) + ", the file holds " +
                           std::to_string(inspection.payload_size) + " bytes after the header");
    if (header.payload_checksum != inspection.payload_checksum)
        add_image_finding(inspection, FINDING_CHECKSUM_MISMATCH, "payload checksum does not match: header says " +
                           hex_word(header.payload_checksum) + ", payload gives " +
                           hex_word(inspection.payload_checksum));
}

static int is_digits(const std::string &text)
{
    for (char character : text) {
        if (character < '0' || character > '9')
            return 0;
    }
    return !text.empty();
}

void check_file_name(image_inspection &inspection)
{
    std::string name = inspection.image_path;
    size_t slash = name.rfind('/');
    if (slash != std::string::npos)
        name.erase(0, slash + 1);

    // MODEL_PACKAGE_VERSION.bin(MMDDYYYY): model names hold no "_", so the model is the text
    // before the first one; the package name and version may hold "_" and are compared whole.
    const std::string marker = ".bin(";
    const size_t suffix_length = marker.size() + 8 + 1;
    if (name.size() < suffix_length + 2 || name.back() != ')' ||
        name.compare(name.size() - suffix_length, marker.size(), marker) != 0 ||
        !is_digits(name.substr(name.size() - 9, 8)))
        return;
    std::string stem = name.substr(0, name.size() - suffix_length);
    size_t underscore = stem.find('_');
    if (underscore == std::string::npos)
        return;

    std::string model_name = stem.substr(0, underscore);
    int row = find_model(model_name.c_str());
    if (row < 0) {
        add_image_finding(inspection, FINDING_FILE_NAME_MISMATCH, "file name names a model that does not exist: " +
                                      printable(model_name));
        return;
    }
    int header_has_row = 0;
    std::string header_models;
    for (int header_row : inspection.header_models) {
        header_has_row |= header_row == row;
        header_models += (header_models.empty() ? "" : ", ") + std::string(model_table[header_row].model_name);
    }
    if (!header_has_row)
        add_image_finding(inspection, FINDING_FILE_NAME_MISMATCH, "file name says model " + model_name + ", but the header is for " +
                                      (header_models.empty() ? std::string("no known model") : header_models));

    const image_header &header = inspection.header;
    std::string expected = header_text(header.package_name, sizeof header.package_name) + "_" +
                           header_text(header.version, sizeof header.version);
    std::string given = stem.substr(underscore + 1);
    if (given != expected)
        add_image_finding(inspection, FINDING_FILE_NAME_MISMATCH, "file name does not match the header's package and version: "
                                      "file name has \"" + printable(given) + "\", header gives \"" +
                                      printable(expected) + "\"");
}
