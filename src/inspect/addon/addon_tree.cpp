// The add-on check of every file the build would pack, as the device will unpack it.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "build/build_lock.h"
#include "build/build_record.h"
#include "descriptor/descriptor.h"
#include "image/signature.h"
#include "inspect/addon/addon_check.h"
#include "inspect/image_inspection.h"
#include "inspect/report/text_escape.h"
#include "inspect/rules/device_rules.h"
#include "inspect/rules/member_paths.h"

// Named apart from the build's own tree_entry, a type of another shape.
struct addon_entry {
    std::string path;  // relative to the add-on directory; "" for the directory itself
    struct stat status;
    int read_error;  // errno of a folder that cannot be listed or searched; 0 otherwise
};

// Walks the tree below `directory` as tar does: without following symbolic links, and
// leaving out the build's lock file at the top, which the build never packs. Folders still
// to read wait in a list of their own, so a deep tree costs heap, not call stack.
static void collect_entries(const std::string &directory, std::vector<addon_entry> &entries)
{
    std::vector<size_t> pending(1, 0);
    while (!pending.empty()) {
        const size_t folder = pending.back();
        pending.pop_back();
        const std::string relative = entries[folder].path;
        std::string path = directory;
        if (!relative.empty())
            path.append("/").append(relative);
        DIR *listing = opendir(path.c_str());
        if (!listing) {
            entries[folder].read_error = errno;
            continue;
        }
        const std::string relative_prefix = relative.empty() ? std::string() : relative + "/";
        const std::string path_prefix = path + "/";
        while (const struct dirent *entry = readdir(listing)) {
            const std::string name = entry->d_name;
            if (name == "." || name == ".." || (relative.empty() && name == BUILD_LOCK_NAME))
                continue;
            addon_entry found{relative_prefix + name, {}, 0};
            if (lstat((path_prefix + name).c_str(), &found.status) != 0) {
                // A folder that can be listed but not searched: tar cannot reach what it holds.
                if (errno != ENOENT && !entries[folder].read_error)
                    entries[folder].read_error = errno;
                continue;
            }
            if (S_ISDIR(found.status.st_mode))
                pending.push_back(entries.size());
            entries.push_back(found);
        }
        closedir(listing);
    }
}

// Editor backups and temporary files anywhere; logs left at the top.
static const char *stray_kind(const std::string &path)
{
    const std::string name = path.substr(path.rfind('/') + 1);
    auto ends_with = [&name](const char *suffix) {
        size_t length = std::strlen(suffix);
        return name.size() >= length && name.compare(name.size() - length, length, suffix) == 0;
    };
    if (ends_with("~") || ends_with(".swp") || ends_with(".swo") || name == ".DS_Store" ||
        (name.size() >= 2 && name.front() == '#' && name.back() == '#'))
        return "editor backup or temporary file; the build would pack it";
    if (name == path && (name == "nohup.out" || ends_with(".log")))
        return "leftover log; the build would pack it";
    return nullptr;
}

// The build writes apkg.xml through whatever has that name; apkg.sign it deletes first,
// which removes a symbolic link but not a directory. apkg.rc the check reads only when it is
// a regular file, as the image check does.
static void check_package_file(const addon_entry &entry, std::vector<finding> &findings)
{
    const mode_t mode = entry.status.st_mode;
    if ((entry.path == "apkg.xml" && !S_ISREG(mode)) || (entry.path == SIGNATURE_FILE && !S_ISREG(mode) && !S_ISLNK(mode)))
        findings.push_back({FINDING_PACKAGE_FILE_NOT_REGULAR, entry.path,
                            "is not a regular file; the build cannot write it, and the image would carry it as it is"});
    if (entry.path == DESCRIPTOR_FILE && !S_ISREG(mode))
        findings.push_back({FINDING_PACKAGE_FILE_NOT_REGULAR, entry.path,
                            "is not a regular file; it is not read here, and the image would carry it as it is"});
}

// Files whose own findings tell when they cannot be read, and those the build writes anew.
static int read_elsewhere(const std::string &path)
{
    if (path == DESCRIPTOR_FILE || path == "apkg.xml" || path == SIGNATURE_FILE)
        return 1;
    return std::find_if(lifecycle_scripts, lifecycle_scripts + LIFECYCLE_SCRIPT_COUNT,
                        [&path](const char *script) { return path == script; }) !=
           lifecycle_scripts + LIFECYCLE_SCRIPT_COUNT;
}

