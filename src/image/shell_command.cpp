// The system shell: quoting and running one command at a time.
#include "image/shell_command.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "build/build_guard.h"

std::string shell_quote(const std::string &text)
{
    std::string quoted = "'";
    for (char character : text) {
        if (character == '\'')
            quoted += "'\\''";
        else
            quoted += character;
    }
    quoted += '\'';
    return quoted;
}

int command_succeeded(int status)
{
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// In the child: the handed-over descriptors under their numbers. Each is first moved above
// every number a handover gives, so that no handover overwrites another's source; no higher,
// so that a low limit on open files (16, say) still leaves room.
static int hand_over_descriptors(const std::vector<descriptor_handover> &handovers)
{
    int above_targets = 3;
    for (const descriptor_handover &handover : handovers) {
        if (handover.number_in_command >= above_targets)
            above_targets = handover.number_in_command + 1;
    }
    std::vector<int> moved;
    for (const descriptor_handover &handover : handovers) {
        int high = fcntl(handover.descriptor, F_DUPFD_CLOEXEC, above_targets);
        if (high < 0)
            return 0;
        moved.push_back(high);
    }
    for (size_t index = 0; index < handovers.size(); ++index) {
        if (dup2(moved[index], handovers[index].number_in_command) < 0)
            return 0;
    }
    return 1;
}

static void exec_shell_in_child(const std::string &command, pid_t tool,
                                const std::vector<descriptor_handover> &handovers,
                                const sigset_t &unblocked, const struct sigaction &child_action)
{
    // The command dies with the tool, even when the tool is killed outright.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != tool || !hand_over_descriptors(handovers))
        _exit(127);
    sigprocmask(SIG_UNBLOCK, &unblocked, nullptr);
    sigaction(SIGCHLD, &child_action, nullptr);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
    _exit(127);
}

// The processes the tool is the parent of: the command, whatever was left to the tool when
// its own parent died (a shell's child, say), and the children it had before the build
// began (a wrapper's helper that then exec'd the tool). 0 when the list cannot be read.
static int read_children(std::vector<pid_t> &children)
{
    children.clear();
    std::string list_path = "/proc/self/task/" + std::to_string(getpid()) + "/children";
    FILE *list = std::fopen(list_path.c_str(), "re");
    if (!list)
        return 0;
    char word[32];
    while (std::fscanf(list, "%31s", word) == 1) {
        char *end = nullptr;
        long child = std::strtol(word, &end, 10);
        if (*end == '\0' && child > 0)
            children.push_back(static_cast<pid_t>(child));
    }
    std::fclose(list);
    return 1;
}

// The children that the command started, or left to the tool, and that still run or wait
// to be reaped; unknown ones count too when the list cannot be read.
static int started_children(const std::vector<pid_t> &inherited, std::vector<pid_t> &started)
{
    int known = read_children(started);
    started.erase(std::remove_if(started.begin(), started.end(),
                                 [&](pid_t child) {
                                     return std::find(inherited.begin(), inherited.end(), child) != inherited.end();
                                 }),
                  started.end());
    return known;
}

// Passes `signal_number` on to what the command started, never to an inherited child.
static void signal_children(int signal_number, const std::vector<pid_t> &inherited)
{
    std::vector<pid_t> started;
    started_children(inherited, started);
    for (pid_t child : started)
        kill(child, signal_number);
}

// Whether the command's own processes have all ended, only inherited children remaining;
// never so while the list of children cannot be read, when only the end of them all will do.
static int only_inherited_children_remain(const std::vector<pid_t> &inherited, int children_known)
{
    std::vector<pid_t> started;
    return children_known && started_children(inherited, started) && started.empty();
}

// Waits for the command `child` and what it leaves behind, passing on the first termination
// signal of `waited` that arrives. Returns the command's wait status, or -1 when it was
// stopped by a signal or could not be waited for.
static int wait_for_command(pid_t child, const sigset_t &waited, const std::vector<pid_t> &inherited,
                            int children_known)
{
    int status = -1;
    int stop_signal = 0;
    int child_done = 0;
    int rechecks = 0;
    for (;;) {
        int reaped_status = 0;
        pid_t reaped;
        while ((reaped = waitpid(-1, &reaped_status, WNOHANG)) > 0) {
            if (reaped == child) {
                status = reaped_status;
                child_done = 1;
            }
        }
        if (reaped < 0 && errno != EINTR)
            break;
        if (child_done && only_inherited_children_remain(inherited, children_known))
            break;
        // Once stopped, whatever is still running is told again now and then, since
        // the processes left to the tool arrive without a signal of their own; what
        // still runs two seconds on is killed.
        if (stop_signal != 0)
            signal_children(++rechecks > 20 ? SIGKILL : stop_signal, inherited);
        const struct timespec recheck = {0, 100000000L};
        int received = stop_signal != 0 ? sigtimedwait(&waited, nullptr, &recheck)
                                        : sigwaitinfo(&waited, nullptr);
        if (received > 0 && received != SIGCHLD && stop_signal == 0) {
            stop_signal = received;
            signal_children(stop_signal, inherited);
        }
    }
    return stop_signal != 0 || !child_done ? -1 : status;
}

// The command stays in the tool's process group, so that the terminal's job control
// treats the build as one job: Ctrl-Z stops all of it, and a terminal that stops
// background writers never stops the command. The tool is the subreaper of whatever the
// command leaves behind (the compressor of tar, say) and waits for that too, but not for
// the children it had before the command began: those are not the build's.
int run_shell_command(const std::string &command, const std::vector<descriptor_handover> &handovers)
{
    std::fflush(stdout);
    std::fflush(stderr);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::vector<pid_t> inherited;
    int children_known = read_children(inherited);

    struct sigaction default_child = {}, saved_child;
    default_child.sa_handler = SIG_DFL;
    sigemptyset(&default_child.sa_mask);
    sigaction(SIGCHLD, &default_child, &saved_child);

    sigset_t waited, saved_mask;
    termination_signals(waited);
    sigaddset(&waited, SIGCHLD);
    sigprocmask(SIG_BLOCK, &waited, &saved_mask);

    pid_t tool = getpid();
    pid_t child = fork();
    if (child == 0)
        exec_shell_in_child(command, tool, handovers, waited, saved_child);

    int status = child > 0 ? wait_for_command(child, waited, inherited, children_known) : -1;

    sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
    sigaction(SIGCHLD, &saved_child, nullptr);
    return status;
}
