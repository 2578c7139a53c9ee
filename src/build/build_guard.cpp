// Interrupts and the standard descriptors of one build.
#include "build/build_guard.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

static const int TERMINATION_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

// The five termination signals; termination_signal_pending walks this same list, checking each one
// against the set built from it.
void termination_signals(sigset_t &set)
{
    sigemptyset(&set);
    for (int signal_number : TERMINATION_SIGNALS) {
        struct sigaction action = {};
        // Passing a null new action only reads the current disposition. A signal the process was
        // started ignoring is left out of the set, so it stays ignored instead of being held and
        // later taken as an interrupt.
        if (sigaction(signal_number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN)
            continue;
        sigaddset(&set, signal_number);
    }
}

void block_termination_signals()
{
    sigset_t set;
    termination_signals(set);
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

int take_termination_signal()
{
    sigset_t set;
    termination_signals(set);
    const struct timespec no_wait = {0, 0};
    // With a zero timeout, sigtimedwait returns at once. It removes one pending signal of the set
    // and returns its number, or -1 when none is pending, which becomes 0.
    int received = sigtimedwait(&set, nullptr, &no_wait);
    return received > 0 ? received : 0;
}

void open_missing_standard_streams()
{
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        // Only a descriptor that F_GETFD reports closed (EBADF) is filled; an open one, or any
        // other error, is left alone.
        if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number is the one just found closed.
        int opened = open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != descriptor)
            close(opened);
    }
}

int termination_signal_pending()
{
    sigset_t pending, termination;
    termination_signals(termination);
    if (sigpending(&pending) != 0)
        return 0;
    for (int signal_number : TERMINATION_SIGNALS) {
        if (sigismember(&termination, signal_number) == 1 && sigismember(&pending, signal_number) == 1)
            return 1;
    }
    return 0;
}
