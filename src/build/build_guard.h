// What keeps one build whole: interrupts and the standard descriptors.
#ifndef ADDONSMITH_BUILD_GUARD_H
#define ADDONSMITH_BUILD_GUARD_H

#include <csignal>

// SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE (a reader of the output that went away), less
// those the process was started ignoring (under nohup, say), which stay ignored.
void termination_signals(sigset_t &set);

// Holds the termination signals for the rest of the build, so that an interrupt fails the
// build between stages, or stops the running command, instead of killing the tool midway.
void block_termination_signals();

// Takes a termination signal that arrived meanwhile; its number, or 0 when none did.
int take_termination_signal();

// Descriptors 0, 1 and 2 that are closed are opened on /dev/null, so that no file the
// build opens takes their number and receives what is meant for them.
void open_missing_standard_streams();

// 1 when a termination signal is pending, held until the build takes it.
int termination_signal_pending();

#endif
