// libFuzzer target: any bytes as an output image, verified and reported as plain addonsmith-inspect does.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "inspect/cli/inspect_cli.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    enter_work_directory(argc, argv, "fuzz_image");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    write_image(data, size, "image.bin");
    // The text and the JSON report take turns, so that both writers see what was read.
    std::string program = "addonsmith-inspect", json = "--json", image = "image.bin";
    char *with_json[] = {&program[0], &json[0], &image[0], nullptr};
    char *as_text[] = {&program[0], &image[0], nullptr};
    if (size % 2)
        run_inspect(3, with_json);
    else
        run_inspect(2, as_text);
    return 0;
}
