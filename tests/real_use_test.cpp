// Builds as users run them: in parallel, through symlinks, under a terminal, with signals,
// beside hostile neighbours, with odd umasks and closed descriptors.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cerrno>
#include <fcntl.h>
#include <csignal>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "image_reading.h"
#include "test_support.h"

// This is the last message a build prints when its packing stage fails; tests match it at the end
// of the output, after whatever came before it.
static const char ARCHIVE_FAILED[] = "ERROR: tar command can't create tgz file!\n\n";

// A program under a pseudo-terminal of its own, as a user's shell runs it.
struct terminal_session {
    // The child's pid, which stays -1 until start_terminal forks.
    pid_t pid = -1;
    // Master side of the pseudo-terminal: reading it shows what the program printed, and writing
    // to it arrives as typed keys.
    int master = -1;
    // Everything read from the terminal so far, which read_until searches.
    std::string screen;
};

static void start_terminal(terminal_session &session, const std::vector<std::string> &argv,
                           const std::vector<std::string> &environment)
{
    // env removes SOURCE_DATE_EPOCH and sets the NAME=value entries, which must come before the
    // program and its own arguments.
    std::vector<std::string> command{"env", "-u", "SOURCE_DATE_EPOCH"};
    command.insert(command.end(), environment.begin(), environment.end());
    command.insert(command.end(), argv.begin(), argv.end());
    std::vector<char *> arguments;
    for (const std::string &argument : command)
        arguments.push_back(const_cast<char *>(argument.c_str()));
    arguments.push_back(nullptr);
    // forkpty starts the child in a new session whose controlling terminal is the pseudo-terminal,
    // so job-control keys reach it as they would from a real terminal.
    session.pid = forkpty(&session.master, nullptr, nullptr, nullptr);
    if (session.pid == 0) {
        execvp(arguments[0], arguments.data());
        // _exit stops a child whose exec failed from going on to run the test's own code; 127 is
        // the status shells give for a command not found.
        _exit(127);
    }
}

// Reads the terminal until `text` shows, for at most `seconds`.
static int read_until(terminal_session &session, const std::string &text, int seconds)
{
    // Each second is ten polls of 100 ms; the screen is checked before each read, so text already
    // shown returns at once.
    for (int tick = 0; tick < seconds * 10; ++tick) {
        if (session.screen.find(text) != std::string::npos)
            return 1;
        struct pollfd ready = {session.master, POLLIN, 0};
        if (poll(&ready, 1, 100) > 0) {
            char buffer[4096];
            ssize_t count = read(session.master, buffer, sizeof buffer);
            // End of file or an error, as when the child side closes, ends the wait early.
            if (count <= 0)
                break;
            session.screen.append(buffer, static_cast<size_t>(count));
        }
    }
    // A last check after the loop catches text that arrived in the final read.
    return session.screen.find(text) != std::string::npos;
}

