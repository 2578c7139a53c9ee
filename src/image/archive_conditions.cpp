// The environment and the process room of the archive command.
#include "image/archive_conditions.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

int changes_archive(const char *name)
{
    // tar reads its default options, its archive and format defaults and the layout of
    // long-name headers from these; gzip and pigz read default options (a level, zip
    // output, no name) from GZIP and PIGZ. A /bin/sh that is bash would run BASH_ENV first
    // and take exported functions for tar or gzip; ENV does the same for some shells. The
    // options of such a bash (xtrace, say) would mix its trace into tar's listing.
    static const char *const exact[] = {"TAPE",    "POSIXLY_CORRECT", "PRISTINE_TAR_COMPAT", "GZIP",
                                        "PIGZ",    "BASH_ENV",        "ENV",                 "CDPATH",
                                        "SHELLOPTS", "BASHOPTS",      "BASH_XTRACEFD",       "PS4"};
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
    // A pigz that cannot start a thread says so and hangs; the runner stops it then, but
    // without /proc it cannot find it, so there pigz compresses in its own thread alone.
    if (access("/proc/self/task", X_OK) != 0)
        return 1;
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    if (cores < 1)
        cores = 1;
    // While pigz compresses, the runner, tar, pigz itself and its writing thread run beside
    // the tool, and pigz starts one thread per core. It gets no more than there is room for
    // now; room that others take meanwhile makes it fail, not hang.
    const int beside_threads = 4;
    int wanted = static_cast<int>(cores) + beside_threads;
    int available = tasks_available(wanted);
    if (available >= wanted)
        return 0;
    return available - beside_threads > 1 ? available - beside_threads : 1;
}

std::string command_on_path(const char *name)
{
    const char *path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        size_t end = folders.find(':', start);
        std::string folder = folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // A relative folder would be taken from wherever the command runs; only absolute
        // ones are searched.
        std::string candidate = folder + "/" + name;
        struct stat status;
        if (!folder.empty() && folder[0] == '/' && stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            return "";
        start = end + 1;
    }
}

// Whether the id map at `path` maps every id to itself, as outside any user namespace; 1
// when it cannot be read.
static int ids_are_the_hosts(const char *path)
{
    FILE *map = std::fopen(path, "re");
    if (!map)
        return 1;
    // Only "0 0 4294967295", one line: every id is itself.
    char line[128];
    int lines = 0, identity = 1;
    while (std::fgets(line, sizeof line, map)) {
        ++lines;
        char *next = line;
        unsigned long values[3];
        for (unsigned long &value : values)
            value = std::strtoul(next, &next, 10);
        identity = identity && values[0] == 0 && values[1] == 0 && values[2] == 4294967295UL;
    }
    std::fclose(map);
    return lines == 1 && identity;
}

int builder_keeps_owners()
{
    return geteuid() == 0 && ids_are_the_hosts("/proc/self/uid_map") && ids_are_the_hosts("/proc/self/gid_map");
}
