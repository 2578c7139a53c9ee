// addonsmith-inspect --addon: findings on an add-on directory, and agreement with the build.
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "image/shell_command.h"
#include "inspect_support.h"

class AddonCheckTest : public ScratchTest {
protected:
    // Every path, mode, size and content under the add-on, to show the check changes nothing.
    std::string snapshot()
    {
        // The listing is written inside the scratch directory, not the add-on, so taking the
        // snapshot never changes what it records.
        std::string listing = scratch + "/listing";
        // The first find prints each path with its symbolic mode, size and modification time; the
        // second appends the md5 of every regular file. Both are sorted so that two snapshots
        // compare line by line. Any added, removed, re-permissioned, resized, touched or rewritten
        // entry changes the string.
        run_shell_command("cd " + shell_quote(addon) + " && find . -printf '%p %M %s %T@\\n' | sort >" +
                          shell_quote(listing) + " && find . -type f -exec md5sum {} + | sort >>" +
                          shell_quote(listing));
        // The listing file is read back after the shell command finishes; the expected and actual
        // snapshots are both taken through this same path.
        return read_file(listing);
    }

    // "addon" is a path relative to the inspector's working directory, and the summary line quotes
    // that same name ("add-on check of addon").
    run_result check() { return inspect({"--addon", "addon"}); }
};

// The report says what the build packs: not the lock file a killed build left at the top.
TEST_F(AddonCheckTest, CleanAddonHasNoFindingsAndIsLeftAsItWas)
{
    // This starts from the default descriptor and seven 17-byte scripts; it then adds a folder, a
    // file, a nested lock file, a top-level lock file and a link.
    make_addon(DEFAULT_DESCRIPTOR);
    mkdir((addon + "/www").c_str(), 0755);
    write_file(addon + "/www/page.html", std::string(1000, 'p'));
    // A lock file below the top is an ordinary file to the check: it is counted, and its 1 byte is
    // in the total.
    write_file(addon + "/www/.addonsmith_lock", "1");
    // The top-level lock file is 0666; if it were judged, it would draw a world-writable warning,
    // so the empty err also shows that it is skipped.
    write_file(addon + "/.addonsmith_lock", "", 0666);
    ASSERT_EQ(symlink("page.html", (addon + "/www/home").c_str()), 0);
    std::string before = snapshot();
    // This guards the comparison at the end: if find's -printf output were missing, both snapshots
    // would be empty and would match trivially.
    ASSERT_NE(before.find("./apkg.rc -rw-r--r--"), std::string::npos) << before;
    run_result result = check();
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    // The totals work out as 1000 + 89 + 7 × 17 + 1 = 1209 bytes over 10 files. The folder is www
    // and the link is www/home. The largest-files list shows five entries by size, with ties in
    // name order.
    EXPECT_EQ(result.out, "to pack:        10 files, 1209 bytes; 1 folder, 1 symbolic link\n"
                          "largest files:\n        1000  www/page.html\n          89  apkg.rc\n          17  clean.sh\n"
                          "          17  init.sh\n          17  install.sh\nadd-on check of addon: 0 errors, 0 warnings\n");
    EXPECT_EQ(snapshot(), before);
}

