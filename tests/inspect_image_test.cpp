// addonsmith-inspect on images that addonsmith built: reports, JSON, several images, usage.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "inspect/findings.h"
#include "inspect/image_inspection.h"
#include "inspect/report/text_escape.h"
#include "inspect_support.h"

static std::string base_name(const std::string &path)
{
    // When the path has no slash, rfind gives npos and npos + 1 wraps to 0, so the whole string
    // comes back; "/tmp/s/a.bin" gives "a.bin".
    return path.substr(path.rfind('/') + 1);
}

// The text report as documented, composed from the image read back here.
static std::string expected_report(const std::string &name, const std::string &image, const char *signed_text,
                                   const char *signature_line)
{
    // The first 200 bytes are the header, so the checksum, the length and the member list are all
    // taken from what follows; a 1000-byte image gives a length of 800.
    std::string payload = image.substr(200);
    std::vector<test_member> members = read_members(image);
    // Each label is padded so values start in column 17, and the lines follow the order the
    // inspector prints them in; a missing or reordered line makes the whole-string comparison
    // fail.
    std::string report = "image:          " + name + "\n" + "size:           " + std::to_string(image.size()) +
                         " bytes\n" + "platform tag:   BrisaneZ\n" + "models:         KorvanaQ4\n" +
                         "package:        hello\n" + "version:        1.00\n" + "format version: 2\n" +
                         "identifiers:    product 0, custom 20, model 0\n" + "signed:         " + signed_text +
                         "\n" + "checksum:       " + upper_hex(reference_checksum(payload)) + "\n" +
                         "length:         " + std::to_string(payload.size()) + "\n" +
                         "members:        " + std::to_string(members.size()) + "\n";
    for (const test_member &member : members) {
        char line[512];
        // Sizes are right-aligned in ten columns after two spaces; members whose type is not 'f'
        // show 0, so a 42-byte file prints eight spaces before 42, then two spaces and its path.
        std::snprintf(line, sizeof line, "  %10zu  %s\n", member.type == 'f' ? member.data.size() : 0,
                      member.path.c_str());
        report += line;
    }
    // The signature line sits between the member list and the verdict; callers pass an empty
    // string for unsigned images so no line appears there.
    return report + signature_line + "verdict:        OK\n";
}

class InspectImageTest : public ScratchTest {};

TEST_F(InspectImageTest, SignedImagePassesWithFullReport)
{
    make_addon(DEFAULT_DESCRIPTOR);
    // The second argument picks signing: 1 gives "signed: yes" and a signature line, while 0 gives
    // "no" and none.
    std::string image = build_image("KorvanaQ4", 1);
    run_result result = inspect({base_name(image)});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    // The text report escapes the deciphered newline as \x0A, whereas the JSON report below
    // carries it as a raw "\n".
    EXPECT_EQ(result.out, expected_report(base_name(image), read_file(image), "yes",
                                          "signature:      deciphers to \"hello\\x0A\"\n"));
}

TEST_F(InspectImageTest, UnsignedImagePassesWithoutSignatureLine)
{
    make_addon(DEFAULT_DESCRIPTOR);
    std::string image = build_image("KorvanaQ4", 0);
    run_result result = inspect({base_name(image)});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, expected_report(base_name(image), read_file(image), "no", ""));
}

TEST_F(InspectImageTest, JsonCarriesTheSameFacts)
{
    make_addon(DEFAULT_DESCRIPTOR);
    std::string image = build_image("KorvanaQ4", 1);
    std::string bytes = read_file(image);
    run_result result = inspect({"--json", image});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    // The first newline being the last character proves that the output is exactly one line that
    // ends in a newline.
    ASSERT_EQ(result.out.find('\n'), result.out.size() - 1) << "one object on one line";
    // With exceptions off, bad JSON yields a discarded value instead of throwing, which the next
    // assertion catches before any field is read.
    nlohmann::json report = nlohmann::json::parse(result.out, nullptr, false);
    ASSERT_FALSE(report.is_discarded());
    // Here the full path was passed, and the report echoes it unchanged rather than shortening it
    // to a base name.
    EXPECT_EQ(report["image"], image);
    EXPECT_EQ(report["size"], bytes.size());
    EXPECT_EQ(report["header"]["package"], "hello");
    EXPECT_EQ(report["header"]["version"], "1.00");
    EXPECT_EQ(report["header"]["models"], nlohmann::json::array({"KorvanaQ4"}));
    EXPECT_EQ(report["header"]["signed"], 1);
    EXPECT_EQ(report["header"]["checksum"], upper_hex(reference_checksum(bytes.substr(200))));
    EXPECT_EQ(report["header"]["length"], bytes.size() - 200);
    EXPECT_EQ(report["signature"]["deciphered"], "hello\n");
    std::vector<test_member> members = read_members(bytes);
    ASSERT_EQ(report["payload"]["members"].size(), members.size());
    for (size_t index = 0; index < members.size(); ++index)
        EXPECT_EQ(report["payload"]["members"][index]["path"], members[index].path);
    EXPECT_EQ(report["failures"], nlohmann::json::array());
    EXPECT_EQ(report["verdict"], "ok");
}

