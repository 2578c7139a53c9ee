// Packing the add-on directory with tar.
#include "image/payload_archive.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "build/build_record.h"
#include "build/own_file.h"
#include "image/epoch_times.h"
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

std::string archive_command(const std::string &directory_name, int64_t source_date_epoch, int keep_owners)
{
    // `cd -P` takes the physical parent, where the tool's own "../" paths lead, also when the
    // add-on directory was entered through a symbolic link. pigz, where the host has it,
    // compresses on every core and still writes one standard gzip stream. tar writes the
    // archive to descriptor 3, which the tool created, and its listing to standard output;
    // exec makes tar the shell's own process, so that it dies with the tool.
    std::string members = std::string(ARCHIVE_DESCRIPTOR_PATH) + " -- " + shell_quote(directory_name);
    if (source_date_epoch < 0) {
        // The device unpacks as root and keeps the ids: files of a builder who is not root would
        // belong to whichever device account has that uid, lifecycle scripts included.
        std::string owners = keep_owners ? "" : "--owner=0 --group=0 --numeric-owner ";
        return "cd -P .. && if command -v pigz >/dev/null 2>&1; then exec tar " + owners +
               "--use-compress-program=pigz -cvf " + members + "; else exec tar " + owners + "-zcvf " + members +
               "; fi";
    }
    // Reproducible: nothing of the builder (names, ids, umask, clock, directory order) and
    // no time in the gzip header; modes as a checkout under umask 022 makes them. The date
    // is given in UTC, as tar prints it back under TZ=UTC0, so that tar has nothing to say
    // about how it read it.
    time_t seconds = static_cast<time_t>(source_date_epoch);
    struct tm utc;
    gmtime_r(&seconds, &utc);
    char date[64];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &utc);
    std::string normalised = "--sort=name --format=gnu --owner=0 --group=0 --numeric-owner --mtime='" +
                             std::string(date) + "' --clamp-mtime --mode=u=rwX,go=rX,a-st ";
    return "cd -P .. && TZ=UTC0 && export TZ && if command -v pigz >/dev/null 2>&1; then exec tar " +
           normalised + "--use-compress-program='pigz -n' -cvf " + members +
           "; else echo 'addonsmith: pigz is not on the PATH; this image is compressed by gzip and matches only "
           "reproducible builds made without pigz' >&2; exec tar " + normalised +
           "--use-compress-program='gzip -n' -cvf " + members + "; fi";
}

int make_payload_archive(build_record &record)
{
    // The working directory's path may be longer than a fixed buffer; its last component
    // is all the command needs.
    char directory_name[PATH_MAX];
    if (!current_dir_name(directory_name, sizeof directory_name))
        return 0;

    int archive = create_own_file(record.payload_archive_path);
    if (archive < 0)
        return 0;
    int64_t source_date_epoch = record.reproducible ? record.source_date_epoch : -1;
    raise_build_times_to_epoch(record);
    int status = run_shell_command(archive_command(directory_name, source_date_epoch, geteuid() == 0),
                                   {{archive, 3}});
    struct stat written;
    int made = command_succeeded(status) && fstat(archive, &written) == 0 && S_ISREG(written.st_mode);
    close(archive);
    return made;
}
