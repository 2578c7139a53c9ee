// The system shell: quoting and running one command at a time.
#include "image/shell_command.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "build/build_guard.h"
#include "build/own_file.h"
#include "image/command_runner.h"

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

// A process limit reached, say: the stage that ran the command then fails with its message.
static void report_start_failure(int cause)
{
    report_build_problem(std::string("cannot start a process: ") + std::strerror(cause));
}

// Waits for the runner, passing on to it each stop signal that reaches the tool meanwhile.
// Returns the command's wait status, or -1 when it was stopped or could not be run; a stop
// signal that came is raised again, held, so that the caller can tell it.
static int wait_for_runner(pid_t runner, const sigset_t &waited, int report_pipe)
{
    int stop_signal = 0;
    for (;;) {
        int status;
        pid_t reaped = waitpid(runner, &status, WNOHANG);
        if (reaped == runner || (reaped < 0 && errno != EINTR))
            break;
        // The tool's other children, which a wrapper may have left it, end unseen here.
        int received = sigwaitinfo(&waited, nullptr);
        if (received > 0 && received != SIGCHLD) {
            stop_signal = received;
            kill(runner, received);
        }
    }
    runner_report report = {-1, 1, 0};
    ssize_t count;
    do {
        count = read(report_pipe, &report, sizeof report);
    } while (count < 0 && errno == EINTR);
    if (count != static_cast<ssize_t>(sizeof report))
        report.stopped = 1;
    if (report.start_error != 0)
        report_start_failure(report.start_error);
    int status = report.stopped || stop_signal != 0 ? -1 : report.wait_status;
    if (stop_signal != 0)
        raise(stop_signal);
    return status;
}

// The command and its runner stay in the tool's process group, so that the terminal's job
// control treats the build as one job: Ctrl-Z stops all of it, and a terminal that stops
// background writers never stops the command. The runner, not the tool, adopts what the
// command leaves behind, so the children the tool had before (a wrapper's helper that then
// exec'd the tool) and their orphans are never taken for the build's.
int run_shell_command(const std::string &command, const std::vector<descriptor_handover> &handovers,
                      int watched_number)
{
    std::fflush(stdout);
    std::fflush(stderr);
    runner_request request = {&command, &handovers, watched_number, {}, {}};
    struct sigaction default_child = {};
    default_child.sa_handler = SIG_DFL;
    sigemptyset(&default_child.sa_mask);
    sigaction(SIGCHLD, &default_child, &request.child);

    sigset_t saved_mask;
    termination_signals(request.held);
    sigaddset(&request.held, SIGCHLD);
    sigprocmask(SIG_BLOCK, &request.held, &saved_mask);

    int report[2];
    int status = -1;
    if (pipe2(report, O_CLOEXEC) == 0) {
        pid_t tool = getpid();
        pid_t runner = fork();
        if (runner == 0) {
            close(report[0]);
            run_as_runner(request, tool, report[1]);
        }
        close(report[1]);
        if (runner > 0)
            status = wait_for_runner(runner, request.held, report[0]);
        else
            report_start_failure(errno);
        close(report[0]);
    }

    sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
    sigaction(SIGCHLD, &request.child, nullptr);
    return status;
}
