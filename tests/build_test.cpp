// Whole builds end to end, with every output image read back independently.
#include <algorithm>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "image_reading.h"
#include "test_support.h"

// This is the exact text an unsigned build prints, with a bold-red ANSI start and a reset;
// expected_output adds it only when is_signed is 0.
static const char UNSIGNED_WARNING[] =
    "\n\x1b[31;1mWARNING: Addon has not been SIGNED for official release! Use '-s'.\n\x1b[0m\n\n";

class BuildTest : public AddonBuildTest {
protected:
    void SetUp() override
    {
        // The base fixture makes the add-on first; the www folder and its page are then added so
        // that every payload holds a subfolder.
        AddonBuildTest::SetUp();
        mkdir((addon + "/www").c_str(), 0755);
        write_file(addon + "/www/index.html", "<p>hello</p>\n");
    }

    // Everything a successful build prints, given the members tar listed.
    static std::string expected_output(const std::vector<std::string> &members, const std::string &model,
                                       const image_fields &image, int is_signed,
                                       const std::string &firmware = "MinFWVer: [2.10]\nMaxFWVer: [3.00]\n",
                                       const std::string &package = "myaddon",
                                       const std::string &version = "1.00",
                                       const std::string &packager = "Ann Example")
    {
        // The banner comes first, then the firmware lines from the descriptor, then one line per
        // member in the order tar listed them.
        std::string output = banner() + firmware;
        for (const std::string &member : members)
            output += member + "\n";
        // The image name is model_package_version.bin(date), printed with "../" because the build
        // runs inside the add-on and writes to its parent.
        std::string relative = "../" + model + "_" + package + "_" + version + ".bin(" + name_date_today() + ")";
        char numbers[128];
        // The length is cast through int32_t before printing, so a payload of 2^31 bytes or more
        // would print as a negative number. The checksum prints in uppercase hex without leading
        // zeros.
        std::snprintf(numbers, sizeof numbers, "\nheader length:\t\t%ld\nheader checksum:\t%lX\n",
                      static_cast<long>(static_cast<int32_t>(image.payload_length)),
                      static_cast<unsigned long>(image.payload_checksum));
        output += "***[" + relative + "]\n";
        // These labels must match the build's output byte for byte, spelling included.
        output += "\nNAS type:\t\t" + model + "\nmodule name:\t\t" + package +
                  "\nmodule versioin:\t" + version + "\npackager:\t\t" + packager + "\n" + numbers +
                  "\nAdd-ons \"" + relative + "\" create!\n\n";
        if (!is_signed)
            output += UNSIGNED_WARNING;
        return output;
    }

    // Checks the header against the model row and the payload against the header.
    void expect_sound_image(const image_fields &image, const std::string &tag, uint32_t model_id,
                            uint32_t is_signed)
    {
        // The tag is compared as a std::string, so the embedded zero byte of the six-letter tags
        // is part of the comparison.
        EXPECT_EQ(image.platform_tag, tag);
        EXPECT_EQ(image.package_name, "myaddon");
        EXPECT_EQ(image.version, "1.00");
        EXPECT_EQ(image.format_version, 2u);
        EXPECT_EQ(image.product_id, 0u);
        // The product_id of 0 and custom_id of 20 come from every model table row; the model_id
        // comes from the row under test.
        EXPECT_EQ(image.custom_id, 20u);
        EXPECT_EQ(image.model_id, model_id);
        EXPECT_EQ(image.is_signed, is_signed);
        // All 60 reserved bytes must be zero.
        EXPECT_EQ(image.reserved, std::string(60, '\0'));
        EXPECT_EQ(image.payload_length, image.payload.size());
        // The checksum is recomputed from the payload by the test's own routine, so the header
        // cannot merely agree with itself.
        EXPECT_EQ(image.payload_checksum, reference_checksum(image.payload));
    }
};

