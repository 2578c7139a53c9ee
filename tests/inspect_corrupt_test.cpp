// Images corrupted one way at a time: each fails with its own message, and --extract
// writes nothing anywhere.
#include <algorithm>
#include <dirent.h>
#include <functional>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "image/shell_command.h"
#include "image/signature.h"
#include "inspect/extract/image_extract.h"
#include "inspect/image_inspection.h"
#include "inspect/read/payload_listing.h"
#include "inspect/rules/member_paths.h"
#include "inspect_support.h"

// Each test builds a fresh add-on image, damages one thing in it, writes it back under the same
// name and runs the inspector on that name.
class InspectCorruptTest : public ScratchTest {
protected:
    // Builds the add-on; `name` is the image's file name in the scratch folder. Reproducible,
    // so that the members belong to root whoever runs the tests and each case finds only its
    // own fault.
    std::string build(int sign)
    {
        make_addon(DEFAULT_DESCRIPTOR);
        std::string path = build_image("KorvanaQ4", sign, {"SOURCE_DATE_EPOCH=1700000000"});
        // Only the part after the last slash is kept: the tests write to scratch + "/" + name and
        // pass the bare name to the inspector.
        name = path.substr(path.rfind('/') + 1);
        return read_file(path);
    }

    // Writes `bytes` as the image and expects exactly one failure line, `message`.
    void expect_single_failure(const std::string &bytes, const std::string &message)
    {
        // The damaged bytes replace the built image under its own name.
        write_file(scratch + "/" + name, bytes);
        run_result result = inspect({name});
        EXPECT_EQ(result.exit_status, 1);
        // Standard error must hold exactly one line: the message, then the image name in brackets.
        EXPECT_EQ(result.err, message + " [" + name + "]\n");
        // The text report must count exactly one problem in its verdict.
        EXPECT_NE(result.out.find("\nverdict:        FAILED, 1 problem\n"), std::string::npos) << result.out;
    }

    // Every member with the given path is dropped; the others keep their order.
    std::vector<test_member> without(std::vector<test_member> members, const std::string &path)
    {
        std::vector<test_member> kept;
        for (const test_member &member : members) {
            if (member.path != path)
                kept.push_back(member);
        }
        return kept;
    }

    std::string name;
};

// A directory that cannot be opened gives 0, so a missing folder never passes as empty; "." and
// ".." are not counted.
static int directory_is_empty(const std::string &path)
{
    DIR *listing = opendir(path.c_str());
    if (!listing)
        return 0;
    int entries = 0;
    while (struct dirent *entry = readdir(listing))
        entries += std::string(entry->d_name) != "." && std::string(entry->d_name) != "..";
    closedir(listing);
    return entries == 0;
}

TEST_F(InspectCorruptTest, FlippedPayloadByteFailsTheChecksum)
{
    std::string bytes = build(1);
    // Word 192 is the recorded checksum, saved before the flip so that the expected message can
    // name both values.
    uint32_t recorded = header_word(bytes, 192);
    // Byte 4 of the gzip stream is its time stamp, which no reader checks: only the
    // checksum can notice.
    bytes[200 + 4] = static_cast<char>(bytes[200 + 4] ^ 0x5A);
    // The payload's checksum is recomputed by the reference over every byte after the header, and
    // both values appear in upper hex.
    expect_single_failure(bytes, "error[checksum-mismatch]: payload checksum does not match: header says " + upper_hex(recorded) +
                                     ", payload gives " + upper_hex(reference_checksum(bytes.substr(200))));
}

TEST_F(InspectCorruptTest, WrongLengthFails)
{
    std::string bytes = build(1);
    // The real length is every byte after the 200-byte header; the header is set 3 lower and the
    // checksum left alone, so only the length disagrees.
    uint32_t actual = static_cast<uint32_t>(bytes.size() - 200);
    set_header_word(bytes, 196, actual - 3);
    expect_single_failure(bytes, "error[length-mismatch]: payload length does not match: header says " + std::to_string(actual - 3) +
                                     ", the file holds " + std::to_string(actual) + " bytes after the header");
}

