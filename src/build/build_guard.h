// What keeps one build whole among others: interrupts, the parent directory's lock, and
// the standard descriptors.
#ifndef ADDONSMITH_BUILD_GUARD_H
#define ADDONSMITH_BUILD_GUARD_H

#include <csignal>

// SIGINT, SIGTERM, SIGHUP and SIGQUIT, less those the process was started ignoring (under
// nohup, say), which stay ignored.
void termination_signals(sigset_t &set);

// Holds the termination signals for the rest of the build, so that an interrupt fails the
// build between stages, or stops the running command, instead of killing the tool midway.
void block_termination_signals();

// Takes a termination signal that arrived meanwhile; its number, or 0 when none did.
int take_termination_signal();

// Descriptors 0, 1 and 2 that are closed are opened on /dev/null, so that no file the
// build opens takes their number and receives what is meant for them.
void open_missing_standard_streams();

// Takes the lock on the parent directory that makes builds of one add-on directory, and
// of its siblings, take turns. When another build holds it, says so once on standard
// error and waits. Returns 1 with `lock` set to the descriptor to hand to
// unlock_parent_directory (-1 when the parent cannot be opened: the build then goes on
// unguarded), or 0 when a termination signal came first (it stays pending).
int lock_parent_directory(int &lock);
void unlock_parent_directory(int lock);

#endif
