// The payload's two compressors, end to end: pigz when the host has it, plain gzip otherwise.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "image/shell_command.h"
#include "image_reading.h"
#include "test_support.h"

class PayloadCompressorTest : public ::testing::Test {
protected:
    void SetUp() override { scratch = make_scratch_directory(); }
    void TearDown() override { remove_tree(scratch); }

    // The add-on "myaddon" in `parent`: text in a nested folder beside a few hundred KiB that
    // do not compress, enough for pigz to split the work into several blocks.
    static void make_addon(const std::string &parent)
    {
        std::string addon = parent + "/myaddon";
        mkdir(parent.c_str(), 0755);
        create_addon(addon, standard_descriptor());
        mkdir((addon + "/www").c_str(), 0755);
        mkdir((addon + "/www/css").c_str(), 0755);
        mkdir((addon + "/bin").c_str(), 0755);
        std::string page;
        for (int line = 0; line < 4000; ++line)
            page += "<p>line " + std::to_string(line) + " of the greeting page</p>\n";
        write_file(addon + "/www/index.html", page);
        write_file(addon + "/www/css/site.css", "body { margin: 0; }\n");
        write_file(addon + "/bin/runtime.img", pseudo_random_bytes(3 * 131072 + 17, 0x4F6CDD1Du));
    }

    // A folder to serve as the whole PATH: links to tar and cat, and gzip (and pigz when
    // `with_pigz`) behind wrappers that note each call in `log`, so the test sees which
    // compressor ran.
    static void make_search_path(const std::string &directory, bool with_pigz, const std::string &log)
    {
        ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
        for (const char *command : {"tar", "cat"}) {
            std::string target = find_command(command);
            ASSERT_FALSE(target.empty()) << command << " is not installed";
            ASSERT_EQ(symlink(target.c_str(), (directory + "/" + command).c_str()), 0);
        }
        std::vector<std::string> compressors = {"gzip"};
        if (with_pigz)
            compressors.push_back("pigz");
        for (const std::string &compressor : compressors) {
            std::string target = find_command(compressor);
            ASSERT_FALSE(target.empty()) << compressor << " is not installed";
            write_file(directory + "/" + compressor,
                       "#!/bin/sh\necho " + compressor + " >> " + shell_quote(log) + "\nexec " + shell_quote(target) +
                           " \"$@\"\n",
                       0755);
        }
    }

    // Builds `parent`/myaddon for KorvanaQ4 with only the commands above on PATH, checks the
    // run and the image, unpacks the payload into `unpacked` and returns the compressors that
    // ran, one a line.
    void build_and_check(const std::string &parent, bool with_pigz, const std::string &unpacked,
                         std::string &compressors_run)
    {
        make_addon(parent);
        std::string log = parent + ".log";
        make_search_path(parent + ".bin", with_pigz, log);
        if (HasFatalFailure())
            return;

        run_result run = run_addonsmith({"-m", "KorvanaQ4"}, parent + "/myaddon", {"PATH=" + parent + ".bin"});
        ASSERT_EQ(run.signal, 0) << "the tool was killed by a signal";
        ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
        EXPECT_EQ(run.err, "");
        compressors_run = read_file(log);

        // Found by its prefix: the date in the name may have turned during the run.
        const std::string image_prefix = "KorvanaQ4_myaddon_1.00.bin(";
        std::vector<std::string> images;
        for (const std::string &entry : directory_entries(parent))
            if (entry.compare(0, image_prefix.size(), image_prefix) == 0)
                images.push_back(entry);
        ASSERT_EQ(images.size(), 1u) << "images in the parent directory";
        const std::string image_name = images[0];

        image_fields image;
        ASSERT_TRUE(read_image(parent + "/" + image_name, image));
        EXPECT_EQ(image.payload_checksum, reference_checksum(image.payload));
        EXPECT_EQ(image.payload_length, image.payload.size());

        std::string payload_path = parent + ".payload.tgz";
        write_file(payload_path, image.payload);
        run_result test = run_program({"gzip", "-t", payload_path}, scratch);
        EXPECT_EQ(test.exit_status, 0) << "not one whole gzip stream: " << test.err;

        std::vector<std::string> members = list_payload_members(image.payload, scratch);
        std::string listing;
        for (const std::string &member : members)
            listing += member + "\n";
        ASSERT_NE(listing.find("myaddon/apkg.xml\n"), std::string::npos) << listing;
        // tar's own listing of the members, in archive order, straight before the image's name.
        EXPECT_NE(run.out.find("\n" + listing + "***[../" + image_name + "]\n"), std::string::npos)
            << "members:\n" << listing << "stdout:\n" << run.out;

        ASSERT_EQ(mkdir(unpacked.c_str(), 0755), 0);
        run_result unpack = run_program({"tar", "-xzf", payload_path, "-C", unpacked}, scratch);
        ASSERT_EQ(unpack.exit_status, 0) << unpack.err;
        run_result compare = run_program({"diff", "-r", parent + "/myaddon", unpacked + "/myaddon"}, scratch);
        EXPECT_EQ(compare.exit_status, 0) << "the payload does not unpack to the add-on directory:\n"
                                          << compare.out;
    }

    std::string scratch;
};

TEST_F(PayloadCompressorTest, FallsBackToGzipWithoutPigz)
{
    std::string compressors_run;
    build_and_check(scratch + "/gzip-only", false, scratch + "/unpacked-gzip", compressors_run);
    if (HasFatalFailure())
        return;
    EXPECT_EQ(compressors_run, "gzip\n");
}

TEST_F(PayloadCompressorTest, CompressesThroughPigzToTheSameFilesAsGzip)
{
    if (find_command("pigz").empty())
        GTEST_SKIP() << "pigz is not installed (scripts/test.sh installs it)";
    std::string pigz_run, gzip_run;
    build_and_check(scratch + "/with-pigz", true, scratch + "/unpacked-pigz", pigz_run);
    build_and_check(scratch + "/gzip-only", false, scratch + "/unpacked-gzip", gzip_run);
    if (HasFatalFailure())
        return;
    EXPECT_EQ(pigz_run, "pigz\n");
    // The manifest carries the build date, which may turn between the two builds; each build
    // above has already matched its own against the add-on directory.
    run_result compare = run_program({"diff", "-r", "--exclude=apkg.xml", scratch + "/unpacked-pigz",
                                      scratch + "/unpacked-gzip"},
                                     scratch);
    EXPECT_EQ(compare.exit_status, 0) << compare.out;
}
