// addonsmith-inspect --diff on crafted pairs of images: each kind of finding, in its order.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "inspect/diff/image_digest.h"
#include "inspect_support.h"

// Builds the smallest manifest the diff reads: one item named hello inside config/apkg, with
// `version` and then `more_items` placed verbatim inside that item. For example, manifest("1.01",
// "<icon>hello.png</icon>") adds the element that the inspector reports as the manifest icon going
// from absent to hello.png.
static std::string manifest(const std::string &version, const std::string &more_items = "")
{
    return "<?xml version=\"1.0\"?>\n<config><apkg><item><name>hello</name><version>" + version + "</version>" +
           more_items + "</item></apkg></config>\n";
}

// The lines that end the text of two images that differ: the length and checksum lines that a
// changed payload brings to the header, and the summary with these counts of members.
static std::string sealing_lines(const std::string &old_image, const std::string &new_image, int content = 0,
                                 int added = 0, int removed = 0, int attributes = 0)
{
    // Word 196 of the header is printed as the length line and word 192 as the checksum line, each
    // only when the two images disagree. A pair whose payloads differ but keep the same length
    // gets no length line.
    std::string lines;
    if (header_word(old_image, 196) != header_word(new_image, 196))
        lines += "header length: " + std::to_string(header_word(old_image, 196)) + " -> " +
                 std::to_string(header_word(new_image, 196)) + "\n";
    if (header_word(old_image, 192) != header_word(new_image, 192))
        lines += "header checksum: " + upper_hex(header_word(old_image, 192)) + " -> " +
                 upper_hex(header_word(new_image, 192)) + "\n";
    // The summary always ends the text output. Only the content count switches between member and
    // members; the other three counts carry no noun. With counts 2, 1, 1 and 3 it reads: 2 members
    // changed in content, 1 added, 1 removed, 3 changed in attributes only.
    return lines + "summary: " + std::to_string(content) + (content == 1 ? " member" : " members") +
           " changed in content, " + std::to_string(added) + " added, " + std::to_string(removed) + " removed, " +
           std::to_string(attributes) + " changed in attributes only\n";
}

// Each test edits a copy of `members`, or bytes behind `header`, and compares the result with an
// image built from the unchanged values, so the findings come only from the edits made.
class InspectDiffTest : public ScratchTest {
protected:
    void SetUp() override
    {
        // The base class's SetUp has to run first, since make_addon, build_image and every later
        // write use the scratch folder.
        ScratchTest::SetUp();
        make_addon(DEFAULT_DESCRIPTOR);
        // Only the first 200 bytes of the built image are kept; every image in this file puts its
        // own payload behind this same header.
        header = read_file(build_image("KorvanaQ4", 0)).substr(0, 200);
        // Tests reach these entries by index: 1 is the manifest, 2 run.sh, 3 notes.txt, 4 data, 5
        // the symbolic link to run.sh, and old.txt is last so that pop_back removes it. Each entry
        // gives path, type letter, data, link target and mode, in that order.
        members = {
            {"hello/", 'd', "", "", 0755},
            {"hello/apkg.xml", 'f', manifest("1.00"), "", 0644},
            {"hello/run.sh", 'f', "#!/bin/sh\necho hi\n", "", 0755},
            {"hello/notes.txt", 'f', "first\n", "", 0644},
            {"hello/data", 'f', "x", "", 0644},
            {"hello/link", 'l', "", "run.sh", 0777},
            {"hello/old.txt", 'f', "", "", 0644},
        };
    }

    std::string image(const std::vector<test_member> &payload) { return with_members(header, payload); }

