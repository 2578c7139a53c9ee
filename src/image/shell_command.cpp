// The system shell: quoting and running one command at a time.
#include "image/shell_command.h"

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

// Passes `signal_number` on to every process the tool is the parent of: the command, and
// whatever was left to the tool when its own parent died (a shell's child, say).
static void signal_children(int signal_number)
{
    std::string list_path = "/proc/self/task/" + std::to_string(getpid()) + "/children";
    FILE *list = std::fopen(list_path.c_str(), "re");
    if (!list)
        return;
    char word[32];
    while (std::fscanf(list, "%31s", word) == 1) {
        char *end = nullptr;
        long child = std::strtol(word, &end, 10);
        if (*end == '\0' && child > 0)
            kill(static_cast<pid_t>(child), signal_number);
    }
    std::fclose(list);
}

// The command stays in the tool's process group, so that the terminal's job control
// treats the build as one job: Ctrl-Z stops all of it, and a terminal that stops
// background writers never stops the command. The tool is the subreaper of whatever the
// command leaves behind (the compressor of tar, say) and waits for that too.
int run_shell_command(const std::string &command, const std::vector<descriptor_handover> &handovers)
{
    std::fflush(stdout);
    std::fflush(stderr);
    prctl(PR_SET_CHILD_SUBREAPER, 1);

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

    int status = -1;
    if (child > 0) {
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
            // Once stopped, whatever is still running is told again now and then, since
            // the processes left to the tool arrive without a signal of their own; what
            // still runs two seconds on is killed.
            if (stop_signal != 0)
                signal_children(++rechecks > 20 ? SIGKILL : stop_signal);
            const struct timespec recheck = {0, 100000000L};
            int received = stop_signal != 0 ? sigtimedwait(&waited, nullptr, &recheck)
                                            : sigwaitinfo(&waited, nullptr);
            if (received > 0 && received != SIGCHLD && stop_signal == 0) {
                stop_signal = received;
                signal_children(stop_signal);
            }
        }
        if (stop_signal != 0 || !child_done)
            status = -1;
    }

    sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
    sigaction(SIGCHLD, &saved_child, nullptr);
    return status;
}
