// The add-on check of the lifecycle scripts: kind, permission, text and shell syntax.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "build/build_record.h"
#include "image/shell_command.h"
#include "inspect/addon/addon_check.h"
#include "inspect/addon/regular_file.h"
#include "inspect/image_inspection.h"
#include "inspect/report/text_escape.h"
#include "inspect/rules/device_rules.h"

// Shells whose -n reads a script without running it.
static const char *const syntax_checking_shells[] = {"sh",  "bash", "dash", "ksh",  "ksh93", "mksh",
                                                     "lksh", "zsh", "ash",  "posh", "yash"};

static int is_syntax_checking_shell(const std::string &name)
{
    for (const char *shell : syntax_checking_shells) {
        if (name == shell)
            return 1;
    }
    return 0;
}

// The program a #! line names, by its last path component; through env, the program env
// runs. "sh" without a #! line, as a shell runs such a script with itself.
static std::string interpreter_of(const std::string &text)
{
    if (text.compare(0, 2, "#!") != 0)
        return "sh";
    std::string line = text.substr(2, text.find('\n') == std::string::npos ? std::string::npos
                                                                             : text.find('\n') - 2);
    std::vector<std::string> words;
    size_t start = 0;
    while ((start = line.find_first_not_of(" \t\r", start)) != std::string::npos) {
        size_t end = line.find_first_of(" \t\r", start);
        words.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end;
    }
    for (size_t index = 0; index < words.size(); ++index) {
        std::string program = words[index].substr(words[index].rfind('/') + 1);
        // env's options and NAME=value settings come before the program it runs.
        int env_argument = index > 0 && (words[index][0] == '-' || words[index].find('=') != std::string::npos);
        if (env_argument || (index == 0 && program == "env" && words.size() > 1))
            continue;
        return program;
    }
    return {};
}

// The executable `name` in a directory of PATH; "" when there is none.
static std::string command_on_path(const std::string &name)
{
    const char *search = std::getenv("PATH");
    const std::string directories = search ? search : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= directories.size()) {
        size_t end = directories.find(':', start);
        if (end == std::string::npos)
            end = directories.size();
        std::string directory = directories.substr(start, end - start);
        std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
        struct stat status;
        if (stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

// An empty file of this process's own in TMPDIR (or /tmp) to catch a command's messages;
// "" when none can be made.
static std::string make_messages_file()
{
    std::string path = temporary_folder() + "/addonsmith-check.XXXXXX";
    int file = mkstemp(path.data());
    if (file < 0)
        return {};
    close(file);
    return path;
}

// Runs `SHELL -n` on the script through the shell like every other command of the tool, its
// messages caught in a file; "" when it finds nothing, else what to report.
static std::string shell_syntax_error(const std::string &shell, const std::string &shell_path,
                                      const std::string &path)
{
    const std::string messages_path = make_messages_file();
    if (messages_path.empty())
        return shell + " -n cannot be run";
    int status = run_shell_command(shell_quote(shell_path) + " -n " + shell_quote(path) + " >" +
                                   shell_quote(messages_path) + " 2>&1");
    std::string messages;
    read_whole_file(messages_path, messages);
    unlink(messages_path.c_str());
    if (status == -1)
        return shell + " -n cannot be run";
    if (command_succeeded(status))
        return {};
    size_t end = messages.find('\n');
    if (end != std::string::npos)
        messages.erase(end);
    return messages.empty() ? shell + " -n fails" : shell + " -n fails: " + printable(messages);
}

static void check_syntax(const std::string &script, const std::string &path, const std::string &text,
                         std::vector<finding> &findings)
{
    const std::string interpreter = interpreter_of(text);
    const std::string shown = printable(interpreter);
    if (!is_syntax_checking_shell(interpreter)) {
        findings.push_back({FINDING_SYNTAX_UNCHECKED, script,
                            "#! line names " + (shown.empty() ? std::string("no program") : shown) +
                                ", not a shell; its syntax is not checked"});
        return;
    }
    const std::string shell_path = command_on_path(interpreter);
    if (shell_path.empty()) {
        findings.push_back({FINDING_SYNTAX_UNCHECKED, script,
                            "#! line names " + shown + ", which is not installed here; its syntax is not checked"});
        return;
    }
    std::string syntax = shell_syntax_error(interpreter, shell_path, path);
    if (!syntax.empty())
        findings.push_back({FINDING_SCRIPT_SYNTAX, script, syntax});
}

static void check_script(const std::string &directory, const char *script, std::vector<finding> &findings)
{
    const std::string path = directory + "/" + script;
    const addon_file file = read_addon_file(path, ADDON_TEXT_LIMIT);
    struct stat target;
    if (file.state == ADDON_FILE_MISSING || (file.state == ADDON_FILE_LINK && stat(path.c_str(), &target) != 0)) {
        findings.push_back({FINDING_SCRIPT_MISSING, script,
                            file.state == ADDON_FILE_LINK ? "is a symbolic link to nothing; the build fails"
                                                          : "is missing; the build fails"});
        return;
    }
    // tar packs a symbolic link as a link, so the device would get no script of its own.
    if (file.state == ADDON_FILE_LINK) {
        findings.push_back({FINDING_SCRIPT_NOT_REGULAR, script, "is a symbolic link, not a regular file"});
        return;
    }
    if (file.state == ADDON_FILE_NOT_REGULAR) {
        findings.push_back({FINDING_SCRIPT_NOT_REGULAR, script, "is not a regular file"});
        return;
    }
    if (file.status.st_mode)
        check_script_mode(script, static_cast<unsigned>(file.status.st_mode), findings);
    if (file.state == ADDON_FILE_UNREADABLE) {
        findings.push_back({FINDING_SCRIPT_UNREADABLE, script, std::string("cannot be read: ") + std::strerror(file.error)});
        return;
    }
    check_script_text(script, file.text, findings);
    if (file.larger)
        findings.push_back({FINDING_SYNTAX_UNCHECKED, script,
                            "is larger than " + std::to_string(ADDON_TEXT_LIMIT) + " bytes; its syntax is not checked"});
    else
        check_syntax(script, path, file.text, findings);
}

void check_lifecycle_scripts(const std::string &directory, std::vector<finding> &findings)
{
    for (const char *script : lifecycle_scripts)
        check_script(directory, script, findings);
}