    // Writes the pair as old.bin and new.bin and compares them, in a time zone nine hours
    // ahead of UTC, where times shown in local time would differ.
    run_result diff(const std::string &old_image, const std::string &new_image, int as_json = 0)
    {
        write_file(scratch + "/old.bin", old_image);
        write_file(scratch + "/new.bin", new_image);
        // The fixed names old.bin and new.bin are what the JSON output echoes as old and new.
        std::vector<std::string> argv{INSPECT_BINARY, "--diff", "old.bin", "new.bin"};
        // --json goes right after the program name, so the JSON runs also check that it is
        // accepted before --diff.
        if (as_json)
            argv.insert(argv.begin() + 1, "--json");
        // The expected times end in Z, so the inspector must print them in UTC whatever TZ says.
        run_result result = run_program(argv, scratch, {"TZ=JST-9"});
        // EXPECT rather than ASSERT lets the caller still compare the output of a run that died.
        EXPECT_EQ(result.signal, 0) << "addonsmith-inspect died by a signal";
        return result;
    }

    std::string sha256(const std::string &data)
    {
        write_file(scratch + "/hashed", data);
        // The digest comes from the sha256sum tool, not from the inspector, so the expected value
        // is computed independently. The first 64 characters of its output are the hex digest,
        // before the file name. Every call overwrites the same scratch file.
        return run_shell("sha256sum hashed", scratch).out.substr(0, 64);
    }

    std::string header;
    std::vector<test_member> members;
};

TEST_F(InspectDiffTest, IdenticalImagesAreSilentAndStatusZero)
{
    std::string same = image(members);
    run_result result = diff(same, same);
    // Exit status 0 means identical, 1 means the images differ, and 2 means an image could not be
    // read or the usage is wrong, as every test in this file expects.
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    // In JSON an identical pair still prints an object, with an empty findings array and no
    // summary key.
    result = diff(same, same, 1);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "{\"old\":\"old.bin\",\"new\":\"new.bin\",\"identical\":true,\"findings\":[]}\n");
}

TEST_F(InspectDiffTest, HeaderFieldsShowOldAndNewValue)
{
    std::string old_image = image(members), new_image = old_image;
    // Bytes 0 to 7 hold the platform tag, shown as BrisaneZ before this edit.
    new_image.replace(0, 8, "CoraltoZ");
    // Word 124 is printed as the model id; the expected output also shows a different model list
    // for the new image.
    set_header_word(new_image, 124, 1);
    // Bytes 76 to 79 hold the version text.
    new_image.replace(76, 4, "1.01");
    // Word 128 read as non-zero is printed as signed.
    set_header_word(new_image, 128, 1);
    // One non-zero reserved byte turns the reserved line from zero into hex, where this 'Z' shows
    // as the trailing 5a.
    new_image[140] = 'Z';
    run_result result = diff(old_image, new_image);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "");
    // Header lines come in a fixed field order, not in the order of the edits above. All edits
    // fall inside the 200-byte header and the payload is untouched, so the summary counts are all
    // zero.
    EXPECT_EQ(result.out, "header model: KorvanaQ4 -> KorvanaQ2, KorvanaDuo\n"
                          "header platform tag: \"BrisaneZ\" -> \"CoraltoZ\"\n"
                          "header model id: 0 -> 1\n"
                          "header version: \"1.00\" -> \"1.01\"\n"
                          "header signed: no -> yes\n"
                          "header reserved bytes: zero -> 00000000000000005a\n" +
                              sealing_lines(old_image, new_image));
}

