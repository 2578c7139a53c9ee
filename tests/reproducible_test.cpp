// Reproducible builds: the same source and SOURCE_DATE_EPOCH give the same image, whoever
// builds it and wherever; bad values fail before anything is written.
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "image_reading.h"
#include "test_support.h"

static const char EPOCH[] = "SOURCE_DATE_EPOCH=1700000000";  // 2023-11-14 22:13:20 UTC

class ReproducibleTest : public ::testing::Test {
protected:
    void SetUp() override { scratch = make_scratch_directory(); }
    void TearDown() override
    {
        remove_tree(scratch);
        if (!elsewhere.empty())
            remove_tree(elsewhere);
    }

    // A copy of the example add-on as parent/myaddon, its files created in sorted or reverse
    // order under `umask`, with `owner`.
    std::string copy_example(const std::string &parent, int reverse, const char *umask, const char *owner)
    {
        mkdir(parent.c_str(), 0777);
        std::string command = std::string("umask ") + umask + " && cd '" + EXAMPLE_ADDON +
                              "' && find . -type d | sort | while read -r d; do mkdir -p \"$0/myaddon/$d\"; done"
                              " && find . -type f | sort " + (reverse ? "-r" : "") +
                              " | while read -r f; do cp \"$f\" \"$0/myaddon/$f\"; done && chown -R " + owner +
                              " \"$0\"";
        EXPECT_EQ(run_program({"/bin/sh", "-c", command, parent}, "/").exit_status, 0);
        return parent + "/myaddon";
    }

    std::string scratch, elsewhere;
};

TEST_F(ReproducibleTest, SameSourceAndEpochGiveTheSameImageWhoeverBuilds)
{
    // The second builder: another user where we can drop to nobody, another file system
    // where /dev/shm is one, another umask, time zone, creation order and clock.
    int other_user = can_drop_to_nobody();
    std::string other_parent = scratch + "/b";
    struct stat here, shm;
    if (stat(scratch.c_str(), &here) == 0 && stat("/dev/shm", &shm) == 0 && here.st_dev != shm.st_dev &&
        access("/dev/shm", W_OK) == 0) {
        char pattern[] = "/dev/shm/addonsmith-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        chmod(pattern, 0755);
        elsewhere = pattern;
        other_parent = elsewhere + "/b";
    }
    std::string first = copy_example(scratch + "/a", 0, "022", "root:root");
    std::string second = copy_example(other_parent, 1, "077", other_user ? "nobody:nogroup" : "root:root");
    ASSERT_EQ(run_shell("touch -d @1800000000 apkg.rc www/index.html", second).exit_status, 0);

    std::string gzip_only = command_folder(scratch + "/gzip-only", {"tar", "gzip", "cat"});

    // The second builder's environment also asks tar and the compressors for other bytes.
    const std::vector<std::string> options{"GZIP=-9", "PIGZ=-9 -K", "POSIXLY_CORRECT=1",
                                           "TAR_OPTIONS=--no-recursion --exclude=*.html"};
    const struct {
        const char *label;
        std::vector<std::string> arguments, environment, second_only;
    } cases[] = {
        {"pigz, signed", {"-s", "-m", "KorvanaQ2"}, {EPOCH}, {}},
        {"pigz, unsigned", {"-m", "KorvanaQ2"}, {EPOCH}, options},
        {"gzip only", {"-m", "KorvanaQ2"}, {EPOCH, "PATH=" + gzip_only}, options},
    };
    const std::string image_name = "KorvanaQ2_hello_1.00.bin(11142023)";
    for (const auto &entry : cases) {
        std::vector<std::string> first_run{ADDONSMITH_BINARY};
        first_run.insert(first_run.end(), entry.arguments.begin(), entry.arguments.end());
        std::vector<std::string> second_run{"/bin/sh", "-c", "umask 077 && exec \"$0\" \"$@\"", ADDONSMITH_BINARY};
        second_run.insert(second_run.end(), entry.arguments.begin(), entry.arguments.end());
        if (other_user)
            second_run = as_nobody(second_run);
        std::vector<std::string> first_environment = entry.environment, second_environment = entry.environment;
        first_environment.emplace_back("TZ=UTC");
        second_environment.emplace_back("TZ=Pacific/Kiritimati");
        second_environment.insert(second_environment.end(), entry.second_only.begin(), entry.second_only.end());

        run_result one = run_program(first_run, first, first_environment);
        usleep(1100000);  // another second on the clock
        run_result two = run_program(second_run, second, second_environment);
        ASSERT_EQ(one.exit_status, 0) << entry.label << ": " << one.err;
        ASSERT_EQ(two.exit_status, 0) << entry.label << ": " << two.err;
        std::string bytes = read_file(scratch + "/a/" + image_name);
        ASSERT_FALSE(bytes.empty()) << entry.label;
        EXPECT_EQ(read_file(other_parent + "/" + image_name), bytes) << entry.label;

        image_fields image;
        ASSERT_TRUE(read_image(scratch + "/a/" + image_name, image));
        std::string listing = scratch + "/listing.tgz";
        write_file(listing, image.payload);
        run_result members = run_shell("TZ=UTC0 tar tvzf '" + listing + "' | awk '{print $1, $2, $4, $5, $6}' | head -4");
        EXPECT_EQ(members.out, "drwxr-xr-x 0/0 2023-11-14 22:13 myaddon/\n"
                               "-rw-r--r-- 0/0 2023-11-14 22:13 myaddon/apkg.rc\n" +
                                   std::string(entry.arguments[0] == "-s"
                                                   ? "-rw-r--r-- 0/0 2023-11-14 22:13 myaddon/apkg.sign\n"
                                                   : "") +
                                   "-rw-r--r-- 0/0 2023-11-14 22:13 myaddon/apkg.xml\n" +
                                   (entry.arguments[0] == "-s" ? "" : "-rwxr-xr-x 0/0 2023-11-14 22:13 myaddon/clean.sh\n"))
            << entry.label;
        if (entry.arguments[0] == "-s") {
            EXPECT_EQ(decipher_signature(extract_payload_member(image.payload, "myaddon/apkg.sign", scratch), scratch),
                      "hello\n");
        }
    }
}

TEST_F(ReproducibleTest, EpochGivesBothDatesInUtc)
{
    const struct {
        const char *epoch, *time_zone, *name_date, *build_date;
    } cases[] = {
        {"0", "UTC", "01011970", "19700101"},
        {"1700000000", "Pacific/Kiritimati", "11142023", "20231114"},
        {"253402300799", "America/Adak", "12319999", "99991231"},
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
    for (const char *value : {"", "abc", "-1", "+5", " 5", "1.5", "0x10", "253402300800", "99999999999999999999"}) {
        run_result result = run_addonsmith({"-m", "KorvanaQ4"}, addon, {std::string("SOURCE_DATE_EPOCH=") + value});
        ASSERT_EQ(result.signal, 0);
        EXPECT_EQ(result.exit_status, 255) << value;
        EXPECT_EQ(result.out, "") << value;
        EXPECT_EQ(result.err, std::string("ERROR: SOURCE_DATE_EPOCH must be a number of seconds since 1970, at most "
                                          "253402300799: \"") +
                                  value + "\"\n");
        EXPECT_EQ(directory_entries(scratch), std::vector<std::string>{"myaddon"}) << value;
        EXPECT_FALSE(path_exists(addon + "/apkg.xml")) << value;
    }
}
