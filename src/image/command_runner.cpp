// The runner: the one process of a build that adopts what a command leaves behind.
#include "image/command_runner.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

// No add-on build starts anywhere near this many processes; the walk stops there.
constexpr size_t SUBTREE_LIMIT = 4096;
// After a stop, the subtree is told again every tenth of a second, and killed after two.
constexpr int STOP_RECHECK_MILLISECONDS = 100;
constexpr long STOP_MILLISECONDS_BEFORE_KILL = 2000;
// How long a watched program that has begun to say why it failed gets to end its line.
constexpr long WATCHED_MILLISECONDS_TO_SAY_IT = 1000;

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

[[noreturn]] static void exec_command(const runner_request &request, pid_t runner,
                                      const std::vector<descriptor_handover> &handovers)
{
    // The command dies with the runner, even when the runner is killed outright.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != runner || !hand_over_descriptors(handovers))
        _exit(127);
    sigprocmask(SIG_UNBLOCK, &request.held, nullptr);
    sigaction(SIGCHLD, &request.child, nullptr);
    execl("/bin/sh", "sh", "-c", request.command->c_str(), static_cast<char *>(nullptr));
    _exit(127);
}

// Adds the children of `pid`, from every one of its threads, to `found`; 0 when /proc
// cannot say.
static int add_children(pid_t pid, std::vector<pid_t> &found)
{
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *listing = opendir(tasks.c_str());
    if (!listing)
        return 0;
    for (const struct dirent *task = readdir(listing); task; task = readdir(listing)) {
        if (task->d_name[0] == '.')
            continue;
        FILE *children = std::fopen((tasks + "/" + task->d_name + "/children").c_str(), "re");
        if (!children)
            continue;
        char word[32];
        while (found.size() < SUBTREE_LIMIT && std::fscanf(children, "%31s", word) == 1) {
            char *end = nullptr;
            long child = std::strtol(word, &end, 10);
            pid_t process = static_cast<pid_t>(child);
            if (*end == '\0' && child > 0 && std::find(found.begin(), found.end(), process) == found.end())
                found.push_back(process);
        }
        std::fclose(children);
    }
    closedir(listing);
    return 1;
}

// Sends `signal_number` to every process below the runner; 0 when /proc cannot list them,
// and then only the command itself, while it runs, is told.
static int signal_subtree(int signal_number, pid_t command, int command_running)
{
    std::vector<pid_t> below;
    if (!add_children(getpid(), below)) {
        if (command_running)
            kill(command, signal_number);
        return 0;
    }
    for (size_t next = 0; next < below.size(); ++next)
        add_children(below[next], below);
    for (pid_t process : below)
        kill(process, signal_number);
    return 1;
}

static long milliseconds_since(const struct timespec &start)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
}

// The pipe whose write end the command gets as `number`, read without blocking.
static int open_watch(int watch[2], std::vector<descriptor_handover> &handovers, int number)
{
    if (number < 0)
        return 1;
    if (pipe2(watch, O_CLOEXEC) != 0 || fcntl(watch[0], F_SETFL, O_NONBLOCK) != 0)
        return 0;
    handovers.push_back({watch[1], number});
    return 1;
}

// What the runner knows while it waits.
struct runner_state {
    pid_t command;
    int command_running;
    int signals;  // signalfd of the held signals
    int watched;  // read end of the watched stream, -1 when none or at its end
    int watched_spoke;      // something was written to it: the program failed
    int watched_line_open;  // what was copied last does not end a line
    struct timespec spoke_at;
    int stop_signal;
    struct timespec stopped_at;
    runner_report report;
};

// Copies what the watched stream holds now to standard error: the number of bytes copied,
// 0 at its end, -1 when it holds nothing now.
static ssize_t relay_watched(runner_state &state)
{
    char buffer[4096];
    ssize_t count;
    do {
        count = read(state.watched, buffer, sizeof buffer);
    } while (count < 0 && errno == EINTR);
    if (count < 0)
        return errno == EAGAIN ? -1 : 0;
    if (count == 0)
        return 0;
    if (write(STDERR_FILENO, buffer, static_cast<size_t>(count)) < 0) {
        // Where standard error is gone, what was said still stops the command.
    }
    if (!state.watched_spoke)
        clock_gettime(CLOCK_MONOTONIC, &state.spoke_at);
    state.watched_spoke = 1;
    state.watched_line_open = buffer[count - 1] != '\n';
    return count;
}