TEST_F(InspectDiffTest, MemberFindingsComeKindByKindAndJsonCarriesTheSame)
{
    // One copy carries a change of every kind at once, which pins down the order in which the
    // kinds are printed.
    std::vector<test_member> changed = members;
    // The manifest changes in content as well, so besides its two manifest lines it gets a content
    // line and counts toward the content total.
    changed[1].data = manifest("1.01", "<icon>hello.png</icon>");
    changed[2].mode = 0700;
    // uid and user change together; the owner line prints the name in parentheses after the new
    // uid.
    changed[2].uid = 1000;
    changed[2].user = "ada";
    changed[3].data = "second\n";
    changed[3].gid = 100;
    // notes.txt changes in content, gid and mtime. Its gid and mtime lines still print, but the
    // summary counts it once, under content, since the attribute count is for members whose
    // content stayed the same.
    changed[3].mtime += 1;
    // data keeps its path but becomes a symbolic link, which gives one type line rather than a
    // removal and an addition.
    changed[4] = {"hello/data", 'l', "", "notes.txt", 0644};
    changed[5].target = "notes.txt";
    // old.txt is last, so pop_back removes it; new.txt is then appended.
    changed.pop_back();
    changed.push_back({"hello/new.txt", 'f', "new\n", "", 0644});
    std::string old_image = image(members), new_image = image(changed);

    run_result result = diff(old_image, new_image);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "");
    // Kinds come in this order: manifest, added, removed, content, type, link target, mode, owner,
    // group, mtime, then the sealing lines. Counts: content 2 (apkg.xml, notes.txt), added 1,
    // removed 1, attributes only 3 (run.sh, data, link).
    EXPECT_EQ(result.out,
              std::string("manifest version: \"1.00\" -> \"1.01\"\n") +
                  "manifest icon: absent -> \"hello.png\"\n" + "added: hello/new.txt\n" + "removed: hello/old.txt\n" +
                  "content hello/apkg.xml: " + std::to_string(members[1].data.size()) + " bytes, sha256 " +
                  sha256(members[1].data) + " -> " + std::to_string(changed[1].data.size()) + " bytes, sha256 " +
                  sha256(changed[1].data) + "\n" + "content hello/notes.txt: 6 bytes, sha256 " +
                  sha256("first\n") + " -> 7 bytes, sha256 " + sha256("second\n") + "\n" +
                  "type hello/data: file -> symlink\n" + "link target hello/link: \"run.sh\" -> \"notes.txt\"\n" +
                  "mode hello/run.sh: 0755 -> 0700\n" + "owner hello/run.sh: 0 -> 1000 (ada)\n" +
                  "group hello/notes.txt: 0 -> 100\n" +
                  "mtime hello/notes.txt: 2023-11-14T22:13:20Z -> 2023-11-14T22:13:21Z\n" +
                  sealing_lines(old_image, new_image, 2, 1, 1, 3));

    run_result json_result = diff(old_image, new_image, 1);
    EXPECT_EQ(json_result.exit_status, 1);
    // Parsing without exceptions yields a discarded value on bad output, so the ASSERT below can
    // print the raw text instead of aborting.
    nlohmann::json report = nlohmann::json::parse(json_result.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << json_result.out;
    EXPECT_EQ(report["identical"], false);
    // Each text line but the summary is one finding, the header length and checksum lines
    // included, so there is one JSON finding fewer than there are text lines.
    ASSERT_EQ(report["findings"].size(), static_cast<size_t>(std::count(result.out.begin(), result.out.end(), '\n')) - 1);
    EXPECT_EQ(report["summary"], nlohmann::json({{"content", 2}, {"added", 1}, {"removed", 1}, {"attributes", 3}}));
    const nlohmann::json &findings = report["findings"];
    // Compares whole objects, so a finding matches only if it has exactly these keys and values.
    auto found = [&findings](const nlohmann::json &wanted) {
        return std::find(findings.begin(), findings.end(), wanted) != findings.end();
    };
    // An absent manifest element is null in JSON, where the text says absent.
    EXPECT_TRUE(found({{"kind", "manifest"}, {"name", "icon"}, {"old", nullptr}, {"new", "hello.png"}}));
    EXPECT_TRUE(found({{"kind", "removed"}, {"name", "hello/old.txt"}}));
    // Header findings carry the raw numbers, not the strings the text prints.
    EXPECT_TRUE(found({{"kind", "header"},
                       {"name", "length"},
                       {"old", header_word(old_image, 196)},
                       {"new", header_word(new_image, 196)}}));
    EXPECT_TRUE(found({{"kind", "content"},
                       {"name", "hello/notes.txt"},
                       {"old", {{"size", 6}, {"sha256", sha256("first\n")}}},
                       {"new", {{"size", 7}, {"sha256", sha256("second\n")}}}}));
    EXPECT_TRUE(found({{"kind", "mtime"},
                       {"name", "hello/notes.txt"},
                       {"old", "2023-11-14T22:13:20Z"},
                       {"new", "2023-11-14T22:13:21Z"}}));
}

