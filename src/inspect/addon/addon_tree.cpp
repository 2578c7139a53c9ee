// The add-on check of every file the build would pack, as the device will unpack it.
#include <algorithm>
#include <cstring>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <set>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "descriptor/descriptor.h"
#include "inspect/addon/addon_check.h"
#include "inspect/image_inspection.h"
#include "inspect/report/text_escape.h"
#include "inspect/rules/member_paths.h"
#include "inspect/rules/device_rules.h"

struct tree_entry {
    std::string path;  // relative to the add-on directory; "" for the directory itself
    struct stat status;
};

// Walks the tree below `directory` without following symbolic links. Folders still to read
// wait in a list of their own, so a deep tree costs heap, not call stack.
static void collect_entries(const std::string &directory, std::vector<tree_entry> &entries)
{
    std::vector<std::string> pending(1, std::string());
    while (!pending.empty()) {
        const std::string relative = std::move(pending.back());
        pending.pop_back();
        std::string path = directory;
        if (!relative.empty())
            path.append("/").append(relative);
        DIR *listing = opendir(path.c_str());
        if (!listing)
            continue;
        const std::string relative_prefix = relative.empty() ? std::string() : relative + "/";
        const std::string path_prefix = path + "/";
        while (const struct dirent *entry = readdir(listing)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            tree_entry found{relative_prefix + name, {}};
            if (lstat((path_prefix + name).c_str(), &found.status) != 0)
                continue;
            if (S_ISDIR(found.status.st_mode))
                pending.push_back(found.path);
            entries.push_back(found);
        }
        closedir(listing);
    }
}

static int is_stray_name(const std::string &path)
{
    const std::string name = path.substr(path.rfind('/') + 1);
    auto ends_with = [&name](const char *suffix) {
        size_t length = std::strlen(suffix);
        return name.size() >= length && name.compare(name.size() - length, length, suffix) == 0;
    };
    return ends_with("~") || ends_with(".swp") || ends_with(".swo") || name == ".DS_Store" ||
           (name.size() >= 2 && name.front() == '#' && name.back() == '#');
}

// The build writes apkg.xml through whatever has that name; apkg.sign it deletes first,
// which removes a symbolic link but not a directory. apkg.rc the check reads only when it is
// a regular file, as the image check does.
static void check_package_file(const tree_entry &entry, std::vector<finding> &findings)
{
    const mode_t mode = entry.status.st_mode;
    if ((entry.path == "apkg.xml" && !S_ISREG(mode)) || (entry.path == "apkg.sign" && !S_ISREG(mode) && !S_ISLNK(mode)))
        findings.push_back({FINDING_PACKAGE_FILE_NOT_REGULAR, entry.path,
                            "is not a regular file; the build cannot write it, and the image would carry it as it is"});
    if (entry.path == DESCRIPTOR_FILE && !S_ISREG(mode))
        findings.push_back({FINDING_PACKAGE_FILE_NOT_REGULAR, entry.path,
                            "is not a regular file; it is not read here, and the image would carry it as it is"});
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
static void check_as_member(const std::string &directory, const std::string &top, const tree_entry &entry,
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
    finding_id kind;
    std::string problem = member_problem(top, member, &kind);
    if (!problem.empty())
        findings.push_back({kind, "", problem});
}

void check_addon_tree(const std::string &directory, std::vector<finding> &findings)
{
    std::vector<tree_entry> entries(1, tree_entry{std::string(), {}});
    if (lstat(directory.c_str(), &entries[0].status) != 0)
        entries.clear();
    collect_entries(directory, entries);
    std::sort(entries.begin(), entries.end(),
              [](const tree_entry &left, const tree_entry &right) { return left.path < right.path; });

    const std::string top = packed_top_name(directory);
    // A reproducible build packs every file as root's, without set-ID or world-write bits.
    const char *epoch = std::getenv("SOURCE_DATE_EPOCH");
    const int normalised = epoch && *epoch;
    std::set<std::string> version_control;
    owner_tally owners{};
    std::map<std::pair<dev_t, ino_t>, std::string> first_links;
    std::vector<finding> stray;
    for (const tree_entry &entry : entries) {
        const std::string shown = printable(entry.path);
        const mode_t mode = entry.status.st_mode;
        if (!normalised)
            count_owner(owners, entry.path.empty() ? "." : entry.path, entry.status.st_uid, entry.status.st_gid);
        if (entry.path.empty())
            continue;
        if (has_control_bytes(entry.path))
            findings.push_back({FINDING_CONTROL_CHARACTER_NAME, shown, "name holds control bytes"});
        if (S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode))
            findings.push_back({FINDING_SPECIAL_FILE, shown, "is a device, FIFO or socket; the build would pack it"});
        check_package_file(entry, findings);
        check_as_member(directory, top, entry, findings);
        check_version_control(entry.path,
                              "is version control data; the build would pack it, so build a release from a clean "
                              "export",
                              version_control, findings);
        // tar packs every further name of a file, link or device as a hard link to the first.
        if (!S_ISDIR(mode) && entry.status.st_nlink > 1) {
            auto inserted = first_links.emplace(std::make_pair(entry.status.st_dev, entry.status.st_ino), entry.path);
            if (!inserted.second)
                findings.push_back({FINDING_HARD_LINK, shown,
                                    "is a hard link to " + printable(inserted.first->second) +
                                        ", not a file of its own"});
        }
        if (!S_ISLNK(mode) && !normalised)
            check_mode_bits(shown, static_cast<unsigned>(mode & 07777), findings);
        if (is_stray_name(entry.path))
            stray.push_back({FINDING_STRAY_FILE, shown, "editor backup or temporary file; the build would pack it"});
    }
    // A build by any user but root packs every member as 0:0, so the owners on disk reach the
    // device only through a root build.
    if (geteuid() == 0)
        report_owners(owners, "files", findings);
    findings.insert(findings.end(), stray.begin(), stray.end());
}
