// libFuzzer target: any bytes as apkg.rc through the descriptor reader and the manifest writer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "build/build_record.h"
#include "descriptor/descriptor.h"
#include "manifest/manifest.h"

// Both stages work on fixed names in the current directory, so each fuzzing process gets a
// private directory of its own, made once: per-input work then is two small files.
static void leave_work_directory()
{
    unlink(DESCRIPTOR_FILE);
    unlink(MANIFEST_FILE);
    char path[4096];
    if (getcwd(path, sizeof path) && chdir("/") == 0)
        rmdir(path);
}

// libFuzzer reads its arguments only after LLVMFuzzerInitialize, which may rewrite them:
// relative corpus, input and artifact paths are made absolute here so that they still name
// the same files once the target has moved into its work directory, and crash inputs land
// where the target was started rather than in the directory removed at exit.
static void make_paths_absolute(int *argc, char ***argv, const std::string &start)
{
    static std::vector<std::string> texts;
    static std::vector<char *> pointers;
    static const char *const path_flags[] = {"-artifact_prefix=", "-exact_artifact_path=",
                                             "-dict="};
    int has_artifact_prefix = 0;
    for (int index = 0; index < *argc; ++index) {
        std::string argument = (*argv)[index];
        if (index > 0 && !argument.empty() && argument[0] != '-' && argument[0] != '/')
            argument = start + "/" + argument;
        for (const char *flag : path_flags) {
            size_t length = std::strlen(flag);
            if (argument.compare(0, length, flag) == 0 && argument.size() > length &&
                argument[length] != '/')
                argument.insert(length, start + "/");
        }
        if (argument.compare(0, 17, "-artifact_prefix=") == 0)
            has_artifact_prefix = 1;
        texts.push_back(argument);
    }
    if (!has_artifact_prefix)
        texts.push_back("-artifact_prefix=" + start + "/");
    for (std::string &text : texts)
        pointers.push_back(&text[0]);
    pointers.push_back(nullptr);
    *argc = static_cast<int>(texts.size());
    *argv = pointers.data();
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    char start[4096];
    if (!getcwd(start, sizeof start)) {
        std::perror("fuzz_descriptor: current directory");
        std::abort();
    }
    make_paths_absolute(argc, argv, start);

    const char *temporary = std::getenv("TMPDIR");
    char path[4096];
    std::snprintf(path, sizeof path, "%s/addonsmith_fuzz_XXXXXX",
                  temporary && temporary[0] ? temporary : "/tmp");
    if (!mkdtemp(path) || chdir(path) != 0) {
        std::perror("fuzz_descriptor: work directory");
        std::abort();
    }
    std::atexit(leave_work_directory);
    // The reader prints the firmware versions it reads; at thousands of inputs a second
    // that would drown libFuzzer's own report, which goes to standard error.
    if (!std::freopen("/dev/null", "w", stdout))
        std::abort();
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
