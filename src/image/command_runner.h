// The runner: the one process of a build that adopts what a command leaves behind.
#ifndef ADDONSMITH_COMMAND_RUNNER_H
#define ADDONSMITH_COMMAND_RUNNER_H

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "image/shell_command.h"

// What the runner tells the tool when the command and all it started have ended.
struct runner_report {
    int32_t wait_status;  // the command's own wait status
    int32_t stopped;      // 1 when a stop signal or a failure on the watched stream ended it
    int32_t start_error;  // errno when the command could not be started, else 0
};

// What the runner is asked to run, and how.
struct runner_request {
    const std::string *command;
    const std::vector<descriptor_handover> *handovers;
    int watched_number;      // handed a pipe the runner watches; -1 for none
    sigset_t held;           // the signals the tool holds: stop signals and SIGCHLD
    struct sigaction child;  // the SIGCHLD disposition the command starts with
};

// Runs in the child of the tool that becomes the runner, and never returns. The runner alone
// is the subreaper of the command: it waits for the command and every process below it, and
// for nothing the tool had before. A stop signal it receives is passed to that subtree, again
// now and then, and as SIGKILL after two seconds; what is still unknown to it then (without
// /proc, processes the command left behind) is left. Each line written to the watched
// stream is copied to standard error and stops the subtree in the same way. The report goes
// to `report_pipe`. It dies with `tool`.
[[noreturn]] void run_as_runner(const runner_request &request, pid_t tool, int report_pipe);

#endif