TEST_F(InspectImageTest, RowsThatShareIdentifiersAreBothNamedAndEitherFileNamePasses)
{
    make_addon(DEFAULT_DESCRIPTOR);
    // KorvanaQ2 shares its identifier row with KorvanaDuo, so the models line names both.
    std::string image = build_image("KorvanaQ2", 0);
    run_result result = inspect({base_name(image)});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_NE(result.out.find("\nmodels:         KorvanaQ2, KorvanaDuo\n"), std::string::npos);
    // substr(9) drops the nine characters of "KorvanaQ2" from the file name and puts the other
    // model's name in their place; the inspector must accept either one.
    std::string renamed = scratch + "/KorvanaDuo" + base_name(image).substr(9);
    ASSERT_EQ(rename(image.c_str(), renamed.c_str()), 0);
    result = inspect({base_name(renamed)});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "");
}

TEST_F(InspectImageTest, WorstStatusOfSeveralImagesWins)
{
    make_addon(DEFAULT_DESCRIPTOR);
    std::string good = base_name(build_image("KorvanaQ4", 0));
    std::string bad = "copy.bin";
    std::string bytes = read_file(scratch + "/" + good);
    // The word at offset 196 is the payload length; adding one makes the header claim one byte
    // more than the file holds, so a 1000-byte file reads 801 against 800.
    set_header_word(bytes, 196, header_word(bytes, 196) + 1);
    write_file(scratch + "/" + bad, bytes);

    run_result result = inspect({good, bad});
    // One good and one bad image still give status 1: the worst result among the images decides.
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "error[length-mismatch]: payload length does not match: header says " + std::to_string(bytes.size() - 199) +
                              ", the file holds " + std::to_string(bytes.size() - 200) +
                              " bytes after the header [copy.bin]\n");

    // An image that cannot be opened gives status 2, which outranks the 1 from copy.bin; only the
    // first line of stderr is compared because the mismatch error for copy.bin follows it.
    result = inspect({good, "missing.bin", bad});
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.err.substr(0, result.err.find('\n') + 1),
              "cannot open image: No such file or directory [missing.bin]\n");
}

// A directory is no image; an add-on directory is pointed to the check that takes it.
TEST_F(InspectImageTest, UnreadableInputIsStatusTwo)
{
    run_result result = inspect({"."});
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.err, "cannot read image: is a directory [.]\n");
    // Even an unreadable input gets a two-line report on stdout, with the verdict UNREADABLE.
    EXPECT_EQ(result.out, "image:          .\nverdict:        UNREADABLE\n");
    make_addon(DEFAULT_DESCRIPTOR);
    // Once the directory holds apkg.rc, the message names the --addon command to run, with the
    // directory name quoted.
    EXPECT_EQ(inspect({"addon"}).err, "cannot read image: is a directory; it holds apkg.rc, so check it as an add-on: "
                          "addonsmith-inspect --addon 'addon' [addon]\n");
}

