// Reproducible builds: the same source and SOURCE_DATE_EPOCH give the same image, whoever
// builds it and wherever; bad values fail before anything is written.
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "image_reading.h"
#include "test_support.h"

// Checks that building an add-on under a fixed SOURCE_DATE_EPOCH gives byte-identical images
// across builders, file orders, umasks, time zones, clocks and environments. It also checks that
// malformed or out-of-range epochs are rejected before any file appears. The fixture makes a
// scratch directory per test, plus an optional second one on another file system, and TearDown
// removes both. copy_example builds source trees with controlled creation order, permissions and
// owner. first_members lists an image's leading tar entries so tests can compare normalized modes,
// owners and times.
static const char EPOCH[] = "SOURCE_DATE_EPOCH=1700000000";  // 2023-11-14 22:13:20 UTC

class ReproducibleTest : public ::testing::Test {
protected:
    void SetUp() override { scratch = make_scratch_directory(); }
    void TearDown() override
    {
        remove_tree(scratch);
        // elsewhere stays empty unless the first test created a /dev/shm directory, so only then
        // is there a second tree to remove.
        if (!elsewhere.empty())
            remove_tree(elsewhere);
    }

    // A copy of the example add-on as parent/myaddon, its files created in sorted or reverse
    // order under `umask`, given to nobody when `nobody` is set.
    std::string copy_example(const std::string &parent, int reverse, const char *umask, int nobody = 0)
    {
        mkdir(parent.c_str(), 0777);
        // The script gets parent as $0, the argument after the script at run_program below, so it
        // is quoted there rather than spliced in. Directories are made first so every cp target
        // exists. Sorting files with -r changes the order in which the second tree's entries are
        // created. umask governs the modes that mkdir -p and cp give.
        std::string command = std::string("umask ") + umask + " && cd '" + EXAMPLE_ADDON +
                              "' && find . -type d | sort | while read -r d; do mkdir -p \"$0/myaddon/$d\"; done"
                              " && find . -type f | sort " + (reverse ? "-r" : "") +
                              " | while read -r f; do cp \"$f\" \"$0/myaddon/$f\"; done" +
                              (nobody ? " && chown -R nobody:nogroup \"$0\"" : "");
        EXPECT_EQ(run_program({"/bin/sh", "-c", command, parent}, "/").exit_status, 0);
        return parent + "/myaddon";
    }

    // The first members of an image's payload as tar lists them: mode, owner, date, time, name.
    std::string first_members(const std::string &image_path, int count)
    {
        image_fields image;
        if (!read_image(image_path, image))
            return "unreadable image";
        std::string listing = scratch + "/listing.tgz";
        write_file(listing, image.payload);
        // TZ=UTC0 makes tar print times in UTC. awk keeps tar's fields 1, 2, 4, 5 and 6 and drops
        // the size in field 3; head keeps the first count lines.
        return run_shell("TZ=UTC0 tar tvzf '" + listing + "' | awk '{print $1, $2, $4, $5, $6}' | head -" +
                         std::to_string(count))
            .out;
    }

    std::string scratch, elsewhere;
};

