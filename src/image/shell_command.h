// Running commands through the system shell, with every value quoted.
#ifndef ADDONSMITH_SHELL_COMMAND_H
#define ADDONSMITH_SHELL_COMMAND_H

#include <string>
#include <vector>

// `text` in single quotes, each ' written as '\'', so that the shell takes it literally.
std::string shell_quote(const std::string &text);

// An open descriptor of the tool's that the command gets under another number.
struct descriptor_handover {
    int descriptor;
    int number_in_command;
};

// Runs `command` with /bin/sh -c after flushing standard output, below a runner process that
// waits for it and for every process it leaves behind. Termination signals that reach the
// tool meanwhile are passed on to them, and the command counts as failed; the signal is then
// left pending, held, for the caller to take. A command never outlives the tool. With a
// `watched_number`, the command gets a pipe under that number: what is written to it goes on
// to standard error, and any of it stops the command as a failure (a compressor that cannot
// go on and might hang). Returns the wait status, or -1 when the shell could not be started
// or the command was stopped.
int run_shell_command(const std::string &command, const std::vector<descriptor_handover> &handovers = {},
                      int watched_number = -1);

// 1 when `status` is a normal exit with status 0.
int command_succeeded(int status);

#endif
