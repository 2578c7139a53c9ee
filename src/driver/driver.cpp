// The build driver: options, model choice and the fixed order of stages.
#include "driver/driver.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <unistd.h>

#include "build/build_guard.h"
#include "build/build_lock.h"
#include "build/own_file.h"
#include "build/build_record.h"
#include "build/own_output.h"
#include "descriptor/descriptor.h"
#include "image/archive_conditions.h"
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

// A termination signal that arrived meanwhile, said on standard error; its number, or 0.
static int interrupted()
{
    int signal_number = take_termination_signal();
    if (signal_number == 0)
        return 0;
    report_build_problem(std::string("interrupted by SIG") + sigabbrev_np(signal_number));
    return signal_number;
}

static int failed_image_stage(const build_record &record)
{
    char message[128];
    std::snprintf(message, sizeof message, "can't create %.*s ADD-ons!\n\n",
                  static_cast<int>(field_length(record.module_name, sizeof record.module_name)),
                  record.module_name);
    return fail_stage(message);
}

// Every run deletes an earlier signature, so that an unsigned image never carries one.
static int remove_earlier_signature(build_record &/*record*/)
{
    unlink(SIGNATURE_FILE);
    unlink(SIGNATURE_TEMP_FILE);
    return 1;
}

static int sign_when_asked(build_record &record)
{
    return record.signed_flag != 1 || write_signature(record) == 1 ? 1 : 0;
}

// From the manifest until the image is in place the build writes into the add-on directory
// and the parent, which other builds of the same directory or of its siblings share. An
// interrupt between two stages fails the build before the next; one that stopped a stage's
// command is said before the stage's message. `stopped_by` tells which it was.
static int run_locked_stages(build_record &record, int &stopped_by)
{
    static const struct {
        int (*run)(build_record &);
        const char *message;  // none: the image stage's message names the module
    } stages[] = {
        {write_manifest, "can't create apkg.xml file!\n\n"},
        {remove_earlier_signature, ""},
        {sign_when_asked, "openssl command can't create apkg.sign file!\n\n"},
        {make_payload_archive, "tar command can't create tgz file!\n\n"},
        {measure_payload, "can't calculate checksum!\n\n"},
        {write_image, nullptr},
    };
    for (const auto &stage : stages) {
        if ((stopped_by = interrupted()) != 0)
            return EXIT_FAILED;
        if (stage.run(record) != 1) {
            stopped_by = interrupted();
            return stage.message ? fail_stage(stage.message) : failed_image_stage(record);
        }
    }
    return 0;
}

static int run_stages(build_record &record)
{
    block_termination_signals();
    if (prepare_build(record) != 1)
        return fail_stage("file missed or file path error!\n\n");
    if (read_descriptor(record) != 1)
        return fail_stage("fail to read apkg.rc file!\n\n");
    if (own_output_outside_addon() != 1)
        return EXIT_FAILED;

    build_locks locks;
    if (lock_build_directories(locks) != 1) {
        interrupted();
        return EXIT_FAILED;
    }
    record.payload_archive_file = -1;
    int stopped_by = 0;
    int status = run_locked_stages(record, stopped_by);
    // An interrupted build leaves none of its temporaries behind; a failed one keeps the
    // archive it made, as it stands.
    close_payload_archive(record, stopped_by != 0);
    unlock_build_directories(locks);
    if (status != 0)
        return status;

    print_summary(record, stdout);
    return 0;
}

int run_addonsmith(int argc, char **argv)
{
    open_missing_standard_streams();
    // A file size limit then makes a write fail with EFBIG, which the stage that writes
    // reports, instead of killing the tool midway with its temporaries left behind. The
    // commands inherit this and say "File too large" themselves.
    std::signal(SIGXFSZ, SIG_IGN);
    remove_archive_changing_variables();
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

    const char *source_date = std::getenv("SOURCE_DATE_EPOCH");
    if (read_source_date_epoch(record, source_date) != 1) {
        report_error((std::string("SOURCE_DATE_EPOCH must be a number of seconds since 1970, at most ") +
                      std::to_string(LATEST_SOURCE_DATE_EPOCH) + ": \"" + source_date + "\"\n")
                         .c_str());
        return EXIT_FAILED;
    }

    print_banner(stdout);
    return run_stages(record);
}
