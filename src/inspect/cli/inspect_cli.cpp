// Options of addonsmith-inspect and the order in which an image is checked.
#include "inspect/cli/inspect_cli.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "descriptor/descriptor.h"
#include "image/shell_command.h"
#include "inspect/addon/addon_check.h"
#include "inspect/diff/diff_run.h"
#include "inspect/extract/image_extract.h"
#include "inspect/findings.h"
#include "inspect/image_inspection.h"
#include "inspect/read/image_file.h"
#include "inspect/read/payload_listing.h"
#include "inspect/report/image_report.h"
#include "inspect/report/text_escape.h"
#include "inspect/rules/content_checks.h"
#include "inspect/rules/device_rules.h"
#include "inspect/rules/header_checks.h"
#include "inspect/rules/member_checks.h"
#include "inspect/rules/member_paths.h"
#include "program/program_name.h"

void print_inspect_usage(FILE *out)
{
    std::fprintf(out,
                 "Usage: %s [--json] [--strict] [--extract DIR [--extract-limit SIZE]]\n"
                 "                          [--ignore NAME]... IMAGE...\n"
                 "       %s [--json] [--strict] [--ignore NAME]... --addon DIR\n"
                 "       %s --diff [--json] OLD NEW\n"
                 "\n"
                 "Verifies output images of addonsmith and lists what they hold; with --extract,\n"
                 "unpacks each image that passes into DIR. With --addon, checks an add-on\n"
                 "directory before it is packed.\n"
                 "With --diff, explains how image NEW differs from image OLD.\n"
                 "\n"
                 "  --json         one JSON object per image on standard output\n"
                 "  --extract DIR  unpack verified images into DIR\n"
                 "  --extract-limit SIZE  unpack at most SIZE bytes an image (K, M, G, T: powers\n"
                 "                 of 1024; default 4G)\n"
                 "  --addon DIR    check the add-on directory DIR\n"
                 "  --diff         compare two images, one finding a line\n"
                 "  --ignore NAME  drop the warnings named NAME (repeatable)\n"
                 "  --strict       warnings fail the check too (exit status 1)\n"
                 "  --help         this text\n"
                 "  --version      the version\n"
                 "  --             ends the options: names after it are images, even \"-x.bin\"\n"
                 "\n"
                 "Exit status: 0 all checks pass, 1 a check fails, 2 usage error or unreadable input.\n",
                 INSPECT_PROGRAM_NAME, INSPECT_PROGRAM_NAME, INSPECT_PROGRAM_NAME);
}

// Every check of one image, all read through `file`; with `reading` KEEP_PRIVATE_COPY, the
// payload is checked, and later extracted, from a copy that nobody else can change.
static void inspect_image(image_inspection &inspection, image_file &file, int reading)
{
    if (!read_image_header(inspection, file, reading) || !inspection.has_header)
        return;
    check_header(inspection);
    const image_header &header = inspection.header;
    check_name_value("the header's package name", {header_text(header.package_name, sizeof header.package_name), "", 0},
                     inspection.findings);
    check_name_value("the header's version", {header_text(header.version, sizeof header.version), "", 0},
                     inspection.findings);
    check_file_name(inspection);
    list_payload(inspection, file);
    // Only a payload read to its end tells which members are missing.
    if (!inspection.payload_listed)
        return;
    check_members(inspection);
    check_manifest(inspection);
    check_signature(inspection);
    check_member_attributes(inspection);
}

// An add-on directory given where an image belongs: the reason says which option checks it.
static void point_to_addon_check(image_inspection &inspection)
{
    struct stat status;
    const std::string &path = inspection.image_path;
    if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
        lstat((path + "/" + DESCRIPTOR_FILE).c_str(), &status) == 0)
        inspection.read_error += "; it holds " + std::string(DESCRIPTOR_FILE) + ", so check it as an add-on: " +
                                 INSPECT_PROGRAM_NAME + " --addon " + shell_quote(printable(path));
}