TEST_F(InspectCorruptTest, FileShorterThanHeaderFails)
{
    std::string bytes = build(1);
    // 150 bytes fall short of the 200-byte header, and that single error line is all standard
    // error holds.
    write_file(scratch + "/" + name, bytes.substr(0, 150));
    run_result result = inspect({name});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "error[image-too-short]: image is shorter than its 200-byte header: 150 bytes [" + name + "]\n");
}

TEST_F(InspectCorruptTest, PayloadCutShortFailsAsArchiveEvenWithHeaderResealed)
{
    std::string bytes = build(1);
    // Keeps the header and half the payload. Resealing first makes the header's checks pass, so
    // only the gzip reader can notice the cut.
    bytes.resize(200 + (bytes.size() - 200) / 2);
    reseal(bytes);
    write_file(scratch + "/" + name, bytes);
    run_result result = inspect({name});
    EXPECT_EQ(result.exit_status, 1);
    const std::string prefix = "error[payload-format]: payload is not one whole gzip stream: ";
    // Only the prefix is fixed, since the reader's words for a cut stream are not pinned; the
    // second check requires a single line ending in a line feed.
    EXPECT_EQ(result.err.substr(0, prefix.size()), prefix) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
}

// The tar inside reads well; only the gzip trailer, or what follows it, tells.
TEST_F(InspectCorruptTest, PayloadThatIsNotOneWholeGzipStreamFails)
{
    // A gzip trailer is a 4-byte CRC-32 followed by a 4-byte length, so size - 8 is the first CRC
    // byte. The second case appends 128 zero bytes after a whole stream.
    std::string bytes = build(1), crc_flipped = bytes, appended = bytes + std::string(128, '\0');
    crc_flipped[crc_flipped.size() - 8] = static_cast<char>(crc_flipped[crc_flipped.size() - 8] ^ 1);
    const std::pair<std::string, const char *> cases[] = {
        {crc_flipped, "incorrect data check"},
        {appended, "128 bytes follow it"},
    };
    for (auto example : cases) {
        // Resealing keeps the header's checksum and length in step with the changed bytes, leaving
        // only the gzip finding.
        reseal(example.first);
        expect_single_failure(example.first,
                              std::string("error[payload-format]: payload is not one whole gzip stream: ") + example.second);
    }
}

TEST_F(InspectCorruptTest, UncompressedPayloadFails)
{
    std::string bytes = build(1);
    // The same members are written back with the last argument 0, giving the uncompressed payload
    // this test is named for.
    expect_single_failure(with_members(bytes, read_members(bytes), 0),
                          "error[payload-format]: payload is not gzip-compressed");
}

TEST_F(InspectCorruptTest, HeaderForAnotherModelThanTheFileNameFails)
{
    make_addon(DEFAULT_DESCRIPTOR);
    // Built for KorvanaQ2, then renamed: substr(9) drops the nine characters of "KorvanaQ2" and
    // keeps the rest of the built name behind "KorvanaQ4".
    std::string built = build_image("KorvanaQ2", 1, {"SOURCE_DATE_EPOCH=1700000000"});
    std::string built_name = built.substr(built.rfind('/') + 1);
    name = "KorvanaQ4" + built_name.substr(9);
    ASSERT_EQ(rename(built.c_str(), (scratch + "/" + name).c_str()), 0);
    expect_single_failure(read_file(scratch + "/" + name),
                          "error[file-name-mismatch]: file name says model KorvanaQ4, but the header is for KorvanaQ2, KorvanaDuo");
}

TEST_F(InspectCorruptTest, MemberWithDotDotFails)
{
    std::string bytes = build(1);
    std::vector<test_member> members = read_members(bytes);
    // Added as a regular file with content, no link target and mode 0644.
    members.push_back({"../evil", 'f', "gotcha\n", "", 0644});
    expect_single_failure(with_members(bytes, members), "error[unsafe-path]: member has a \"..\" component: ../evil");
}

TEST_F(InspectCorruptTest, AbsoluteMemberFails)
{
    std::string bytes = build(1);
    std::vector<test_member> members = read_members(bytes);
    // The absolute path points into scratch, where the extraction tests look for an escaped evil.
    members.push_back({scratch + "/evil", 'f', "gotcha\n", "", 0644});
    expect_single_failure(with_members(bytes, members), "error[unsafe-path]: member has an absolute path: " + scratch + "/evil");
}