// Reaps what has ended; 0 once nothing is left below the runner.
static int reap_ended(runner_state &state)
{
    int status = 0;
    pid_t reaped;
    while ((reaped = waitpid(-1, &status, WNOHANG)) > 0) {
        if (reaped == state.command) {
            state.report.wait_status = status;
            state.command_running = 0;
        }
    }
    return reaped == 0;
}

static void stop_subtree(runner_state &state, int signal_number)
{
    if (state.stop_signal != 0)
        return;
    state.stop_signal = signal_number;
    state.report.stopped = 1;
    clock_gettime(CLOCK_MONOTONIC, &state.stopped_at);
    signal_subtree(signal_number, state.command, state.command_running);
}

// Once stopped, the subtree is told again, and killed when it outlasts its time; 0 when
// there is no more to wait for: what is left cannot be found without /proc.
static int keep_stopping(const runner_state &state)
{
    if (state.stop_signal == 0)
        return 1;
    int overdue = milliseconds_since(state.stopped_at) >= STOP_MILLISECONDS_BEFORE_KILL;
    int listed = signal_subtree(overdue ? SIGKILL : state.stop_signal, state.command, state.command_running);
    return listed || !overdue || state.command_running;
}

// Waits for a signal or for the watched stream to speak, and acts on it.
static int wait_for_news(runner_state &state)
{
    struct pollfd ready[2] = {{state.signals, POLLIN, 0}, {state.watched, POLLIN, 0}};
    int waiting = state.stop_signal != 0 || state.watched_spoke ? STOP_RECHECK_MILLISECONDS : -1;
    if (poll(ready, state.watched >= 0 ? 2 : 1, waiting) < 0 &&
        errno != EINTR)
        return 0;
    struct signalfd_siginfo information;
    while (read(state.signals, &information, sizeof information) == static_cast<ssize_t>(sizeof information)) {
        if (information.ssi_signo != SIGCHLD)
            stop_subtree(state, static_cast<int>(information.ssi_signo));
    }
    if (state.watched >= 0 && (ready[1].revents & (POLLIN | POLLHUP)) != 0 && relay_watched(state) == 0) {
        close(state.watched);
        state.watched = -1;
    }
    // The watched program said it failed: once it has said it whole (a line, or what it
    // said in a second), what it is part of is stopped.
    if (state.watched_spoke &&
        (!state.watched_line_open || milliseconds_since(state.spoke_at) >= WATCHED_MILLISECONDS_TO_SAY_IT))
        stop_subtree(state, SIGTERM);
    return 1;
}

[[noreturn]] void run_as_runner(const runner_request &request, pid_t tool, int report_pipe)
{
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != tool || prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        _exit(127);
    runner_state state = {};
    state.signals = signalfd(-1, &request.held, SFD_CLOEXEC | SFD_NONBLOCK);
    int watch[2] = {-1, -1};
    std::vector<descriptor_handover> handovers = *request.handovers;
    pid_t runner = getpid();
    state.command = state.signals >= 0 && open_watch(watch, handovers, request.watched_number) ? fork() : -1;
    if (state.command == 0)
        exec_command(request, runner, handovers);
    state.report = {-1, state.command < 0 ? 1 : 0, state.command < 0 ? errno : 0};
    state.command_running = state.command > 0;
    state.watched = watch[0];
    if (watch[1] >= 0)
        close(watch[1]);

    while (reap_ended(state) && keep_stopping(state) && wait_for_news(state)) {
    }
    while (state.watched >= 0 && relay_watched(state) > 0) {
    }
    // The build's own message follows on a line of its own.
    if (state.watched_line_open && write(STDERR_FILENO, "\n", 1) < 0) {
    }
    if (write(report_pipe, &state.report, sizeof state.report) != static_cast<ssize_t>(sizeof state.report))
        _exit(1);
    _exit(0);
}