// With --strict every finding fails the check, else only the errors.
static long failing_findings(const std::vector<finding> &findings, int strict)
{
    return strict ? static_cast<long>(findings.size()) : count_errors(findings);
}

// The refusal of an image whose extraction would pass the limit, or "".
static std::string over_limit(const image_inspection &inspection, uint64_t limit)
{
    uint64_t bytes, entries;
    extraction_total(inspection, bytes, entries);
    if (bytes <= limit)
        return {};
    return "not extracted: it would write " + std::to_string(bytes) + " bytes in " +
           std::to_string(entries) + " entries, beyond the limit of " + std::to_string(limit) +
           " bytes that --extract-limit sets";
}

// Each image is checked, reported and extracted on its own, and the status only rises. A readable
// image that fails sets 1 only while the status is still 0. Any unreadable image sets 2, which no
// later image lowers. So images A (fails) and B (unreadable) end with 2, whichever comes first.
static int run_images(const std::vector<std::string> &images, int as_json, const char *extract_directory,
                      uint64_t extract_limit, const std::vector<finding_id> &ignored, int strict)
{
    int status = INSPECT_OK;
    for (const std::string &image : images) {
        image_inspection inspection{};
        inspection.image_path = image;
        image_file file;
        // When the file cannot be opened, no check runs and the only addition is the hint that the
        // path may be an add-on directory.
        if (open_image_file(inspection, file))
            inspect_image(inspection, file, extract_directory ? KEEP_PRIVATE_COPY : READ_ONLY);
        else
            point_to_addon_check(inspection);
        // add_ignored lets only warnings in, so dropping them here leaves the error count
        // unchanged; it changes only what --strict counts as failing.
        drop_ignored(inspection.findings, ignored);
        const long errors = count_errors(inspection.findings);

        std::string extracted_to, extract_error;
        if (inspection.readable && extract_directory) {
            // Only errors block extraction. Under --strict, an image with warnings alone is still
            // unpacked, but the loop's status for it becomes 1.
            extract_error = errors ? "not extracted: the image fails its checks" : over_limit(inspection, extract_limit);
            // The "extraction failed" prefix is added only when extract_payload itself fails, not
            // when the image is refused because of errors or the limit.
            if (extract_error.empty() &&
                !extract_payload(inspection, file, extract_directory, extracted_to, extract_error, stderr))
                extract_error.insert(0, "extraction failed: ");
        }
        // The file stays open until here because extract_payload reads the payload through it.
        close_image_file(file);
        inspection.extract_error = extract_error;

        if (as_json)
            print_json_report(inspection, extracted_to, stdout);
        else
            print_text_report(inspection, extracted_to, stdout);
        // Standard output is flushed before anything goes to standard error, so each image's
        // report comes before its failures when both streams share a terminal.
        std::fflush(stdout);
        print_failures(inspection, stderr);
        if (!extract_error.empty())
            std::fprintf(stderr, "%s [%s]\n", extract_error.c_str(), printable(image).c_str());
        std::fflush(stderr);

        if (!inspection.readable)
            status = INSPECT_UNUSABLE;
        else if ((failing_findings(inspection.findings, strict) || !extract_error.empty()) && status == INSPECT_OK)
            status = INSPECT_FAILED;
    }
    return status;
}

// If the directory cannot be checked at all, the result is 2 with no report. Otherwise its
// findings go to standard error before the report goes to standard output.
static int run_addon_check(const std::string &directory, const std::vector<finding_id> &ignored, int as_json,
                           int strict)
{
    std::vector<finding> findings;
    pack_totals totals{};
    std::string error;
    if (!check_addon_directory(directory, findings, totals, error)) {
        std::fprintf(stderr, "%s [%s]\n", error.c_str(), printable(directory).c_str());
        return INSPECT_UNUSABLE;
    }
    drop_ignored(findings, ignored);
    print_findings(findings, stderr);
    std::fflush(stderr);
    if (as_json)
        print_addon_json_report(directory, findings, totals, stdout);
    else
        print_addon_text_report(directory, findings, totals, stdout);
    return failing_findings(findings, strict) ? INSPECT_FAILED : INSPECT_OK;
}