static void type_keys(terminal_session &session, const std::string &keys)
{
    // The bytes pass through the terminal's line discipline, so control characters such as Ctrl-Z
    // become signals to the foreground job.
    ASSERT_EQ(write(session.master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
}

static void end_terminal(terminal_session &session)
{
    // SIGKILL comes first and the reaping second, so no zombie outlives the test; the master is
    // closed last.
    kill(session.pid, SIGKILL);
    waitpid(session.pid, nullptr, 0);
    close(session.master);
}

// A field of /proc/PID/status ("State:", "PPid:") without its name; empty once the process is gone.
static std::string status_field(pid_t pid, const std::string &name)
{
    // A missing status file, as for a process that is already gone, leaves the loop unentered, and
    // the empty string is returned.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, name.size(), name) == 0)
            return line.substr(line.find_first_not_of(" \t", name.size()));
    }
    return "";
}

// Whether the process is stopped, or stops within two seconds.
static int stops(pid_t pid)
{
    // 200 checks 10 ms apart make two seconds, and a state beginning with T counts as stopped.
    for (int tick = 0; tick < 200; ++tick) {
        if (status_field(pid, "State:").compare(0, 1, "T") == 0)
            return 1;
        usleep(10000);
    }
    return 0;
}

class RealUseTest : public AddonBuildTest {
protected:
    void SetUp() override
    {
        AddonBuildTest::SetUp();
        // marker, gate and output all lie in scratch, so removing the scratch folder also ends any
        // gated tar still waiting.
        image = image_path("KorvanaQ4");
        marker = scratch + "/command.pid";
        gate = scratch + "/gate";
        output = scratch + "/build.out";
    }

    // PATH with `name` replaced by a shell script of `body`, ahead of the real commands.
    std::vector<std::string> with_fake(const std::string &name, const std::string &body)
    {
        std::string folder = scratch + "/fake-" + name;
        mkdir(folder.c_str(), 0755);
        // Each fake lives in a folder named after its command, so two fakes in one test do not
        // replace each other.
        write_file(folder + "/" + name, "#!/bin/sh\n" + body, 0755);
        // The fake's folder comes first on PATH, so it is found before the real command; the
        // result is one environment entry.
        return {"PATH=" + folder + ":" + std::getenv("PATH")};
    }

    // A tar that writes its pid to the marker and waits for the gate file before doing its
    // work, so that a test acts while the command surely runs. It waits with shell builtins
    // alone: a shell that forks sleep would sit in vfork, never shown as stopped. `preamble`
    // runs first (a trap, say). A test that fails before it opens the gate ends the wait
    // when its scratch folder goes.
    std::vector<std::string> with_gated_tar(const std::string &preamble = "")
    {
        // echo ends the pid with a newline, which wait_for_marker waits for; exec keeps that same
        // pid when the real tar takes over with the same arguments.
        return with_fake("tar", preamble + "echo $$ >'" + marker + "'\nuntil [ -e '" + gate + "' ] || [ ! -d '" +
                                    scratch + "' ]; do :; done\nexec '" + find_command("tar") + "' \"$@\"\n");
    }

    // Waits until `text` shows in the file at `path`, for at most ten seconds.
    int wait_for_text(const std::string &path, const std::string &text)
    {
        // 1000 checks 10 ms apart make ten seconds.
        for (int tick = 0; tick < 1000 && read_file(path).find(text) == std::string::npos; ++tick)
            usleep(10000);
        return read_file(path).find(text) != std::string::npos;
    }

    pid_t wait_for_marker()
    {
        for (int tick = 0; tick < 1000; ++tick) {
            std::string text = read_file(marker);
            // Only a line that ends in its newline is parsed, so a pid still being written is
            // never misread; after ten seconds -1 is returned.
            if (!text.empty() && text.back() == '\n')
                return static_cast<pid_t>(std::stol(text));
            usleep(10000);
        }
        return -1;
    }

    void expect_sound_image(const std::string &path)
    {
        image_fields fields;
        ASSERT_TRUE(read_image(path, fields)) << path;
        // The header's length and checksum must both match the payload that follows the header.
        EXPECT_EQ(fields.payload_length, fields.payload.size());
        EXPECT_EQ(fields.payload_checksum, reference_checksum(fields.payload));
    }

    // The image's payload holds the manifest of the image's own model.
    void expect_own_manifest(const std::string &path)
    {
        image_fields fields;
        ASSERT_TRUE(read_image(path, fields)) << path;
        // The manifest packed in the payload must carry the model_id from this image's own header,
        // not one from another build.
        EXPECT_NE(extract_payload_member(fields.payload, "myaddon/apkg.xml", scratch)
                      .find("<model_id>" + std::to_string(fields.model_id) + "</model_id>"),
                  std::string::npos)
            << path;
    }

    std::string image, marker, gate, output;
};

TEST_F(RealUseTest, ParallelBuildsOfOneDirectoryEachPackTheirOwnManifest)
{
    // Two million bytes of data give each build enough to pack that the nine runs overlap.
    write_file(addon + "/data.bin", pseudo_random_bytes(2000000, 17));
    const std::vector<std::string> models = {"KorvanaQ4", "KorvanaQ2", "KorvanaDuo", "Korvana", "KorvanaQ4100",
                                             "KorvanaR4100", "KorvanaQ2100", "KorvanaR2100", "KorvanaDuoG2"};
    std::vector<run_result> results(models.size());
    std::vector<std::thread> builds;
    for (size_t index = 0; index < models.size(); ++index) {
        builds.emplace_back([&, index] {
            std::vector<std::string> arguments{"-m", models[index]};
            // Odd indices build signed images, with -s placed before -m.
            if (index % 2 == 1)
                arguments.insert(arguments.begin(), "-s");
            // Each thread writes only its own slot of results, so the threads share no written
            // state.
            results[index] = run_addonsmith(arguments, addon);
        });
    }
    for (std::thread &build : builds)
        build.join();

    const std::string waiting = "addonsmith: waiting for another build in " + parent + "\n";
    int waited = 0;
    for (size_t index = 0; index < models.size(); ++index) {
        const run_result &result = results[index];
        int is_signed = index % 2 == 1;
        ASSERT_EQ(result.exit_status, 0) << models[index] << ": " << result.err;
        std::string err = result.err;
        // A build that had to wait prints the waiting line first; that line is stripped and
        // counted, and what is left must be empty, or the key warning for a signed build.
        if (err.compare(0, waiting.size(), waiting) == 0) {
            err.erase(0, waiting.size());
            ++waited;
        }
        EXPECT_EQ(err, is_signed ? OPENSSL_KEY_WARNING : "") << models[index];
        image_fields fields;
        ASSERT_TRUE(read_image(image_path(models[index]), fields));
        EXPECT_EQ(fields.is_signed, static_cast<uint32_t>(is_signed));
        std::string manifest = extract_payload_member(fields.payload, "myaddon/apkg.xml", scratch);
        EXPECT_NE(manifest.find("<model_id>" + std::to_string(fields.model_id) + "</model_id>"), std::string::npos)
            << models[index];
        std::vector<std::string> members = list_payload_members(fields.payload, scratch);
        // The ten members of the plain add-on plus data.bin make eleven, and a signed image adds
        // apkg.sign for twelve.
        EXPECT_EQ(members.size(), 11u + static_cast<size_t>(is_signed)) << models[index];
        if (is_signed) {
            EXPECT_EQ(decipher_signature(extract_payload_member(fields.payload, "myaddon/apkg.sign", scratch), scratch),
                      "myaddon\n");
        }
    }
    EXPECT_GT(waited, 0) << "nine builds at once never had to wait";
    // Nine images plus the add-on directory: no other file is left in the parent.
    EXPECT_EQ(directory_entries(parent).size(), models.size() + 1);
}

TEST_F(RealUseTest, DirectoryEnteredThroughASymlinkBuildsAsFromItsPhysicalPath)
{
    ASSERT_EQ(symlink(parent.c_str(), (scratch + "/linked-parent").c_str()), 0);
    ASSERT_EQ(symlink(addon.c_str(), (scratch + "/linked-addon").c_str()), 0);
    // The shell that started the tool says where the user went, as PWD.
    for (const std::string &logical : {scratch + "/linked-parent/myaddon", scratch + "/linked-addon"}) {
        // PWD carries the logical path through the link, as a shell sets it, and the build must
        // still pack from the physical directory.
        run_result result = run_addonsmith({"-m", "KorvanaQ4"}, logical, {"PWD=" + logical});
        ASSERT_EQ(result.exit_status, 0) << logical << ": " << result.err;
        image_fields fields;
        ASSERT_TRUE(read_image(image, fields));
        std::vector<std::string> members = list_payload_members(fields.payload, scratch);
        EXPECT_EQ(members.size(), 10u);
        for (const std::string &member : members)
            EXPECT_EQ(member.compare(0, 8, "myaddon/"), 0) << member;
        // The parent holds only the image and the add-on, and nothing was written beside the links
        // in scratch.
        EXPECT_EQ(directory_entries(parent).size(), 2u);
        EXPECT_FALSE(path_exists(scratch + "/apkg_tar_tmp.tgz"));
        // image.substr(parent.size() + 1) is the image's bare file name.
        EXPECT_FALSE(path_exists(scratch + "/" + image.substr(parent.size() + 1)));
    }
}

TEST_F(RealUseTest, DirectoryNamedWithBackslashesIsPackedUnderItsOwnName)
{
    // tar reads escapes in the names it is given: rel\\old would pack its sibling rel\old.
    const struct {
        const char *name, *listed;  // the directory, and its top member as tar lists it
    } cases[] = {{"rel\\\\old", "rel\\\\\\\\old/"}, {"my\\taddon", "my\\\\taddon/"}};
    // The add-on is renamed to the sibling a decoded name would reach and given an extra file, so
    // a count of ten members shows sibling.txt was never packed.
    ASSERT_EQ(rename(addon.c_str(), (parent + "/rel\\old").c_str()), 0);
    write_file(parent + "/rel\\old/sibling.txt", "the sibling's own file");
    for (const auto &entry : cases) {
        std::string directory = parent + "/" + entry.name;
        // A directory not yet present is made as a fresh add-on.
        if (!path_exists(directory))
            create_addon(directory, standard_descriptor());
        run_result result = run_addonsmith({"-m", "KorvanaQ4"}, directory);
        ASSERT_EQ(result.exit_status, 0) << entry.name << ": " << result.err;
        image_fields fields;
        ASSERT_TRUE(read_image(image, fields));
        std::vector<std::string> members = list_payload_members(fields.payload, scratch);
        ASSERT_FALSE(members.empty());
        EXPECT_EQ(members[0], entry.listed);
        EXPECT_EQ(members.size(), 10u) << entry.name;  // the directory, seven scripts, apkg.rc, apkg.xml
        // Removing the image keeps the next case from passing on a stale file.
        unlink(image.c_str());
    }
}

TEST_F(RealUseTest, TerminalThatStopsBackgroundWritersDoesNotHangAScript)
{
    terminal_session session;
    // tostop makes the terminal stop any background process that writes to it, and the tool must
    // still reach status 0 within 60 seconds.
    start_terminal(session,
                   {"/bin/sh", "-c", "stty tostop && cd '" + addon + "' && '" + ADDONSMITH_BINARY +
                                          "' -m KorvanaQ4; echo status=$?"},
                   {});
    EXPECT_TRUE(read_until(session, "status=0", 60)) << session.screen;
    end_terminal(session);
    expect_sound_image(image);
}

TEST_F(RealUseTest, InteractiveShellSuspendsResumesAndInterruptsTheWholeBuild)
{
    terminal_session session;
    std::vector<std::string> environment = with_gated_tar();
    // A plain two-character prompt makes it easy to see when the shell is ready.
    environment.emplace_back("PS1=$ ");
    // An interactive bash without startup files has job control, so Ctrl-Z stops the foreground
    // job.
    start_terminal(session, {"bash", "--norc", "--noprofile", "-i"}, environment);
    ASSERT_TRUE(read_until(session, "$ ", 10)) << session.screen;
    type_keys(session, "cd '" + addon + "' && stty tostop\n");
    type_keys(session, std::string("'") + ADDONSMITH_BINARY + "' -m KorvanaQ4\n");
    // The gated tar is now running and holding at the gate.
    pid_t command = wait_for_marker();
    ASSERT_GT(command, 0);
    // After Ctrl-Z the shell must report the job as Stopped, and both the command and the process
    // that started it must really be stopped.
    type_keys(session, "\x1a");
    ASSERT_TRUE(read_until(session, "Stopped", 10)) << session.screen;
    EXPECT_TRUE(stops(command)) << session.screen;
    EXPECT_TRUE(stops(static_cast<pid_t>(std::stol(status_field(command, "PPid:")))));
    // The gate is opened before fg, so the resumed command can finish and the build ends with 0.
    write_file(gate, "");
    type_keys(session, "fg; echo status=$?\n");
    EXPECT_TRUE(read_until(session, "status=0", 60)) << session.screen;
    expect_sound_image(image);

    // Ctrl-C and Ctrl-\ stop the command; the build fails and the earlier image stays.
    unlink(gate.c_str());
    for (const char *key : {"\x03", "\x1c"}) {
        std::string earlier = read_file(image);
        // The old marker is removed so wait_for_marker sees the new command's pid, and the screen
        // is cleared so an earlier status line cannot match.
        unlink(marker.c_str());
        session.screen.clear();
        type_keys(session, std::string("'") + ADDONSMITH_BINARY + "' -m KorvanaQ4; echo status=$?\n");
        ASSERT_GT(wait_for_marker(), 0);
        type_keys(session, key);
        EXPECT_TRUE(read_until(session, "status=255", 20)) << session.screen;
        EXPECT_EQ(read_file(image), earlier);
    }
    end_terminal(session);
}

TEST_F(RealUseTest, SignalToTheToolAloneStopsItsCommand)
{
    std::vector<std::string> environment = with_gated_tar();
    // Each signal goes to the tool alone, not to its process group, so the tool itself must pass
    // the end on to its command.
    for (int signal_number : {SIGTERM, SIGHUP, SIGQUIT, SIGINT}) {
        // The image path first holds a known text, which must survive the failed build.
        write_file(image, "earlier good image");
        unlink(marker.c_str());
        pid_t tool = start_program({ADDONSMITH_BINARY, "-m", "KorvanaQ4"}, addon, output, environment);
        pid_t command = wait_for_marker();
        ASSERT_GT(command, 0);
        kill(tool, signal_number);
        run_result result = wait_program(tool, output, 10);
        // The tool must exit by itself with 255 and print the packing failure last, rather than
        // die of the signal.
        ASSERT_EQ(result.signal, 0) << strsignal(signal_number);
        EXPECT_EQ(result.exit_status, 255);
        EXPECT_EQ(result.out.substr(result.out.size() - std::string(ARCHIVE_FAILED).size()), ARCHIVE_FAILED);
        // ESRCH from kill with signal 0 shows the command no longer exists.
        EXPECT_TRUE(kill(command, 0) != 0 && errno == ESRCH) << "the command outlived the build";
        EXPECT_EQ(read_file(image), "earlier good image");
    }
}

TEST_F(RealUseTest, KilledToolTakesItsCommandAlong)
{
    pid_t tool = start_program({ADDONSMITH_BINARY, "-m", "KorvanaQ4"}, addon, output, with_gated_tar());
    pid_t command = wait_for_marker();
    ASSERT_GT(command, 0);
    // SIGKILL cannot be handled, so the tool gets no chance to act when it arrives.
    kill(tool, SIGKILL);
    waitpid(tool, nullptr, 0);
    int gone = 0;
    for (int tick = 0; tick < 1000 && !gone; ++tick, usleep(10000))
        gone = status_field(command, "State:").compare(0, 1, "Z") == 0 || (kill(command, 0) != 0 && errno == ESRCH);
    EXPECT_TRUE(gone) << "the command outlived the tool";
    // Clean-up in case the command lived on.
    kill(command, SIGKILL);
    // What the killed build left, its lock files and the folder it staged the archive in, is
    // taken or removed by the next.
    ASSERT_EQ(run_addonsmith({"-m", "KorvanaQ4"}, addon).exit_status, 0);
    // The parent is back to the image and the add-on alone, and the add-on holds no lock file.
    EXPECT_EQ(directory_entries(parent), (std::vector<std::string>{image.substr(parent.size() + 1), "myaddon"}));
    EXPECT_FALSE(path_exists(addon + "/.addonsmith_lock"));
}

TEST_F(RealUseTest, BuildWaitsForWhatItsCommandLeavesBehind)
{
    // The shell that tar is run by ends at once; its leftover does the work once it is gone.
    std::vector<std::string> environment =
        with_fake("tar", "(while kill -0 $$ 2>/dev/null; do :; done; sleep 1; exec '" + find_command("tar") +
                             "' \"$@\") &\nexit 0\n");
    // $$ in the subshell is still the outer shell's pid, so the leftover waits until that shell
    // exits, and a second more, before the real tar writes the archive; the build must wait for it
    // too.
    run_result result = run_addonsmith({"-m", "KorvanaQ4"}, addon, environment);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    expect_sound_image(image);
}

TEST_F(RealUseTest, ChildrenTheToolHadBeforeTheBuildAreNotTheBuilds)
{
    // A wrapper starts a helper and execs the tool. While the build's command runs, the helper
    // leaves an orphan of its own, as an ssh master that a backgrounded fetch starts. Both end
    // when the scratch folder goes.
    std::string helper_pid = scratch + "/helper.pid";
    // Under sh -c, $0 is the scratch folder and $1 the tool. The helper waits for the marker, then
    // leaves a loop that lasts while scratch exists and writes that loop's pid, and exec makes the
    // tool inherit the helper as its own child.
    std::string wrapper = "(until [ -e '" + marker + "' ]; do sleep 0.05; done; while [ -d \"$0\" ]; do sleep 0.1; "
                          "done & echo $! >'" + helper_pid + "') >/dev/null 2>&1 &\nexec \"$1\" -m KorvanaQ4";
    for (int interrupted : {0, 1}) {
        unlink(marker.c_str());
        unlink(gate.c_str());
        unlink(helper_pid.c_str());
        pid_t tool = start_program({"/bin/sh", "-c", wrapper, scratch, ADDONSMITH_BINARY}, addon, output, with_gated_tar());
        ASSERT_GT(wait_for_marker(), 0);
        // The helper's pid is read only once its line is complete.
        ASSERT_TRUE(wait_for_text(helper_pid, "\n"));
        if (interrupted)
            kill(tool, SIGTERM);
        write_file(gate, "");
        run_result result = wait_program(tool, output, 30);
        EXPECT_EQ(result.exit_status, interrupted ? 255 : 0) << result.out;
        pid_t helper = static_cast<pid_t>(std::stol(read_file(helper_pid)));
        // Signal 0 only probes: the helper must still exist after the build, whether it was
        // interrupted or not.
        EXPECT_EQ(kill(helper, 0), 0) << "the build signalled a process it did not start";
        kill(helper, SIGKILL);
    }
}

TEST_F(RealUseTest, SignalPendingBeforeTheStagesFailsTheBuildBeforeTheFirst)
{
    pid_t tool = fork();
    if (tool == 0) {
        // SIGTERM is blocked and then raised, so it stays pending; both the blocked mask and the
        // pending signal survive exec into the tool.
        sigset_t held;
        sigemptyset(&held);
        sigaddset(&held, SIGTERM);
        sigprocmask(SIG_BLOCK, &held, nullptr);
        raise(SIGTERM);
        int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || chdir(addon.c_str()) != 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
            _exit(126);
        execl(ADDONSMITH_BINARY, ADDONSMITH_BINARY, "-m", "KorvanaQ4", static_cast<char *>(nullptr));
        _exit(127);
    }
    run_result result = wait_program(tool, output, 30);
    ASSERT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 255);
    // The tool gets as far as printing the firmware versions, then reports the pending SIGTERM
    // before any stage runs, so no manifest is written.
    EXPECT_EQ(result.out, banner() + "MinFWVer: [2.10]\nMaxFWVer: [3.00]\naddonsmith: interrupted by SIGTERM\n");
    EXPECT_FALSE(path_exists(addon + "/apkg.xml"));
}

