// Faults injected end to end: missing commands, blocked paths, permissions, limits, signals.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "image_reading.h"
#include "test_support.h"

// What a build prints on stdout after the banner once it has read the descriptor. A test that
// fails at a later stage expects exactly banner() plus this and nothing more.
static const char MANIFEST_ECHO[] = "MinFWVer: [2.10]\nMaxFWVer: [3.00]\n";

// Each test gets the add-on, parent and scratch paths from AddonBuildTest. It adds the path of the
// image a KorvanaQ4 build writes, which tests check for being present, absent or unchanged.
class FaultTest : public AddonBuildTest {
protected:
    void SetUp() override
    {
        // The base setup runs first because image_path may depend on the folders it prepares.
        AddonBuildTest::SetUp();
        image = image_path("KorvanaQ4");
    }

    // A folder of links to the commands a build uses, less `left_out`, for PATH.
    std::string command_folder(const std::string &left_out)
    {
        // Starts from five commands and drops the one named by left_out. For example, "openssl"
        // leaves tar, gzip, pigz and cat. A name outside the list drops nothing.
        std::vector<std::string> commands;
        for (const char *command : {"tar", "gzip", "pigz", "openssl", "cat"}) {
            if (left_out != command)
                commands.emplace_back(command);
        }
        // The leading :: calls the free helper rather than this member of the same name, which
        // would otherwise call itself. Each left-out name gets its own folder, such as
        // bin-without-openssl.
        return ::command_folder(scratch + "/bin-without-" + left_out, commands);
    }

    // A failed run: its status, the tool's own last message, and a clean signal record.
    void expect_failure(const run_result &result, const std::string &message)
    {
        // This is checked first because a process that was killed has no exit status worth
        // comparing.
        ASSERT_EQ(result.signal, 0) << "killed by a signal";
        EXPECT_EQ(result.exit_status, 255);
        const std::string tail = "ERROR: " + message;
        // This guard comes before substr, since an error text shorter than the tail would make the
        // start offset wrap around and substr would throw.
        ASSERT_GE(result.err.size(), tail.size()) << result.err;
        // Only the last bytes are compared, so diagnostics from the tool or its commands may come
        // before the final ERROR line.
        EXPECT_EQ(result.err.substr(result.err.size() - tail.size()), tail);
    }

    void give_tree_to_nobody() { ASSERT_EQ(run_shell("chown -R nobody:nogroup " + parent).exit_status, 0); }

    std::string image;
};

TEST_F(FaultTest, MissingOpensslFailsOnlySignedBuilds)
{
    // Both runs share one PATH without openssl. The signed run must fail after echoing the
    // manifest, before any archive or image. The unsigned run must succeed with an empty error
    // stream.
    std::string path = "PATH=" + command_folder("openssl");
    run_result signed_run = run_addonsmith({"-s", "-m", "KorvanaQ4"}, addon, {path});
    expect_failure(signed_run, "openssl command can't create apkg.sign file!\n\n");
    EXPECT_EQ(signed_run.out, banner() + MANIFEST_ECHO);
    EXPECT_FALSE(path_exists(image));
    EXPECT_FALSE(path_exists(addon + "/apkg.sign"));

    run_result unsigned_run = run_addonsmith({"-m", "KorvanaQ4"}, addon, {path});
    EXPECT_EQ(unsigned_run.exit_status, 0) << unsigned_run.err;
    EXPECT_EQ(unsigned_run.err, "");
    EXPECT_TRUE(path_exists(image));
}