TEST_F(ReproducibleTest, SameSourceAndEpochGiveTheSameImageWhoeverBuilds)
{
    // The second builder: nobody where we can drop to it, another file system where /dev/shm
    // is one, another umask, time zone, creation order, clock and set-ID bits.
    std::string tool_for_nobody = addonsmith_for_nobody(scratch);
    // This stays a sibling of scratch/a unless /dev/shm lies on another device and is writable, in
    // which case both the tree and the image go there.
    std::string other_parent = scratch + "/b";
    struct stat here, shm;
    if (stat(scratch.c_str(), &here) == 0 && stat("/dev/shm", &shm) == 0 && here.st_dev != shm.st_dev &&
        access("/dev/shm", W_OK) == 0) {
        char pattern[] = "/dev/shm/addonsmith-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        // mkdtemp creates the directory as 0700; widening it lets a build running as nobody reach
        // the tree inside.
        chmod(pattern, 0755);
        elsewhere = pattern;
        other_parent = elsewhere + "/b";
    }
    std::string first = copy_example(scratch + "/a", 0, "022");
    // Only the first tree's www carries set-ID and sticky bits (03755), so equal images show those
    // bits do not reach the image.
    ASSERT_EQ(chmod((first + "/www").c_str(), 03755), 0);
    // The second tree differs in every way at once: reverse creation order, umask 077 (files 0600,
    // directories 0700), and owner nobody when a tool runnable as nobody exists.
    std::string second = copy_example(other_parent, 1, "077", !tool_for_nobody.empty());
    // These two files are newer than the epoch, yet the listing below still expects the epoch time
    // for apkg.rc, so later times must be clamped.
    ASSERT_EQ(run_shell("touch -d @1800000000 apkg.rc www/index.html", second).exit_status, 0);

    // Used as the whole PATH in two cases. The gzip-only folder lacks pigz, so that case expects
    // the gzip warning on stderr.
    std::string gzip_only = command_folder(scratch + "/gzip-only", {"tar", "gzip", "cat"});
    std::string openssl_alone = command_folder(scratch + "/openssl-alone", {"tar", "pigz", "openssl", "cat"});
    // A signed image has apkg.sign as its third member, which pushes clean.sh past the four
    // entries listed. An unsigned image has clean.sh fourth.
    const std::string signed_members = "-rw-r--r-- 0/0 2023-11-14 22:13 myaddon/apkg.sign\n";
    const std::string unsigned_members = "-rwxr-xr-x 0/0 2023-11-14 22:13 myaddon/clean.sh\n";

    // The second builder's environment also asks tar and the compressors for other bytes.
    const std::vector<std::string> options{"GZIP=-9", "PIGZ=-9 -K", "POSIXLY_CORRECT=1",
                                           "TAR_OPTIONS=--no-recursion --exclude=*.html"};
    // For each case, arguments and environment go to both builds, second_only goes to the second
    // alone, and err is the stderr both must print.
    const struct {
        const char *label;
        std::vector<std::string> arguments, environment, second_only;
        std::string err;
    } cases[] = {
        {"pigz, signed", {"-s", "-m", "KorvanaQ2"}, {EPOCH}, {}, OPENSSL_KEY_WARNING},
        {"pigz, unsigned", {"-m", "KorvanaQ2"}, {EPOCH}, options, ""},
        {"gzip only", {"-m", "KorvanaQ2"}, {EPOCH, "PATH=" + gzip_only}, options,
         "addonsmith: pigz is not on the PATH; this image is compressed by gzip and matches only reproducible builds "
         "made without pigz\n"},
        {"signed, no command but the archive's, openssl and cat", {"-s", "-m", "KorvanaQ2"},
         {EPOCH, "PATH=" + openssl_alone}, {}, OPENSSL_KEY_WARNING},
    };
    // The bracketed part is the epoch's date as MMDDYYYY in UTC: 1700000000 gives 11142023.
    const std::string image_name = "KorvanaQ2_hello_1.00.bin(11142023)";
    for (const auto &entry : cases) {
        std::vector<std::string> first_run{ADDONSMITH_BINARY};
        first_run.insert(first_run.end(), entry.arguments.begin(), entry.arguments.end());
        // The shell applies umask 077 and then execs the tool ($0) with the case's arguments
        // ("$@").
        std::vector<std::string> second_run{"/bin/sh", "-c", "umask 077 && exec \"$0\" \"$@\"",
                                            tool_for_nobody.empty() ? ADDONSMITH_BINARY : tool_for_nobody};
        second_run.insert(second_run.end(), entry.arguments.begin(), entry.arguments.end());
        if (!tool_for_nobody.empty())
            second_run = as_nobody(second_run);
        std::vector<std::string> first_environment = entry.environment, second_environment = entry.environment;
        first_environment.emplace_back("TZ=UTC");
        // Kiritimati is far ahead of UTC, so any date taken in local time would differ between the
        // two builds.
        second_environment.emplace_back("TZ=Pacific/Kiritimati");
        second_environment.insert(second_environment.end(), entry.second_only.begin(), entry.second_only.end());

        run_result one = run_program(first_run, first, first_environment);
        // Sleeping past a second boundary means any use of the current time would change the
        // second image's bytes.
        usleep(1100000);  // another second on the clock
        run_result two = run_program(second_run, second, second_environment);
        ASSERT_EQ(one.exit_status, 0) << entry.label << ": " << one.err;
        ASSERT_EQ(two.exit_status, 0) << entry.label << ": " << two.err;
        EXPECT_EQ(one.err, entry.err) << entry.label;
        EXPECT_EQ(two.err, entry.err) << entry.label;
        // The image is written into the parent of the add-on directory, next to it.
        std::string bytes = read_file(scratch + "/a/" + image_name);
        ASSERT_FALSE(bytes.empty()) << entry.label;
        EXPECT_EQ(read_file(other_parent + "/" + image_name), bytes) << entry.label;

        EXPECT_EQ(first_members(scratch + "/a/" + image_name, 4),
                  "drwxr-xr-x 0/0 2023-11-14 22:13 myaddon/\n"
                  "-rw-r--r-- 0/0 2023-11-14 22:13 myaddon/apkg.rc\n" +
                      (entry.arguments[0] == "-s" ? signed_members : "") +
                      "-rw-r--r-- 0/0 2023-11-14 22:13 myaddon/apkg.xml\n" +
                      (entry.arguments[0] == "-s" ? "" : unsigned_members))
            << entry.label;
        // Signed cases also check that the apkg.sign member taken from the payload deciphers to
        // "hello\n".
        if (entry.arguments[0] == "-s") {
            image_fields image;
            ASSERT_TRUE(read_image(scratch + "/a/" + image_name, image));
            EXPECT_EQ(decipher_signature(extract_payload_member(image.payload, "myaddon/apkg.sign", scratch), scratch),
                      "hello\n")
                << entry.label;
        }
    }
}