// A regular file or folder that tar, run by this user, cannot read: the build then fails.
static void check_readable(const std::string &directory, const addon_entry &entry, std::vector<finding> &findings)
{
    int error = entry.read_error;
    if (!error && S_ISREG(entry.status.st_mode) && !read_elsewhere(entry.path)) {
        // Opened for reading, as tar opens it, but never followed through a link or left waiting.
        int descriptor =
            open((directory + "/" + entry.path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        error = descriptor < 0 && errno != ENOENT ? errno : 0;
        if (descriptor >= 0)
            close(descriptor);
    }
    if (error)
        findings.push_back({FINDING_UNREADABLE_FILE, entry.path.empty() ? "." : entry.path,
                            std::string("cannot be read (") + std::strerror(error) +
                                "); tar cannot pack it, so the build fails"});
}

// The name under which the build packs the directory: the last component of its physical
// path, as tar runs in the parent directory.
static std::string packed_top_name(const std::string &directory)
{
    char resolved[PATH_MAX];
    if (!realpath(directory.c_str(), resolved))
        return "addon";
    const std::string path = resolved;
    const std::string name = path.substr(path.rfind('/') + 1);
    return name.empty() ? "addon" : name;
}

// The entry as the image will carry it, judged by the rules that judge an image's members:
// a symbolic link that leads out of the add-on is as unsafe here as in the image.
static void check_as_member(const std::string &directory, const std::string &top, const addon_entry &entry,
                            std::vector<finding> &findings)
{
    payload_member member{};
    member.path = top + "/" + entry.path;
    member.kind = S_ISDIR(entry.status.st_mode) ? MEMBER_DIRECTORY : MEMBER_FILE;
    if (S_ISLNK(entry.status.st_mode)) {
        member.kind = MEMBER_SYMLINK;
        std::vector<char> target(static_cast<size_t>(entry.status.st_size) + PATH_MAX);
        ssize_t length = readlink((directory + "/" + entry.path).c_str(), target.data(), target.size());
        member.link_target.assign(target.data(), length > 0 ? static_cast<size_t>(length) : 0);
    }
    path_problem problem;
    if (find_path_problem(top, member, problem))
        findings.push_back({problem.kind, entry.path,
                            problem.of_link && !problem.target.empty() ? problem.reason + ": " + problem.target
                                                                         : problem.reason});
}

// Counts one entry below the top into the totals; `first_name` is 0 for a further name of a
// file already counted, whose data tar stores once.
static void count_entry(pack_totals &totals, const addon_entry &entry, int first_name)
{
    const mode_t mode = entry.status.st_mode;
    totals.folders += S_ISDIR(mode) ? 1 : 0;
    totals.links += S_ISLNK(mode) ? 1 : 0;
    if (!S_ISREG(mode))
        return;
    ++totals.files;
    if (!first_name)
        return;
    const largest_file candidate{entry.path, static_cast<int64_t>(entry.status.st_size)};
    // Sparse files can claim sizes whose sum no integer holds.
    if (__builtin_add_overflow(totals.bytes, candidate.size, &totals.bytes))
        totals.bytes = INT64_MAX;
    auto larger = [](const largest_file &left, const largest_file &right) {
        return left.size != right.size ? left.size > right.size : left.path < right.path;
    };
    if (totals.largest.size() == PACK_LARGEST_COUNT && !larger(candidate, totals.largest.back()))
        return;
    totals.largest.insert(std::upper_bound(totals.largest.begin(), totals.largest.end(), candidate, larger), candidate);
    if (totals.largest.size() > PACK_LARGEST_COUNT)
        totals.largest.pop_back();
}

void check_addon_tree(const std::string &directory, std::vector<finding> &findings, pack_totals &totals)
{
    std::vector<addon_entry> entries(1, addon_entry{std::string(), {}, 0});
    if (lstat(directory.c_str(), &entries[0].status) != 0)
        entries[0].read_error = errno;
    collect_entries(directory, entries);
    std::sort(entries.begin(), entries.end(),
              [](const addon_entry &left, const addon_entry &right) { return left.path < right.path; });

    const std::string top = packed_top_name(directory);
    // A reproducible build packs every file as root's, without set-ID or world-write bits.
    const char *epoch = std::getenv("SOURCE_DATE_EPOCH");
    const int normalised = epoch && *epoch;
    std::set<std::string> version_control;
    owner_tally owners{};
    std::map<std::pair<dev_t, ino_t>, std::string> first_links;
    std::vector<finding> stray;
    for (const addon_entry &entry : entries) {
        const mode_t mode = entry.status.st_mode;
        if (!normalised)
            count_owner(owners, entry.path.empty() ? "." : entry.path, entry.status.st_uid, entry.status.st_gid);
        check_readable(directory, entry, findings);
        if (entry.path.empty())
            continue;
        if (has_control_bytes(entry.path))
            findings.push_back({FINDING_CONTROL_CHARACTER_NAME, entry.path, "name holds control bytes"});
        if (S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode))
            findings.push_back({FINDING_SPECIAL_FILE, entry.path, "is a device, FIFO or socket; the build would pack it"});
        check_package_file(entry, findings);
        check_as_member(directory, top, entry, findings);
        check_version_control(entry.path, 0, version_control, findings);
        // tar packs every further name of a file, link or device as a hard link to the first.
        int first_name = 1;
        if (!S_ISDIR(mode) && entry.status.st_nlink > 1) {
            auto inserted = first_links.emplace(std::make_pair(entry.status.st_dev, entry.status.st_ino), entry.path);
            first_name = inserted.second;
            if (!first_name)
                findings.push_back({FINDING_HARD_LINK, entry.path,
                                    "is a hard link to " + printable(inserted.first->second) +
                                        ", not a file of its own"});
        }
        count_entry(totals, entry, first_name);
        if (!S_ISLNK(mode) && !normalised)
            check_mode_bits(entry.path, static_cast<unsigned>(mode & 07777), findings);
        if (const char *kind = stray_kind(entry.path))
            stray.push_back({FINDING_STRAY_FILE, entry.path, kind});
    }
    // A build by any user but root packs every member as 0:0, so the owners on disk reach the
    // device only through a root build.
    if (geteuid() == 0)
        report_owners(owners, "files", owners.first_path, findings);
    findings.insert(findings.end(), stray.begin(), stray.end());
}