TEST_F(FaultTest, MissingTarOrCompressorFailsTheArchive)
{
    // pigz is removed in both passes. Without that, the gzip pass would still have a compressor,
    // and the tar pass would differ from it only by which tool is missing.
    for (const char *command : {"tar", "gzip"}) {
        std::string folder = command_folder(command);
        unlink((folder + "/pigz").c_str());
        run_result result = run_addonsmith({"-m", "KorvanaQ4"}, addon, {"PATH=" + folder});
        expect_failure(result, "tar command can't create tgz file!\n\n");
        EXPECT_FALSE(path_exists(image)) << command;
    }
    // A pigz that says, in two writes, that it cannot go on, and then hangs, as one that
    // cannot start a thread does: it is stopped once it has said it, and the build says why.
    std::string folder = command_folder("pigz");
    // The folder holds only the linked commands, so the script needs the absolute path of sleep to
    // run it.
    const std::string sleep = find_command("sleep");
    // The message comes in two writes 0.2 s apart, and then the script replaces itself with a 60 s
    // sleep. The check below passes only if the tool keeps reading stderr after the first piece
    // and then stops the hung process.
    write_file(folder + "/pigz",
               "#!/bin/sh\nprintf 'pigz: resource ' >&2; " + sleep + " 0.2; echo unavailable >&2\nexec " + sleep + " 60\n", 0755);
    run_result hung = run_addonsmith({"-m", "KorvanaQ4"}, addon, {"PATH=" + folder});
    expect_failure(hung, "tar command can't create tgz file!\n\n");
    EXPECT_NE(hung.err.find("pigz: resource unavailable\n"), std::string::npos) << hung.err;
}

TEST_F(FaultTest, MissingCatKeepsTheEarlierImage)
{
    // A successful unsigned build first, so that a later failure can be checked against bytes
    // known to be good.
    ASSERT_EQ(run_addonsmith({"-m", "KorvanaQ4"}, addon).exit_status, 0);
    std::string earlier = read_file(image);
    // A signed build without cat gets past the archive but fails when joining the image, and the
    // earlier image must be left byte for byte.
    run_result result = run_addonsmith({"-s", "-m", "KorvanaQ4"}, addon, {"PATH=" + command_folder("cat")});
    expect_failure(result, "can't create myaddon ADD-ons!\n\n");
    EXPECT_EQ(read_file(image), earlier);
    // The archive stays for inspection; no other temporary is left.
    EXPECT_EQ(directory_entries(parent),
              (std::vector<std::string>{"KorvanaQ4_myaddon_1.00.bin(" + name_date_today() + ")",
                                        "apkg_tar_tmp.tgz", "myaddon"}));
}

TEST_F(FaultTest, TemporaryPathsBlockedByDirectories)
{
    // A directory at the archive's temporary name. The error names it as ../, since the tool runs
    // inside the add-on folder.
    mkdir((parent + "/apkg_tar_tmp.tgz").c_str(), 0755);
    run_result archive_blocked = run_addonsmith({"-m", "KorvanaQ4"}, addon);
    expect_failure(archive_blocked, "tar command can't create tgz file!\n\n");
    EXPECT_EQ(archive_blocked.err, "addonsmith: cannot create ../apkg_tar_tmp.tgz: Is a directory\n"
                                   "ERROR: tar command can't create tgz file!\n\n");
    rmdir((parent + "/apkg_tar_tmp.tgz").c_str());

    // With the header's name blocked, the archive from the stage before is made and then kept, as
    // checked below.
    mkdir((parent + "/apkg_header_tmp").c_str(), 0755);
    run_result header_blocked = run_addonsmith({"-m", "KorvanaQ4"}, addon);
    expect_failure(header_blocked, "can't create myaddon ADD-ons!\n\n");
    EXPECT_EQ(header_blocked.err, "addonsmith: cannot create ../apkg_header_tmp: Is a directory\n"
                                  "ERROR: can't create myaddon ADD-ons!\n\n");
    EXPECT_TRUE(path_exists(parent + "/apkg_tar_tmp.tgz"));
    rmdir((parent + "/apkg_header_tmp").c_str());

    // A directory where the signature goes. The OpenSSL key warning still comes first, so the
    // whole error text is compared.
    mkdir((addon + "/apkg.sign").c_str(), 0755);
    run_result signature_blocked = run_addonsmith({"-s", "-m", "KorvanaQ4"}, addon);
    EXPECT_EQ(signature_blocked.err, std::string(OPENSSL_KEY_WARNING) + "addonsmith: cannot write apkg.sign: Is a "
                                     "directory\nERROR: openssl command can't create apkg.sign file!\n\n");
    rmdir((addon + "/apkg.sign").c_str());

    // The image's own name is a directory holding a file. The final rename must fail without
    // disturbing that directory, and must remove both temporaries it made.
    mkdir(image.c_str(), 0755);
    write_file(image + "/keep", "keep");
    run_result image_blocked = run_addonsmith({"-m", "KorvanaQ4"}, addon);
    expect_failure(image_blocked, "can't create myaddon ADD-ons!\n\n");
    EXPECT_EQ(image_blocked.err, "addonsmith: cannot rename into place ../apkg_image_tmp: Is a directory\n"
                                 "ERROR: can't create myaddon ADD-ons!\n\n");
    EXPECT_EQ(read_file(image + "/keep"), "keep");
    EXPECT_FALSE(path_exists(parent + "/apkg_image_tmp"));
    EXPECT_FALSE(path_exists(parent + "/apkg_header_tmp"));
}