TEST_F(InspectCorruptTest, SymlinkEscapingTheTopDirectoryFails)
{
    std::string bytes = build(1);
    std::vector<test_member> members = read_members(bytes);
    // From addon/, ../../outside climbs one level to the top of the archive and a second above it.
    members.push_back({"addon/www-link", 'l', "", "../../outside", 0777});
    expect_single_failure(with_members(bytes, members),
                          "error[unsafe-path]: symbolic link leads outside the top directory: addon/www-link -> ../../outside");
}

TEST_F(InspectCorruptTest, MissingScriptFails)
{
    std::string bytes = build(1);
    // The image is rebuilt without addon/stop.sh.
    expect_single_failure(with_members(bytes, without(read_members(bytes), "addon/stop.sh")),
                          "error[missing-member]: required member missing: addon/stop.sh");
}

TEST_F(InspectCorruptTest, SignedFlagDisagreeingWithTheSignatureFails)
{
    const struct {
        int sign;
        const char *finding;
    } cases[] = {
        {0, "error[signature-missing]: header says signed, but the payload holds no addon/apkg.sign"},
        {1, "error[signature-unexpected]: header says unsigned, but the payload holds addon/apkg.sign"},
    };
    for (const auto &example : cases) {
        std::string bytes = build(example.sign);
        // Word 128 is the signed flag; it is set opposite to how the image was built, so the
        // header and the presence of addon/apkg.sign disagree.
        set_header_word(bytes, 128, example.sign ? 0 : 1);
        expect_single_failure(bytes, example.finding);
    }
}

TEST_F(InspectCorruptTest, SignatureOfAnotherNameFails)
{
    std::string bytes = build(1);
    std::string signing = scratch + "/signing";
    mkdir(signing.c_str(), 0755);
    // A real signature for the name "other" is made in its own folder with signature_command; the
    // braces send that command's output to apkg.sign.
    ASSERT_TRUE(command_succeeded(run_shell_command("cd " + shell_quote(signing) + " && { " +
                                                    signature_command("other") + "; } >apkg.sign")));
    std::vector<test_member> members = read_members(bytes);
    // The existing apkg.sign member keeps its place and takes the foreign signature's bytes.
    for (test_member &member : members) {
        if (member.path == "addon/apkg.sign")
            member.data = read_file(signing + "/apkg.sign");
    }
    // The deciphered text is shown with its line feed as \x0A, against the package name hello.
    expect_single_failure(with_members(bytes, members),
                          "error[signature-mismatch]: signature is not of this package: it deciphers to \"other\\x0A\", "
                          "not to \"hello\" and a line feed");
}

TEST_F(InspectCorruptTest, ExtractWritesNothingForAnyBadImage)
{
    std::string bytes = build(1);
    std::vector<test_member> base = read_members(bytes);
    // Four copies of the good member list, each with one escape: a ".." path, an absolute path, a
    // symbolic link to ../.. with a file written through it, and a hard link to ../evil.
    std::vector<std::vector<test_member>> bad(4, base);
    bad[0].push_back({"../evil", 'f', "gotcha\n", "", 0644});
    bad[1].push_back({scratch + "/evil", 'f', "gotcha\n", "", 0644});
    bad[2].push_back({"addon/escape", 'l', "", "../..", 0777});
    // This file would land two levels above addon/ if the link before it had been created first.
    bad[2].push_back({"addon/escape/evil", 'f', "gotcha\n", "", 0644});
    bad[3].push_back({"addon/hard", 'h', "", "../evil", 0644});
    std::string out = scratch + "/out";
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    for (const std::vector<test_member> &members : bad) {
        write_file(scratch + "/" + name, with_members(bytes, members));
        run_result result = inspect({"--extract", "out", name});
        EXPECT_EQ(result.exit_status, 1);
        // The inspection must fail and the extraction be refused, with out left empty.
        EXPECT_NE(result.err.find("not extracted: the image fails its checks [" + name + "]\n"), std::string::npos);
        EXPECT_TRUE(directory_is_empty(out));
        struct stat status;
        // Both the ".." and the absolute cases aim at scratch/evil, which must not exist after any
        // run.
        EXPECT_NE(lstat((scratch + "/evil").c_str(), &status), 0);
    }
}

