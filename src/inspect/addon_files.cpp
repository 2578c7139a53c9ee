// The add-on check of the files around apkg.rc: lifecycle scripts and stray editor files.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "build/build_record.h"
#include "image/shell_command.h"
#include "inspect/addon_check.h"
#include "inspect/image_inspection.h"

// An empty file of this process's own in TMPDIR (or /tmp) to catch a command's messages;
// "" when none can be made.
static std::string make_messages_file()
{
    // mkstemp replaces the XXXXXX in path in place and creates the file, which is closed at once.
    // Only the name is returned, for the shell redirect to write into.
    std::string path = temporary_folder() + "/addonsmith-check.XXXXXX";
    int file = mkstemp(path.data());
    if (file < 0)
        return {};
    close(file);
    return path;
}

// Runs `sh -n` on the script through the shell like every other command of the tool, its
// messages caught in a file; "" when it finds nothing, else the first line it printed.
static std::string shell_syntax_error(const std::string &path)
{
    const std::string messages_path = make_messages_file();
    if (messages_path.empty())
        return "sh -n cannot be run";
    // The file is read and unlinked before status is looked at, so it is removed on every path
    // out.
    int status = run_shell_command("sh -n " + shell_quote(path) + " >" + shell_quote(messages_path) + " 2>&1");
    std::string messages;
    read_whole_file(messages_path, messages);
    unlink(messages_path.c_str());
    if (status == -1)
        return "sh -n cannot be run";
    if (command_succeeded(status))
        return {};
    // Only the first line of the messages is kept; when sh -n printed nothing, the finding says
    // only that it fails.
    size_t end = messages.find('\n');
    if (end != std::string::npos)
        messages.erase(end);
    return messages.empty() ? std::string("sh -n fails") : "sh -n fails: " + printable(messages);
}

static void check_script(const std::string &directory, const char *script, std::vector<addon_finding> &findings)
{
    const std::string path = directory + "/" + script;
    struct stat status;
    // stat follows a link; when it fails, lstat tells a link whose target is gone from a name that
    // is absent.
    if (stat(path.c_str(), &status) != 0) {
        struct stat link;
        int dangling = lstat(path.c_str(), &link) == 0;
        findings.push_back({script, 1, dangling ? "is a symbolic link to nothing; the build fails"
                                                : "is missing; the build fails"});
        return;
    }
    if (!S_ISREG(status.st_mode)) {
        findings.push_back({script, 1, "is not a regular file"});
        return;
    }
    // Any execute bit is enough. A missing bit does not stop the check, so the script is still
    // read and checked.
    if ((status.st_mode & 0111) == 0)
        findings.push_back({script, 1, "is not executable"});
    std::string text;
    if (!read_whole_file(path, text)) {
        findings.push_back({script, 1, std::string("cannot be read: ") + std::strerror(errno)});
        return;
    }
    // compare also fails for a file shorter than two bytes, so an empty script is reported.
    if (text.compare(0, 2, "#!") != 0)
        findings.push_back({script, 1, "does not begin with a #! line"});

    long line = 1, first_crlf = 0, crlf_lines = 0;
    for (size_t index = 0; index < text.size(); ++index) {
        if (text[index] != '\n')
            continue;
        if (index > 0 && text[index - 1] == '\r') {
            ++crlf_lines;
            if (!first_crlf)
                first_crlf = line;
        }
        ++line;
    }
    if (crlf_lines)
        findings.push_back({std::string(script) + ":" + std::to_string(first_crlf), 1,
                            "CR LF line end (" + std::to_string(crlf_lines) +
                                (crlf_lines == 1 ? " line" : " lines") +
                                "); the shell takes the CR as part of each command"});

    // sh -n runs even after earlier findings, such as a missing #! line.
    std::string syntax = shell_syntax_error(path);
    if (!syntax.empty())
        findings.push_back({script, 1, syntax});
}

void check_lifecycle_scripts(const std::string &directory, std::vector<addon_finding> &findings)
{
    for (const char *script : lifecycle_scripts)
        check_script(directory, script, findings);
}

static int is_stray_name(const std::string &name)
{
    auto ends_with = [&name](const char *suffix) {
        size_t length = std::strlen(suffix);
        return name.size() >= length && name.compare(name.size() - length, length, suffix) == 0;
    };
    // "notes~", "a.swp" and "#draft#" match. "#" alone does not, as the name needs two characters
    // for both ends to be checked.
    return ends_with("~") || ends_with(".swp") || ends_with(".swo") || name == ".DS_Store" ||
           (name.size() >= 2 && name.front() == '#' && name.back() == '#');
}

// Walks the tree below `directory` without following symbolic links. Folders still to read
// wait in a list of their own, so a deep tree costs heap, not call stack.
static void collect_stray_files(const std::string &directory, std::vector<std::string> &stray)
{
    // The empty relative path stands for directory itself. Folders are taken from the back, so the
    // walk goes depth first and yields paths in no sorted order.
    std::vector<std::string> pending(1, std::string());
    while (!pending.empty()) {
        const std::string relative = std::move(pending.back());
        pending.pop_back();
        std::string path = directory;
        if (!relative.empty())
            path.append("/").append(relative);
        DIR *listing = opendir(path.c_str());
        // A folder that cannot be opened is skipped without a finding.
        if (!listing)
            continue;
        const std::string relative_prefix = relative.empty() ? std::string() : relative + "/";
        const std::string path_prefix = path + "/";
        while (const struct dirent *entry = readdir(listing)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            // A folder with a stray name is reported and still walked.
            if (is_stray_name(name))
                stray.push_back(relative_prefix + name);
            struct stat status;
            // lstat does not follow links, so a link to a folder is not S_ISDIR and is never
            // walked.
            if (lstat((path_prefix + name).c_str(), &status) == 0 && S_ISDIR(status.st_mode))
                pending.push_back(relative_prefix + name);
        }
        closedir(listing);
    }
}

void check_stray_files(const std::string &directory, std::vector<addon_finding> &findings)
{
    std::vector<std::string> stray;
    collect_stray_files(directory, stray);
    // Sorting makes the report independent of readdir order and walk order.
    std::sort(stray.begin(), stray.end());
    for (const std::string &path : stray)
        findings.push_back({path, 0, "editor backup or temporary file; the build would pack it"});
}