TEST_F(FaultTest, LinksPlantedAtTemporaryNamesAreNotWrittenThrough)
{
    std::string victim = scratch + "/victim";
    write_file(victim, "precious");
    // Both temporary names are links to a file outside the tree. A build that opened them by name
    // would overwrite victim.
    for (const char *name : {"apkg_header_tmp", "apkg_image_tmp"})
        ASSERT_EQ(symlink(victim.c_str(), (parent + "/" + name).c_str()), 0);
    run_result result = run_addonsmith({"-m", "KorvanaQ4"}, addon);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(read_file(victim), "precious");
    image_fields fields;
    ASSERT_TRUE(read_image(image, fields));
    EXPECT_EQ(fields.payload_checksum, reference_checksum(fields.payload));
    // Two entries, the image and the add-on folder, show that the planted links are gone as well.
    EXPECT_EQ(directory_entries(parent).size(), 2u);
}

TEST_F(FaultTest, FileSizeLimitStopsTheJoinNotTheEarlierImage)
{
    // 400000 random bytes barely compress, so the archive comes out close to the image's size.
    ASSERT_EQ(run_shell("head -c 400000 /dev/urandom > data.bin", addon).exit_status, 0);
    ASSERT_EQ(run_addonsmith({"-m", "KorvanaQ4"}, addon).exit_status, 0);
    std::string earlier = read_file(image);
    // The archive (about the image's size less its header) fits; the joined file does not.
    std::string limit = std::to_string(earlier.size() - 100);
    // prlimit sets RLIMIT_FSIZE, in bytes, for the tool and every command it starts.
    run_result result = run_program({"prlimit", "--fsize=" + limit, ADDONSMITH_BINARY, "-m", "KorvanaQ4"}, addon);
    expect_failure(result, "can't create myaddon ADD-ons!\n\n");
    EXPECT_EQ(read_file(image), earlier);
    EXPECT_FALSE(path_exists(parent + "/apkg_image_tmp"));
}

TEST_F(FaultTest, UnreadableMemberFailsEvenWithAPartialArchive)
{
    // An empty path means the tool can't be run as nobody here, so the test is skipped.
    std::string tool = addonsmith_for_nobody(scratch);
    if (tool.empty())
        GTEST_SKIP() << NOBODY_SKIP_REASON;
    // Mode 0000 stops nobody, but not root, from reading this member. That is why the build is run
    // as nobody.
    write_file(addon + "/secret.key", "secret", 0000);
    give_tree_to_nobody();
    run_result result = run_program(as_nobody({tool, "-m", "KorvanaQ4"}), addon);
    expect_failure(result, "tar command can't create tgz file!\n\n");
    EXPECT_NE(result.err.find("tar: myaddon/secret.key: Cannot open: Permission denied\n"), std::string::npos);
    // tar may already have written part of the archive when it fails. The tool must remove it, so
    // only the add-on folder is left.
    EXPECT_EQ(directory_entries(parent), std::vector<std::string>{"myaddon"});  // no partial archive
}

