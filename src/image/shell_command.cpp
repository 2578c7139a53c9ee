// The system shell: quoting and running one command at a time.
#include "image/shell_command.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

std::string shell_quote(const std::string &text)
{
    std::string quoted = "'";
    for (char character : text) {
        if (character == '\'')
            quoted += "'\\''";
        else
            quoted += character;
    }
    quoted += '\'';
    return quoted;
}

int command_succeeded(int status)
{
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The command runs in a process group of its own, and the tool waits for it with SIGINT,
// SIGTERM and SIGCHLD blocked and taken with sigwaitinfo: an interrupt is passed on to the
// whole group (the shell and tar, say) and the run then fails as a stage, instead of the
// tool dying and leaving the command running orphaned over half-written files.
int run_shell_command(const std::string &command)
{
    std::fflush(stdout);
    std::fflush(stderr);

    struct sigaction default_child = {}, saved_child;
    default_child.sa_handler = SIG_DFL;
    sigemptyset(&default_child.sa_mask);
    sigaction(SIGCHLD, &default_child, &saved_child);

    sigset_t waited, saved_mask;
    sigemptyset(&waited);
    sigaddset(&waited, SIGCHLD);
    sigaddset(&waited, SIGINT);
    sigaddset(&waited, SIGTERM);
    sigprocmask(SIG_BLOCK, &waited, &saved_mask);

    pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
        sigaction(SIGCHLD, &saved_child, nullptr);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }

    int status = -1;
    if (child > 0) {
        setpgid(child, child);
        int stop_signal = 0;
        for (;;) {
            pid_t done = waitpid(child, &status, WNOHANG);
            if (done == child)
                break;
            if (done < 0 && errno != EINTR) {
                status = -1;
                break;
            }
            siginfo_t info;
            int received = sigwaitinfo(&waited, &info);
            if ((received == SIGINT || received == SIGTERM) && stop_signal == 0) {
                stop_signal = received;
                kill(-child, received);
            }
        }
        if (stop_signal != 0)
            status = -1;
    }

    sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
    sigaction(SIGCHLD, &saved_child, nullptr);
    return status;
}