// The result is always 2, so callers can return it as their own exit status.
static int usage_error(const char *message)
{
    std::fprintf(stderr, "%s\n", message);
    print_inspect_usage(stderr);
    return INSPECT_UNUSABLE;
}

// An option getopt_long could not take, named as given, with the way to the usage rather than
// the whole of it: the name is what the user needs to see. Only long options take arguments,
// and getopt_long has stepped past a long option it refuses; a refused short option is
// `optopt` itself, as it may sit inside a group such as -hz.
static int option_error(int option, char *const *argv)
{
    // After an error, getopt_long has stepped past the argument it judged. The name is cut at any
    // '=', so an argument "--json=yes" is named "--json", and a lone "--extract" at the end reads
    // "--extract needs an argument".
    const std::string given = argv[optind - 1], long_name = given.substr(0, given.find('='));
    std::string problem;
    // getopt_long returns ':' only because the option string starts with ':'.
    if (option == ':')
        problem = long_name + " needs an argument";
    else if (optopt == 0)
        problem = "unknown option: " + long_name;
    else if ((optopt < ' ' || optopt == 'h') && given.compare(0, 2, "--") == 0)
        problem = long_name + " takes no argument";
    else
        problem = std::string("unknown option: -") + static_cast<char>(optopt);
    std::fprintf(stderr, "%s; %s --help lists the options\n", printable(problem).c_str(), INSPECT_PROGRAM_NAME);
    return INSPECT_UNUSABLE;
}

// Only warnings can be silenced: an error always fails the check.
static int add_ignored(const std::string &name, std::vector<finding_id> &ignored)
{
    // On a bad name the usage error is printed here and 0 is returned; run_inspect then exits with
    // 2 without printing again. A name given twice is stored twice.
    finding_id kind;
    if (!find_finding(name, kind)) {
        usage_error(("--ignore: no finding is named " + printable(name)).c_str());
        return 0;
    }
    if (finding_is_error(kind)) {
        usage_error(("--ignore: " + name + " is an error; only warnings can be ignored").c_str());
        return 0;
    }
    ignored.push_back(kind);
    return 1;
}

// Bytes, or kibibytes to tebibytes with the suffix K, M, G or T.
static int parse_size(const char *text, uint64_t &size)
{
    char *end = nullptr;
    errno = 0;
    unsigned long long number = std::strtoull(text, &end, 10);
    // The digit test rejects leading spaces, '+' and '-', which strtoull would accept; "-1" would
    // otherwise wrap to a huge size. A number beyond unsigned long long sets ERANGE and is
    // refused.
    if (end == text || !std::isdigit(static_cast<unsigned char>(*text)) || errno == ERANGE)
        return 0;
    static const char suffixes[] = "KMGT";
    int shift = 0;
    if (*end) {
        const char *suffix = std::strchr(suffixes, *end);
        // Exactly one uppercase suffix may follow the digits, so "4GB", "4g" and "4 G" are
        // refused.
        if (!suffix || end[1])
            return 0;
        // The suffix's place in "KMGT" gives the shift: K 10, M 20, G 30, T 40. For "4G" that is 4
        // << 30 = 4294967296 bytes.
        shift = 10 * static_cast<int>(suffix - suffixes + 1);
    }
    // This bounds the shifted value. With T the largest number is UINT64_MAX >> 40 = 16777215, so
    // "16777216T" is refused rather than wrapped.
    if (number > (UINT64_MAX >> shift))
        return 0;
    size = static_cast<uint64_t>(number) << shift;
    return 1;
}