TEST_F(FaultTest, ParentThatRefusesTheArchiveSaysWhy)
{
    std::string tool = addonsmith_for_nobody(scratch);
    if (tool.empty())
        GTEST_SKIP() << NOBODY_SKIP_REASON;
    // The add-on becomes nobody's, but the parent stays root's, so only writing in the parent is
    // refused.
    ASSERT_EQ(run_shell("chown -R nobody:nogroup " + addon).exit_status, 0);
    // A parent nobody may not write to, then a shared sticky one where another user's failed
    // build left its archive.
    const struct {
        int mode;
        const char *left_over, *cause;
    } cases[] = {
        {0755, nullptr, "addonsmith: cannot create ../apkg_tar_tmp.tgz: Permission denied\n"},
        {01777, "apkg_tar_tmp.tgz",
         "addonsmith: cannot create ../apkg_tar_tmp.tgz: it belongs to another user (uid 0): Operation not permitted\n"},
    };
    for (const auto &entry : cases) {
        ASSERT_EQ(chmod(parent.c_str(), static_cast<mode_t>(entry.mode)), 0);
        // The test runs as root, so this leftover file belongs to uid 0, which the expected
        // message names.
        if (entry.left_over)
            write_file(parent + "/" + entry.left_over, "another user's");
        run_result result = run_program(as_nobody({tool, "-s", "-m", "KorvanaQ4"}), addon);
        expect_failure(result, "tar command can't create tgz file!\n\n");
        // Searching for the message's start skips whatever the tool printed before it.
        EXPECT_EQ(result.err.substr(result.err.find("addonsmith: cannot")),
                  entry.cause + std::string("ERROR: tar command can't create tgz file!\n\n"));
        // The parent holds the add-on alone when nothing was left over. Otherwise the other user's
        // archive is kept too.
        EXPECT_EQ(directory_entries(parent).size(), entry.left_over ? 2u : 1u) << entry.mode;
    }
}

TEST_F(FaultTest, WorkingDirectoryPastThePathLimitSaysWhy)
{
    // Each level is 200 bytes, 25 of them are more than the 4096 a path may hold.
    std::string deep = scratch + "/deep";
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    // The shell tracks the path it is in and gives up first; perl just changes directory.
    run_result made = run_program({"perl", "-e",
                                   "for (1 .. 25) { mkdir 'd' x 200; chdir 'd' x 200 or die } "
                                   "system('cp', '-r', $ARGV[0], '.') == 0 && chdir 'myaddon' or die; "
                                   "exec $ARGV[1], '-m', 'KorvanaQ4'",
                                   addon, ADDONSMITH_BINARY},
                                  deep);
    // Cleanup runs before any assertion, because a failing ASSERT returns at once and would leave
    // the deep tree behind.
    run_program({"rm", "-rf", deep}, "/");  // which, unlike the harness, descends past the limit
    ASSERT_EQ(made.signal, 0);
    // Only the tool is asked to find the working directory's full path, and the test expects it to
    // fail with its own message.
    EXPECT_EQ(made.exit_status, 255);
    EXPECT_EQ(made.err, "addonsmith: cannot read the working directory's path: it is longer than the system's path "
                        "limit\nERROR: tar command can't create tgz file!\n\n");
}

