// The build driver: options, model choice and the fixed order of stages.
#include "driver/driver.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <string>
#include <unistd.h>

#include "build/build_record.h"
#include "descriptor/descriptor.h"
#include "image/checksum.h"
#include "image/output_image.h"
#include "image/payload_archive.h"
#include "image/signature.h"
#include "manifest/manifest.h"
#include "model/model_table.h"

constexpr int EXIT_FAILED = 255;
static const char BANNER_RULE[] = "============================================\n";

void print_usage(FILE *out)
{
    std::fprintf(out, "\nUsage: %s -E -s -m [model_name]\n\n", PROGRAM_NAME);
    std::fprintf(out, "\nSupported model_name:\n");
    print_model_list(out);
    std::fprintf(out, "\n");
}

void print_banner(FILE *out)
{
    std::fputs(BANNER_RULE, out);
    std::fprintf(out, "\t%s version: %s\n", PROGRAM_NAME, PROGRAM_VERSION);
    std::fputs(BANNER_RULE, out);
}

void print_summary(const build_record &record, FILE *out)
{
    std::fprintf(out, "\nNAS type:\t\t%s\n", model_table[record.model_index].model_name);
    std::fprintf(out, "module name:\t\t%.*s\n",
                 static_cast<int>(field_length(record.module_name, sizeof record.module_name)),
                 record.module_name);
    std::fprintf(out, "module versioin:\t%.*s\n",
                 static_cast<int>(field_length(record.version, sizeof record.version)),
                 record.version);
    std::fprintf(out, "packager:\t\t%.*s\n",
                 static_cast<int>(field_length(record.packager, sizeof record.packager)),
                 record.packager);
    std::fprintf(out, "\nheader length:\t\t%ld\n",
                 static_cast<long>(static_cast<int32_t>(record.header.payload_length)));
    std::fprintf(out, "header checksum:\t%lX\n",
                 static_cast<unsigned long>(record.header.payload_checksum));
    std::fprintf(out, "\nAdd-ons \"%s\" create!\n\n", record.output_image_path);
    if (record.signed_flag == 0) {
        std::fputs("\n\x1b[31;1mWARNING: Addon has not been SIGNED for official release! "
                   "Use '-s'.\n\x1b[0m\n\n",
                   out);
    }
}

// "ERROR: " and the message as two writes, then standard error is flushed. Standard output
// goes first, so that where both streams share one file the lines keep their order.
static void report_error(const char *message)
{
    std::fflush(stdout);
    std::fputs("ERROR: ", stderr);
    std::fputs(message, stderr);
    std::fflush(stderr);
}

static int fail_stage(const char *message)
{
    report_error(message);
    return EXIT_FAILED;
}

static int run_stages(build_record &record)
{
    if (prepare_build(record) != 1)
        return fail_stage("file missed or file path error!\n\n");
    if (read_descriptor(record) != 1)
        return fail_stage("fail to read apkg.rc file!\n\n");
    if (write_manifest(record) != 1)
        return fail_stage("can't create apkg.xml file!\n\n");
    unlink(SIGNATURE_FILE);
    if (record.signed_flag == 1 && write_signature(record) != 1)
        return fail_stage("openssl command can't create apkg.sign file!\n\n");

    // Sibling builds share the temporary names in the parent directory.
    int lock = lock_parent_directory();
    int status = 0;
    if (make_payload_archive(record) != 1) {
        status = fail_stage("tar command can't create tgz file!\n\n");
    } else if (measure_payload(record) != 1) {
        status = fail_stage("can't calculate checksum!\n\n");
    } else if (write_image(record) != 1) {
        char message[128];
        std::snprintf(message, sizeof message, "can't create %.*s ADD-ons!\n\n",
                      static_cast<int>(field_length(record.module_name, sizeof record.module_name)),
                      record.module_name);
        status = fail_stage(message);
    }
    unlock_parent_directory(lock);
    if (status != 0)
        return status;

    print_summary(record, stdout);
    return 0;
}

int run_addonsmith(int argc, char **argv)
{
    build_record record;
    std::memset(&record, 0, sizeof record);
    record.model_index = -1;
    const char *model_name = nullptr;

    opterr = 0;
    int option;
    while ((option = getopt(argc, argv, "Ehsm:")) != -1) {
        switch (option) {
        case 'E':
            record.enable = 1;
            break;
        case 's':
            record.signed_flag = 1;
            break;
        case 'm':
            if (optarg[0] != '\0') {
                model_name = optarg;
                int row = find_model(optarg);
                if (row >= 0)
                    record.model_index = row;
            }
            break;
        default:
            print_usage(stdout);
            return EXIT_FAILED;
        }
    }

    if (!model_name) {
        report_error("model_name not specify\n");
        print_usage(stdout);
        return EXIT_FAILED;
    }
    if (record.model_index < 0) {
        report_error((std::string("unknown model_name: ") + model_name + "\n").c_str());
        print_usage(stdout);
        return EXIT_FAILED;
    }

    print_banner(stdout);
    return run_stages(record);
}
