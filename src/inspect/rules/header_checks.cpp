// The checks of an image's header against the models, its payload and its file name.
#include "inspect/rules/header_checks.h"

#include <cstring>
#include <string>

#include "build/build_record.h"
#include "descriptor/descriptor.h"
#include "inspect/image_inspection.h"
#include "inspect/report/text_escape.h"
#include "model/model_table.h"

// Each test stands alone and appends its own image-wide finding, so one header can yield several,
// for example unknown-model together with a checksum mismatch; nothing here stops at the first
// problem.
void check_header(image_inspection &inspection)
{
    const image_header &header = inspection.header;
    // No model row matched the header. The message prints the platform tag over its whole field
    // width, so trailing NUL bytes reach printable() too, followed by the three identifiers as
    // product/custom/model.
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
    // One finding covers all the reserved bytes: the loop breaks at the first nonzero byte,
    // however many others are nonzero.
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
    // Only the first byte decides emptiness, so a field whose first byte is NUL counts as empty
    // whatever follows it.
    if (!header.version[0])
        add_image_finding(inspection, FINDING_MISSING_KEY, "version is empty: apkg.rc had no Version: line");
    // payload_size counts the bytes after the header as the file holds them. A header saying 1000
    // over 900 such bytes gives one length-mismatch finding, and the checksum is still compared
    // below.
    if (header.payload_length != inspection.payload_size)
        add_image_finding(inspection, FINDING_LENGTH_MISMATCH, "payload length does not match: header says " +
                           std::to_string(header.payload_length) + ", the file holds " +
                           std::to_string(inspection.payload_size) + " bytes after the header");
    if (header.payload_checksum != inspection.payload_checksum)
        add_image_finding(inspection, FINDING_CHECKSUM_MISMATCH, "payload checksum does not match: header says " +
                           hex_word(header.payload_checksum) + ", payload gives " +
                           hex_word(inspection.payload_checksum));
}

// 1 only for non-empty text of ASCII digits: "12345678" gives 1, while "1234567a" and "" give 0.
static int is_digits(const std::string &text)
{
    for (char character : text) {
        if (character < '0' || character > '9')
            return 0;
    }
    return !text.empty();
}

// A name that does not fit the pattern, or whose stem has no "_", is left alone with no finding;
// only names that claim a model, package and version are compared with the header.
void check_file_name(image_inspection &inspection)
{
    // Only the last path component is judged, so a directory holding "_" or ".bin(" cannot affect
    // the result.
    std::string name = inspection.image_path;
    size_t slash = name.rfind('/');
    if (slash != std::string::npos)
        name.erase(0, slash + 1);

    // MODEL_PACKAGE_VERSION.bin(MMDDYYYY): model names hold no "_", so the model is the text
    // before the first one; the package name and version may hold "_" and are compared whole.
    const std::string marker = ".bin(";
    // The suffix is ".bin(" (5 bytes), eight digits and ")" (1 byte): 14 bytes. The size test
    // wants at least two bytes before it, the fewest that hold a model and its "_". The digit test
    // takes the eight bytes just before ")". For "M_pkg_1.0.bin(12345678)" the stem is
    // "M_pkg_1.0".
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
    // find_model gives a negative row for an unknown name; the check then ends, so the package and
    // version are not compared.
    int row = find_model(model_name.c_str());
    if (row < 0) {
        add_image_finding(inspection, FINDING_FILE_NAME_MISMATCH, "file name names a model that does not exist: " +
                                      printable(model_name));
        return;
    }
    // The header may match several model rows. The loop both tests whether the file name's row is
    // among them and lists all their names for the message, which says "no known model" when there
    // are none.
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
    // Everything after the first "_" is compared whole with package_version from the header, so a
    // package or version holding "_" still matches: stem "M_pkg_1.0" gives "pkg_1.0", equal to
    // package "pkg" with version "1.0".
    std::string given = stem.substr(underscore + 1);
    if (given != expected)
        add_image_finding(inspection, FINDING_FILE_NAME_MISMATCH, "file name does not match the header's package and version: "
                                      "file name has \"" + printable(given) + "\", header gives \"" +
                                      printable(expected) + "\"");
}