// Starts a build of a large add-on, waits until its archive is being written, then
// sends `signal_number`.
static run_result interrupt_while_packing(const std::string &addon, const std::string &parent, int signal_number)
{
    // Stdout and stderr of the child share one pipe, which is only drained and never kept.
    int out_pipe[2];
    if (pipe(out_pipe) != 0)
        std::abort();
    // An archive an earlier interrupted run left behind would be taken for this run's, and
    // the signal would arrive before the tool is ready to pass it on.
    std::string archive = parent + "/apkg_tar_tmp.tgz";
    // Removing a stale archive makes the wait below see only this run's archive.
    unlink(archive.c_str());
    pid_t child = fork();
    if (child == 0) {
        dup2(out_pipe[1], 1);
        dup2(out_pipe[1], 2);
        close(out_pipe[0]);
        // Status 126 or 127 tells a failed chdir or exec apart from the tool's own exit status.
        if (chdir(addon.c_str()) != 0)
            _exit(126);
        unsetenv("SOURCE_DATE_EPOCH");
        execl(ADDONSMITH_BINARY, ADDONSMITH_BINARY, "-m", "KorvanaQ4", static_cast<char *>(nullptr));
        _exit(127);
    }
    // The parent must close its write end, or the drain below would never see end of file.
    close(out_pipe[1]);
    // This polls every 5 ms, up to 2000 times, so it waits at most about 10 s for packing to
    // start. The extra 50 ms lets the tool get ready to pass the signal on.
    for (int tries = 0; tries < 2000 && !path_exists(archive); ++tries)
        usleep(5000);
    usleep(50000);
    kill(child, signal_number);
    // The thread reads until every holder of the write end has exited, so neither the tool nor its
    // commands can block on a full pipe.
    std::thread drain([&] {
        char buffer[4096];
        while (read(out_pipe[0], buffer, sizeof buffer) > 0) {
        }
    });
    int status = 0;
    waitpid(child, &status, 0);
    drain.join();
    close(out_pipe[0]);
    // Exactly one of exit status and signal is filled from the wait status. The outputs stay
    // empty.
    run_result result{-1, 0, "", ""};
    if (WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    else
        result.signal = WTERMSIG(status);
    return result;
}

TEST_F(FaultTest, InterruptedBuildLeavesNoTruncatedImage)
{
    // 120 MB of random data keeps packing busy long enough for the signal to land mid-archive.
    ASSERT_EQ(run_shell("head -c 120000000 /dev/urandom > big.bin", addon).exit_status, 0);
    for (int signal_number : {SIGTERM, SIGINT, SIGPIPE}) {
        // The earlier image is a small one of the same name; it must survive whole.
        write_file(image, "earlier good image");
        run_result interrupted = interrupt_while_packing(addon, parent, signal_number);
        EXPECT_EQ(interrupted.signal, 0) << "the tool should stop its command and fail cleanly";
        EXPECT_EQ(interrupted.exit_status, 255);
        EXPECT_EQ(read_file(image), "earlier good image");
        // No temporary and no lock is left, in the parent or the add-on directory.
        EXPECT_EQ(directory_entries(parent), (std::vector<std::string>{image.substr(parent.size() + 1), "myaddon"}));
        EXPECT_FALSE(path_exists(addon + "/.addonsmith_lock"));
    }
    // Output whose reader is gone stops the build as that signal does, before the image.
    run_result unread = run_program({"/bin/sh", "-c", "mkfifo ../out && exec 3<>../out 4>../out 3<&- && rm ../out && "
                                                      "exec \"$0\" -m KorvanaQ4 >&4 4>&-", ADDONSMITH_BINARY}, addon);
    EXPECT_EQ(unread.exit_status, 255);
    EXPECT_EQ(unread.err, "addonsmith: interrupted by SIGPIPE\nERROR: tar command can't create tgz file!\n\n");
    EXPECT_EQ(read_file(image), "earlier good image");
    // Without the big file, a normal build must succeed and leave exactly the image and the
    // add-on. Nothing from the interrupted runs may get in its way.
    unlink((addon + "/big.bin").c_str());
    run_result next = run_addonsmith({"-m", "KorvanaQ4"}, addon);
    EXPECT_EQ(next.exit_status, 0) << next.err;
    image_fields fields;
    ASSERT_TRUE(read_image(image, fields));
    EXPECT_EQ(fields.payload_checksum, reference_checksum(fields.payload));
    EXPECT_EQ(directory_entries(parent).size(), 2u);
}

TEST_F(FaultTest, HostileDescriptorsNeverCrashAndSaveWellFormedXml)
{
    std::vector<std::string> descriptors;
    std::string every_key;
    for (const char *key : {"Package:", "Version:", "Packager:", "Email:", "Homepage:", "AddonShowName:",
                            "AddonIndexPage:", "AddonUsedPort:", "InstDepend:", "InstConflict:", "StartDepend:",
                            "StartConflict:", "Description:", "Icon:", "CenterType:", "UserControl:",
                            "IndividualFlag:", "MinFWVer:", "MaxFWVer:"})
        every_key += std::string(key) + " " + std::string(300, 'v') + "\n";
    descriptors.push_back(every_key);
    descriptors.push_back(standard_descriptor() + "Description: " + std::string(100000, 'x') + "\n");
    // The length 12 keeps the embedded NULs that a C string would cut off.
    descriptors.push_back(standard_descriptor() + std::string("Icon: a\0b\0c\n", 12));
    descriptors.push_back(standard_descriptor() + "Description: \xff\xfe\xc3( \xed\xa0\x80 \x01\x02\x1b\n");
    descriptors.push_back(standard_descriptor() + "Description: a & b &bogus; &#1; &#65; &#x1F600; &amp; &\n");
    std::string crlf = standard_descriptor(), cr_only = standard_descriptor();
    // The search restarts at at + 2 to step over the "\r\n" just inserted. For "A\nB\n", it
    // replaces at 1, then searches from 3 and replaces at 4.
    for (size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2))
        crlf.replace(at, 1, "\r\n");
    std::replace(cr_only.begin(), cr_only.end(), '\n', '\r');
    descriptors.push_back(crlf);
    descriptors.push_back(cr_only);
    for (uint32_t sample = 1; sample <= 4; ++sample)
        descriptors.push_back(standard_descriptor() + pseudo_random_bytes(4000, sample * 7919u));
    for (size_t index = 0; index < descriptors.size(); ++index) {
        write_file(addon + "/apkg.rc", descriptors[index]);
        // The old manifest is removed first, so xmllint never checks one left by an earlier
        // descriptor.
        unlink((addon + "/apkg.xml").c_str());
        run_result result = run_addonsmith({"-m", "KorvanaQ4"}, addon);
        ASSERT_EQ(result.signal, 0) << "descriptor " << index;
        // Rejecting a descriptor with 255 is allowed. A crash, or any other status, is not.
        EXPECT_TRUE(result.exit_status == 0 || result.exit_status == 255) << "descriptor " << index;
        if (path_exists(addon + "/apkg.xml")) {
            run_result lint = run_program({"xmllint", "--noout", "apkg.xml"}, addon);
            EXPECT_EQ(lint.exit_status, 0) << "descriptor " << index << ": " << lint.err;
        }
    }
}

