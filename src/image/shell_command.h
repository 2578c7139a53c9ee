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

// Runs `command` with /bin/sh -c after flushing standard output, and waits for it and for
// every process it left behind. Termination signals that reach the tool meanwhile are
// passed on to the command, which then counts as failed; a command never outlives the
// tool. Returns the wait status, or -1 when the shell could not be started or the command
// was interrupted.
int run_shell_command(const std::string &command, const std::vector<descriptor_handover> &handovers = {});

// 1 when `status` is a normal exit with status 0.
int command_succeeded(int status);

#endif