TEST_F(AddonCheckTest, DescriptorFindingsSayWhatTheBuildTakes)
{
    make_addon("Package: hello\n"
               "Version: 1.00\n"
               "Description: needs Version: 3\n"
               "  Icon: a.png\n"
               "Packager: Ada Lindqvist of the very long packager name\n"
               "CenterType: 12abc\n"
               "UserControl: 99999999999\n"
               "IndividualFlag: -1\n"
               "AddonShowName: Hello\n"
               "AddonShowName: Hello again\n");
    run_result result = check();
    EXPECT_EQ(result.exit_status, 1);
    // The expected values follow from a rule: the build finds a key anywhere in a line but takes
    // the value from a key's length past the line's start. "Description: needs Version: 3" skipped
    // by 8 bytes gives "ion: needs Version: 3", and "  Icon: a.png" skipped by 5 gives "n: a.png".
    // For the number fields, "12abc" keeps its leading 12 and 99999999999 clamps to 2147483647.
    // IndividualFlag: -1 draws no finding.
    EXPECT_EQ(result.err,
              "warning[duplicate-key]: apkg.rc:3: Version: given again (first on line 2); this value replaces the earlier\n"
              "error[key-inside-line]: apkg.rc:3: Version: occurs inside the line, so the build takes this line's value for "
              "Version: as \"ion: needs Version: 3\"\n"
              "error[key-inside-line]: apkg.rc:4: Icon: occurs inside the line, so the build takes this line's value for Icon: "
              "as \"n: a.png\"\n"
              "warning[value-truncated]: apkg.rc:5: Packager: value is 44 bytes, longer than its 36-byte field; the build cuts "
              "it to \"Ada Lindqvist of the very long packa\"\n"
              "warning[unclean-number]: apkg.rc:6: CenterType: value \"12abc\" is not a clean integer; the build takes 12\n"
              "warning[unclean-number]: apkg.rc:7: UserControl: value \"99999999999\" is out of range; the build takes "
              "2147483647\n"
              "warning[duplicate-key]: apkg.rc:10: AddonShowName: given again (first on line 9); this value replaces the "
              "earlier\n"
              "warning[suspect-header-value]: apkg.rc:3: Version: value \"ion: needs Version: 3\" holds the tail of a key: "
              "apkg.rc likely starts with a byte order mark or has an indented key, and the build took the value from the "
              "line's start\n");
    // rfind takes the last "add-on" in the output, which is the summary line. The count is 2
    // errors (the two key-inside-line findings) and 6 warnings.
    EXPECT_EQ(result.out.substr(result.out.rfind("add-on")), "add-on check of addon: 2 errors, 6 warnings\n");
}

TEST_F(AddonCheckTest, ReportedVersionIsTheOneTheBuildUses)
{
    // The misread Version line from the previous test is used again, this time in a descriptor
    // that is otherwise complete enough to build.
    make_addon("Package: hello\nVersion: 1.00\nPackager: Ada\nAddonShowName: Hello\nDescription: needs Version: 3\n");
    run_result result = check();
    EXPECT_NE(result.err.find("as \"ion: needs Version: 3\"\n"), std::string::npos) << result.err;
    build_image("KorvanaQ4", 0);
    std::string manifest = read_file(addon + "/apkg.xml");
    // The value the check reported must appear byte for byte as the manifest's version, which ties
    // the check's model of the parser to the real build.
    EXPECT_NE(manifest.find("<version>ion: needs Version: 3</version>"), std::string::npos) << manifest;
}

TEST_F(AddonCheckTest, MandatoryKeysMissingOrEmptyAndRefusedNames)
{
    // "Version:   \r\n" holds only spaces and a CR, so it counts as empty rather than missing.
    // Packager: is absent, so its finding carries no line number.
    make_addon("Package: a/b\nVersion:   \r\nAddonShowName: Hello\n");
    run_result result = check();
    EXPECT_EQ(result.exit_status, 1);
    // A package name with "/" is refused because the build uses that name for a file and a folder.
    EXPECT_EQ(result.err,
              "error[empty-key]: apkg.rc:2: Version: is mandatory and empty; the build stops here and fails\n"
              "error[missing-key]: apkg.rc: Packager: is mandatory and missing\n"
              "error[unsafe-name]: apkg.rc:1: the build refuses the package name \"a/b\": it names a file and a folder, so it "
              "may not hold \"/\" or be \".\" or \"..\"\n");
}

TEST_F(AddonCheckTest, LongLinesAndMissingDescriptor)
{
    make_addon(std::string(DEFAULT_DESCRIPTOR) + "Description: " + std::string(1100, 'd') + "\n");
    run_result result = check();
    EXPECT_EQ(result.exit_status, 0);
    // The build reads 1023 bytes of the line, and 1023 − 13 leaves a 1010-byte value, which is
    // then cut to the 260-byte field. The other 90 'd's form a line of their own, which draws no
    // finding of its own. Only warnings appear, so the status is 0.
    EXPECT_EQ(result.err,
              "warning[value-truncated]: apkg.rc:6: Description: value is 1010 bytes, longer than its 260-byte field; the build "
              "cuts it to \"" + std::string(260, 'd') + "\"\n"
              "warning[long-line]: apkg.rc:6: line is longer than 1023 bytes; the build reads the rest as a line of its "
              "own\n");
    // Once the descriptor is removed, the check can no longer pass: this is an error, and the
    // system's error text is quoted in the finding.
    unlink((addon + "/apkg.rc").c_str());
    result = check();
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "error[descriptor-unreadable]: apkg.rc: cannot be read (No such file or directory); the build fails\n");
}

