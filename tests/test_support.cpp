// Helpers for the tests: scratch directories, fixtures and child processes.
#include "test_support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <csignal>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <pwd.h>

#include "image/shell_command.h"

extern char **environ;

std::string make_scratch_directory()
{
    // An unset or empty TMPDIR falls back to /tmp, so the pattern never starts with a bare slash.
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/addonsmith-test-XXXXXX";
    // mkdtemp rewrites the six X characters in place, so it needs a writable NUL-terminated copy
    // rather than the string's own storage.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        std::abort();
    // Searchable by nobody, for the tests that drop privileges.
    chmod(buffer.data(), 0755);
    return buffer.data();
}

// nftw callback: remove() deletes files and empty directories alike, and its nonzero return stops
// the walk.
static int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return ::remove(path);
}

void remove_tree(const std::string &path)
{
    // An empty path means no scratch directory was made; returning here keeps the walk away from
    // an empty name.
    if (path.empty())
        return;
    // Give back any write bit a test took away, so the tree can be removed.
    run_shell("chmod -R u+rwX " + shell_quote(path) + " 2>/dev/null");
    // FTW_DEPTH visits a directory's contents before the directory itself, so each directory is
    // already empty when removed. FTW_PHYS removes symbolic links themselves instead of following
    // them out of the tree. At most 16 descriptors stay open during the walk.
    nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void write_file(const std::string &path, const std::string &content, int mode)
{
    // "wb" truncates an existing file, so the content replaces whatever was there.
    FILE *file = std::fopen(path.c_str(), "wb");
    if (!file)
        std::abort();
    std::fwrite(content.data(), 1, content.size(), file);
    std::fclose(file);
    // The mode is set after writing, because fopen creates the file with umask-reduced permissions
    // and leaves an existing file's mode unchanged.
    chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string read_file(const std::string &path)
{
    std::string content;
    FILE *file = std::fopen(path.c_str(), "rb");
    // A missing or unreadable file gives the same empty string as an empty file.
    if (!file)
        return content;
    char buffer[65536];
    size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        content.append(buffer, count);
    std::fclose(file);
    return content;
}

int path_exists(const std::string &path)
{
    struct stat status;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &status) == 0;
}

std::vector<std::string> directory_entries(const std::string &path)
{
    std::vector<std::string> entries;
    DIR *directory = opendir(path.c_str());
    if (!directory)
        return entries;
    while (struct dirent *entry = readdir(directory)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            entries.push_back(name);
    }
    closedir(directory);
    // readdir returns names in no fixed order; sorting lets tests compare listings directly.
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Reads both pipes together until each reports end of file, so a child that fills one pipe is
// never blocked while the parent waits on the other.
static void drain(int out_fd, int err_fd, run_result &result)
{
    struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open_count = 2;
    char buffer[65536];
    // Ends only after both writers are closed; the parent must close its own write ends first or
    // this never sees end of file.
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int index = 0; index < 2; ++index) {
            if (fds[index].fd < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t count = read(fds[index].fd, buffer, sizeof buffer);
            if (count > 0) {
                (index == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(count));
            } else {
                // A negative fd makes poll skip the slot, and read returning 0 (end of file) or an
                // error retires it for good.
                fds[index].fd = -1;
                --open_count;
            }
        }
    }
}

// What a child needs to enter `directory` and run `argv` with the test's environment plus
// `environment`, all made before the fork: tests fork from several threads at once, and a
// child that allocated could wait forever on a lock another thread held at the fork (the
// sanitizers' allocator has such locks). SOURCE_DATE_EPOCH is not inherited: a package build
// exports one, and it would make every run a reproducible build; only the tests that ask for
// one get it.
struct prepared_program {
    // The pointer vectors point into these strings and into the caller's argv, so all of them must
    // stay unchanged until exec.
    std::vector<std::string> variables;
    std::vector<char *> arguments, variable_pointers;
    std::string directory;
};

static void prepare_program(prepared_program &program, const std::vector<std::string> &argv,
                            const std::string &directory, const std::vector<std::string> &environment)
{
    for (char **entry = environ; *entry; ++entry) {
        std::string variable = *entry;
        // SOURCE_DATE_EPOCH= is exactly 18 characters.
        int replaced = variable.compare(0, 18, "SOURCE_DATE_EPOCH=") == 0;
        for (const std::string &wanted : environment) {
            // The name keeps its '=', so PATH=x replaces PATH but not PATHEXT. An entry with no
            // '=' gives npos+1, which is 0, an empty name that matches every inherited variable.
            std::string name = wanted.substr(0, wanted.find('=') + 1);
            if (variable.compare(0, name.size(), name) == 0)
                replaced = 1;
        }
        if (!replaced)
            program.variables.push_back(variable);
    }
    // The requested entries are appended after filtering, so a test can still pass its own
    // SOURCE_DATE_EPOCH.
    program.variables.insert(program.variables.end(), environment.begin(), environment.end());
    for (const std::string &argument : argv)
        program.arguments.push_back(const_cast<char *>(argument.c_str()));
    program.arguments.push_back(nullptr);
    // Pointers are taken only after variables is complete, since growing the vector could move its
    // strings and invalidate earlier c_str() results.
    for (const std::string &variable : program.variables)
        program.variable_pointers.push_back(const_cast<char *>(variable.c_str()));
    program.variable_pointers.push_back(nullptr);
    program.directory = directory;
}

// In the child, with nothing but system calls: standard input from /dev/null, output and
// errors to the given descriptors, then the program.
static void exec_prepared(const prepared_program &program, int null_input, int output, int errors)
{
    // A descriptor that failed to open arrives here as -1 and ends the child with 126. dup2 clears
    // close-on-exec on descriptors 0, 1 and 2, so they survive the exec while the originals close.
    if (null_input < 0 || output < 0 || errors < 0 || dup2(null_input, 0) < 0 || dup2(output, 1) < 0 ||
        dup2(errors, 2) < 0 || chdir(program.directory.c_str()) != 0)
        _exit(126);
    execvpe(program.arguments[0], program.arguments.data(), program.variable_pointers.data());
    // Reached only when the exec failed. Status 126 marks setup failure and 127 a program that
    // could not be run, the codes shells use; _exit skips atexit handlers and stdio flushing in
    // the child.
    _exit(127);
}

static void record_status(int status, run_result &result)
{
    // A status that is neither an exit nor a signal leaves the initial -1 and 0 untouched.
    if (WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
}

// The pipes are close-on-exec, so that a child another thread starts meanwhile does not
// keep them open and hold this run's reader waiting for its end.
run_result run_program(const std::vector<std::string> &argv, const std::string &directory,
                       const std::vector<std::string> &environment)
{
    run_result result{-1, 0, "", ""};
    prepared_program program;
    prepare_program(program, argv, directory, environment);
    int out_pipe[2], err_pipe[2];
    int null_input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_input < 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        std::abort();
    pid_t child = fork();
    if (child == 0)
        exec_prepared(program, null_input, out_pipe[1], err_pipe[1]);
    close(null_input);
    // The parent's write ends must close before draining, or the reads would never see end of
    // file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    drain(out_pipe[0], err_pipe[0], result);
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    // waitpid is retried when a signal interrupts it; the child is reaped only after its output is
    // fully read.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    record_status(status, result);
    return result;
}

pid_t start_program(const std::vector<std::string> &argv, const std::string &directory,
                    const std::string &output_path, const std::vector<std::string> &environment)
{
    prepared_program program;
    prepare_program(program, argv, directory, environment);
    // Standard output and errors share one open file description, so their writes interleave in
    // the order they happen.
    int output = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int null_input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t child = fork();
    if (child == 0)
        exec_prepared(program, null_input, output, output);
    close(output);
    close(null_input);
    return child;
}

run_result wait_program(pid_t child, const std::string &output_path, int seconds)
{
    run_result result{-1, 0, "", ""};
    int status = 0;
    // Polls every 10 ms, so seconds = 3 gives 300 checks, about three seconds.
    for (int tick = 0; tick < seconds * 100; ++tick) {
        if (waitpid(child, &status, WNOHANG) == child) {
            record_status(status, result);
            result.out = read_file(output_path);
            return result;
        }
        usleep(10000);
    }
    // The kill is followed by a blocking waitpid to reap the child. exit_status stays -1 and the
    // file holds whatever was written before the kill.
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    result.signal = SIGKILL;
    result.out = read_file(output_path);
    return result;
}

run_result run_addonsmith(const std::vector<std::string> &arguments, const std::string &directory,
                          const std::vector<std::string> &environment)
{
    // The built binary becomes argv[0], followed by the caller's arguments.
    std::vector<std::string> argv{ADDONSMITH_BINARY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_program(argv, directory, environment);
}

run_result run_shell(const std::string &command, const std::string &directory)
{
    // The default directory "." resolves against the test process's current directory, which is
    // the scratch directory under InScratchDirectoryTest.
    return run_program({"/bin/sh", "-c", command}, directory);
}

void create_addon(const std::string &directory, const std::string &descriptor)
{
    // A mkdir failure, for example an existing directory, is ignored; the writes that follow abort
    // if the directory is unusable.
    mkdir(directory.c_str(), 0755);
    for (const char *script :
         {"preinst.sh", "install.sh", "remove.sh", "init.sh", "clean.sh", "start.sh", "stop.sh"})
        write_file(directory + "/" + script, "#!/bin/sh\nexit 0\n", 0755);
    write_file(directory + "/apkg.rc", descriptor);
}

std::string standard_descriptor()
{
    return "Package: myaddon\n"
           "Version: 1.00\n"
           "Packager: Ann Example\n"
           "Email: ann@example.org\n"
           "Homepage: https://example.org/myaddon\n"
           "AddonShowName: My Addon\n"
           "AddonIndexPage: index.html\n"
           "AddonUsedPort: 8080\n"
           "Description: Serves a page & more\n"
           "Icon: myaddon.png\n"
           "CenterType: 1\n"
           "UserControl: 1\n"
           "IndividualFlag: 0\n"
           "MinFWVer: 2.10\n"
           "MaxFWVer: 3.00\n";
}

std::string banner()
{
    // The version line sits between two rules of 44 '=' characters.
    std::string rule(44, '=');
    return rule + "\n\taddonsmith version: v1.2\n" + rule + "\n";
}

std::string usage_text()
{
    return "\nUsage: addonsmith -E -s -m [model_name]\n\n"
           "\nSupported model_name:\n"
           "\t\tKorvanaQ4\n\t\tKorvanaQ2\n\t\tKorvanaDuo\n\t\tKorvana\n\t\tKorvanaQ4100\n"
           "\t\tKorvanaR4100\n\t\tKorvanaQ2100\n\t\tKorvanaR2100\n\t\tKorvanaDuoG2\n"
           "\n";
}

int can_drop_to_nobody()
{
    // Only root can switch to another uid; other users get 0 without a probe.
    if (geteuid() != 0)
        return 0;
    // "true" succeeds only when setpriv is found and the switch works; a missing setpriv ends with
    // 127.
    run_result probe = run_program(as_nobody({"true"}), "/");
    return probe.exit_status == 0;
}

std::vector<std::string> as_user(const std::string &user, const std::string &group, const std::vector<std::string> &argv)
{
    // --clear-groups drops supplementary groups, so the child holds only the given uid and gid.
    std::vector<std::string> wrapped{"setpriv", "--reuid=" + user, "--regid=" + group, "--clear-groups"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

std::vector<std::string> as_nobody(const std::vector<std::string> &argv)
{
    return as_user("nobody", "nogroup", argv);
}

const char NOBODY_SKIP_REASON[] = "needs root, setpriv and a scratch folder that nobody can enter";

std::string addonsmith_for_user(const std::string &folder, const std::string &user, const std::string &group)
{
    std::string copy = folder + "/addonsmith-for-" + user;
    // Only root may proceed. Copy or chmod failure yields "".
    if (geteuid() != 0 || run_program({"cp", ADDONSMITH_BINARY, copy}, "/").exit_status != 0 ||
        chmod(copy.c_str(), 0755) != 0)
        return "";
    // Only exit status 255 from the copy run with -h counts as success. Any other status,
    // including 126 or 127 when the user cannot reach the folder or the file, yields "".
    return run_program(as_user(user, group, {copy, "-h"}), "/").exit_status == 255 ? copy : "";
}

std::string addonsmith_for_nobody(const std::string &folder)
{
    return addonsmith_for_user(folder, "nobody", "nogroup");
}

std::string unused_uid()
{
    // Started from the test's own pid, so that suites running side by side pick apart.
    for (uid_t uid = 3000000 + static_cast<uid_t>(getpid() % 1000000);; ++uid) {
        // A uid is taken if any account has it or any process directory under /proc is owned by
        // it. Without /proc, only the account check applies.
        int used = getpwuid(uid) != nullptr;
        DIR *processes = opendir("/proc");
        for (const struct dirent *entry = processes ? readdir(processes) : nullptr; entry && !used;
             entry = readdir(processes)) {
            struct stat status;
            // Only entries starting with a digit are processes; other /proc entries are skipped.
            used = std::isdigit(static_cast<unsigned char>(entry->d_name[0])) &&
                   stat(("/proc/" + std::string(entry->d_name)).c_str(), &status) == 0 && status.st_uid == uid;
        }
        if (processes)
            closedir(processes);
        if (!used)
            return std::to_string(uid);
    }
}

std::string pseudo_random_bytes(size_t size, uint32_t start)
{
    std::string bytes(size, '\0');
    // Start values 0 and 1 both become 1 and give the same sequence.
    uint32_t state = start | 1u;  // xorshift never leaves a zero state
    for (char &byte : bytes) {
        // Shifts of 13, 17 and 5 form a 32-bit xorshift. From state 1 one step gives 0x2001, then
        // 0x2001, then 0x42021, whose top byte 0x00 is the first output.
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // Only the top byte of each state is kept.
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

std::string find_command(const std::string &name)
{
    const char *path = std::getenv("PATH");
    // An unset PATH falls back to /usr/bin:/bin, but a set and empty PATH finds nothing.
    std::string remaining = path ? path : "/usr/bin:/bin";
    while (!remaining.empty()) {
        size_t colon = remaining.find(':');
        std::string directory = remaining.substr(0, colon);
        remaining = colon == std::string::npos ? "" : remaining.substr(colon + 1);
        // An empty PATH element means the current directory: "/usr/bin::/bin" tries /usr/bin, .
        // and /bin in turn.
        std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

std::string command_folder(const std::string &folder, const std::vector<std::string> &commands)
{
    mkdir(folder.c_str(), 0755);
    for (const std::string &command : commands) {
        std::string path = find_command(command);
        // Commands not found are skipped silently. An existing link is accepted, so the folder can
        // be filled twice; any other symlink failure aborts.
        if (!path.empty() && symlink(path.c_str(), (folder + "/" + command).c_str()) != 0 &&
            errno != EEXIST)
            std::abort();
    }
    return folder;
}

static std::string format_today(const char *format)
{
    time_t now = std::time(nullptr);
    struct tm local;
    // localtime_r fills the caller's struct instead of a shared static one, which matters with
    // tests running on several threads.
    localtime_r(&now, &local);
    char text[32];
    // 32 bytes holds the eight-digit formats used here with room to spare.
    std::strftime(text, sizeof text, format, &local);
    return text;
}

std::string name_date_today()
{
    return format_today("%m%d%Y");
}

const char OPENSSL_KEY_WARNING[] =
    "*** WARNING : deprecated key derivation used.\nUsing -iter or -pbkdf2 would be better.\n";

std::string build_date_today()
{
    return format_today("%Y%m%d");
}

void InScratchDirectoryTest::SetUp()
{
    scratch = make_scratch_directory();
    char current[4096];
    // getcwd returns its buffer on success and null on failure or a path longer than 4096 bytes;
    // ASSERT ends SetUp on mismatch.
    ASSERT_EQ(getcwd(current, sizeof current), current);
    previous_directory = current;
    ASSERT_EQ(chdir(scratch.c_str()), 0);
}

void InScratchDirectoryTest::TearDown()
{
    // Leaving the scratch directory before removing it keeps the process out of a deleted
    // directory. If the chdir fails, the ASSERT returns and the tree is kept.
    ASSERT_EQ(chdir(previous_directory.c_str()), 0);
    remove_tree(scratch);
}

void AddonBuildTest::SetUp()
{
    // Unlike InScratchDirectoryTest, the working directory is not changed here.
    scratch = make_scratch_directory();
    parent = scratch + "/parent";
    mkdir(parent.c_str(), 0755);
    addon = parent + "/myaddon";
    create_addon(addon, standard_descriptor());
}

void AddonBuildTest::TearDown()
{
    remove_tree(scratch);
}

std::string AddonBuildTest::image_path(const std::string &model, const std::string &package,
                                       const std::string &version)
{
    // For model M and the defaults this gives parent/M_myaddon_1.00.bin(MMDDYYYY), dated with
    // today's local date.
    return parent + "/" + model + "_" + package + "_" + version + ".bin(" + name_date_today() + ")";
}