int run_inspect(int argc, char **argv)
{
    // The values start at 1, so none is 0, and all stay below ' '. option_error relies on that to
    // tell a long option from a short letter.
    enum {
        OPTION_JSON = 1,
        OPTION_EXTRACT,
        OPTION_ADDON,
        OPTION_VERSION,
        OPTION_DIFF,
        OPTION_IGNORE,
        OPTION_STRICT,
        OPTION_LIMIT
    };
    // getopt_long needs the all-zero entry at the end to find where the table stops.
    static const struct option options[] = {
        {"json", no_argument, nullptr, OPTION_JSON},
        {"extract", required_argument, nullptr, OPTION_EXTRACT},
        {"addon", required_argument, nullptr, OPTION_ADDON},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, OPTION_VERSION},
        {"diff", no_argument, nullptr, OPTION_DIFF},
        {"ignore", required_argument, nullptr, OPTION_IGNORE},
        {"strict", no_argument, nullptr, OPTION_STRICT},
        {"extract-limit", required_argument, nullptr, OPTION_LIMIT},
        {nullptr, 0, nullptr, 0},
    };
    int as_json = 0, diff = 0, strict = 0, help = 0, version = 0;
    uint64_t extract_limit = DEFAULT_EXTRACT_LIMIT;
    int limit_given = 0;
    const char *extract_directory = nullptr, *addon_directory = nullptr;
    std::vector<finding_id> ignored;
    // opterr = 0 keeps getopt_long from printing its own messages, leaving the wording to
    // option_error. Setting optind to 1 starts the scan at argv[1].
    opterr = 0;
    optind = 1;
    int option;
    // The leading ":" tells a missing argument from an unknown option.
    while ((option = getopt_long(argc, argv, ":h", options, nullptr)) != -1) {
        switch (option) {
        case OPTION_JSON:
            as_json = 1;
            break;
        case OPTION_EXTRACT:
            extract_directory = optarg;
            break;
        case OPTION_ADDON:
            addon_directory = optarg;
            break;
        case OPTION_STRICT:
            strict = 1;
            break;
        case OPTION_IGNORE:
            if (!add_ignored(optarg, ignored))
                return INSPECT_UNUSABLE;
            break;
        case OPTION_LIMIT:
            // When --extract-limit or --extract is given more than once, the last one wins.
            if (!parse_size(optarg, extract_limit))
                return usage_error("--extract-limit takes a number of bytes, optionally with K, M, G or T");
            limit_given = 1;
            break;
        case 'h':
            help = 1;
            break;
        case OPTION_VERSION:
            version = 1;
            break;
        case OPTION_DIFF:
            diff = 1;
            break;
        default:
            // This catches both ':' (missing argument) and '?' (unknown option or an argument not
            // taken).
            return option_error(option, argv);
        }
    }
    // A file named "-h.bin" among globbed names must not turn the check into the help text.
    if ((help || version) && argc != 2)
        return usage_error("--help and --version take no other argument");
    if (help) {
        print_inspect_usage(stdout);
        return INSPECT_OK;
    }
    if (version) {
        std::printf("%s %s\n", INSPECT_PROGRAM_NAME, PROGRAM_VERSION);
        return INSPECT_OK;
    }
    // A limit that nothing would use must not read as if it had been applied.
    if (limit_given && !extract_directory)
        return usage_error("--extract-limit goes with --extract");
    // What getopt_long leaves after the options are the operands, including every name after "--".
    std::vector<std::string> images(argv + optind, argv + argc);
    if (diff) {
        // The diff accepts only --json, so a given --strict or --ignore is refused rather than
        // silently dropped.
        if (images.size() != 2 || extract_directory || addon_directory || !ignored.empty() || strict)
            return usage_error("--diff takes two images, OLD and NEW, and no other option but --json");
        return run_image_diff(images[0], images[1], as_json);
    }
    if (addon_directory) {
        if (!images.empty() || extract_directory)
            return usage_error("--addon takes a directory and no other argument");
        // An empty directory name, as in --addon "", is refused before any file is touched.
        if (!*addon_directory)
            return usage_error("--addon needs a directory");
        return run_addon_check(addon_directory, ignored, as_json, strict);
    }
    if (images.empty())
        return usage_error("no image given");
    if (extract_directory && !*extract_directory)
        return usage_error("--extract needs a directory");
    return run_images(images, as_json, extract_directory, extract_limit, ignored, strict);
}