TEST_F(AddonCheckTest, ScriptFindings)
{
    // Each step below breaks one script in a different way, so that the test can pin down every
    // script finding's wording and order in a single run.
    make_addon(DEFAULT_DESCRIPTOR);
    unlink((addon + "/preinst.sh").c_str());
    chmod((addon + "/install.sh").c_str(), 0644);
    write_file(addon + "/remove.sh", "echo no interpreter line\n", 0755);
    // Two of the three lines end in CR LF. The finding names the first such line and gives the
    // count.
    write_file(addon + "/init.sh", "#!/bin/sh\r\necho one\r\necho two\n", 0755);
    // An `if` with no `fi` is valid to read but fails `sh -n`. The finding carries that shell's
    // own message, with the script named by its path relative to the working directory.
    write_file(addon + "/clean.sh", "#!/bin/sh\nif true; then\n", 0755);
    unlink((addon + "/start.sh").c_str());
    // A link that points nowhere counts as a missing script, not as a non-regular one.
    ASSERT_EQ(symlink("nowhere.sh", (addon + "/start.sh").c_str()), 0);
    run_result result = check();
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err,
              "error[script-missing]: preinst.sh: is missing; the build fails\n"
              "error[script-not-executable]: install.sh: is not executable; fix it with chmod 755\n"
              "error[script-no-shebang]: remove.sh: does not begin with a #! line; make the first line #!/bin/sh, or the "
              "#! line of the shell it is written for\n"
              "error[script-crlf]: init.sh:1: CR LF line end (2 lines); the shell takes the CR as part of each command; "
              "convert the line ends to LF, as sed -i 's/\\r$//' does\n"
              "error[script-syntax]: clean.sh: sh -n fails: addon/clean.sh: 3: Syntax error: end of file unexpected (expecting "
              "\"fi\")\n"
              "error[script-missing]: start.sh: is a symbolic link to nothing; the build fails\n");
}

// Logs count only at the top, where a build or nohup leaves them.
TEST_F(AddonCheckTest, EditorLeftoversAndLogsAreWarnings)
{
    make_addon(DEFAULT_DESCRIPTOR);
    mkdir((addon + "/www").c_str(), 0755);
    // Backup, swap, .DS_Store and #…# names are flagged at any depth. Logs are flagged only at the
    // top, so www/access.log and www/keep.html draw nothing.
    for (const char *name : {"www/index.html~", ".install.sh.swp", ".DS_Store", "www/#notes#", "www/keep.html",
                             "nohup.out", "build.log", "www/access.log"})
        write_file(addon + "/" + name, "x");
    run_result result = check();
    EXPECT_EQ(result.exit_status, 0);
    // Findings come in path byte order. All six are warnings, so the status stays 0.
    EXPECT_EQ(result.err,
              "warning[stray-file]: .DS_Store: editor backup or temporary file; the build would pack it\n"
              "warning[stray-file]: .install.sh.swp: editor backup or temporary file; the build would pack it\n"
              "warning[stray-file]: build.log: leftover log; the build would pack it\n"
              "warning[stray-file]: nohup.out: leftover log; the build would pack it\n"
              "warning[stray-file]: www/#notes#: editor backup or temporary file; the build would pack it\n"
              "warning[stray-file]: www/index.html~: editor backup or temporary file; the build would pack it\n");
    EXPECT_EQ(result.out.substr(result.out.rfind("add-on")), "add-on check of addon: 0 errors, 6 warnings\n");
}

TEST_F(AddonCheckTest, NoDirectoryIsStatusTwo)
{
    // A directory that cannot be opened is a usage-level failure: status 2, kept apart from status
    // 1 for findings.
    run_result result = inspect({"--addon", "nosuch"});
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.err, "cannot open add-on directory: No such file or directory [nosuch]\n");
    // Nothing is printed on stdout, so a caller reading the report finds no partial totals.
    EXPECT_EQ(result.out, "");
}