TEST_F(FaultTest, ErrorFollowsTheBannerInOneLog)
{
    unlink((addon + "/stop.sh").c_str());
    // Stdout and stderr go to one log, so its order shows the banner was written out before the
    // error.
    run_result result = run_program(
        {"/bin/sh", "-c", "exec \"$0\" -m KorvanaQ4 >../build.log 2>&1", ADDONSMITH_BINARY}, addon);
    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(read_file(parent + "/build.log"), banner() + "ERROR: file missed or file path error!\n\n");
}

TEST_F(FaultTest, LimitsEitherBuildOrFailTheStageSayingWhy)
{
    const struct {
        const char *limit;
        int exit_status;
        const char *cause;
    } cases[] = {
        {"--nofile=16", 0, ""},
        {"--fsize=0", 255, "addonsmith: cannot write apkg.xml: File too large\n"},
        {"--fsize=512", 255, "addonsmith: cannot write apkg.xml: File too large\n"},
    };
    for (const auto &entry : cases) {
        run_result result = run_program({"prlimit", entry.limit, ADDONSMITH_BINARY, "-m", "KorvanaQ4"}, addon);
        // Going past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process. A zero
        // signal means the tool saw the write fail instead.
        ASSERT_EQ(result.signal, 0) << entry.limit;
        EXPECT_EQ(result.exit_status, entry.exit_status) << entry.limit << ": " << result.err;
        if (entry.exit_status == 0) {
            EXPECT_TRUE(path_exists(image)) << entry.limit;
            // The image and manifest are removed after a success, so the next case starts from the
            // same state.
            unlink(image.c_str());
            unlink((addon + "/apkg.xml").c_str());
            continue;
        }
        EXPECT_EQ(result.out, banner() + MANIFEST_ECHO) << entry.limit;
        EXPECT_EQ(result.err, std::string(entry.cause) + "ERROR: can't create apkg.xml file!\n\n") << entry.limit;
        EXPECT_FALSE(path_exists(addon + "/apkg.xml")) << entry.limit;
        EXPECT_FALSE(path_exists(addon + "/apkg.xml.tmp")) << entry.limit;
        EXPECT_EQ(directory_entries(parent), std::vector<std::string>{"myaddon"}) << entry.limit;
    }
}

