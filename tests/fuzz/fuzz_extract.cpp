// libFuzzer target: any bytes as an image unpacked with --extract; nothing may land outside its folder.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <set>
#include <string>

#include "fuzz_support.h"
#include "inspect/cli/inspect_cli.h"

// The image and the extraction folder sit two levels below the work directory, so that a
// member that climbs out with ".." or through a link shows up as an extra entry on the way.
static const char *const image_path = "jail/work/image.bin";
static const char *const extract_path = "jail/work/out";

static std::set<std::string> entries_of(const char *path)
{
    std::set<std::string> names;
    if (DIR *directory = opendir(path)) {
        while (const dirent *entry = readdir(directory))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.insert(entry->d_name);
        closedir(directory);
    }
    return names;
}

static void expect_only(const char *path, const std::set<std::string> &allowed)
{
    for (const std::string &name : entries_of(path))
        if (!allowed.count(name)) {
            std::fprintf(stderr, "fuzz_extract: --extract wrote %s/%s, outside its folder\n", path,
                         name.c_str());
            std::abort();
        }
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    enter_work_directory(argc, argv, "fuzz_extract");
    if (system("mkdir -p jail/work") != 0)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    write_image(data, size, image_path);
    std::string program = "addonsmith-inspect", extract = "--extract", folder = extract_path,
                image = image_path;
    char *arguments[] = {&program[0], &extract[0], &folder[0], &image[0], nullptr};
    run_inspect(4, arguments);
    expect_only(".", {"jail"});
    expect_only("jail", {"work"});
    expect_only("jail/work", {"image.bin", "out"});
    remove_tree(extract_path);
    return 0;
}