TEST_F(InspectCorruptTest, ExtractionChecksEveryMemberAgainEvenWithoutVerification)
{
    std::string bytes = build(1);
    std::vector<test_member> members = read_members(bytes);
    members.push_back({"../evil", 'f', "gotcha\n", "", 0644});
    std::string image = scratch + "/" + name;
    write_file(image, with_members(bytes, members));
    std::string out = scratch + "/out";
    image_inspection inspection{};
    // The extraction path is called directly, with the third argument 0 and the top directory set
    // by hand, so extract_payload's own per-member check is what must stop ../evil.
    image_file file = read_for_extraction(inspection, image, 0);
    inspection.top_directory = "addon";
    std::string extracted, error;
    EXPECT_EQ(extract_payload(inspection, file, out, extracted, error), 0);
    close_image_file(file);
    // The error is the bare member_problem text, without a rule tag or image name.
    EXPECT_EQ(error, "member has a \"..\" component: ../evil");
    struct stat status;
    EXPECT_NE(lstat((scratch + "/evil").c_str(), &status), 0);
}

TEST_F(InspectCorruptTest, ExtractRefusesAnExistingTopDirectoryEvenALink)
{
    std::string bytes = build(1);
    std::string outside = scratch + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((scratch + "/out").c_str(), 0755), 0);
    // out/addon is a symbolic link to another folder; extraction must treat it as already existing
    // rather than follow it.
    ASSERT_EQ(symlink(outside.c_str(), (scratch + "/out/addon").c_str()), 0);
    run_result result = inspect({"--ignore", "non-root-owner", "--extract", "out", name});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "extraction failed: out/addon already exists; nothing is overwritten [" + name + "]\n");
    // The first verdict line found is also the last, so the report holds a single verdict and it
    // says FAILED, not extracted.
    EXPECT_EQ(result.out.find("verdict:        FAILED, not extracted"), result.out.rfind("verdict:")) << result.out;
    // The JSON is parsed without exceptions; a parse failure yields a discarded value, and the
    // comparisons below then fail.
    nlohmann::json report = nlohmann::json::parse(inspect({"--json", "--extract", "out", name}).out, nullptr, false);
    EXPECT_EQ(report["verdict"], "failed");
    EXPECT_EQ(report["extract_error"], "extraction failed: out/addon already exists; nothing is overwritten");
    // Nothing was written through the link.
    EXPECT_TRUE(directory_is_empty(outside));
}

TEST_F(InspectCorruptTest, ExtractUnpacksAGoodImageWholeInsideTheDirectory)
{
    std::string bytes = build(1);
    run_result result = inspect({"--ignore", "non-root-owner", "--extract", "out", name});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    // The expected totals are the data sizes of all members summed, and a count of every member,
    // directories and links included.
    size_t bytes_written = 0, entries = 0;
    for (const test_member &member : read_members(bytes))
        bytes_written += member.data.size(), ++entries;
    EXPECT_EQ(result.err, "addonsmith: extracting " + std::to_string(bytes_written) + " bytes in " +
                              std::to_string(entries) + " entries into out/addon\n");
    EXPECT_NE(result.out.find("\nextracted to:   out/addon\nverdict:        OK\n"), std::string::npos);
    // Each member must exist under out; regular files must match in content and in the 07777 bits,
    // which cover permissions and the set-ID and sticky bits.
    for (const test_member &member : read_members(bytes)) {
        struct stat status;
        ASSERT_EQ(lstat((scratch + "/out/" + member.path).c_str(), &status), 0) << member.path;
        if (member.type == 'f') {
            EXPECT_EQ(read_file(scratch + "/out/" + member.path), member.data) << member.path;
            EXPECT_EQ(status.st_mode & 07777, member.mode) << member.path;
        }
    }
}