TEST_F(FaultTest, ProcessLimitEndsTheBuild)
{
    std::string user = unused_uid();
    // An empty path means no second user can run the tool here, so the test is skipped.
    std::string tool = addonsmith_for_user(scratch, user, user);
    if (tool.empty())
        GTEST_SKIP() << "needs root, setpriv and a scratch folder that another user can enter";
    // Two builds of one user at once, as make -j2 runs them, in parents of their own.
    std::string other = scratch + "/other/myaddon";
    mkdir((scratch + "/other").c_str(), 0755);
    create_addon(other, standard_descriptor());
    for (const std::string &directory : {addon, other})
        write_file(directory + "/data.bin", pseudo_random_bytes(16 * 131072, 7));  // blocks for every pigz thread
    ASSERT_EQ(run_shell("chown -R " + user + ":" + user + " " + parent + " " + scratch + "/other").exit_status, 0);
    // Room for tar and the compressor but not for one pigz thread per core, and room that
    // the other build takes meanwhile: pigz that cannot start a thread hangs. Each build must
    // end; one that finds no room for a process fails with its stage's message.
    for (const char *limit : {"--nproc=6", "--nproc=8"}) {
        std::vector<pid_t> builds;
        for (const std::string &directory : {addon, other})
            builds.push_back(start_program(as_user(user, user, {"prlimit", limit, tool, "-m", "KorvanaQ4"}), directory,
                                           directory + ".out"));
        for (size_t index = 0; index < builds.size(); ++index) {
            std::string directory = index == 0 ? addon : other;
            // The build gets at most 60 s. A nonzero signal is reported as a hang.
            run_result result = wait_program(builds[index], directory + ".out", 60);
            ASSERT_EQ(result.signal, 0) << limit << ": the build hung";
            if (result.exit_status != 0)
                EXPECT_NE(result.out.find("\nERROR: "), std::string::npos) << result.out;
            else
                EXPECT_TRUE(path_exists(directory.substr(0, directory.rfind('/')) + image.substr(parent.size())));
        }
    }
    // pkill runs whether or not the checks passed, so the user's processes are killed.
    run_shell("pkill -KILL -u " + user);  // nothing of a hung build may stay behind
}