TEST_F(RealUseTest, HangupUnderNohupLeavesTheBuildRunning)
{
    // nohup makes the tool ignore SIGHUP, so the hangup sent below must not end the build.
    pid_t tool = start_program({"nohup", ADDONSMITH_BINARY, "-m", "KorvanaQ4"}, addon, output, with_gated_tar());
    ASSERT_GT(wait_for_marker(), 0);
    kill(tool, SIGHUP);
    write_file(gate, "");
    run_result result = wait_program(tool, output, 30);
    EXPECT_EQ(result.exit_status, 0) << result.out;
    expect_sound_image(image);
}

TEST_F(RealUseTest, CommandThatIgnoresTheStopSignalStillFailsTheBuild)
{
    // Let through, the command ends with 0; held at the gate, it must be killed.
    for (int let_through : {1, 0}) {
        write_file(image, "earlier good image");
        unlink(marker.c_str());
        unlink(gate.c_str());
        // The gated tar ignores SIGTERM, so the stop the tool passes on does not end it.
        pid_t tool = start_program({ADDONSMITH_BINARY, "-m", "KorvanaQ4"}, addon, output, with_gated_tar("trap '' TERM\n"));
        pid_t command = wait_for_marker();
        ASSERT_GT(command, 0);
        kill(tool, SIGTERM);
        if (let_through)
            write_file(gate, "");
        run_result result = wait_program(tool, output, 30);
        // Clean-up for a command still held at the gate.
        kill(command, SIGKILL);
        ASSERT_EQ(result.signal, 0) << let_through;
        EXPECT_EQ(result.exit_status, 255) << let_through;
        EXPECT_EQ(result.out.substr(result.out.size() - std::string(ARCHIVE_FAILED).size()), ARCHIVE_FAILED);
        EXPECT_EQ(read_file(image), "earlier good image");
    }
}

