// libFuzzer target: any bytes as an image compared with --diff against a real image the tool built.
#include <cstdint>
#include <string>
#include <utility>

#include "fuzz_support.h"
#include "inspect/cli/inspect_cli.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    enter_work_directory(argc, argv, "fuzz_diff");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    write_image(data, size, "image.bin");
    // Both orders and both report forms, chosen by the input's length.
    std::string program = "addonsmith-inspect", diff = "--diff", json = "--json",
                reference = FUZZ_DIFF_REFERENCE, image = "image.bin";
    char *old_image = &reference[0], *new_image = &image[0];
    if (size / 2 % 2)
        std::swap(old_image, new_image);
    char *with_json[] = {&program[0], &diff[0], &json[0], old_image, new_image, nullptr};
    char *as_text[] = {&program[0], &diff[0], old_image, new_image, nullptr};
    if (size % 2)
        run_inspect(5, with_json);
    else
        run_inspect(4, as_text);
    return 0;
}
