// libFuzzer target: any bytes as apkg.rc through the descriptor reader and the manifest writer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "build/build_record.h"
#include "descriptor/descriptor.h"
#include "fuzz_support.h"
#include "manifest/manifest.h"

// Both stages work on fixed names in the current directory, so each fuzzing process works in
// a private directory of its own: per-input work then is two small files.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    enter_work_directory(argc, argv, "fuzz_descriptor");
    return 0;
}

static void write_descriptor(const uint8_t *data, size_t size)
{
    FILE *file = std::fopen(DESCRIPTOR_FILE, "wb");
    if (!file || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) {
        std::perror("fuzz_descriptor: apkg.rc");
        std::abort();
    }
}

// 1 when `field` holds a name that would escape its folder or name no file of its own.
static int is_path_name(const char *field, size_t width)
{
    size_t length = field_length(field, width);
    if (std::memchr(field, '/', length))
        return 1;
    return (length == 1 && field[0] == '.') ||
           (length == 2 && field[0] == '.' && field[1] == '.');
}

static void check_manifest_is_well_formed()
{
    xmlDocPtr document = xmlReadFile(MANIFEST_FILE, nullptr, XML_PARSE_NONET);
    if (!document) {
        std::fprintf(stderr, "fuzz_descriptor: apkg.xml is not well-formed\n");
        std::abort();
    }
    xmlFreeDoc(document);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    write_descriptor(data, size);
    build_record record;
    std::memset(&record, 0, sizeof record);
    if (read_descriptor(record) != 1)
        return 0;
    if (is_path_name(record.package_name, sizeof record.package_name) ||
        is_path_name(record.version, sizeof record.version) ||
        is_path_name(record.header.package_name, sizeof record.header.package_name) ||
        is_path_name(record.header.version, sizeof record.header.version)) {
        std::fprintf(stderr, "fuzz_descriptor: accepted a package name or version that is a path\n");
        std::abort();
    }
    if (write_manifest(record) != 1) {
        std::fprintf(stderr, "fuzz_descriptor: apkg.xml could not be saved\n");
        std::abort();
    }
    check_manifest_is_well_formed();
    return 0;
}
