// The record that carries every value of one build, with the image header in its file layout.
#ifndef ADDONSMITH_BUILD_RECORD_H
#define ADDONSMITH_BUILD_RECORD_H

#include <cstddef>
#include <cstdint>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the image header is kept in memory in its little-endian file layout");

constexpr int IMAGE_HEADER_SIZE = 200;

// The 200 bytes that open every output image, exactly as they are written.
struct image_header {
    unsigned char platform_tag[8];
    char package_name[68];
    char version[36];
    uint32_t format_version;
    int32_t product_id;
    int32_t custom_id;
    int32_t model_id;
    int32_t is_signed;  // the header's "signed" word: 1 when built with -s
    unsigned char reserved[60];
    uint32_t payload_checksum;
    uint32_t payload_length;
};

static_assert(sizeof(image_header) == IMAGE_HEADER_SIZE, "image header must be 200 bytes");
static_assert(offsetof(image_header, platform_tag) == 0, "platform_tag offset");
static_assert(offsetof(image_header, package_name) == 8, "package name offset");
static_assert(offsetof(image_header, version) == 76, "version offset");
static_assert(offsetof(image_header, format_version) == 112, "format_version offset");
static_assert(offsetof(image_header, product_id) == 116, "product_id offset");
static_assert(offsetof(image_header, custom_id) == 120, "custom_id offset");
static_assert(offsetof(image_header, model_id) == 124, "model_id offset");
static_assert(offsetof(image_header, is_signed) == 128, "signed offset");
static_assert(offsetof(image_header, reserved) == 132, "reserved offset");
static_assert(offsetof(image_header, payload_checksum) == 192, "payload_checksum offset");
static_assert(offsetof(image_header, payload_length) == 196, "payload_length offset");

// A file as the file system knows it, whatever its name; all zero for none.
struct file_identity {
    uint64_t device;
    uint64_t inode;
};

// Text fields are zero-filled beyond their text; a value that fills its field has no zero byte.
struct build_record {
    char module_name[68];
    char payload_archive_path[256];
    char output_image_path[256];
    int32_t model_index;
    int32_t signed_flag;
    int32_t product_id;
    int32_t custom_id;
    int32_t model_id;
    int32_t apkg_version;
    int32_t enable;
    int32_t user_control;
    int32_t center_type;
    int32_t individual_flag;
    char packager[36];
    char email[68];
    char homepage[68];
    char package_name[68];
    char show_name[68];
    char ps_name[68];
    char path[68];
    char version[36];
    char build_date[20];
    char inst_date[20];
    char index_page[68];
    char used_port[20];
    char inst_depend[132];
    char inst_conflict[132];
    char start_depend[132];
    char start_conflict[132];
    char description[260];
    char icon[260];
    char name_date[20];
    char min_fw_version[36];
    char max_fw_version[36];
    image_header header;
    // Set from SOURCE_DATE_EPOCH: the build's dates come from it, in UTC, and the archive
    // and signature are made reproducible.
    int32_t reproducible;
    int64_t source_date_epoch;
    // The manifest and signature this build put into the add-on directory, which packing
    // must find there unchanged.
    file_identity manifest_identity;
    file_identity signature_identity;
    // The payload archive, once made, is measured and joined through this descriptor alone.
    int32_t payload_archive_open;
    int32_t payload_archive_file;
};

// The latest SOURCE_DATE_EPOCH the dates can carry: 9999-12-31 23:59:59 UTC.
constexpr int64_t LATEST_SOURCE_DATE_EPOCH = 253402300799;

constexpr const char *PAYLOAD_ARCHIVE_NAME = "apkg_tar_tmp.tgz";
constexpr const char *HEADER_TEMP_PATH = "../apkg_header_tmp";

// The seven lifecycle scripts, in the order they are checked.
constexpr int LIFECYCLE_SCRIPT_COUNT = 7;
extern const char *const lifecycle_scripts[LIFECYCLE_SCRIPT_COUNT];

// A fixed-width field's text: up to its first zero byte or its full width.
size_t field_length(const char *field, size_t width);

// Zero-fills `field` and copies `text` into it, cut to `width` bytes.
void set_field(char *field, size_t width, const char *text);

// Takes the value of SOURCE_DATE_EPOCH (nullptr when unset) into the record; 0 when it is
// not a decimal number of seconds from 0 to LATEST_SOURCE_DATE_EPOCH.
int read_source_date_epoch(build_record &record, const char *value);

// Checks the lifecycle scripts and fills the model values, dates and first header fields.
// Needs model_index set to a valid row and signed_flag set.
int prepare_build(build_record &record);

#endif