TEST_F(InspectImageTest, UsageErrorsAreStatusTwo)
{
    // Each list is refused: no image, --addon together with an image, --strict with --diff, help
    // or version with other arguments, and --extract-limit without --extract.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{}, {"--addon", ".", "image.bin"}, {"--strict", "--diff", "a", "b"}, {"-h", "x.bin"},
          {"x.bin", "--help"}, {"--version", "x.bin"}, {"--extract-limit", "1M", "x.bin"},
          {"--extract-limit", "1M", "--addon", "."}, {"--diff", "--extract-limit", "1M", "a", "b"}}) {
        run_result result = inspect(args);
        EXPECT_EQ(result.exit_status, 2);
        EXPECT_EQ(result.out, "");
        // The search includes the leading newline, so the synopsis must follow a first line of
        // stderr that names the problem.
        EXPECT_NE(result.err.find("\nUsage: addonsmith-inspect [--json] [--strict] [--extract DIR [--extract-limit SIZE]]\n"
                                  "                          [--ignore NAME]... IMAGE...\n"),
                  std::string::npos);
    }
    // An option that cannot be taken is named, with the way to the usage rather than all of it.
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"--bogus", "x"}, "unknown option: --bogus"}, {{"--extract"}, "--extract needs an argument"},
        {{"-hz.bin"}, "unknown option: -z"}, {{"--json=yes", "x.bin"}, "--json takes no argument"}};
    // A single option error prints just the message and a pointer to --help, never the full usage;
    // "-hz.bin" is read as a cluster, so -h passes and -z is the one named.
    for (const auto &example : refused) {
        run_result result = inspect(example.first);
        EXPECT_EQ(result.exit_status, 2);
        EXPECT_EQ(result.err, example.second + "; addonsmith-inspect --help lists the options\n");
    }
    // After "--", a globbed file name that looks like an option is an image.
    run_result named = inspect({"--", "-h.bin"});
    // Status 2 comes from the missing file, which shows that "-h.bin" was treated as an image and
    // not as a request for help.
    EXPECT_EQ(named.exit_status, 2);
    EXPECT_EQ(named.err, "cannot open image: No such file or directory [-h.bin]\n");
    run_result help = inspect({"--help"});
    EXPECT_EQ(help.exit_status, 0);
    // rfind with position 0 checks only for a match at the start, so this tests that the help
    // output begins with the usage.
    EXPECT_EQ(help.out.rfind("Usage: addonsmith-inspect", 0), 0u);
    EXPECT_EQ(help.err, "");
}

// Every descriptor of the fuzz corpus that builds gives an image whose manifest the
// inspector finds consistent with its header.
TEST_F(InspectImageTest, NoCorpusImageHasManifestMismatch)
{
    int built = 0;
    for (const std::string &entry : directory_entries(DESCRIPTOR_CORPUS)) {
        // The add-on is rebuilt from scratch for each descriptor so files from the previous entry
        // cannot leak into it.
        remove_tree(addon);
        make_addon(read_file(std::string(DESCRIPTOR_CORPUS) + "/" + entry));
        // Descriptors that addonsmith refuses are skipped and do not count toward the built total.
        if (run_addonsmith({"-m", "KorvanaQ4"}, addon).exit_status != 0)
            continue;
        ++built;
        std::string image = build_image("KorvanaQ4", 0);
        run_result result = inspect({"--json", image});
        nlohmann::json report = nlohmann::json::parse(result.out, nullptr, false);
        for (const nlohmann::json &finding : report["findings"])
            EXPECT_NE(finding["name"], "manifest-mismatch") << entry << ": " << finding["message"];
        // The image is removed before the next descriptor builds its own.
        remove_tree(scratch + "/" + image.substr(image.rfind('/') + 1));
    }
    // Requiring at least 20 built images keeps the test from passing when almost no descriptor
    // builds.
    EXPECT_GE(built, 20);
}

TEST_F(InspectImageTest, JsonNamesEachFindingAndItsSeverity)
{
    make_addon(DEFAULT_DESCRIPTOR);
    // The set-user-ID bit on start.sh should produce the setuid-setgid warning.
    chmod((addon + "/start.sh").c_str(), 0755 | S_ISUID);
    std::string image = build_image("KorvanaQ4", 0);
    std::string bytes = read_file(image);
    // The word at offset 112 holds the format version; writing 3 where 2 is expected produces the
    // format-version error.
    set_header_word(bytes, 112, 3);
    write_file(image, bytes);
    nlohmann::json report = nlohmann::json::parse(inspect({"--json", image}).out, nullptr, false);
    EXPECT_EQ(report["findings"],
              nlohmann::json::parse(R"([{"name": "format-version", "severity": "error",
                                         "message": "format version is 3, expected 2"},
                                        {"name": "setuid-setgid", "severity": "warning", "file": "addon/start.sh",
                                         "message": "addon/start.sh: is set-user-ID; the device unpacks it so, running with the owner's rights"}])"));
    // The failures list holds only the messages of error findings; the setuid warning is absent
    // from it.
    EXPECT_EQ(report["failures"], nlohmann::json::array({"format version is 3, expected 2"}));
    // Ignoring setuid-setgid drops that warning and leaves only the format-version error.
    report = nlohmann::json::parse(inspect({"--json", "--ignore", "setuid-setgid", image}).out, nullptr, false);
    EXPECT_EQ(report["findings"].size(), 1u);
}