TEST_F(BuildTest, EveryModelGetsItsOwnHeader)
{
    // Each row gives the tag and model_id the header must carry for that model name.
    struct row {
        const char *model;
        std::string tag;
        uint32_t model_id;
    } rows[] = {
        {"KorvanaQ4", "BrisaneZ", 0},
        {"KorvanaQ2", "CoraltoZ", 1},
        {"KorvanaDuo", "CoraltoZ", 1},
        {"Korvana", "DunmoreZ", 2},
        {"KorvanaQ4100", std::string("Ferlin\0Z", 8), 3},
        {"KorvanaR4100", std::string("Gavlin\0Z", 8), 5},
        {"KorvanaQ2100", "HolmiraZ", 4},
        {"KorvanaR2100", std::string("Isella\0Z", 8), 6},
        {"KorvanaDuoG2", "JasperiZ", 1},
    };
    // Each model is built in turn from the same add-on, and each build's image is read back and
    // checked against its row.
    for (const row &expected : rows) {
        run_result result = run_addonsmith({"-m", expected.model}, addon);
        ASSERT_EQ(result.signal, 0);
        ASSERT_EQ(result.exit_status, 0) << result.err;
        image_fields image;
        ASSERT_TRUE(read_image(image_path(expected.model), image)) << expected.model;
        expect_sound_image(image, expected.tag, expected.model_id, 0);
        EXPECT_EQ(result.out, expected_output(list_payload_members(image.payload, scratch), expected.model, image, 0));
        EXPECT_EQ(result.err, "");
    }
    // Nine images with distinct names plus the add-on folder make 10 entries, so no model's image
    // overwrote another's.
    EXPECT_EQ(directory_entries(parent).size(), 10u);
}

TEST_F(BuildTest, PayloadHoldsTheWholeDirectoryUnderItsName)
{
    // A leftover signature from an earlier signed build must not survive an unsigned one.
    write_file(addon + "/apkg.sign", "stale");
    run_result result = run_addonsmith({"-E", "-m", "KorvanaQ4"}, addon);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_FALSE(path_exists(addon + "/apkg.sign"));
    image_fields image;
    ASSERT_TRUE(read_image(image_path("KorvanaQ4"), image));
    std::vector<std::string> members = list_payload_members(image.payload, scratch);
    // The members are sorted so the comparison does not depend on tar's order.
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, (std::vector<std::string>{
                           "myaddon/", "myaddon/apkg.rc", "myaddon/apkg.xml", "myaddon/clean.sh",
                           "myaddon/init.sh", "myaddon/install.sh", "myaddon/preinst.sh",
                           "myaddon/remove.sh", "myaddon/start.sh", "myaddon/stop.sh",
                           "myaddon/www/", "myaddon/www/index.html"}));
    EXPECT_EQ(extract_payload_member(image.payload, "myaddon/apkg.xml", scratch), read_file(addon + "/apkg.xml"));
    EXPECT_NE(read_file(addon + "/apkg.xml").find("<date>" + build_date_today() + "</date>"),
              std::string::npos);
    // tail -c +201 drops the first 200 bytes, and what remains must be a complete gzip stream.
    EXPECT_EQ(run_shell("tail -c +201 '" + image_path("KorvanaQ4") + "' | gzip -t").exit_status, 0);
    // Only the image and the add-on are left, so the build leaves no temporary files in the
    // parent.
    EXPECT_EQ(directory_entries(parent),
              (std::vector<std::string>{"KorvanaQ4_myaddon_1.00.bin(" + name_date_today() + ")", "myaddon"}));
}

TEST_F(BuildTest, SignedBuildCarriesADecipherableSignature)
{
    run_result result = run_addonsmith({"-s", "-m", "KorvanaQ2"}, addon);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    image_fields image;
    ASSERT_TRUE(read_image(image_path("KorvanaQ2"), image));
    expect_sound_image(image, "CoraltoZ", 1, 1);
    std::vector<std::string> members = list_payload_members(image.payload, scratch);
    EXPECT_NE(std::find(members.begin(), members.end(), "myaddon/apkg.sign"), members.end());
    // The signature, taken from inside the payload, must decipher to the package name followed by
    // a newline.
    EXPECT_EQ(decipher_signature(extract_payload_member(image.payload, "myaddon/apkg.sign", scratch), scratch),
              "myaddon\n");
    EXPECT_EQ(result.out, expected_output(members, "KorvanaQ2", image, 1));
    // openssl's own notice about its default key derivation is all that reaches stderr.
    EXPECT_EQ(result.err, OPENSSL_KEY_WARNING);
}

TEST_F(BuildTest, RebuildReplacesTheImage)
{
    ASSERT_EQ(run_addonsmith({"-m", "KorvanaQ4"}, addon).exit_status, 0);
    image_fields first;
    ASSERT_TRUE(read_image(image_path("KorvanaQ4"), first));
    write_file(addon + "/www/index.html", std::string(5000, 'x'));
    // Both builds fall on the same date and name the same image, so the signed rebuild must
    // replace the unsigned one.
    ASSERT_EQ(run_addonsmith({"-s", "-m", "KorvanaQ4"}, addon).exit_status, 0);
    image_fields second;
    ASSERT_TRUE(read_image(image_path("KorvanaQ4"), second));
    EXPECT_EQ(second.is_signed, 1u);
    EXPECT_EQ(extract_payload_member(second.payload, "myaddon/www/index.html", scratch), std::string(5000, 'x'));
    // Two entries remain in the parent, the add-on and one image, so no second image appears.
    EXPECT_EQ(directory_entries(parent).size(), 2u);
}