// One problem the device would reveal per case, set up on a clean add-on: the finding it
// gives, and the exit status.
TEST_F(AddonCheckTest, DeviceSideFindings)
{
    // Every case starts from this four-key descriptor, which is complete enough that a bare add-on
    // gives no findings (the first case).
    const std::string descriptor = "Package: hello\nVersion: 1.00\nPackager: Ada\nAddonShowName: Hello\n";
    // Each case has a step that damages a fresh add-on, the status it must produce and the finding
    // text it must print.
    struct {
        std::function<void(const std::string &)> set_up;
        int status;
        const char *finding;
    } cases[] = {
        {[](const std::string &) {}, 0, ""},
        {[](const std::string &dir) { write_file(dir + "/start.sh", "#!/bin/bash\nfunction f { a=(1 2); cat < <(echo); }\n", 0755); },
         0, ""},
        {[](const std::string &dir) { write_file(dir + "/start.sh", "#!/usr/bin/env bash\nf() {\n", 0755); }, 1,
         "error[script-syntax]: start.sh: bash -n fails: addon/start.sh: line 3: syntax error: unexpected end of file\n"},
        {[](const std::string &dir) { write_file(dir + "/start.sh", "#!/usr/bin/python3\nprint(1)\n", 0755); }, 0,
         "warning[syntax-unchecked]: start.sh: #! line names python3, not a shell; its syntax is not checked\n"},
        {[](const std::string &dir) {
             // stop.sh is replaced with a link to a valid script; scripts must be regular files,
             // so this is still an error.
             unlink((dir + "/stop.sh").c_str());
             // EXPECT rather than ASSERT is used inside the lambda, because a fatal assertion
             // would only return from the lambda.
             EXPECT_EQ(symlink("start.sh", (dir + "/stop.sh").c_str()), 0);
         },
         1, "error[script-not-regular]: stop.sh: is a symbolic link, not a regular file\n"},
        {[](const std::string &dir) { mkdir((dir + "/apkg.xml").c_str(), 0755); }, 1,
         "error[package-file-not-regular]: apkg.xml: is not a regular file; the build cannot write it, and the image "
         "would carry it as it is\n"},
        {[](const std::string &dir) { write_file(dir + "/bad\x1b[2Jname", "x"); }, 1,
         "error[control-character-name]: bad\\x1B[2Jname: name holds control bytes\n"},
        {[](const std::string &dir) { EXPECT_EQ(mkfifo((dir + "/pipe").c_str(), 0644), 0); }, 1,
         "error[special-file]: pipe: is a device, FIFO or socket; the build would pack it\n"},
        {[](const std::string &dir) { chmod((dir + "/start.sh").c_str(), 04755); }, 0,
         "warning[setuid-setgid]: start.sh: is set-user-ID; the device unpacks it so, running with the owner's rights\n"},
        {[](const std::string &dir) { chmod((dir + "/apkg.rc").c_str(), 0666); }, 0,
         "warning[world-writable]: apkg.rc: is writable by every user of the device\n"},
        {[](const std::string &dir) { EXPECT_EQ(link((dir + "/apkg.rc").c_str(), (dir + "/copy.rc").c_str()), 0); }, 0,
         "warning[hard-link]: copy.rc: is a hard link to apkg.rc, not a file of its own\n"},
        {[&descriptor](const std::string &dir) { write_file(dir + "/apkg.rc", descriptor + "MinFWVer: 3.0\nMaxFWVer: 2.10\n"); },
         0, "warning[firmware-range]: apkg.rc:5: MinFWVer 3.0 is above MaxFWVer 2.10; no firmware can install the add-on\n"},
        {[&descriptor](const std::string &dir) { write_file(dir + "/apkg.rc", descriptor + "MaxFWVer: v2\n"); }, 0,
         "warning[firmware-format]: apkg.rc:5: MaxFWVer value \"v2\" is not dotted numbers such as 2.10; the device "
         "cannot compare it\n"},
        {[&descriptor](const std::string &dir) { write_file(dir + "/apkg.rc", "\xEF\xBB\xBF" "Description: x\n" + descriptor); },
         1, "warning[descriptor-bom]: apkg.rc: starts with a UTF-8 byte order mark; the build takes it as part of the "
            "first line\n"},
        // Nothing is opened that cannot be bounded: no FIFO, no device, no link, no more than 1 MiB.
        {[](const std::string &dir) { EXPECT_EQ(unlink((dir + "/apkg.rc").c_str()) | symlink("/dev/zero", (dir + "/apkg.rc").c_str()), 0); },
         1, "error[package-file-not-regular]: apkg.rc: is not a regular file; it is not read here, and the image would carry it as it is\n"},
        {[](const std::string &dir) { EXPECT_EQ(unlink((dir + "/apkg.rc").c_str()) | mkfifo((dir + "/apkg.rc").c_str(), 0644), 0); },
         1, "error[package-file-not-regular]: apkg.rc: is not a regular file; it is not read here, and the image would carry it as it is\n"},
        {[](const std::string &dir) { EXPECT_EQ(truncate((dir + "/start.sh").c_str(), int64_t(8) << 30), 0); }, 0,
         "warning[syntax-unchecked]: start.sh: is larger than 1048576 bytes; its syntax is not checked\n"},
        {[](const std::string &dir) { write_file(dir + "/apkg.rc", "Package: hello\rVersion: 1.00\r"); }, 1,
         "warning[descriptor-cr-line-ends]: apkg.rc: has CR line ends without LF; the build reads the whole file as one "
         "line\n"},
        {[](const std::string &dir) { EXPECT_EQ(symlink("/etc/ca.crt", (dir + "/ca.crt").c_str()), 0); }, 1,
         "error[unsafe-path]: ca.crt: symbolic link points to an absolute path: /etc/ca.crt\n"},
        {[](const std::string &dir) { write_file(dir + "/apkg.rc", "Version: 1.0*\nPackage: hello\nPackager: A\nAddonShowName: H\n"); },
         0, "warning[suspect-header-value]: apkg.rc:1: Version: value \"1.0*\" holds \"*\", which shells, globs and other "
         "systems' file names read otherwise; keep it to letters, digits, \".\", \"-\" and \"_\"\n"},
        // tar, run by root, reads everything.
        {[](const std::string &dir) { write_file(dir + "/secret", "x", 0); EXPECT_EQ(mkdir((dir + "/private").c_str(), 0), 0); },
         geteuid() ? 1 : 0, geteuid() ? "error[unreadable-file]: private: cannot be read (Permission denied); tar cannot pack "
                                        "it, so the build fails\nerror[unreadable-file]: secret: cannot be read (Permission "
                                        "denied); tar cannot pack it, so the build fails\n" : ""},
    };
    // The add-on is rebuilt from scratch for every case, so no case's damage carries over to the
    // next.
    for (const auto &example : cases) {
        remove_tree(addon);
        make_addon(descriptor);
        example.set_up(addon);
        run_result result = check();
        // For a failing case other errors may come with the expected one, so only containment is
        // checked. When the status is 0, the whole of stderr must equal the finding, so that no
        // extra warning slips by. The case list includes a case that wraps unlink and symlink (or
        // mkfifo) in a bitwise OR: both calls always run, and either −1 makes the result nonzero.
        // Another case truncates start.sh up to 8 << 30 bytes (8 GiB), far above the 1048576-byte
        // limit for syntax checks.
        EXPECT_EQ(result.exit_status, example.status) << example.finding << result.err;
        if (example.status == 0)
            EXPECT_EQ(result.err, example.finding);
        else
            EXPECT_NE(result.err.find(example.finding), std::string::npos) << result.err;
    }
    // The add-on still holds the last case's setup. Only start.sh is rewritten here, and only the
    // presence of one warning is checked.
    write_file(addon + "/start.sh", "#!/bin/bash\n", 0755);
    // With PATH pointing nowhere, bash cannot be found; the check must then report the script as
    // unchecked rather than fail.
    run_result no_bash = run_program({INSPECT_BINARY, "--addon", "addon"}, scratch, {"PATH=/nonexistent"});
    EXPECT_NE(no_bash.err.find("warning[syntax-unchecked]: start.sh: #! line names bash, which is not installed "
                               "here; its syntax is not checked\n"),
              std::string::npos)
        << no_bash.err;
}