TEST_F(InspectDiffTest, PayloadsWithTheSameMembersSayWhatElseDiffers)
{
    std::string old_image = image(members);
    std::vector<test_member> reordered = members;
    // Swapping run.sh and notes.txt keeps every member and its content; the line names the first
    // position where the paths differ.
    std::swap(reordered[2], reordered[3]);
    // Byte 4 of a gzip stream starts its time stamp, which pigz and gzip fill differently.
    std::string restamped = old_image;
    // The payload starts at byte 200, so this is byte 4 of the gzip stream; flipping its low bit
    // changes only the stamp. Resealing makes the header agree with the new payload, so nothing is
    // reported as damaged.
    restamped[200 + 4] = static_cast<char>(restamped[200 + 4] ^ 1);
    reseal(restamped);
    write_file(scratch + "/payload.gz", old_image.substr(200));
    // One more zero block behind the decompressed tar keeps the members but changes the archive
    // bytes; gzip -n keeps a file name and time out of the new stream.
    run_result padded_run = run_shell("gzip -dc payload.gz > payload.tar && head -c 512 /dev/zero >> payload.tar"
                                      " && gzip -n -c payload.tar > padded.gz",
                                      scratch);
    ASSERT_EQ(padded_run.exit_status, 0) << padded_run.err;
    std::string padded = header + read_file(scratch + "/padded.gz");
    // Resealing after the payload is swapped keeps the header's length and checksum words
    // consistent, so the diff reports a difference, not damage.
    reseal(padded);

    // A rebuild of another commit moves every member's time alike: one line says so, with the
    // times when the members shared one.
    std::vector<test_member> shifted = members, apart = members;
    // Every member moves by one day, 86400 seconds, alike.
    for (test_member &member : shifted)
        member.mtime += 86400;
    // In apart, member 0 is 5 seconds earlier than the rest, so the members no longer share one
    // time and the shift line drops the times. Taking the same 5 seconds off in shifted_apart
    // keeps the difference between old and new at exactly one day.
    apart[0].mtime -= 5;
    std::vector<test_member> shifted_apart = shifted;
    shifted_apart[0].mtime -= 5;
    // Each case expects one line before the sealing lines. A time shift still counts each of the 7
    // members as changed in attributes, though the text gives one line for all. The last case has
    // the later images as old, so its shift is negative.
    const struct {
        std::string old_image, new_image, lines;
        int attributes;
    } cases[] = {
        {old_image, image(reordered), "member order differs, first at: hello/run.sh -> hello/notes.txt\n", 0},
        {old_image, restamped, "same members and content, compressed differently\n", 0},
        {old_image, padded, "same members and content, archived differently\n", 0},
        {old_image, image(shifted), "mtime shift: every member (7) by +86400 seconds, 2023-11-14T22:13:20Z -> 2023-11-15T22:13:20Z\n", 7},
        {image(shifted_apart), image(apart), "mtime shift: every member (7) by -86400 seconds\n", 7},
    };
    for (const auto &example : cases) {
        run_result result = diff(example.old_image, example.new_image);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, example.lines + sealing_lines(example.old_image, example.new_image, 0, 0, 0, example.attributes));
    }
    // The JSON form of a shift is the first finding and carries the member count, the seconds and
    // the shared times.
    EXPECT_EQ(nlohmann::json::parse(diff(old_image, image(shifted), 1).out)["findings"][0],
              nlohmann::json({{"kind", "mtime shift"}, {"members", 7}, {"seconds", 86400}, {"old", "2023-11-14T22:13:20Z"},
                              {"new", "2023-11-15T22:13:20Z"}}));
}

