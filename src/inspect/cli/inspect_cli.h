// The command line of addonsmith-inspect: images to verify, list and unpack, or an add-on to check.
#ifndef ADDONSMITH_INSPECT_CLI_H
#define ADDONSMITH_INSPECT_CLI_H

#include <cstdio>

constexpr const char *INSPECT_PROGRAM_NAME = "addonsmith-inspect";

// Exit statuses: every check passed; a check failed; usage error or unreadable input.
constexpr int INSPECT_OK = 0;
constexpr int INSPECT_FAILED = 1;
constexpr int INSPECT_UNUSABLE = 2;

void print_inspect_usage(FILE *out);

// One whole run; returns the exit status.
int run_inspect(int argc, char **argv);

#endif
