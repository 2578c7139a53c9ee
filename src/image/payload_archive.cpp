// Packing the add-on directory with tar.
#include "image/payload_archive.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "build/build_lock.h"
#include "build/build_record.h"
#include "build/own_file.h"
#include "build/tree_snapshot.h"
#include "image/archive_conditions.h"
#include "image/epoch_times.h"
#include "image/shell_command.h"
#include "image/signature.h"
#include "manifest/manifest.h"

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

std::string archive_command(const std::string &directory_name, const archive_settings &settings)
{
    // `cd -P` takes the physical parent, where the tool's own "../" paths lead, also when the
    // add-on directory was entered through a symbolic link. pigz, where the host has it,
    // compresses on every core and still writes one standard gzip stream; what it says goes
    // to the watched descriptor, since a pigz that cannot go on may hang. tar writes the
    // archive to the archive name, a name in the parent for the file the tool created, and
    // its listing to standard output; exec makes tar the shell's own process, so that it
    // dies with the runner. tar would read backslash escapes in the names it is given:
    // --no-unquote keeps the directory's name byte for byte. The lock file at the top of the
    // directory, and only that one, is left out.
    std::string members = shell_quote(settings.archive_name) + " --no-unquote -- " + shell_quote(directory_name);
    std::string excluded =
        "--anchored --no-wildcards " + shell_quote("--exclude=" + directory_name + "/" + BUILD_LOCK_NAME) + " ";
    // exec: the shell tar runs the compressor with would otherwise stay, one process more
    // where a process limit may leave no room for it.
    std::string pigz = "exec " + shell_quote(settings.pigz);
    if (settings.compressor_threads > 0)
        pigz += " -p " + std::to_string(settings.compressor_threads);
    if (settings.source_date_epoch < 0) {
        // The device unpacks as root and keeps the ids: files of a builder who is not root would
        // belong to whichever device account has that uid, lifecycle scripts included.
        std::string owners = settings.keep_owners ? "" : "--owner=0 --group=0 --numeric-owner ";
        std::string compression = settings.pigz.empty()
                                      ? "-zcvf "
                                      : shell_quote("--use-compress-program=" + pigz + " 2>&" +
                                                    std::to_string(COMPRESSOR_MESSAGES)) +
                                            " -cvf ";
        return "cd -P .. && exec tar " + owners + excluded + compression + members;
    }
    // Reproducible: nothing of the builder (names, ids, umask, clock, directory order) and
    // no time in the gzip header; modes as a checkout under umask 022 makes them. The date
    // is given in UTC, as tar prints it back under TZ=UTC0, so that tar has nothing to say
    // about how it read it.
    time_t seconds = static_cast<time_t>(settings.source_date_epoch);
    struct tm utc;
    gmtime_r(&seconds, &utc);
    char date[64];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &utc);
    std::string normalised = "--sort=name --format=gnu --owner=0 --group=0 --numeric-owner --mtime='" +
                             std::string(date) + "' --clamp-mtime --mode=u=rwX,go=rX,a-st ";
    std::string compressor = settings.pigz.empty()
                                 ? "gzip -n"
                                 : pigz + " -n 2>&" + std::to_string(COMPRESSOR_MESSAGES);
    return "cd -P .. && TZ=UTC0 && export TZ && exec tar " + normalised + excluded +
           shell_quote("--use-compress-program=" + compressor) + " -cvf " + members;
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
    int linked = link(archive_path, staged_path.c_str()) == 0;
    if (linked && !names_own_file(archive, staged_path.c_str())) {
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

// Staging directories that builds of this user left when they were killed, each with at most
// a link to a partial archive. Run under the parent's lock, when no build of it stages.
static void remove_leftover_staging(const char *archive_path)
{
    std::string prefix = std::string(PAYLOAD_ARCHIVE_NAME) + ".";
    std::string parent_path = archive_path;
    parent_path.erase(parent_path.rfind('/') + 1);
    DIR *parent = opendir(parent_path.c_str());
    if (!parent)
        return;
    for (const struct dirent *entry = readdir(parent); entry; entry = readdir(parent)) {
        // mkdtemp's name: the archive's name, a dot and six characters.
        std::string name = entry->d_name;
        struct stat status;
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0 ||
            fstatat(dirfd(parent), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode) ||
            status.st_uid != geteuid())
            continue;
        int staging = openat(dirfd(parent), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (staging < 0)
            continue;
        if (fstatat(staging, PAYLOAD_ARCHIVE_NAME, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode))
            unlinkat(staging, PAYLOAD_ARCHIVE_NAME, 0);
        close(staging);
        unlinkat(dirfd(parent), entry->d_name, AT_REMOVEDIR);  // only when nothing else is in it
    }
    closedir(parent);
}

// The files this build wrote into the add-on directory must be what it packs: another
// build of the directory that got past the lock would have replaced them.
static int packs_own_files(const build_record &record, const tree_snapshot &tree)
{
    const struct {
        const char *name;
        const file_identity &identity;
    } written[] = {{MANIFEST_FILE, record.manifest_identity}, {SIGNATURE_FILE, record.signature_identity}};
    for (const auto &file : written) {
        if (file.identity.inode != 0 && !snapshot_holds(tree, file.name, file.identity)) {
            report_build_problem(std::string(file.name) +
                                 " is no longer the file this build wrote; another build of the directory replaced it");
            return 0;
        }
    }
    return 1;
}

// Runs tar over the add-on directory, which must hold still meanwhile: a file that changes
// while it is packed (a log, a download) would be carried half-written.
static int pack_snapshot(const build_record &record, const char *directory_name, const std::string &staged_name)
{
    archive_settings settings;
    settings.source_date_epoch = record.reproducible ? record.source_date_epoch : -1;
    settings.keep_owners = builder_keeps_owners();
    settings.pigz = command_on_path("pigz");
    settings.compressor_threads = settings.pigz.empty() ? 0 : compressor_threads_allowed();
    settings.archive_name = staged_name;
    if (record.reproducible && settings.pigz.empty()) {
        report_build_problem("pigz is not on the PATH; this image is compressed by gzip and matches only "
                             "reproducible builds made without pigz");
    }
    tree_snapshot before, after;
    take_tree_snapshot(before);
    if (!packs_own_files(record, before))
        return 0;
    int status = run_shell_command(archive_command(directory_name, settings), {}, COMPRESSOR_MESSAGES);
    if (!command_succeeded(status))
        return 0;
    take_tree_snapshot(after);
    std::string changed = first_tree_change(before, after);
    if (!changed.empty()) {
        report_build_problem(changed + " changed while it was packed; nothing may write into the add-on directory "
                                       "during a build");
        return 0;
    }
    return 1;
}

int make_payload_archive(build_record &record)
{
    // The working directory's path may be longer than a fixed buffer; its last component
    // is all the command needs.
    char directory_name[PATH_MAX];
    if (!current_dir_name(directory_name, sizeof directory_name)) {
        report_build_problem(std::string("cannot read the working directory's path: ") +
                             (errno == ERANGE || errno == ENAMETOOLONG ? "it is longer than the system's path limit"
                                                                       : std::strerror(errno)));
        return 0;
    }

    remove_leftover_staging(record.payload_archive_path);
    int archive = create_own_file(record.payload_archive_path);
    if (archive < 0) {
        report_own_file_failure("create", record.payload_archive_path);
        return 0;
    }
    std::string staging_directory, staged_name;
    if (!stage_archive(archive, record.payload_archive_path, staging_directory, staged_name)) {
        report_own_file_failure("make a directory beside", record.payload_archive_path);
        remove_own_file(archive, record.payload_archive_path);
        return 0;
    }
    raise_build_times_to_epoch(record);
    int packed = pack_snapshot(record, directory_name, staged_name);
    unstage_archive(staging_directory);
    struct stat written;
    if (!packed || fstat(archive, &written) != 0 || !S_ISREG(written.st_mode)) {
        remove_own_file(archive, record.payload_archive_path);
        return 0;
    }
    // From here on the archive is read through this descriptor alone, whatever becomes of
    // its name.
    record.payload_archive_open = 1;
    record.payload_archive_file = archive;
    return 1;
}

void close_payload_archive(build_record &record, int remove)
{
    if (!record.payload_archive_open)
        return;
    if (remove)
        remove_own_file(record.payload_archive_file, record.payload_archive_path);
    else
        close(record.payload_archive_file);
    record.payload_archive_open = 0;
    record.payload_archive_file = -1;
}