TEST_F(InspectDiffTest, UnreadableImagesAndBadUsageAreStatusTwo)
{
    // The files are written here directly, because these cases run through inspect() with their
    // own arguments rather than through diff().
    write_file(scratch + "/old.bin", image(members));
    write_file(scratch + "/short.bin", "tiny");
    write_file(scratch + "/payload", "neither gzip nor tar");
    // gzip -n replaces payload with payload.gz, a valid gzip stream whose content is not a tar, so
    // the failure comes from reading member 1.
    ASSERT_EQ(run_shell("gzip -n payload", scratch).exit_status, 0);
    std::string plain = header + read_file(scratch + "/payload.gz");
    // Resealing keeps the header's length and checksum words from being what gets reported.
    reseal(plain);
    write_file(scratch + "/plain.bin", plain);
    // Covers a missing file, a file shorter than the header, a payload that is not a tar, one
    // image too few, and an option that --diff does not combine with.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--diff", "old.bin", "missing.bin"}, "cannot open image: No such file or directory [missing.bin]\n"},
        {{"--diff", "short.bin", "old.bin"}, "image is shorter than its 200-byte header: 4 bytes [short.bin]\n"},
        {{"--diff", "old.bin", "plain.bin"},
         "error[payload-format]: member 1: the archive ends inside its header [plain.bin]\n"},
        {{"--diff", "old.bin"}, "--diff takes two images, OLD and NEW, and no other option but --json\n"},
        {{"--diff", "--extract", "out", "old.bin", "old.bin"},
         "--diff takes two images, OLD and NEW, and no other option but --json\n"},
    };
    for (const auto &pair : cases) {
        run_result result = inspect(pair.first);
        EXPECT_EQ(result.exit_status, 2);
        EXPECT_EQ(result.out, "");
        // Only a prefix of standard error is compared, so a usage message may go on past its first
        // line; standard output must stay empty.
        EXPECT_EQ(result.err.substr(0, pair.second.size()), pair.second);
    }
}

TEST_F(InspectDiffTest, DamagedImagesAreReportedAsDamagedAndStatusTwo)
{
    // 100000 pseudo-random bytes from seed 7, added as the last member.
    members.push_back({"hello/noise", 'f', pseudo_random_bytes(100000, 7), "", 0644});
    std::string whole = image(members);
    // Random data is stored, not compressed: a byte of it flipped leaves a valid deflate
    // stream that only the gzip trailer's CRC can tell.
    std::string flipped = whole;
    // The 32 bytes from the middle of the noise turn up verbatim in the compressed image only
    // because that data is stored, so the flip lands inside this member's data.
    size_t stored = flipped.find(members.back().data.substr(50000, 32));
    ASSERT_NE(stored, std::string::npos);
    flipped[stored] = static_cast<char>(flipped[stored] ^ 1);
    // Resealing makes the header's length and checksum agree with the damaged payload, so only the
    // gzip trailer's CRC is left to report the flip.
    reseal(flipped);
    std::string restamped = whole;
    // Only the checksum word changes; the payload is intact.
    set_header_word(restamped, 192, 0xDEADBEEF);
    // appended keeps the old header, so its length and its trailing data are both wrong; resealed
    // agrees with its 128 extra bytes, so only the trailing data is reported, here on the old
    // side.
    std::string appended = whole + std::string(128, '\0'), resealed = appended;
    reseal(resealed);
    // The header's length is the file size less the 200-byte header; appended holds 128 bytes
    // more, whole.size() - 200 + 128 = whole.size() - 72 bytes after the header.
    const std::string length = std::to_string(whole.size() - 200), checksum = upper_hex(header_word(whole, 192));
    // 250 bytes of 'A': a 200-byte header whose words each read as four 'A' bytes, and 50 bytes
    // after it.
    const std::string not_image(250, 'A');
    const struct {
        std::string old_image, new_image, errors;
    } cases[] = {
        {whole, flipped, "error[payload-format]: payload is not one whole gzip stream: incorrect data check [new.bin]\n"},
        {whole, restamped,
         "error[checksum-mismatch]: payload checksum does not match: header says DEADBEEF, payload gives " + checksum +
             " [new.bin]\n"},
        {resealed, whole, "error[payload-format]: payload is not one whole gzip stream: 128 bytes follow it [old.bin]\n"},
        {whole, appended,
         "error[length-mismatch]: payload length does not match: header says " + length +
             ", the file holds " + std::to_string(whole.size() - 72) + " bytes after the header [new.bin]\n"
             "error[payload-format]: payload is not one whole gzip stream: 128 bytes follow it [new.bin]\n"},
        // Two copies of a file that is no image, whether or not they are the same.
        {not_image, not_image,
         "error[length-mismatch]: payload length does not match: header says 1094795585, the file holds 50 bytes "
         "after the header [old.bin]\n"
         "error[checksum-mismatch]: payload checksum does not match: header says 41414141, payload gives 0 [old.bin]\n"
         "error[payload-format]: payload is not gzip-compressed [old.bin]\n"
         "error[length-mismatch]: payload length does not match: header says 1094795585, the file holds 50 bytes "
         "after the header [new.bin]\n"
         "error[checksum-mismatch]: payload checksum does not match: header says 41414141, payload gives 0 [new.bin]\n"
         "error[payload-format]: payload is not gzip-compressed [new.bin]\n"},
    };
    for (const auto &example : cases) {
        run_result result = diff(example.old_image, example.new_image);
        // Damage gives status 2 and no standard output, even when only one side is damaged.
        EXPECT_EQ(result.exit_status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, example.errors);
    }
    // In JSON a damaged pair gets verdict damaged; each error names its image, its kind and a
    // message without the bracketed image name.
    run_result result = diff(whole, restamped, 1);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "{\"old\":\"old.bin\",\"new\":\"new.bin\",\"verdict\":\"damaged\",\"errors\":[{\"image\":"
                          "\"new.bin\",\"name\":\"checksum-mismatch\",\"message\":\"payload checksum does not match: "
                          "header says DEADBEEF, payload gives " + checksum + "\"}]}\n");
    // An image that cannot be opened gives verdict unreadable, and its error carries no kind name.
    result = inspect({"--json", "--diff", "old.bin", "missing.bin"});
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "{\"old\":\"old.bin\",\"new\":\"missing.bin\",\"verdict\":\"unreadable\",\"errors\":[{"
                          "\"image\":\"missing.bin\",\"message\":\"cannot open image: No such file or directory\"}]}\n");
}

