// The command line end to end: options, model choice, messages and early failures.
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

// Each test gets a fresh scratch directory holding an add-on folder named myaddon, built from the
// standard descriptor. Tests may delete, replace or chmod files in it, because teardown removes
// the whole scratch tree.
class CommandLineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        scratch = make_scratch_directory();
        addon = scratch + "/myaddon";
        create_addon(addon, standard_descriptor());
    }
    void TearDown() override { remove_tree(scratch); }

    // A run that must end before any build work, with the usage text.
    void expect_usage_failure(const std::vector<std::string> &arguments, const std::string &error)
    {
        run_result result = run_addonsmith(arguments, addon);
        ASSERT_EQ(result.signal, 0) << "killed by a signal";
        // A refused run exits with status 255. The usage text goes to standard output and the
        // error line, if any, goes to standard error.
        EXPECT_EQ(result.exit_status, 255);
        EXPECT_EQ(result.out, usage_text());
        EXPECT_EQ(result.err, error);
        // The absence of apkg.xml shows that the run stopped before the manifest stage.
        EXPECT_FALSE(path_exists(addon + "/apkg.xml"));
    }
    void expect_stage_failure(const std::vector<std::string> &arguments, const std::string &message,
                              const std::string &output_after_banner = "",
                              const std::string &library_error = "")
    {
        run_result result = run_addonsmith(arguments, addon);
        ASSERT_EQ(result.signal, 0) << "killed by a signal";
        EXPECT_EQ(result.exit_status, 255);
        // The banner is always printed first, followed by whatever the stage printed before
        // failing, such as the echoed firmware bounds. On standard error, any library message
        // comes before the tool's own ERROR line.
        EXPECT_EQ(result.out, banner() + output_after_banner);
        EXPECT_EQ(result.err, library_error + "ERROR: " + message);
    }

    std::string scratch, addon;
};

TEST_F(CommandLineTest, NoModelNameFails)
{
    // An empty -m value counts as no model. Options and plain words without -m do not supply one
    // either.
    expect_usage_failure({}, "ERROR: model_name not specify\n");
    expect_usage_failure({"-m", ""}, "ERROR: model_name not specify\n");
    expect_usage_failure({"-E", "-s", "word"}, "ERROR: model_name not specify\n");
}

TEST_F(CommandLineTest, HelpAndBadOptionsPrintUsageOnly)
{
    expect_usage_failure({"-h"}, "");
    // -h ends the run with usage only, even when a valid model is given and wherever -h appears.
    expect_usage_failure({"-m", "KorvanaQ4", "-h"}, "");
    expect_usage_failure({"word", "-m", "KorvanaQ4", "-h"}, "");
    expect_usage_failure({"-x", "-m", "KorvanaQ4"}, "");
    // A -m with no value and a long option both count as bad options, so they print usage with an
    // empty error.
    expect_usage_failure({"-m"}, "");
    expect_usage_failure({"--model=KorvanaQ4"}, "");
}

TEST_F(CommandLineTest, UnknownModelsAreNamed)
{
    expect_usage_failure({"-m", "nosuch"}, "ERROR: unknown model_name: nosuch\n");
    // Model names are matched case-sensitively, so the lower-case spelling is unknown.
    expect_usage_failure({"-m", "korvanaq4"}, "ERROR: unknown model_name: korvanaq4\n");
    // The word after -m is always taken as the model value, even when it looks like an option.
    expect_usage_failure({"-m", "-h"}, "ERROR: unknown model_name: -h\n");
    expect_usage_failure({"-m", "-s"}, "ERROR: unknown model_name: -s\n");
}

TEST_F(CommandLineTest, EarlierMatchingModelSurvivesLaterUnknownOne)
{
    // The three argument lists put a known model before or after an unknown or empty one, and each
    // run must still succeed with KorvanaQ4.
    for (const std::vector<std::string> &arguments :
         {std::vector<std::string>{"-m", "KorvanaQ4", "-m", "nosuch"},
          std::vector<std::string>{"-m", "nosuch", "-m", "KorvanaQ4"},
          std::vector<std::string>{"-m", "KorvanaQ4", "-m", ""}}) {
        run_result result = run_addonsmith(arguments, addon);
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_NE(result.out.find("\nNAS type:\t\tKorvanaQ4\n"), std::string::npos);
    }
}

TEST_F(CommandLineTest, OptionsAfterAPlainWordAreRead)
{
    // A plain word before the options does not stop option parsing, and repeating -E is accepted.
    // Korvana is a model of its own, separate from KorvanaQ4.
    run_result result = run_addonsmith({"extra", "-E", "-E", "-m", "Korvana"}, addon);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_NE(result.out.find("NAS type:\t\tKorvana\n"), std::string::npos);
    // -E shows up in the manifest as <enable>1</enable>.
    EXPECT_NE(read_file(addon + "/apkg.xml").find("<enable>1</enable>"), std::string::npos);
    // The package lands beside the add-on folder, named model_package_version.bin followed by
    // today's date in parentheses.
    EXPECT_TRUE(path_exists(scratch + "/Korvana_myaddon_1.00.bin(" + name_date_today() + ")"));
}

