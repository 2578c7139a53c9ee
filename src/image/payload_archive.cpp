// Packing the add-on directory with tar.
#include "image/payload_archive.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "build/build_record.h"
#include "image/shell_command.h"

int current_dir_name(char *out, size_t size)
{
    std::vector<char> path(size, '\0');
    if (size == 0 || !getcwd(path.data(), size))
        return 0;
    size_t length = std::strlen(path.data());
    if (length > 0 && path[length - 1] == '/')
        path[--length] = '\0';
    const char *slash = std::strrchr(path.data(), '/');
    const char *name = slash ? slash + 1 : path.data();
    std::memset(out, 0, size);
    std::memcpy(out, name, std::strlen(name) + 1);
    return 1;
}

std::string archive_command(const std::string &directory_name)
{
    // pigz, where the host has it, compresses on every core and still writes one standard
    // gzip stream. Each branch ends in tar, so the shell's status is tar's own.
    std::string members = std::string(PAYLOAD_ARCHIVE_NAME) + " -- " + shell_quote(directory_name);
    return "cd .. && if command -v pigz >/dev/null 2>&1; then tar --use-compress-program=pigz -cvf " +
           members + "; else tar zcvf " + members + "; fi";
}

int make_payload_archive(build_record &record)
{
    if (unlink(record.payload_archive_path) != 0 && errno != ENOENT)
        return 0;

    // The working directory's path may be longer than a fixed buffer; its last component
    // is all the command needs.
    char directory_name[PATH_MAX];
    if (!current_dir_name(directory_name, sizeof directory_name))
        return 0;

    int status = run_shell_command(archive_command(directory_name));
    struct stat archive;
    if (!command_succeeded(status) || lstat(record.payload_archive_path, &archive) != 0 ||
        !S_ISREG(archive.st_mode))
        return 0;
    return 1;
}