TEST_F(BuildTest, HostileNamesAreTakenLiterally)
{
    // The quotes, $(), backticks and ; would create a "pwned" file if any of them reached a shell
    // unquoted.
    const std::string hostile = "a b\"c'd$(touch pwned)`touch pwned`;touch pwned";
    std::string odd_addon = parent + "/" + hostile;
    create_addon(odd_addon, "Package: " + hostile + "\nVersion: 1'$(touch pwned)\nPackager: a\nAddonShowName: s\n");
    run_result result = run_addonsmith({"-s", "-m", "Korvana"}, odd_addon);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    image_fields image;
    ASSERT_TRUE(read_image(image_path("Korvana", hostile, "1'$(touch pwned)"), image));
    EXPECT_EQ(image.package_name, hostile);
    EXPECT_EQ(image.payload_checksum, reference_checksum(image.payload));
    EXPECT_EQ(extract_payload_member(image.payload, hostile + "/apkg.rc", scratch), read_file(odd_addon + "/apkg.rc"));
    EXPECT_EQ(decipher_signature(read_file(odd_addon + "/apkg.sign"), scratch), hostile + "\n");
    // The three checks cover every working directory a stray command could have run in.
    EXPECT_FALSE(path_exists(parent + "/pwned"));
    EXPECT_FALSE(path_exists(scratch + "/pwned"));
    EXPECT_FALSE(path_exists(odd_addon + "/pwned"));
}

TEST_F(BuildTest, LongAndDashedDirectoryNamesPack)
{
    // The first name is 200 characters long. The second starts with dashes that tar could read as
    // options.
    for (const std::string &name : {std::string(200, 'L'), std::string("-v --remove-files")}) {
        std::string odd_addon = parent + "/" + name;
        create_addon(odd_addon, standard_descriptor());
        run_result result = run_addonsmith({"-m", "KorvanaQ4"}, odd_addon);
        ASSERT_EQ(result.exit_status, 0) << result.err;
        image_fields image;
        ASSERT_TRUE(read_image(image_path("KorvanaQ4"), image));
        std::vector<std::string> members = list_payload_members(image.payload, scratch);
        // This add-on is made without www, so its members are the folder, apkg.rc, apkg.xml and
        // seven scripts, making 10.
        EXPECT_EQ(members.size(), 10u);
        for (const std::string &member : members)
            EXPECT_EQ(member.compare(0, name.size() + 1, name + "/"), 0) << member;
        // apkg.rc must still exist, so "--remove-files" was taken as a name and not as a tar
        // option.
        EXPECT_TRUE(path_exists(odd_addon + "/apkg.rc"));
    }
}

TEST_F(BuildTest, EmptyPackageNameStillBuilds)
{
    // With no Package: key the package name is empty, which yields a double underscore in the
    // image name and a signature of just "\n".
    write_file(addon + "/apkg.rc", "Version: 2\nPackager: p\nAddonShowName: s\n");
    run_result result = run_addonsmith({"-s", "-m", "KorvanaQ4"}, addon);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_TRUE(path_exists(parent + "/KorvanaQ4__2.bin(" + name_date_today() + ")"));
    EXPECT_EQ(decipher_signature(read_file(addon + "/apkg.sign"), scratch), "\n");
}

