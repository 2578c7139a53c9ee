// Interrupts, the parent directory's lock and the standard descriptors of one build.
#include "build/build_guard.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

static const int TERMINATION_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void termination_signals(sigset_t &set)
{
    sigemptyset(&set);
    for (int signal_number : TERMINATION_SIGNALS) {
        struct sigaction action = {};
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
    int received = sigtimedwait(&set, nullptr, &no_wait);
    return received > 0 ? received : 0;
}

void open_missing_standard_streams()
{
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number is the one just found closed.
        int opened = open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != descriptor)
            close(opened);
    }
}

static int termination_pending()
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

int lock_parent_directory(int &lock)
{
    lock = open("..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock < 0)
        return 1;
    if (flock(lock, LOCK_EX | LOCK_NB) == 0)
        return 1;
    if (errno != EWOULDBLOCK) {
        close(lock);
        lock = -1;
        return 1;
    }

    char parent[PATH_MAX];
    if (!realpath("..", parent))
        std::snprintf(parent, sizeof parent, "..");
    std::fflush(stdout);
    std::fprintf(stderr, "addonsmith: waiting for another build in %s\n", parent);
    std::fflush(stderr);
    // The termination signals are held, so a blocking flock could not be interrupted;
    // polling lets an interrupt end the wait.
    const struct timespec pause = {0, 50000000L};
    for (;;) {
        if (flock(lock, LOCK_EX | LOCK_NB) == 0)
            return 1;
        int unguarded = errno != EWOULDBLOCK && errno != EINTR;
        if (unguarded || termination_pending()) {
            close(lock);
            lock = -1;
            return unguarded;
        }
        nanosleep(&pause, nullptr);
    }
}

void unlock_parent_directory(int lock)
{
    if (lock >= 0)
        close(lock);
}
