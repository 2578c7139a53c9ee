// Packing the add-on directory with tar.
#include "image/payload_archive.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "build/build_record.h"
#include "build/own_file.h"
#include "image/archive_conditions.h"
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

std::string archive_command(const std::string &directory_name, int64_t source_date_epoch, int keep_owners,
                            const std::string &archive_name, int compressor_threads)
{
    // `cd -P` takes the physical parent, where the tool's own "../" paths lead, also when the
    // add-on directory was entered through a symbolic link. pigz, where the host has it,
    // compresses on every core and still writes one standard gzip stream. tar writes the
    // archive to `archive_name`, a name in the parent for the file the tool created, and its
    // listing to standard output; exec makes tar the shell's own process, so that it dies
    // with the tool. tar would read backslash escapes in the names it is given:
    // --no-unquote keeps the directory's name byte for byte.
    std::string members = shell_quote(archive_name) + " --no-unquote -- " + shell_quote(directory_name);
    std::string pigz = compressor_threads > 0 ? "pigz -p " + std::to_string(compressor_threads) : "pigz";
    if (source_date_epoch < 0) {
        // The device unpacks as root and keeps the ids: files of a builder who is not root would
        // belong to whichever device account has that uid, lifecycle scripts included.
        std::string owners = keep_owners ? "" : "--owner=0 --group=0 --numeric-owner ";
        return "cd -P .. && if command -v pigz >/dev/null 2>&1; then exec tar " + owners +
               "--use-compress-program='" + pigz + "' -cvf " + members + "; else exec tar " + owners + "-zcvf " +
               members + "; fi";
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
           normalised + "--use-compress-program='" + pigz + " -n' -cvf " + members +
           "; else echo 'addonsmith: pigz is not on the PATH; this image is compressed by gzip and matches only "
           "reproducible builds made without pigz' >&2; exec tar " + normalised +
           "--use-compress-program='gzip -n' -cvf " + members + "; fi";
}

// The archive file gets a second name in a directory that the tool makes for itself, where
// nobody else can create or replace an entry, and tar opens it there: no link planted in the
// shared parent can redirect tar's writes, and no /proc is needed to name a descriptor.
static int stage_archive(int archive, const char *archive_path, std::string &staging_directory,
                         std::string &staged_name)
{
    std::string pattern = std::string(archive_path) + ".XXXXXX";
    std::vector<char> directory(pattern.begin(), pattern.end());
    directory.push_back('\0');
    if (!mkdtemp(directory.data()))
        return 0;
    staging_directory = directory.data();
    std::string staged_path = staging_directory + "/" + PAYLOAD_ARCHIVE_NAME;
    // The link is made by name, so it must be checked to be the tool's own file: another
    // may have been put at the name meanwhile.
    struct stat own, staged;
    int linked = link(archive_path, staged_path.c_str()) == 0;
    if (linked && (fstat(archive, &own) != 0 || lstat(staged_path.c_str(), &staged) != 0 ||
                   own.st_dev != staged.st_dev || own.st_ino != staged.st_ino)) {
        unlink(staged_path.c_str());
        linked = 0;
        errno = EEXIST;
    }
    if (!linked) {
        int cause = errno;
        rmdir(staging_directory.c_str());
        errno = cause;
        return 0;
    }
    // tar runs in the parent, where the staging directory is a plain entry.
    staged_name = staging_directory.substr(staging_directory.rfind('/') + 1) + "/" + PAYLOAD_ARCHIVE_NAME;
    return 1;
}

static void unstage_archive(const std::string &staging_directory)
{
    unlink((staging_directory + "/" + PAYLOAD_ARCHIVE_NAME).c_str());
    rmdir(staging_directory.c_str());
}

int make_payload_archive(build_record &record)
{
    // The working directory's path may be longer than a fixed buffer; its last component
    // is all the command needs.
    char directory_name[PATH_MAX];
    if (!current_dir_name(directory_name, sizeof directory_name)) {
        std::fflush(stdout);
        std::fprintf(stderr, "addonsmith: cannot read the working directory's path: %s\n",
                     errno == ERANGE || errno == ENAMETOOLONG ? "it is longer than the system's path limit"
                                                              : std::strerror(errno));
        std::fflush(stderr);
        return 0;
    }

    int archive = create_own_file(record.payload_archive_path);
    if (archive < 0) {
        report_own_file_failure("create", record.payload_archive_path);
        return 0;
    }
    std::string staging_directory, staged_name;
    if (!stage_archive(archive, record.payload_archive_path, staging_directory, staged_name)) {
        report_own_file_failure("make a directory beside", record.payload_archive_path);
        close(archive);
        return 0;
    }
    int64_t source_date_epoch = record.reproducible ? record.source_date_epoch : -1;
    raise_build_times_to_epoch(record);
    int status = run_shell_command(archive_command(directory_name, source_date_epoch, geteuid() == 0, staged_name,
                                                   compressor_threads_allowed()));
    unstage_archive(staging_directory);
    struct stat written;
    int made = command_succeeded(status) && fstat(archive, &written) == 0 && S_ISREG(written.st_mode);
    close(archive);
    return made;
}