TEST_F(RealUseTest, LinksPlantedAtTemporaryNamesAreNeverWrittenThrough)
{
    write_file(addon + "/data.bin", pseudo_random_bytes(300000, 5));
    std::string victim = scratch + "/victim";
    write_file(victim, "precious");
    std::atomic<int> planting{1};
    std::thread neighbour([&] {
        // While the builds run, the neighbour keeps planting links to victim at the three
        // temporary names.
        while (planting) {
            for (const char *name : {"apkg_tar_tmp.tgz", "apkg_header_tmp", "apkg_image_tmp"})
                if (symlink(victim.c_str(), (parent + "/" + name).c_str()) != 0)
                    continue;  // the last plant still stands, or the tool holds the name
        }
    });
    for (int build = 0; build < 4; ++build) {
        // Builds may fail under this interference, so only death by signal is checked.
        run_result result = run_addonsmith({"-m", "KorvanaQ4"}, addon);
        EXPECT_EQ(result.signal, 0);
    }
    planting = 0;
    neighbour.join();
    // No build wrote through a planted link into victim.
    EXPECT_EQ(read_file(victim), "precious");
    // Links from the last plants may still be in place, and a build must succeed with them there.
    ASSERT_EQ(run_addonsmith({"-m", "KorvanaQ4"}, addon).exit_status, 0);
    expect_sound_image(image);
}