TEST_F(CommandLineTest, EachMissingLifecycleScriptFails)
{
    // Each of the seven scripts is required. The removed script is restored with mode 0755 before
    // the next one is tried, so each run lacks exactly one script.
    for (const char *script :
         {"preinst.sh", "install.sh", "remove.sh", "init.sh", "clean.sh", "start.sh", "stop.sh"}) {
        std::string path = addon + "/" + script;
        std::string saved = read_file(path);
        ASSERT_EQ(unlink(path.c_str()), 0);
        expect_stage_failure({"-m", "KorvanaQ4"}, "file missed or file path error!\n\n");
        EXPECT_FALSE(path_exists(addon + "/apkg.xml")) << script;
        write_file(path, saved, 0755);
    }
}

TEST_F(CommandLineTest, ScriptsAreTestedForPresenceOnly)
{
    std::string stop = addon + "/stop.sh";
    ASSERT_EQ(unlink(stop.c_str()), 0);
    // A dangling symlink counts as missing, while a directory under the same name passes the
    // check.
    ASSERT_EQ(symlink("nowhere.sh", stop.c_str()), 0);
    expect_stage_failure({"-m", "KorvanaQ4"}, "file missed or file path error!\n\n");
    ASSERT_EQ(unlink(stop.c_str()), 0);
    ASSERT_EQ(mkdir(stop.c_str(), 0755), 0);
    EXPECT_EQ(run_addonsmith({"-m", "KorvanaQ4"}, addon).exit_status, 0);
    // Nor need they be executable.
    for (const char *script : {"preinst.sh", "install.sh", "remove.sh", "init.sh", "clean.sh", "start.sh"})
        ASSERT_EQ(chmod((addon + "/" + script).c_str(), 0644), 0);
    EXPECT_EQ(run_addonsmith({"-m", "KorvanaQ4"}, addon).exit_status, 0);
}

TEST_F(CommandLineTest, DescriptorProblemsFailTheRead)
{
    std::string descriptor = addon + "/apkg.rc";
    ASSERT_EQ(unlink(descriptor.c_str()), 0);
    expect_stage_failure({"-m", "KorvanaQ4"}, "fail to read apkg.rc file!\n\n");

    // A Version made only of a space and a carriage return is empty after trimming.
    write_file(descriptor, "Package: p\nVersion: \r\nPackager: a\nAddonShowName: s\n");
    expect_stage_failure({"-m", "KorvanaQ4"}, "fail to read apkg.rc file!\n\n");

    write_file(descriptor, "MinFWVer: 1\nPackage: ../escape\nVersion: 1\nPackager: a\nAddonShowName: s\n");
    // MinFWVer sits before Package, so its echo is printed before the bad package name is refused.
    // No file appears beside the add-on folder.
    expect_stage_failure({"-m", "KorvanaQ4"}, "fail to read apkg.rc file!\n\n", "MinFWVer: [1]\n");
    EXPECT_FALSE(path_exists(addon + "/apkg.xml"));
    EXPECT_EQ(directory_entries(scratch), std::vector<std::string>{"myaddon"});

    write_file(descriptor, "Package: p\nVersion: ..\nPackager: a\nAddonShowName: s\n");
    expect_stage_failure({"-m", "KorvanaQ4"}, "fail to read apkg.rc file!\n\n");
}

TEST_F(CommandLineTest, UnsavableManifestStopsTheBuild)
{
    std::string manifest = addon + "/apkg.xml";
    // A directory named apkg.xml makes the manifest write fail. The bounds from the standard
    // descriptor are echoed first, and no temporary archive or manifest is left behind.
    ASSERT_EQ(mkdir(manifest.c_str(), 0755), 0);
    expect_stage_failure({"-m", "KorvanaQ4"}, "can't create apkg.xml file!\n\n",
                         "MinFWVer: [2.10]\nMaxFWVer: [3.00]\n",
                         "addonsmith: cannot write apkg.xml: Is a directory\n");
    EXPECT_FALSE(path_exists(scratch + "/apkg_tar_tmp.tgz"));
    EXPECT_FALSE(path_exists(addon + "/apkg.xml.tmp"));
}

TEST_F(CommandLineTest, ReadOnlyAddonDirectoryDoesNotShipAStaleManifest)
{
    // This test needs a copy of the tool that can run as nobody, and it is skipped when none can
    // be made.
    std::string tool = addonsmith_for_nobody(scratch);
    if (tool.empty())
        GTEST_SKIP() << NOBODY_SKIP_REASON;
    // A read-only stale manifest sits in a read-only add-on folder, while scratch is
    // world-writable, so only the manifest write can fail.
    write_file(addon + "/apkg.xml", "<stale/>\n", 0444);
    ASSERT_EQ(chmod(addon.c_str(), 0555), 0);
    ASSERT_EQ(chmod(scratch.c_str(), 0777), 0);
    run_result result = run_program(as_nobody({tool, "-m", "KorvanaQ4"}), addon);
    ASSERT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(result.out, banner() + "MinFWVer: [2.10]\nMaxFWVer: [3.00]\n");
    // The cause comes before the tool's own message.
    EXPECT_EQ(result.err, "addonsmith: cannot write apkg.xml: Permission denied\n"
                          "ERROR: can't create apkg.xml file!\n\n");
    // Besides the tool copy, nothing new appears in scratch, so no package was built around the
    // stale manifest.
    EXPECT_EQ(directory_entries(scratch), (std::vector<std::string>{"addonsmith-for-nobody", "myaddon"}));
}