TEST(MemberProblem, JudgesWhereEachMemberWouldLand)
{
    // Each case gives a member's path, link target, kind and size, and the problem expected with
    // top directory "top"; an empty problem means the member is accepted.
    struct {
        const char *path, *link_target;
        member_kind kind;
        int64_t size;
        const char *problem;
    } cases[] = {
        {"top/", "", MEMBER_DIRECTORY, 0, ""},
        {"top/a/b.sh", "", MEMBER_FILE, 3, ""},
        {"top/./a//b.sh", "", MEMBER_FILE, 3, ""},
        {"top", "", MEMBER_FILE, 3, "top-level member is not a directory: top"},
        {"other/x", "", MEMBER_FILE, 3, "member lies outside the top directory top: other/x"},
        {"top/a/../../x", "", MEMBER_FILE, 3, "member has a \"..\" component: top/a/../../x"},
        {"top/l", "a/b", MEMBER_SYMLINK, 0, ""},
        {"top/a/l", "../b", MEMBER_SYMLINK, 0, ""},
        {"top/l", ".", MEMBER_SYMLINK, 0, ""},
        {"top/l", "..", MEMBER_SYMLINK, 0, "symbolic link leads outside the top directory: top/l -> .."},
        {"top/l", "/etc", MEMBER_SYMLINK, 0, "symbolic link points to an absolute path: top/l -> /etc"},
        {"top/l", "a/../..", MEMBER_SYMLINK, 0, "symbolic link climbs back after descending: top/l -> a/../.."},
        {"top/h", "top/a", MEMBER_HARDLINK, 0, ""},
        {"top/h", "/etc/passwd", MEMBER_HARDLINK, 0,
         "hard link points outside the top directory: top/h -> /etc/passwd"},
        {"top/dev", "", MEMBER_SPECIAL, 0, "member is a device, FIFO or socket: top/dev"},
        {"top/\x1b[2Jx", "", MEMBER_FILE, 0, ""},
        {"\x1b[2J/x", "", MEMBER_FILE, 0, "member lies outside the top directory top: \\x1B[2J/x"},
    };
    // Cases show that "." and empty components are accepted, a symbolic link may climb back only
    // as far as it descended, "a/../.." is refused even so, and control bytes are escaped as \x1B
    // in the message.
    for (const auto &example : cases) {
        payload_member member;
        member.path = example.path;
        member.link_target = example.link_target;
        member.kind = example.kind;
        member.size = example.size;
        EXPECT_EQ(member_problem("top", member), example.problem) << example.path;
    }
}

// One device-side problem per case, made in a built image's member (added when the image has
// none of that path): the finding it gives.
TEST_F(InspectCorruptTest, DeviceSideFindingsInMembers)
{
    // Built unsigned; the 10 in the owner warnings counts this image's members.
    std::string bytes = build(0);
    struct {
        const char *path;
        std::function<void(test_member &)> change;
        // Status 1 marks an error finding and 0 a warning, which still lets the inspection pass.
        int status;
        const char *finding;
    } cases[] = {
        {"addon/start.sh", [](test_member &member) { member.mode = 0644; }, 1,
         "error[script-not-executable]: addon/start.sh: is not executable; fix it with chmod 755"},
        {"addon/start.sh", [](test_member &member) { member.data = "#!/bin/sh\r\nexit 0\r\n"; }, 1,
         "error[script-crlf]: addon/start.sh:1: CR LF line end (2 lines); the shell takes the CR as part of each command; "
         "convert the line ends to LF, as sed -i 's/\\r$//' does"},
        {"addon/start.sh", [](test_member &member) { member = {member.path, 'l', "", "stop.sh", 0777}; }, 1,
         "error[script-not-regular]: addon/start.sh: is a symbolic link, not a regular file"},
        {"addon/apkg.xml", [](test_member &member) { member = {member.path, 'l', "", "apkg.rc", 0777}; }, 1,
         "error[package-file-not-regular]: addon/apkg.xml: is not a regular file"},
        {"addon/no\ntes", [](test_member &) {}, 1, "error[control-character-name]: addon/no\\x0Ates: name holds control bytes"},
        {"addon/del\x7F", [](test_member &) {}, 1, "error[control-character-name]: addon/del\\x7F: name holds control bytes"},
        {"addon/hard", [](test_member &member) { member = {member.path, 'h', "", "../evil", 0644}; }, 1,
         "error[unsafe-path]: hard link points outside the top directory: addon/hard -> ../evil"},
        {"addon/init.sh", [](test_member &member) { member.uid = member.gid = 1000; }, 0,
         "warning[non-root-owner]: 1 of 10 members belong to a uid or gid other than 0 (first addon/init.sh, "
         "1000:1000); the device unpacks them with these ids"},
        {"addon/init.sh", [](test_member &member) { member.gid = 100; }, 0,
         "warning[non-root-owner]: 1 of 10 members belong to a uid or gid other than 0 (first addon/init.sh, "
         "0:100); the device unpacks them with these ids"},
        {"addon/init.sh", [](test_member &member) { member.mode = 02755; }, 0,
         "warning[setuid-setgid]: addon/init.sh: is set-group-ID; the device unpacks it so, running with the owner's rights"},
        {"addon/", [](test_member &member) { member.mode = 0777; }, 0,
         "warning[world-writable]: addon/: is writable by every user of the device"},
        {"addon/init.sh", [](test_member &member) { member = {member.path, 'h', "", "addon/clean.sh", 0755}; }, 0,
         "warning[hard-link]: addon/init.sh: is a hard link to addon/clean.sh, not a file of its own"},
        {"addon/apkg.rc", [](test_member &member) { member.data.insert(0, "\xEF\xBB\xBF"); }, 0,
         "warning[descriptor-bom]: addon/apkg.rc: starts with a UTF-8 byte order mark; the build takes it as part of "
         "the first line"},
    };
    for (const auto &example : cases) {
        std::vector<test_member> members = read_members(bytes);
        auto changed = std::find_if(members.begin(), members.end(),
                                    [&example](const test_member &member) { return member.path == example.path; });
        // Paths the image lacks, such as the control-byte names and addon/hard, are added as a
        // regular file holding "x" with mode 0644 before the change.
        if (changed == members.end())
            changed = members.insert(members.end(), {example.path, 'f', "x", "", 0644});
        example.change(*changed);
        write_file(scratch + "/" + name, with_members(bytes, members));
        run_result result = inspect({name});
        EXPECT_EQ(result.exit_status, example.status) << example.finding;
        // Each case must give exactly its one finding line.
        EXPECT_EQ(result.err, example.finding + (" [" + name + "]\n"));
    }
}