TEST_F(RealUseTest, TemporarySwappedDuringTheJoinIsNotRenamedOverTheImage)
{
    write_file(image, "earlier good image");
    std::string swapped = scratch + "/swapped";
    // The fake cat swaps only once: the image temporary is moved aside and a foreign file put at
    // its name before the real cat joins, and the [ -e ] test stops later calls from swapping
    // again.
    run_result result = run_addonsmith(
        {"-m", "KorvanaQ4"}, addon,
        with_fake("cat", "[ -e '" + swapped + "' ] || { mv ../apkg_image_tmp '" + swapped +
                             "' && echo foreign > ../apkg_image_tmp; }\nexec '" + find_command("cat") + "' \"$@\"\n"));
    ASSERT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 255);
    // Earlier lines on standard error are skipped by starting at the first ERROR:.
    EXPECT_EQ(result.err.substr(result.err.find("ERROR: ")), "ERROR: can't create myaddon ADD-ons!\n\n");
    EXPECT_EQ(read_file(image), "earlier good image");
}

TEST_F(RealUseTest, SymlinkedManifestAndSignatureAreReplacedNotWrittenThrough)
{
    std::string shared_template = scratch + "/template.xml";
    write_file(shared_template, "<shared/>\n");
    // Relative to the add-on directory, the links point two levels up to scratch/template.xml.
    ASSERT_EQ(symlink("../../template.xml", (addon + "/apkg.xml").c_str()), 0);
    ASSERT_EQ(symlink("../../template.xml", (addon + "/apkg.sign").c_str()), 0);
    ASSERT_EQ(run_addonsmith({"-s", "-m", "KorvanaQ4"}, addon).exit_status, 0);
    EXPECT_EQ(read_file(shared_template), "<shared/>\n");
    struct stat manifest;
    ASSERT_EQ(lstat((addon + "/apkg.xml").c_str(), &manifest), 0);
    // The manifest is now a regular file rather than the link, and the shared template kept its
    // text.
    EXPECT_TRUE(S_ISREG(manifest.st_mode));
    image_fields fields;
    ASSERT_TRUE(read_image(image, fields));
    // The packed manifest is the same file the build left in the directory.
    EXPECT_EQ(extract_payload_member(fields.payload, "myaddon/apkg.xml", scratch), read_file(addon + "/apkg.xml"));
    EXPECT_NE(read_file(addon + "/apkg.xml").find("<name>myaddon</name>"), std::string::npos);
    EXPECT_EQ(decipher_signature(extract_payload_member(fields.payload, "myaddon/apkg.sign", scratch), scratch),
              "myaddon\n");
}