// Only a root build packs the owners on disk; any other builder's image holds 0:0 throughout.
TEST_F(AddonCheckTest, OwnersCountWhenRootChecks)
{
    // The same four-key descriptor is used as in the device-side cases, so the only difference can
    // come from ownership.
    make_addon("Package: hello\nVersion: 1.00\nPackager: Ada\nAddonShowName: Hello\n");
    // Only root can give a file away. The uid and gid 65534 are what the expected warning quotes.
    if (geteuid() == 0) {
        ASSERT_EQ(chown((addon + "/start.sh").c_str(), 65534, 65534), 0);
    }
    run_result result = check();
    EXPECT_EQ(result.exit_status, 0);
    // As a non-root user the expectation is empty, with no --ignore, because a non-root check
    // expects no such warning.
    EXPECT_EQ(result.err, geteuid() == 0 ? "warning[non-root-owner]: start.sh: 1 of 9 files belong to a uid or gid other than 0 "
                                           "(first start.sh, 65534:65534); the device unpacks them with these ids\n"
                                         : "");
}

TEST_F(AddonCheckTest, IgnoreDropsNamedWarningsOnly)
{
    // A stray name that is also world-writable gives two warnings, so ignoring one of them shows
    // that the other survives.
    make_addon(DEFAULT_DESCRIPTOR);
    write_file(addon + "/notes~", "x");
    chmod((addon + "/notes~").c_str(), 0666);
    run_result result = inspect({"--ignore", "stray-file", "--addon", "addon"});
    EXPECT_EQ(result.exit_status, 0);
    // world-writable survives the --ignore of stray-file, and the summary counts just that one
    // warning, in the singular.
    EXPECT_EQ(result.err, "warning[world-writable]: notes~: is writable by every user of the device\n");
    EXPECT_EQ(result.out.substr(result.out.rfind("add-on")), "add-on check of addon: 0 errors, 1 warning\n");
    // The two names fail for different reasons, one being an error and the other unknown. Both
    // must give status 2 and print no report.
    for (const char *name : {"script-crlf", "no-such-finding"}) {
        result = inspect({"--ignore", name, "--addon", "addon"});
        EXPECT_EQ(result.exit_status, 2);
        EXPECT_EQ(result.out, "");
        // Only the first line of stderr is compared, which holds the reason for refusing the
        // --ignore argument.
        EXPECT_EQ(result.err.substr(0, result.err.find('\n')),
                  std::string(name) == "script-crlf" ? "--ignore: script-crlf is an error; only warnings can be ignored"
                                                     : "--ignore: no finding is named no-such-finding");
    }
}