// The manual page names every finding; bash completion offers every warning to --ignore.
TEST_F(InspectImageTest, ManualPageNamesEveryFinding)
{
    std::string page = read_file(INSPECT_MAN_PAGE), completion = read_file(INSPECT_COMPLETION);
    for (int kind = 0; kind < FINDING_COUNT; ++kind) {
        std::string name = finding_name(static_cast<finding_id>(kind)), escaped;
        for (char character : name)
            escaped += character == '-' ? std::string("\\-") : std::string(1, character);
        EXPECT_NE(page.find(".B " + escaped + "\n"), std::string::npos) << name;
        // A name absent from the completion file must coincide with the finding being an error:
        // warnings must be offered to --ignore and errors must not.
        EXPECT_NE(completion.find(name) == std::string::npos, !finding_is_error(static_cast<finding_id>(kind))) << name;
    }
}

// Package names and versions that are fragments of keys, or hold blanks, are warned of;
// --strict makes those warnings fail the check.
TEST_F(InspectImageTest, HeaderValuesNoAuthorMeant)
{
    const std::string tail = "Packager: Ada\nAddonShowName: Hello\n";
    const struct {
        std::string descriptor;
        std::string findings;
    } cases[] = {
        {"Package: hello\nVersion: 1.00\n" + tail, ""},
        {"\xEF\xBB\xBFPackage: hello\n\tVersion: 1.00\n" + tail,
         "warning[suspect-header-value]: the header's package name \"ge: hello\" holds the tail of a key: apkg.rc "
         "likely starts with a byte order mark or has an indented key, and the build took the value from the line's "
         "start\n"
         "warning[suspect-header-value]: the header's version \": 1.00\" holds the tail of a key: apkg.rc likely starts "
         "with a byte order mark or has an indented key, and the build took the value from the line's start\n"},
        {"Package: hello\nVersion: 1.0 beta\n" + tail,
         "warning[suspect-header-value]: the header's version \"1.0 beta\" holds a blank, which the image's file name "
         "and the device's lists carry\n"},
        {"Package: h\xC3\xA9llo\nVersion: 1.00\n" + tail,
         "warning[suspect-header-value]: the header's package name \"h\\xC3\\xA9llo\" holds bytes outside printable "
         "ASCII\n"},
    };
    for (const auto &example : cases) {
        remove_tree(addon);
        make_addon(example.descriptor);
        std::string image = build_image("KorvanaQ4", 0);
        const std::string name = image.substr(image.rfind('/') + 1);
        // The two ignored findings are silenced so that stderr holds only the suspect-header-value
        // lines listed in each case.
        run_result result = inspect({"--ignore", "descriptor-bom", "--ignore", "non-root-owner", name});
        std::string expected;
        // Each finding line gets " [file name]" appended, with the name passed through printable;
        // the empty case adds nothing, so stderr must be empty.
        for (size_t start = 0; start < example.findings.size(); start = example.findings.find('\n', start) + 1)
            expected += example.findings.substr(start, example.findings.find('\n', start) - start) + " [" + printable(name) + "]\n";
        EXPECT_EQ(result.err, expected);
        // Warnings alone leave the status at 0.
        EXPECT_EQ(result.exit_status, 0);
        // Under --strict, any warning that was expected turns the status into 1.
        EXPECT_EQ(inspect({"--strict", "--ignore", "descriptor-bom", "--ignore", "non-root-owner", name}).exit_status,
                  expected.empty() ? 0 : 1);
        // Each case deletes its image so the next case starts without it.
        unlink(image.c_str());
    }
}