// Values the build takes without complaint but the device cannot use, and the clean image.
TEST_F(InspectCorruptTest, DeviceSideFindingsFromTheDescriptor)
{
    // Each case gives a descriptor, the exit status, and the expected findings as lines ending in
    // line feeds, without the image name.
    struct {
        const char *descriptor;
        int status;
        const char *findings;
    } cases[] = {
        {"Package: a&amp;b\nVersion: 1.00\nPackager: Ada\nAddonShowName: Hello\nMinFWVer: 2.10\nMaxFWVer: 2.10\n", 0,
         "warning[suspect-header-value]: the header's package name \"a&amp;b\" holds \"&\", which shells, globs and other "
         "systems' file names read otherwise; keep it to letters, digits, \".\", \"-\" and \"_\"\n"},
        {"Version: 1.00\nAddonShowName: Hello\nMinFWVer: 3.0\nMaxFWVer: 2.10\n", 1,
         "error[missing-key]: package name is empty: apkg.rc had no Package: line\n"
         "error[missing-key]: manifest packager is empty: apkg.rc had no Packager: line\n"
         "warning[firmware-range]: addon/apkg.xml: MinFWVer 3.0 is above MaxFWVer 2.10; no firmware can install the "
         "add-on\n"},
    };
    for (const auto &example : cases) {
        // The previous add-on is removed so each descriptor builds alone.
        remove_tree(addon);
        make_addon(example.descriptor);
        std::string image = build_image("KorvanaQ4", 0, {"SOURCE_DATE_EPOCH=1700000000"});
        name = image.substr(image.rfind('/') + 1);
        run_result result = inspect({name});
        EXPECT_EQ(result.exit_status, example.status);
        std::string expected, findings = example.findings;
        // " [name]" is inserted before each line feed; only lines that end in one are taken, so
        // each findings text ends with a line feed.
        for (size_t start = 0, end; (end = findings.find('\n', start)) != std::string::npos; start = end + 1)
            expected += findings.substr(start, end - start) + " [" + name + "]\n";
        EXPECT_EQ(result.err, expected);
        // This case's image is removed before the next one is built.
        unlink(image.c_str());
    }
}