// The finding names of a run, one each, from its "error[NAME]" and "warning[NAME]" lines.
static std::set<std::string> finding_names(const std::string &messages)
{
    // A set keeps each name once, so a finding raised on several files counts as one name.
    std::set<std::string> names;
    std::istringstream lines(messages);
    for (std::string line; std::getline(lines, line);) {
        // The name lies between the first "[" and the first "]: ".
        size_t open = line.find('['), close = line.find("]: ");
        // The open < close test skips lines that do not have the "severity[NAME]: " shape.
        if (open != std::string::npos && close != std::string::npos && open < close)
            names.insert(line.substr(open + 1, close - open - 1));
    }
    return names;
}

// Each tree of the corpus builds; what --addon finds in it and what the image inspection
// finds in the image built from it agree, but for findings that only one side can make.
TEST_F(AddonCheckTest, TreeAndImageFindTheSame)
{
    // These findings need the source tree or its descriptor text, which the image inspection
    // cannot see, so they are removed from the tree side before comparing.
    const std::set<std::string> tree_only = {"script-syntax", "syntax-unchecked", "stray-file", "unknown-key",
                                             "missing-file", "key-inside-line"};
    const std::function<void(const std::string &)> trees[] = {
        [](const std::string &) {},
        [](const std::string &dir) {
            mkdir((dir + "/bin").c_str(), 0755);
            mkdir((dir + "/www").c_str(), 0755);
            // This tree holds an absolute link, links that climb out of the add-on, and a link
            // that stays inside it.
            EXPECT_EQ(symlink("/usr/local/bin/daemon", (dir + "/bin/daemon").c_str()), 0);
            EXPECT_EQ(symlink("../../etc/passwd", (dir + "/www/pw").c_str()), 0);
            EXPECT_EQ(symlink("../www", (dir + "/bin/web").c_str()), 0);
            // "../bin/../../x" climbs out only after its ".." steps are resolved, so the target
            // must be judged as a whole path.
            EXPECT_EQ(symlink("../bin/../../x", (dir + "/www/up").c_str()), 0);
        },
        [](const std::string &dir) {
            // These are version-control folders, some at the top and one nested under lib.
            for (const char *folder : {"/.git", "/.git/objects", "/lib", "/lib/CVS", "/.hg", "/.svn", "/.bzr"})
                mkdir((dir + folder).c_str(), 0755);
            write_file(dir + "/.git/HEAD", "ref: refs/heads/main\n");
            write_file(dir + "/lib/CVS/Root", "x\n");
        },
        [](const std::string &dir) { EXPECT_EQ(mkfifo((dir + "/pipe").c_str(), 0644), 0); },
        [](const std::string &dir) { write_file(dir + "/bad\x7fname", "x"); },
        [](const std::string &dir) {
            chmod((dir + "/start.sh").c_str(), 04755);
            chmod((dir + "/apkg.rc").c_str(), 0666);
            EXPECT_EQ(link((dir + "/apkg.rc").c_str(), (dir + "/copy.rc").c_str()), 0);
        },
        [](const std::string &dir) {
            chmod((dir + "/install.sh").c_str(), 0644);
            write_file(dir + "/remove.sh", "echo no interpreter line\r\n", 0755);
            unlink((dir + "/stop.sh").c_str());
            EXPECT_EQ(symlink("start.sh", (dir + "/stop.sh").c_str()), 0);
        },
        [](const std::string &dir) {
            // The tree has a BOM before the first key and an indented Version key, which is the
            // same misread as in DescriptorFindingsSayWhatTheBuildTakes.
            write_file(dir + "/apkg.rc", "\xEF\xBB\xBFPackage: hello\n  Version: 1.00\nPackager: Ada\nAddonShowName: Hi\n");
        },
        [](const std::string &dir) { write_file(dir + "/apkg.rc", "Package: h\xC3\xA9llo\nVersion: 0.9 b:*\nPackager: A\nAddonShowName: H\n"); },
        [](const std::string &dir) {
            // Both mkdir results are ORed, so one EXPECT covers both calls.
            EXPECT_EQ(mkdir((dir + "/.github").c_str(), 0755) | mkdir((dir + "/www").c_str(), 0755), 0);
            for (const char *file : {"/.gitignore", "/www/.gitattributes", "/.github/release.yml", "/.gitlab-ci.yml"})
                write_file(dir + file, "x\n");
        },
        [](const std::string &dir) { write_file(dir + "/.addonsmith_lock", "", 0666); },  // never packed, nor judged
    };
    // A reproducible build normalises owners and modes; the check must know it does.
    for (const std::vector<std::string> &environment : {std::vector<std::string>{}, {"SOURCE_DATE_EPOCH=1700000000"}}) {
        // Each tree is run twice, once without and once with SOURCE_DATE_EPOCH, so the check's
        // idea of owners and modes must agree with both kinds of build.
        for (const auto &set_up : trees) {
            remove_tree(addon);
            make_addon(DEFAULT_DESCRIPTOR);
            set_up(addon);
            std::set<std::string> from_tree =
                finding_names(run_program({INSPECT_BINARY, "--addon", "addon"}, scratch, environment).err);
            // The build runs in the add-on directory and writes its image into scratch, which is
            // the add-on's parent.
            ASSERT_EQ(run_addonsmith({"-m", "KorvanaQ4"}, addon, environment).exit_status, 0);
            std::string image;
            for (const std::string &entry : directory_entries(scratch))
                image = entry.rfind("KorvanaQ4_", 0) == 0 ? scratch + "/" + entry : image;
            // The image side goes through inspect() with the image path in place of --addon.
            std::set<std::string> from_image = finding_names(inspect({image}).err);
            unlink(image.c_str());
            for (const std::string &name : tree_only)
                from_tree.erase(name);
            // The image is named in the failure message, so a mismatch shows which build differed.
            EXPECT_EQ(from_tree, from_image) << image;
        }
    }
}