// Changes the first test does not make, one at a time: the line each gives.
TEST_F(InspectDiffTest, EachMemberChangeGivesItsLine)
{
    // These become indices 7 and 8: a hard link to hello/data and an empty directory.
    members.push_back({"hello/copy", 'h', "", "hello/data", 0644});
    members.push_back({"hello/sub/", 'd', "", "", 0755});
    // Setting the setuid bit shows the mode in four octal digits. Changing hello/data also changes
    // hello/copy, its hard link, so both get content lines and content counts 2. Pointing the hard
    // link elsewhere changes its content and target but counts once, as content. Replacing
    // hello/sub/ with a file named without the slash is matched to the old path and reported as a
    // type change, not as a removal and an addition.
    const struct {
        size_t index;
        test_member changed;
        std::string lines;
        int content, attributes;
    } cases[] = {
        {2, {"hello/run.sh", 'f', "#!/bin/sh\necho hi\n", "", 04755}, "mode hello/run.sh: 0755 -> 4755\n", 0, 1},
        {4, {"hello/data", 'f', "y", "", 0644},
         "content hello/data: 1 byte, sha256 " + sha256("x") + " -> 1 byte, sha256 " + sha256("y") + "\n" +
             "content hello/copy: 1 byte, sha256 " + sha256("x") + " -> 1 byte, sha256 " + sha256("y") + "\n", 2, 0},
        {7, {"hello/copy", 'h', "", "hello/notes.txt", 0644},
         "content hello/copy: 1 byte, sha256 " + sha256("x") + " -> 6 bytes, sha256 " + sha256("first\n") + "\n" +
             "link target hello/copy: \"hello/data\" -> \"hello/notes.txt\"\n", 1, 0},
        {8, {"hello/sub", 'f', "", "", 0755}, "type hello/sub/: directory -> file\n", 0, 1},
    };
    // The old image is built once with both extra members; each case edits a fresh copy.
    std::string old_image = image(members);
    for (const auto &example : cases) {
        std::vector<test_member> changed = members;
        changed[example.index] = example.changed;
        std::string new_image = image(changed);
        run_result result = diff(old_image, new_image);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, example.lines + sealing_lines(old_image, new_image, example.content, 0, 0, example.attributes));
    }
}