TEST_F(FaultTest, BuildsInABareRoot)
{
    // Root and a private mount namespace are needed. The mounts inside it never reach the host and
    // vanish with the processes.
    if (geteuid() != 0 || run_shell("unshare -m true").exit_status != 0)
        GTEST_SKIP() << "needs root and unshare to hide /proc in a mount namespace";
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitizer build reads its options and runs its leak check through /proc";
#endif
    std::string helper = scratch + "/helper.pid", marker = scratch + "/tar.pid", output = scratch + "/build.out";
    std::string slow_tar = scratch + "/slow-tar";
    mkdir(slow_tar.c_str(), 0755);
    write_file(slow_tar + "/tar", "#!/bin/sh\necho $$ >'" + marker + "'\nexec sleep 60\n", 0755);
    const std::string no_proc = "mount -t tmpfs none /proc";
    const struct {
        std::string setup;
        std::vector<std::string> arguments, environment;
        int stopped;
    } cases[] = {
        // /dev/fd and /proc/self lead nowhere, as in a bare chroot.
        {no_proc, {"-s", "-m", "KorvanaQ4"}, {}, 0},
        // Nor is there /dev/null, and /bin/sh is a bash told to trace; a helper the caller
        // started before the tool runs on.
        {no_proc + " && { sleep 120 & echo $! >'" + helper +
             "'; } && mount -t tmpfs -o ro none /dev && mount --bind /bin/bash /bin/sh",
         {"-m", "KorvanaQ4"}, {"SOURCE_DATE_EPOCH=1700000000", "SHELLOPTS=xtrace", "BASH_XTRACEFD=1", "PS4=+ "}, 0},
        // The tool alone is told to stop: its command stops with it.
        {no_proc, {"-m", "KorvanaQ4"}, {"PATH=" + slow_tar + ":" + std::getenv("PATH")}, 1},
    };
    for (const auto &entry : cases) {
        // Each case starts from a fresh parent and add-on.
        remove_tree(parent);
        mkdir(parent.c_str(), 0755);
        create_addon(addon, standard_descriptor());
        // $0 is the tool and "$@" its arguments. exec runs it only after the setup succeeded,
        // inside the same namespace.
        std::vector<std::string> command{"unshare", "-m", "sh", "-c", entry.setup + " && exec \"$0\" \"$@\"",
                                         ADDONSMITH_BINARY};
        command.insert(command.end(), entry.arguments.begin(), entry.arguments.end());
        pid_t tool = start_program(command, addon, output, entry.environment);
        for (int tick = 0; entry.stopped && tick < 1000 && read_file(marker).empty(); ++tick)
            usleep(10000);
        if (entry.stopped)
            kill(tool, SIGTERM);
        run_result result = wait_program(tool, output, 60);
        // The helper is killed here because it isn't the tool's to stop.
        if (path_exists(helper))
            kill(static_cast<pid_t>(std::stol(read_file(helper))), SIGKILL);
        ASSERT_EQ(result.signal, 0) << entry.setup;
        if (entry.stopped) {
            EXPECT_EQ(result.exit_status, 255);
            EXPECT_EQ(result.out.substr(result.out.find("addonsmith:")),
                      "addonsmith: interrupted by SIGTERM\nERROR: tar command can't create tgz file!\n\n");
            // ESRCH from a zero signal means tar's process is gone, so stopping the tool stopped
            // its command too.
            EXPECT_TRUE(kill(static_cast<pid_t>(std::stol(read_file(marker))), 0) != 0 && errno == ESRCH);
            continue;
        }
        EXPECT_EQ(result.exit_status, 0) << entry.setup << ": " << result.out;
        // No line starts with "+", so no trace from the tool's shell commands reached the output.
        EXPECT_EQ(result.out.find("\n+"), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("addonsmith:"), std::string::npos) << result.out;
        std::vector<std::string> entries = directory_entries(parent);
        ASSERT_EQ(entries.size(), 2u);  // the image, of today or of SOURCE_DATE_EPOCH, and the add-on
        image_fields fields;
        ASSERT_TRUE(read_image(parent + "/" + entries[0], fields));
        EXPECT_EQ(fields.payload_checksum, reference_checksum(fields.payload));
        // A signed build holds a 32-byte apkg.sign in its payload, and an unsigned one yields no
        // bytes for it.
        EXPECT_EQ(extract_payload_member(fields.payload, "myaddon/apkg.sign", scratch).size(),
                  entry.arguments[0] == "-s" ? 32u : 0u);
    }
}