// Warnings of what an author writes by mistake, each on a clean add-on.
TEST_F(AddonCheckTest, MisspeltKeysMissingFilesAndVersionControl)
{
    const struct {
        const char *descriptor_tail;
        const char *folder;
        const char *findings;
    } cases[] = {
        {"Descripton: x\npackage: hello\nColour: red\nSee http://example.com\n", nullptr,
         "warning[unknown-key]: apkg.rc:6: Descripton: is no key the build knows (did you mean Description:?); the "
         "build ignores the line\n"
         "warning[unknown-key]: apkg.rc:7: package: is no key the build knows (did you mean Package:?); the build "
         "ignores the line\n"
         "warning[unknown-key]: apkg.rc:8: Colour: is no key the build knows; the build ignores the line\n"},
        {"AddonIndexPage: www/indx.html?page=1\nIcon: icon.png\n", nullptr,
         "warning[missing-file]: apkg.rc:6: AddonIndexPage: names www/indx.html, which the add-on does not hold\n"
         "warning[missing-file]: apkg.rc:7: Icon: names icon.png, which the add-on does not hold\n"},
        {"AddonIndexPage: entries\nIcon: /usr/share/hello.png\n", "/www", ""},
        {"", "/.git", "warning[vcs-directory]: .git: is version control data; the build would pack it, so build a "
                      "release from a clean export\n"},
        {"", "/CVS", "warning[vcs-directory]: CVS: is version control data; the build would pack it, so build a "
                     "release from a clean export\n"},
        {"", "/.github", "warning[vcs-control-file]: .github: is a version control or CI file; the build would pack it, "
                         "so leave it out of the release export (export-ignore in .gitattributes)\n"},
    };
    for (const auto &example : cases) {
        remove_tree(addon);
        make_addon(std::string(DEFAULT_DESCRIPTOR) + example.descriptor_tail);
        // A folder case makes the folder and puts one file named entries in it.
        if (example.folder) {
            mkdir((addon + example.folder).c_str(), 0755);
            write_file(addon + example.folder + "/entries", "x");
        }
        // Files a normal user makes are not root's; that warning is not the subject here.
        run_result result = inspect({"--ignore", "non-root-owner", "--addon", "addon"});
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.err, example.findings);
        run_result strict = inspect({"--strict", "--ignore", "non-root-owner", "--addon", "addon"});
        // --strict makes warnings fail the run: status 1 whenever the case expects any finding,
        // and 0 for the clean case.
        EXPECT_EQ(strict.exit_status, *example.findings ? 1 : 0) << example.findings;
    }
}