TEST_F(RealUseTest, FilesFollowTheUmask)
{
    // Files get 0666 less the umask's bits, so 0666 & ~077 gives 0600.
    for (const auto &[mask, mode] : {std::pair<const char *, mode_t>{"002", 0664}, {"022", 0644}, {"077", 0600}}) {
        // $0 is the tool, so the umask is set in the shell that then becomes the tool.
        run_result result = run_program(
            {"/bin/sh", "-c", std::string("umask ") + mask + " && exec \"$0\" -m KorvanaQ4", ADDONSMITH_BINARY}, addon);
        ASSERT_EQ(result.exit_status, 0) << result.err;
        struct stat status;
        ASSERT_EQ(stat(image.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, mode) << mask;
        ASSERT_EQ(stat((addon + "/apkg.xml").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, mode) << mask;
    }
}

TEST_F(RealUseTest, ClosedStandardDescriptorsStillBuild)
{
    // tar warns that it leaves the socket out; with nowhere to write that, it would fail.
    int socket_file = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s/control.sock", addon.c_str());
    ASSERT_EQ(bind(socket_file, reinterpret_cast<struct sockaddr *>(&address), sizeof address), 0) << addon;
    // The bound socket file stays in the add-on directory after close, for tar to meet while
    // packing.
    close(socket_file);
    // Standard input, standard output, standard error and then all three are closed in turn, and
    // each run starts with no image.
    for (const char *closing : {"<&-", ">&-", "2>&-", "<&- >&- 2>&-"}) {
        unlink(image.c_str());
        run_result result =
            run_program({"/bin/sh", "-c", std::string("exec \"$0\" -m KorvanaQ4 ") + closing, ADDONSMITH_BINARY}, addon);
        EXPECT_EQ(result.exit_status, 0) << closing << ": " << result.err;
        expect_sound_image(image);
    }
}

TEST_F(RealUseTest, LogInsideTheAddonDirectoryIsRefusedAtOnce)
{
    const struct {
        const char *redirection, *line;
    } cases[] = {
        {">build.log", "addonsmith: standard output goes to build.log inside the add-on directory, which the image "
                       "would carry half-written; send it outside it (to ../build.log, say)\n"},
        {">www/nohup.out 2>&1", "addonsmith: standard output goes to www/nohup.out inside the add-on directory, which "
                                "the image would carry half-written; send it outside it (to ../nohup.out, say)\n"},
        {"2>build.log", "addonsmith: standard error goes to build.log inside the add-on directory, which the image "
                        "would carry half-written; send it outside it (to ../build.log, say)\n"},
    };
    mkdir((addon + "/www").c_str(), 0755);
    for (const auto &entry : cases) {
        run_result result = run_program(
            {"/bin/sh", "-c", std::string("exec \"$0\" -m KorvanaQ4 ") + entry.redirection, ADDONSMITH_BINARY}, addon);
        EXPECT_EQ(result.exit_status, 255) << entry.redirection;
        // Byte 1 of the redirection is w only in the www/nohup.out case; the other cases write
        // build.log.
        std::string log = read_file(addon + (entry.redirection[1] == 'w' ? "/www/nohup.out" : "/build.log"));
        // The message may land in the log or on standard error, so the two are joined and read
        // from the first addonsmith:; the std::min keeps a missing match from making substr throw.
        std::string said = log + result.err;
        EXPECT_EQ(said.substr(std::min(said.find("addonsmith:"), said.size())), entry.line) << entry.redirection;
        // The refusal comes before the manifest is written and before anything is made in the
        // parent.
        EXPECT_FALSE(path_exists(addon + "/apkg.xml")) << entry.redirection;
        EXPECT_EQ(directory_entries(parent), std::vector<std::string>{"myaddon"}) << entry.redirection;
        unlink((addon + "/build.log").c_str());
    }
}

TEST_F(RealUseTest, CommandsThatLieAboutTheirWorkFailTheBuild)
{
    ASSERT_EQ(run_addonsmith({"-m", "KorvanaQ4"}, addon).exit_status, 0);
    std::string earlier = read_file(image);

    // A join one byte short, reported as success.
    run_result short_join = run_addonsmith(
        {"-m", "KorvanaQ4"}, addon, with_fake("cat", "'" + find_command("cat") + "' \"$@\" | head -c -1\n"));
    // head -c -1 drops the last byte and the pipeline's status is head's 0, so the tool must
    // notice the short file by itself.
    EXPECT_EQ(short_join.exit_status, 255);
    EXPECT_EQ(short_join.err, "ERROR: can't create myaddon ADD-ons!\n\n");
    // The failed build leaves the earlier image untouched.
    EXPECT_EQ(read_file(image), earlier);

    // A cipher that writes nothing, reported as success.
    run_result empty_signature =
        run_addonsmith({"-s", "-m", "KorvanaQ4"}, addon, with_fake("openssl", "cat >/dev/null\nexit 0\n"));
    // The fake openssl swallows its input and exits 0; the build must fail on the empty output and
    // leave no apkg.sign.
    EXPECT_EQ(empty_signature.exit_status, 255);
    EXPECT_EQ(empty_signature.err, "ERROR: openssl command can't create apkg.sign file!\n\n");
    EXPECT_FALSE(path_exists(addon + "/apkg.sign"));
    EXPECT_EQ(read_file(image), earlier);
}

TEST_F(RealUseTest, WhatNeighboursDoWhilePackingNeverReachesTheImageUnseen)
{
    // Each acts as tar ends: the image must hold the tree as it was, or the build fail naming
    // what changed.
    write_file(addon + "/build.log", "started\n");
    const struct {
        const char *neighbour;
        int exit_status;
        const char *err;
    } cases[] = {
        {"rm -f apkg_tar_tmp.tgz", 0, ""},  // a cleaner of the parent
        {"echo more >>myaddon/build.log", 255,
         "addonsmith: build.log changed while it was packed; nothing may write into the add-on directory during a "
         "build\n"},
        {"touch myaddon/new.txt", 255,
         "addonsmith: new.txt changed while it was packed; nothing may write into the add-on directory during a "
         "build\n"},
    };
    for (const auto &entry : cases) {
        unlink(image.c_str());
        // The fake tar runs the real one and, only if that succeeded, the neighbour's command from
        // tar's own working directory.
        run_result result = run_addonsmith(
            {"-m", "KorvanaQ4"}, addon,
            with_fake("tar", "'" + find_command("tar") + "' \"$@\" && " + entry.neighbour + "\n"));
        EXPECT_EQ(result.exit_status, entry.exit_status) << entry.neighbour;
        // Removing the temporary archive must not harm the build, while a change in the tree fails
        // it with the naming message followed by the packing failure, and leaves only the add-on
        // in the parent.
        EXPECT_EQ(result.err, entry.exit_status == 0 ? "" : std::string(entry.err) + ARCHIVE_FAILED) << entry.neighbour;
        if (entry.exit_status == 0)
            expect_sound_image(image);
        else
            EXPECT_EQ(directory_entries(parent), std::vector<std::string>{"myaddon"}) << entry.neighbour;
    }
}

TEST_F(RealUseTest, BuildWaitingForTheLockSaysSoAndCanBeInterrupted)
{
    // The holder builds one model and sits at the gate while holding the directory.
    pid_t holder = start_program({ADDONSMITH_BINARY, "-m", "KorvanaQ4"}, addon, scratch + "/holder.out", with_gated_tar());
    ASSERT_GT(wait_for_marker(), 0);
    pid_t tool = start_program({ADDONSMITH_BINARY, "-m", "KorvanaQ2"}, addon, output);
    const std::string waiting = "addonsmith: waiting for another build in " + parent + "\n";
    // A second build, for another model, must say that it waits.
    EXPECT_TRUE(wait_for_text(output, waiting));
    kill(tool, SIGTERM);
    // The second build is interrupted while still waiting, before the gate opens, and must exit
    // 255 with the waiting and interrupted lines after the usual banner.
    run_result result = wait_program(tool, output, 10);
    write_file(gate, "");
    EXPECT_EQ(wait_program(holder, scratch + "/holder.out", 30).exit_status, 0);
    ASSERT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(result.out, banner() + "MinFWVer: [2.10]\nMaxFWVer: [3.00]\n" + waiting +
                              "addonsmith: interrupted by SIGTERM\n");
    // Only the holder's image is in the parent, because the interrupted build made nothing.
    EXPECT_EQ(directory_entries(parent), (std::vector<std::string>{image.substr(parent.size() + 1), "myaddon"}));
    expect_sound_image(image);
}

TEST_F(RealUseTest, CallersOwnLocksOnTheTreeDoNotHoldUpTheBuild)
{
    for (const std::string &locked : {parent, addon}) {
        // The caller takes an exclusive flock on the parent and then on the add-on directory
        // itself; the build must wait on neither and print no addonsmith: line.
        int held = open(locked.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_EQ(flock(held, LOCK_EX), 0);
        pid_t tool = start_program({ADDONSMITH_BINARY, "-m", "KorvanaQ4"}, addon, output);
        run_result result = wait_program(tool, output, 30);
        close(held);
        EXPECT_EQ(result.exit_status, 0) << locked << ": " << result.out;
        EXPECT_EQ(result.out.find("addonsmith:"), std::string::npos) << result.out;
    }
}

// A second build of the directory, started while `first` holds it with the gated tar,
// waits with `waiting` before it packs; both images then hold their own manifests.
// `second` is the second build's output, with "status=N" appended when it ended.
static void expect_turns(const std::string &second, const std::string &waiting, const std::string &gate)
{
    std::string text;
    // Waits up to ten seconds for either the waiting line or the status line; a status line
    // without the waiting line means the second build did not take its turn.
    for (int tick = 0; tick < 1000; ++tick, usleep(10000)) {
        text = read_file(second);
        if (text.find(waiting) != std::string::npos || text.find("status=") != std::string::npos)
            break;
    }
    EXPECT_NE(text.find(waiting), std::string::npos) << "the second build did not wait: " << text;
    // The gate opens whatever was found, so the first build is never left held.
    write_file(gate, "");
}

TEST_F(RealUseTest, UnreadableParentStillMakesBuildsTakeTurns)
{
    // Without root, and without the setpriv that can_drop_to_nobody checks for, the test is
    // skipped.
    if (geteuid() != 0 || !can_drop_to_nobody())
        GTEST_SKIP() << "needs root and setpriv to build as nobody";
    // The binary and the command gate where nobody can reach them, whatever the build folder.
    std::string binary = scratch + "/addonsmith", shared = scratch + "/shared";
    write_file(binary, read_file(ADDONSMITH_BINARY), 0755);
    // chmod after mkdir gives 0777 whatever the umask narrowed.
    mkdir(shared.c_str(), 0777);
    chmod(shared.c_str(), 0777);
    // The marker moves into shared so the gated tar, running as nobody, can write it.
    marker = shared + "/command.pid";
    // 0733 on the parent lets others create and enter files there but not list it, so the build
    // cannot read the parent's entries.
    ASSERT_EQ(run_shell("chown -R nobody '" + addon + "' && chmod 0733 '" + parent + "'").exit_status, 0);
    std::string second = shared + "/second.out";
    pid_t first = start_program(as_nobody({binary, "-m", "KorvanaQ4"}), addon, output, with_gated_tar());
    ASSERT_GT(wait_for_marker(), 0);
    // The second build, for another model, appends its status to its output when it ends.
    pid_t other = start_program(
        as_nobody({"/bin/sh", "-c", "\"$0\" -m KorvanaQ2; echo status=$?", binary}), addon, second);
    expect_turns(second, "addonsmith: waiting for another build in " + parent + "\n", gate);
    EXPECT_EQ(wait_program(first, output, 30).exit_status, 0) << read_file(output);
    EXPECT_NE(wait_program(other, second, 30).out.find("status=0"), std::string::npos) << read_file(second);
    for (const char *model : {"KorvanaQ4", "KorvanaQ2"})
        expect_own_manifest(image_path(model));

    // A lock file the builder may not open stops the build at once, naming it, its owner and
    // the cause.
    std::string planted = parent + "/.addonsmith_lock";
    // A root-owned lock file with mode 0 is planted in the parent, where nobody cannot open it.
    write_file(planted, "", 0);
    std::string manifest = read_file(addon + "/apkg.xml");
    run_result refused = run_program(as_nobody({binary, "-m", "KorvanaDuo"}), addon);
    unlink(planted.c_str());
    EXPECT_EQ(refused.exit_status, 255);
    // The refusal names the file, the uid of its owner and the system error, and nothing in the
    // add-on changes.
    EXPECT_EQ(refused.err, "addonsmith: cannot lock " + planted + ": it belongs to another user (uid 0): Permission denied\n");
    EXPECT_EQ(read_file(addon + "/apkg.xml"), manifest);
    EXPECT_FALSE(path_exists(image_path("KorvanaDuo")));
}

TEST_F(RealUseTest, OneDirectoryMountedInSeveralPlacesBuildsInTurn)
{
    // unshare -m gives the test a mount namespace of its own, so its bind mounts do not reach the
    // host.
    if (geteuid() != 0 || run_program({"unshare", "-m", "true"}, "/").exit_status != 0)
        GTEST_SKIP() << "needs root and unshare to bind-mount the add-on in a private mount namespace";
    // Two jobs, as two containers, see the one add-on directory through bind mounts of their
    // own, each with a /tmp of its own that holds the scratch folder alone.
    std::string script =
        "set -e\nfor job in 1 2; do mkdir \"$0/job$job\" \"$0/job$job/myaddon\"; "
        "mount --bind \"$1\" \"$0/job$job/myaddon\"; done\n"
        "mount -t tmpfs none /mnt && mkdir /mnt/scratch && mount --rbind \"$0\" /mnt/scratch\n"
        "job() { unshare -m sh -c 'mount -t tmpfs none /tmp && mkdir -p \"$0\" && mount --rbind /mnt/scratch \"$0\" && "
        "cd \"$1\" && exec \"$2\" -m \"$3\"' \"$0\" \"$@\"; }\n"
        "job \"$0/job1/myaddon\" \"$2\" KorvanaQ4 >\"$0/first.out\" 2>&1 &\n"
        "until [ -e \"$3\" ] || [ ! -d \"$0\" ]; do sleep 0.01; done\n"
        "(job \"$0/job2/myaddon\" \"$2\" KorvanaQ2; echo status=$?) >\"$0/second.out\" 2>&1\n"
        "wait $!\n";
    std::vector<std::string> environment = with_gated_tar();
    // The tool is copied into the scratch folder, which alone each job's /tmp holds: the build
    // folder may lie in /tmp too.
    std::string tool = scratch + "/addonsmith";
    write_file(tool, read_file(ADDONSMITH_BINARY), 0755);
    // In the script $0 is scratch, $1 the add-on, $2 the tool and $3 the marker. The add-on is
    // bind-mounted at job1 and job2, and scratch is also reached through a tmpfs on /mnt. Each job
    // unshares again, puts a fresh tmpfs on /tmp and rebinds scratch at its old path before
    // running the tool, and the second job starts once the marker shows.
    pid_t jobs = start_program({"unshare", "-m", "/bin/sh", "-c", script, scratch, addon, tool, marker},
                               scratch, output, environment);
    ASSERT_GT(wait_for_marker(), 0) << read_file(output);
    // Here the waiting line names the second job's own add-on path.
    expect_turns(scratch + "/second.out", "addonsmith: waiting for another build of " + scratch + "/job2/myaddon\n",
                 gate);
    run_result result = wait_program(jobs, output, 60);
    EXPECT_EQ(result.exit_status, 0) << result.out;
    EXPECT_NE(read_file(scratch + "/second.out").find("status=0"), std::string::npos);
    for (const auto &[job, model] : {std::pair<const char *, const char *>{"/job1", "KorvanaQ4"}, {"/job2", "KorvanaQ2"}})
        expect_own_manifest(scratch + job + image_path(model).substr(parent.size()));
}
