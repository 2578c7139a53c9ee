// Running commands through the system shell, with every value quoted.
#ifndef ADDONSMITH_SHELL_COMMAND_H
#define ADDONSMITH_SHELL_COMMAND_H

#include <string>

// `text` in single quotes, each ' written as '\'', so that the shell takes it literally.
std::string shell_quote(const std::string &text);

// Runs `command` with /bin/sh -c after flushing standard output, and waits for it.
// SIGINT and SIGTERM that reach the tool meanwhile are passed on to the command.
// Returns the wait status, or -1 when the shell could not be started.
int run_shell_command(const std::string &command);

// 1 when `status` is a normal exit with status 0.
int command_succeeded(int status);

#endif
