// The environment and the process room of the archive command.
#include "image/archive_conditions.h"

#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <unistd.h>
#include <vector>

int changes_archive(const char *name)
{
    // tar reads its default options, its archive and format defaults and the layout of
    // long-name headers from these; gzip and pigz read default options (a level, zip
    // output, no name) from GZIP and PIGZ. A /bin/sh that is bash would run BASH_ENV first
    // and take exported functions for tar or gzip; ENV does the same for some shells.
    static const char *const exact[] = {"TAPE", "POSIXLY_CORRECT", "PRISTINE_TAR_COMPAT", "GZIP",
                                        "PIGZ", "BASH_ENV", "ENV", "CDPATH"};
    for (const char *variable : exact) {
        if (std::strcmp(name, variable) == 0)
            return 1;
    }
    return std::strncmp(name, "TAR_", 4) == 0 || std::strncmp(name, "BASH_FUNC_", 10) == 0;
}

int remove_archive_changing_variables()
{
    std::vector<std::string> names;
    for (char **entry = environ; entry && *entry; ++entry) {
        const char *equals = std::strchr(*entry, '=');
        std::string name = equals ? std::string(*entry, static_cast<size_t>(equals - *entry)) : std::string(*entry);
        if (changes_archive(name.c_str()))
            names.push_back(name);
    }
    for (const std::string &name : names)
        unsetenv(name.c_str());
    return 1;
}

static void *wait_for_release(void *release)
{
    char byte;
    while (read(*static_cast<int *>(release), &byte, 1) < 0) {
    }
    return nullptr;
}

// How many more tasks the limits let this process start now (up to `wanted`): a process
// limit per user and a control group's task limit both count threads, and neither can be
// read without /proc, so threads are started until one is refused and then released.
static int tasks_available(int wanted)
{
    int release[2];
    if (pipe(release) != 0)
        return 0;
    std::vector<pthread_t> started;
    for (int count = 0; count < wanted; ++count) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, wait_for_release, &release[0]) != 0)
            break;
        started.push_back(thread);
    }
    close(release[1]);
    for (pthread_t thread : started)
        pthread_join(thread, nullptr);
    close(release[0]);
    return static_cast<int>(started.size());
}

int compressor_threads_allowed()
{
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    if (cores < 1)
        cores = 1;
    // While pigz compresses, tar, the shell tar starts it with and pigz itself run beside
    // the tool, and pigz starts a writing thread besides one thread per core. pigz that
    // cannot start a thread hangs instead of failing, so it gets no more than there is room
    // for.
    const int beside_threads = 4;
    int wanted = static_cast<int>(cores) + beside_threads;
    int available = tasks_available(wanted);
    if (available >= wanted)
        return 0;
    return available - beside_threads > 1 ? available - beside_threads : 1;
}