TEST_F(BuildTest, SiblingBuildsInOneParentDoNotCorruptEachOther)
{
    const int count = 8;
    for (int index = 0; index < count; ++index) {
        std::string sibling = parent + "/addon" + std::to_string(index);
        create_addon(sibling, "Package: addon" + std::to_string(index) +
                                  "\nVersion: 1\nPackager: p\nAddonShowName: s\n");
        // Distinct, poorly compressible content makes each archive take a while.
        ASSERT_EQ(run_shell("head -c 3000000 /dev/urandom > data.bin", sibling).exit_status, 0);
    }
    std::vector<run_result> results(count);
    std::vector<std::thread> builds;
    for (int index = 0; index < count; ++index) {
        // index is captured by value because the loop variable keeps changing. Each thread writes
        // only its own results slot, and the threads are joined before any slot is read.
        builds.emplace_back([&, index] {
            results[static_cast<size_t>(index)] =
                run_addonsmith({"-m", "KorvanaQ4"}, parent + "/addon" + std::to_string(index));
        });
    }
    for (std::thread &build : builds)
        build.join();
    for (int index = 0; index < count; ++index) {
        std::string name = "addon" + std::to_string(index);
        ASSERT_EQ(results[static_cast<size_t>(index)].exit_status, 0) << results[static_cast<size_t>(index)].err;
        image_fields image;
        ASSERT_TRUE(read_image(image_path("KorvanaQ4", name, "1"), image));
        EXPECT_EQ(image.package_name, name);
        EXPECT_EQ(image.payload_length, image.payload.size());
        EXPECT_EQ(image.payload_checksum, reference_checksum(image.payload));
        // Each image must carry its own sibling's data, which a mix-up between builds would break.
        EXPECT_EQ(extract_payload_member(image.payload, name + "/data.bin", scratch),
                  read_file(parent + "/" + name + "/data.bin"));
    }
    // The count is eight add-ons, eight images and the fixture's own add-on folder, so 2 × 8 + 1
    // entries.
    EXPECT_EQ(directory_entries(parent).size(), static_cast<size_t>(2 * count + 1));
}

// The device unpacks as root and keeps the ids: a build by any other user packs every member as
// 0:0, so that no device account owns the lifecycle scripts; root keeps the owners it gave.
TEST_F(BuildTest, OwnersInTheImageBelongToRootUnlessRootGaveThem)
{
    std::string tool = ADDONSMITH_BINARY;
    // Builds whose members all belong to 0:0: a normal user's, and as root, one in a user
    // namespace whose ids are not the host's (rootless containers) and one by nobody.
    std::vector<std::vector<std::string>> runs{{tool, "-m", "KorvanaQ4"}};
    // As root, a plain build is checked first; it must keep the 1234:5678 owner given to
    // index.html.
    if (geteuid() == 0) {
        ASSERT_EQ(chown((addon + "/www/index.html").c_str(), 1234, 5678), 0);
        ASSERT_EQ(run_program(runs[0], addon).exit_status, 0);
        image_fields image;
        ASSERT_TRUE(read_image(image_path("KorvanaQ4"), image));
        std::vector<std::string> owners = list_payload_members(image.payload, scratch, 1);
        EXPECT_NE(std::find(owners.begin(), owners.end(), "1234/5678 myaddon/www/index.html"), owners.end());
        // Every member except index.html must be 0/0; list_payload_members with 1 prefixes each
        // line with "uid/gid ".
        EXPECT_EQ(std::count_if(owners.begin(), owners.end(), [](const std::string &line) { return line.rfind("0/0 ", 0) == 0; }),
                  static_cast<long>(owners.size()) - 1);
        // The root run is done, so the list is replaced by runs whose ids must all come out as
        // 0:0.
        runs.clear();
        // The user-namespace run is added only where unshare works on this host.
        if (run_program({"unshare", "--user", "--map-root-user", "true"}, "/").exit_status == 0)
            runs.push_back({"unshare", "--user", "--map-root-user", tool, "-m", "KorvanaQ4"});
        tool = addonsmith_for_nobody(scratch);
        if (tool.empty())
            GTEST_SKIP() << NOBODY_SKIP_REASON;
        runs.push_back(as_nobody({tool, "-m", "KorvanaQ4"}));
    }
    for (const std::vector<std::string> &run : runs) {
        // A run that starts with setpriv builds as nobody, so the parent is handed to nobody first
        // to let it write the image.
        if (run[0] == "setpriv") {
            ASSERT_EQ(run_shell("chown -R nobody:nogroup " + parent).exit_status, 0);
        }
        run_result result = run_program(run, addon);
        ASSERT_EQ(result.exit_status, 0) << run[0] << ": " << result.err;
        EXPECT_EQ(result.err, "");
        image_fields image;
        ASSERT_TRUE(read_image(image_path("KorvanaQ4"), image));
        std::vector<std::string> owners = list_payload_members(image.payload, scratch, 1);
        // At least 12 members means the listing was read, so the 0/0 loop below cannot pass on an
        // empty list.
        ASSERT_GE(owners.size(), 12u);
        for (const std::string &line : owners)
            EXPECT_EQ(line.substr(0, 4), "0/0 ") << run[0] << ": " << line;
    }
}
