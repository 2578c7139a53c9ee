// Scratch directories, add-on fixtures and running the built tool, shared by the tests.
#ifndef ADDONSMITH_TEST_SUPPORT_H
#define ADDONSMITH_TEST_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include <gtest/gtest.h>

struct run_result {
    int exit_status;  // -1 when the process did not exit normally
    int signal;       // the terminating signal, 0 when it exited
    std::string out;
    std::string err;
};

// A fresh directory under the system's temporary folder.
std::string make_scratch_directory();
void remove_tree(const std::string &path);

void write_file(const std::string &path, const std::string &content, int mode = 0644);
std::string read_file(const std::string &path);
int path_exists(const std::string &path);
std::vector<std::string> directory_entries(const std::string &path);

// Runs `argv` (argv[0] is the program path) in `directory` with stdin from /dev/null;
// `environment` entries of the form NAME=value are added or replaced.
run_result run_program(const std::vector<std::string> &argv, const std::string &directory,
                       const std::vector<std::string> &environment = {});

// Starts `argv` in `directory` in the background, stdout and stderr both to `output_path`.
pid_t start_program(const std::vector<std::string> &argv, const std::string &directory,
                    const std::string &output_path, const std::vector<std::string> &environment = {});

// Waits up to `seconds` for a started program; one still running then is killed and
// reported as killed by SIGKILL. `out` holds what it wrote.
run_result wait_program(pid_t child, const std::string &output_path, int seconds);

// Runs the built addonsmith with `arguments` in `directory`.
run_result run_addonsmith(const std::vector<std::string> &arguments, const std::string &directory,
                          const std::vector<std::string> &environment = {});

// Runs a shell command line and returns its output; for inspecting results with other tools.
run_result run_shell(const std::string &command, const std::string &directory = ".");

// A complete add-on: the seven scripts and an apkg.rc with the given body.
void create_addon(const std::string &directory, const std::string &descriptor);
std::string standard_descriptor();

// The banner lines every build prints first.
std::string banner();
// The usage text printed for bad command lines.
std::string usage_text();

// setpriv is usable for dropping to nobody (we are root and it exists).
int can_drop_to_nobody();
std::vector<std::string> as_nobody(const std::vector<std::string> &argv);
std::vector<std::string> as_user(const std::string &user, const std::string &group, const std::vector<std::string> &argv);
// A uid, as text, that no account has and no process runs as: for tests that count a user's
// processes, which nothing else on the machine may add to.
std::string unused_uid();
// A copy of the built tool in `folder` that `user` can run; "" when that cannot be had.
std::string addonsmith_for_user(const std::string &folder, const std::string &user, const std::string &group);
// A copy of the built tool in `folder`, for running as nobody where the build tree may lie in
// a private directory; "" when we cannot drop to nobody or nobody cannot run the copy there.
std::string addonsmith_for_nobody(const std::string &folder);
extern const char NOBODY_SKIP_REASON[];

// `size` bytes of a fixed pseudo-random sequence that `start` selects; poorly compressible.
std::string pseudo_random_bytes(size_t size, uint32_t start);

// The full path of the executable `name` in the test's own PATH, or "" when there is none.
std::string find_command(const std::string &name);

// What openssl says on stderr about its default key derivation when it signs.
extern const char OPENSSL_KEY_WARNING[];

// `folder`, made to hold links to the named commands as the test's PATH finds them; for a
// PATH that offers those commands alone.
std::string command_folder(const std::string &folder, const std::vector<std::string> &commands);

// Today's date as MMDDYYYY and YYYYMMDD, local time.
std::string name_date_today();
std::string build_date_today();

// A test run inside its own scratch directory, which is the working directory meanwhile.
class InScratchDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string scratch;
    std::string previous_directory;
};

// A scratch folder holding parent/myaddon, a complete add-on; images are read back in the
// scratch folder so that the parent holds only what the builds leave.
class AddonBuildTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // ../MODEL_PACKAGE_VERSION.bin(today) as seen from the add-on directory, under parent.
    std::string image_path(const std::string &model, const std::string &package = "myaddon",
                           const std::string &version = "1.00");

    std::string scratch, parent, addon;
};

#endif