// Each finding's file and line are fields of their own; a file's second name adds no bytes.
TEST_F(AddonCheckTest, JsonHasTheImageReportsShape)
{
    make_addon(std::string(DEFAULT_DESCRIPTOR) + "Icon: x.png\n");
    chmod((addon + "/clean.sh").c_str(), 0644);
    // copy.rc is a second name for apkg.rc: it counts among the 9 files, but its bytes are not
    // counted twice.
    ASSERT_EQ(link((addon + "/apkg.rc").c_str(), (addon + "/copy.rc").c_str()), 0);
    // Both ownership and hard-link warnings are ignored, so only missing-file and
    // script-not-executable remain.
    run_result result = inspect({"--json", "--ignore", "non-root-owner", "--ignore", "hard-link", "--addon", "addon"});
    EXPECT_EQ(result.exit_status, 1);
    // Parsing both sides makes the comparison ignore spacing and key order. With exceptions off,
    // output that is not JSON parses to a discarded value and fails the check. The totals are 101
    // + 7 × 17 = 220 bytes. copy.rc is absent from "largest", script-not-executable has no "line"
    // field, and "failures" lists only errors.
    EXPECT_EQ(nlohmann::json::parse(result.out, nullptr, false),
              nlohmann::json::parse(R"({"addon": "addon", "verdict": "failed",
                  "totals": {"files": 9, "bytes": 220, "folders": 0, "links": 0},
                  "largest": [{"path": "apkg.rc", "size": 101}, {"path": "clean.sh", "size": 17},
                              {"path": "init.sh", "size": 17}, {"path": "install.sh", "size": 17},
                              {"path": "preinst.sh", "size": 17}],
                  "failures": ["clean.sh: is not executable; fix it with chmod 755"],
                  "findings": [{"name": "missing-file", "severity": "warning", "file": "apkg.rc", "line": 6,
                                "message": "apkg.rc:6: Icon: names x.png, which the add-on does not hold"},
                               {"name": "script-not-executable", "severity": "error", "file": "clean.sh",
                                "message": "clean.sh: is not executable; fix it with chmod 755"}]})"));
}