TEST_F(InspectDiffTest, JsonKeepsNamesThatAreNotUtf8Apart)
{
    // Made by tar from files on disk: the test's archive writer refuses such names.
    run_result made = run_shell("mkdir -p tree/hello && cd tree && tar cf - hello | gzip -n >../old.gz &&"
                                " touch \"hello/a$(printf '\\377')\" \"hello/a$(printf '\\376')\" 'hello/a\\xFE' &&"
                                " tar cf - hello | gzip -n >../new.gz",
                                scratch);
    ASSERT_EQ(made.exit_status, 0) << made.err;
    // The tar streams come from the tools, so the fixture's header is put in front and resealed to
    // agree with them.
    std::string old_image = header + read_file(scratch + "/old.gz"), new_image = header + read_file(scratch + "/new.gz");
    reseal(old_image);
    reseal(new_image);
    run_result result = diff(old_image, new_image, 1);
    EXPECT_EQ(result.exit_status, 1);
    nlohmann::json report = nlohmann::json::parse(result.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << result.out;
    std::vector<std::string> added;
    for (const nlohmann::json &found : report["findings"]) {
        if (found["kind"] == "added")
            added.push_back(found["name"]);
    }
    std::sort(added.begin(), added.end());
    // Non-UTF-8 bytes come out as \xFF-style escapes and a literal backslash as \x5C, so the name
    // spelled with a backslash cannot collide with the one holding the byte. Sorting makes the
    // check independent of the order of the findings.
    EXPECT_EQ(added, (std::vector<std::string>{"hello/a\\x5CxFE", "hello/a\\xFE", "hello/a\\xFF"}));
}

// Copies of three 64 KiB blocks and a bit: --diff takes the bytes from 200 on as the same
// when their length and SHA-256 are.
TEST(PayloadDigest, SeesEveryByteAndTheLength)
{
    // Without a fixture this test makes and removes its own scratch folder. base is 3 × 65536 + 10
    // = 196618 bytes.
    const std::string scratch = make_scratch_directory(), base = pseudo_random_bytes(3 * 65536 + 10, 3);
    // A copy of base with the low bit of one byte flipped.
    auto flipped = [&base](size_t at) {
        std::string copy = base;
        copy[at] = static_cast<char>(copy[at] ^ 1);
        return copy;
    };
    // Byte 199 is the last header byte, so flipping it leaves the digest alone; 200 is the first
    // payload byte; 65535 and 65536 straddle the file's first 64 KiB boundary; 65736 = 65536 + 200
    // is the first byte of the payload's second 64 KiB and 131271 = 131072 + 199 its last. Then
    // the last byte, one byte dropped, the payload cut to exactly 65536 bytes, and one byte
    // appended.
    const struct {
        std::string copy;
        int same;
    } cases[] = {
        {base, 1},           {flipped(199), 1},          {flipped(200), 0},
        {flipped(65535), 0}, {flipped(65536), 0},        {flipped(65736), 0},
        {flipped(131271), 0}, {flipped(base.size() - 1), 0}, {base.substr(0, base.size() - 1), 0},
        {base.substr(0, 65736), 0}, {base + "x", 0},
    };
    // Reads the header with DIGEST_PAYLOAD and returns the payload size and SHA-256 as one string,
    // so two copies compare equal only when both agree.
    auto payload = [&scratch](const std::string &bytes) {
        write_file(scratch + "/image", bytes);
        image_inspection inspection{};
        inspection.image_path = scratch + "/image";
        image_file file;
        // EXPECT, not ASSERT: gtest's ASSERT macros need a function that returns void, and this
        // lambda returns a string.
        EXPECT_TRUE(open_image_file(inspection, file) && read_image_header(inspection, file, DIGEST_PAYLOAD));
        close_image_file(file);
        return std::to_string(inspection.payload_size) + " " + file.payload_sha256;
    };
    for (const auto &example : cases)
        EXPECT_EQ(payload(example.copy) == payload(base), example.same) << example.copy.size();
    remove_tree(scratch);
}