// With the epoch ahead of the clock, what the build writes itself and the top directory carry
// the epoch, while the author's older files keep their own times.
TEST_F(ReproducibleTest, EpochAheadOfTheClockStillGivesTheSameImage)
{
    std::string addon = copy_example(scratch + "/a", 0, "022");
    // 1800000000 is older than this test's epoch, so apkg.rc keeps it, listed below as 2027-01-15
    // 08:00 UTC.
    ASSERT_EQ(run_shell("touch -d @1800000000 apkg.rc", addon).exit_status, 0);
    const std::string image = scratch + "/a/KorvanaQ2_hello_1.00.bin(01012100)";
    std::string bytes;
    for (int build = 0; build < 2; ++build) {
        if (build > 0)
            usleep(1100000);  // another second on the clock
        // Both builds overwrite the same image path, so the first build's bytes are saved and
        // compared after the second.
        run_result result = run_addonsmith({"-s", "-m", "KorvanaQ2"}, addon, {"SOURCE_DATE_EPOCH=4102444800"});
        ASSERT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.err, OPENSSL_KEY_WARNING);
        if (build == 0)
            bytes = read_file(image);
    }
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(read_file(image), bytes);
    EXPECT_EQ(first_members(image, 4), "drwxr-xr-x 0/0 2100-01-01 00:00 myaddon/\n"
                                       "-rw-r--r-- 0/0 2027-01-15 08:00 myaddon/apkg.rc\n"
                                       "-rw-r--r-- 0/0 2100-01-01 00:00 myaddon/apkg.sign\n"
                                       "-rw-r--r-- 0/0 2100-01-01 00:00 myaddon/apkg.xml\n");
}

TEST_F(ReproducibleTest, EpochGivesBothDatesInUtc)
{
    // The cases cover the smallest epoch (0), the largest accepted (253402300799, which gives
    // 99991231), a 12-character value with leading zeros, and time zones on both sides of UTC. The
    // file name takes the date as MMDDYYYY, and apkg.xml's <date> takes it as YYYYMMDD.
    const struct {
        const char *epoch, *time_zone, *name_date, *build_date;
    } cases[] = {
        {"0", "UTC", "01011970", "19700101"},
        {"1700000000", "Pacific/Kiritimati", "11142023", "20231114"},
        {"253402300799", "America/Adak", "12319999", "99991231"},
        {"001700000000", "UTC", "11142023", "20231114"},
    };
    std::string addon = scratch + "/myaddon";
    create_addon(addon, standard_descriptor());
    for (const auto &entry : cases) {
        run_result result = run_addonsmith({"-m", "Korvana"}, addon,
                                           {std::string("SOURCE_DATE_EPOCH=") + entry.epoch,
                                            std::string("TZ=") + entry.time_zone});
        ASSERT_EQ(result.exit_status, 0) << entry.epoch << ": " << result.err;
        EXPECT_TRUE(path_exists(scratch + "/Korvana_myaddon_1.00.bin(" + entry.name_date + ")")) << entry.epoch;
        EXPECT_NE(read_file(addon + "/apkg.xml").find(std::string("<date>") + entry.build_date + "</date>"),
                  std::string::npos)
            << entry.epoch;
    }
}

TEST_F(ReproducibleTest, BadEpochFailsBeforeAnythingIsWritten)
{
    std::string addon = scratch + "/myaddon";
    create_addon(addon, standard_descriptor());
    // Rejected values include: empty, letters, signs, a space, a fraction, hex, one past the
    // maximum, 20 digits, and a 13-character zero-padded value, although the 12-character padded
    // form passes in the previous test.
    for (const char *value : {"", "abc", "-1", "+5", " 5", "1.5", "0x10", "253402300800", "0001700000000", "99999999999999999999"}) {
        run_result result = run_addonsmith({"-m", "KorvanaQ4"}, addon, {std::string("SOURCE_DATE_EPOCH=") + value});
        // A signal here would mean a crash, and a crash could also leave no output, so it is ruled
        // out first.
        ASSERT_EQ(result.signal, 0);
        EXPECT_EQ(result.exit_status, 255) << value;
        EXPECT_EQ(result.out, "") << value;
        EXPECT_EQ(result.err, std::string("ERROR: SOURCE_DATE_EPOCH must be a number of seconds since 1970, at most "
                                          "253402300799: \"") +
                                  value + "\"\n");
        // Only the add-on folder remains, so no image was made; the next check shows apkg.xml was
        // not written either.
        EXPECT_EQ(directory_entries(scratch), std::vector<std::string>{"myaddon"}) << value;
        EXPECT_FALSE(path_exists(addon + "/apkg.xml")) << value;
    }
}
