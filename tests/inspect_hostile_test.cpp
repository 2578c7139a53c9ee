// Crafted images behind a correct header: each ends under limits of CPU time, memory and
// file size with the findings it must give, and --extract writes only what was checked.
#include <archive.h>
#include <archive_entry.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "inspect/extract/image_extract.h"
#include "inspect/read/payload_listing.h"
#include "inspect_support.h"

// Numeric tar field: octal digits, or base-256 (0x80, then big-endian bytes) past them.
static void put_number(std::string &header, size_t offset, size_t width, uint64_t value)
{
    // Octal fits when the value is below 8^(width - 1), since width - 1 digits leave the last byte
    // for a terminator: an 11-digit, 12-byte size field holds up to 2^33 - 1. Fields narrower than
    // 12 bytes are always written in octal.
    if (width < 12 || value < (uint64_t(1) << (3 * (width - 1)))) {
        char digits[24];
        // Zero-padded to width - 1 digits; digits has room for the 22 octal digits of any 64-bit
        // value and the terminator.
        std::snprintf(digits, sizeof digits, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(value));
        // Only the digits are copied; the field's last byte keeps what it held, which tar_header
        // leaves zero.
        header.replace(offset, width - 1, digits);
        return;
    }
    // Past this point the value is 2^33 or more in a 12-byte field: 0x80 marks base-256, and the
    // loop writes the low byte at the field's end and moves toward its start, 11 bytes in all.
    header[offset] = '\x80';
    for (size_t index = width - 1; index > 0; --index, value >>= 8)
        header[offset + index] = static_cast<char>(value & 0xFF);
}

// The sum of all 512 bytes, with the checksum field counted as eight spaces, written as six octal
// digits, a zero byte and a space. The sum is at most 512 × 255 = 130560, below 8^6, so six digits
// always fit.
static void seal_tar_header(std::string &header)
{
    header.replace(148, 8, 8, ' ');
    unsigned sum = 0;
    for (char byte : header)
        sum += static_cast<unsigned char>(byte);
    // Width 7 writes six digits at 148 to 153; byte 154 then becomes the zero byte and 155 stays a
    // space.
    put_number(header, 148, 7, sum);
    header[154] = '\0';
}

// Left unsealed so callers can change bytes before sealing: uid and gid 0, a fixed mtime, name and
// link target cut to 100 bytes, and GNU tar's magic with its two spaces.
static std::string tar_header(const std::string &name, char type, uint64_t size, const std::string &link = "",
                              unsigned mode = 0644)
{
    std::string header(512, '\0');
    // A longer name is cut at 100 bytes; long_named puts the whole name in an entry in front.
    header.replace(0, std::min<size_t>(name.size(), 100), name, 0, 100);
    put_number(header, 100, 8, mode);
    put_number(header, 108, 8, 0);
    put_number(header, 116, 8, 0);
    put_number(header, 124, 12, size);
    put_number(header, 136, 12, 1700000000);
    header[156] = type;
    header.replace(157, std::min<size_t>(link.size(), 100), link, 0, 100);
    header.replace(257, 8, std::string("ustar  \0", 8));
    return header;
}

static std::string padded(const std::string &data)
{
    // Pads to a whole 512-byte block: 17 bytes become 512, 512 stay 512, and empty data stays
    // empty.
    return data + std::string((512 - data.size() % 512) % 512, '\0');
}

static std::string tar_entry(const std::string &name, char type, const std::string &data = "",
                             const std::string &link = "", unsigned mode = 0644)
{
    std::string header = tar_header(name, type, data.size(), link, mode);
    seal_tar_header(header);
    return header + padded(data);
}

// `header` (unsealed) with `bytes` at `offset`, sealed.
static std::string edited(std::string header, size_t offset, const std::string &bytes)
{
    // The header comes by value, so one unsealed header such as `empty` can be edited differently
    // for several rows.
    header.replace(offset, bytes.size(), bytes);
    seal_tar_header(header);
    return header;
}

// An empty file named `name` behind the GNU long-name header that carries the name whole.
static std::string long_named(const std::string &name)
{
    // The long-name entry's data ends with its zero byte; the entry after it repeats the name, cut
    // to 100 bytes by tar_header.
    return tar_entry("././@LongLink", 'L', name + '\0') + tar_entry(name, '0');
}

// A pax extended header carrying `key`=`value` for the entry after it, or for all with 'g'.
static std::string pax(const std::string &key, const std::string &value, char type = 'x')
{
    std::string body = " " + key + "=" + value + "\n";
    // A pax record starts with its own total length in decimal, and that length counts its own
    // digits, so it is raised until it agrees. For uid=1000 the body " uid=1000\n" is 10 bytes; 11
    // would make the record 12 bytes, so it moves to 12, which makes 12 and stops.
    size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length)
        ++length;
    return tar_entry("PaxHeader", type, std::to_string(length) + body);
}

static std::string gzip(const std::string &bytes)
{
    // Compressed into one gzip stream by libarchive: the raw format writes a single entry's data
    // as it is, and one byte per last block keeps the output unpadded. The buffer leaves 64 KiB
    // over the input for data that does not compress, and used receives the output length.
    std::vector<char> buffer(bytes.size() + 65536);
    size_t used = 0;
    struct archive *writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_raw(writer);
    archive_write_set_bytes_in_last_block(writer, 1);
    archive_write_open_memory(writer, buffer.data(), buffer.size(), &used);
    struct archive_entry *entry = archive_entry_new();
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_write_header(writer, entry);
    archive_write_data(writer, bytes.data(), bytes.size());
    archive_entry_free(entry);
    archive_write_close(writer);
    archive_write_free(writer);
    return std::string(buffer.data(), used);
}

struct crafted_run {
    // A run against an image already in the scratch folder: args come before the image name,
    // status is the exit status, and out_holds must occur in standard output, which an empty
    // out_holds always does.
    const char *image;  // file name in the scratch folder and in the fuzz corpus
    std::vector<std::string> args;
    int status;
    std::string err;  // exactly, with IMAGE standing for the image's name
    std::string out_holds;
};

class InspectHostileTest : public ScratchTest {
protected:
    void SetUp() override
    {
        ScratchTest::SetUp();
        make_addon(DEFAULT_DESCRIPTOR);
        // The built file is removed and the image kept in memory and as base.bin; crafted images
        // reuse its 200-byte header.
        std::string built = build_image("KorvanaQ4", 0);
        base = read_file(built);
        remove_tree(built);
        write_file(scratch + "/base.bin", base);
        // Every member's data counts toward base_bytes and every member toward base_entries, the
        // manifest included, but the manifest stays out of `members` so that image() can put it,
        // or a replacement, after the others.
        for (const test_member &member : read_members(base)) {
            base_bytes += member.data.size();
            ++base_entries;
            // The type letter maps by position, f to '0', d to '5', l to '2' and h to '1'; any
            // other letter makes find return npos and at() throw std::out_of_range.
            if (member.path == "addon/apkg.xml")
                manifest = member.data;
            else
                members += tar_entry(member.path, std::string("0521").at(std::string("fdlh").find(member.type)),
                                     member.data, member.target, member.mode);
        }
    }

    // The base image's header before the base members, the manifest, `more`, two zero blocks
    // and `after`, gzipped `layers` times.
    std::string image(const std::string &more, int layers = 1, const std::string &manifest_text = "",
                      const std::string &after = "")
    {
        // The manifest comes right after the base members, so the first member of `more` is member
        // base_entries + 1, the number the refusal messages give; `after` lands behind the two
        // zero blocks that end the archive.
        std::string payload = members + tar_entry("addon/apkg.xml", '0', manifest_text.empty() ? manifest : manifest_text) +
                              more + std::string(1024, '\0') + after;
        // With layers 0 the payload stays a plain tar; with 2 it is gzipped twice.
        for (int layer = 0; layer < layers; ++layer)
            payload = gzip(payload);
        std::string result = base.substr(0, 200) + payload;
        // Resealing keeps the header's length and checksum in agreement, so each crafted image
        // gets past the header to the checks that concern it.
        reseal(result);
        return result;
    }

    // The inspector under limits, so that a regression fails here instead of taking the
    // machine down; the address sanitizer reserves more address space than any such limit.
    run_result limited(const std::vector<std::string> &args)
    {
        // CPU time is capped at 10 seconds and written files at 67108864 bytes (64 MiB); address
        // space is capped at 1 GiB only when the address sanitizer is absent.
        std::vector<std::string> argv{"prlimit", "--cpu=10", "--fsize=67108864"};
#if !defined(__SANITIZE_ADDRESS__)
        argv.emplace_back("--as=1073741824");
#endif
        // "--" ends prlimit's own options, so every argument after it goes to the inspector.
        argv.emplace_back("--");
        argv.emplace_back(INSPECT_BINARY);
        argv.insert(argv.end(), args.begin(), args.end());
        run_result result = run_program(argv, scratch);
        EXPECT_EQ(result.signal, 0) << "addonsmith-inspect died by a signal";
        return result;
    }

    // Writes the image as `name` in the scratch folder and, when ADDONSMITH_CRAFTED_IMAGES
    // names a folder and the image fits the fuzzers' input length, there too.
    void write_crafted(const std::string &name, const std::string &bytes)
    {
        write_file(scratch + "/" + name, bytes);
        const char *corpus = std::getenv("ADDONSMITH_CRAFTED_IMAGES");
        if (corpus && *corpus && bytes.size() <= 65536)
            write_file(std::string(corpus) + "/" + name, bytes);
    }

    void expect_run(const crafted_run &run)
    {
        std::vector<std::string> args = run.args;
        // The image name always goes last, after the row's options.
        args.push_back(run.image);
        run_result result = limited(args);
        std::string err = run.err;
        // Every IMAGE in the expected text becomes the image's name.
        for (size_t at; (at = err.find("IMAGE")) != std::string::npos;)
            err.replace(at, 5, run.image);
        EXPECT_EQ(result.exit_status, run.status) << run.image << " " << args[0];
        EXPECT_EQ(result.err, err) << run.image << " " << args[0];
        EXPECT_NE(result.out.find(run.out_holds), std::string::npos) << run.image << " " << args[0] << ": " << result.out.substr(0, 2000);
        // These are the raw byte sequences in bidi.bin's member name; they are checked for in
        // every run, and no output may hold them as they are.
        EXPECT_EQ(result.out.find("\xE2\x80\xAE"), std::string::npos) << run.image;
        EXPECT_EQ(result.out.find("\xC2\x9B"), std::string::npos) << run.image;
    }

    // base is the built image, manifest its manifest text, and members the other base members as
    // tar entries. base_bytes sums all members' data sizes and base_entries counts them, manifest
    // included.
    std::string base, manifest, members;
    uint64_t base_bytes = 0, base_entries = 0;
};

TEST_F(InspectHostileTest, CraftedImagesEndInBoundsWithTheirFindings)
{
    // A directory path of 4001 bytes: addon followed by 1998 times /a. With a slash and up to
    // three digits appended, each name stays within 4005 bytes, under the 4095-byte limit, so
    // deep-paths.bin passes.
    const std::string deep_directory = [] {
        std::string path = "addon";
        while (path.size() < 4000)
            path += "/a";
        return path;
    }();
    std::string long_names, deep_members, c1_names;
    for (int index = 0; index < 8; ++index)
        long_names += long_named("addon/" + std::string(512 << 10, 'a') + std::to_string(index));
    for (int index = 0; index < 1000; ++index)
        deep_members += long_named(deep_directory + "/" + std::to_string(index));
    // An old GNU sparse member: 512 bytes stored at the end of 2^62.
    std::string sparse = tar_header("addon/sparse", 'S', 512);
    put_number(sparse, 386, 12, (uint64_t(1) << 62) - 512);
    put_number(sparse, 398, 12, 512);
    put_number(sparse, 483, 12, uint64_t(1) << 62);
    seal_tar_header(sparse);
    std::string relocated = "addon/d0/d1/d2/d3/d4/d5/d6/d7/d8/d9/l";
    // An entity of 400000 bytes referenced 150000 times would expand to 60,000,000,000 bytes; the
    // expected finding is that a document type is declared at all, with nothing expanded. The
    // declaration goes right after the manifest's first line.
    std::string entity_manifest = manifest;
    entity_manifest.insert(entity_manifest.find('\n') + 1,
                           "<!DOCTYPE config [<!ENTITY e \"" + std::string(400000, 'e') + "\">]>\n");
    std::string references;
    for (int index = 0; index < 150000; ++index)
        references += "&e;";
    entity_manifest.insert(entity_manifest.find("<show>") + 6, references);

    // Each image is written once, then used by one or more runs below.
    const std::pair<const char *, std::string> images[] = {
        {"base.bin", base},
        {"nested-gzip.bin", image("", 2)},
        {"entities.bin", image("", 1, entity_manifest)},
        {"long-names.bin", image(long_names)},
        {"deep-paths.bin", image(deep_members)},
        {"sparse.bin", image(sparse + padded("x"))},
        {"link-to-symlink.bin", image(tar_entry(relocated, '2', "", "../../../../../../../../../x") +
                                      tar_entry("addon/hl", '1', "", relocated))},
        {"link-with-data.bin", image(edited(tar_header("addon/hl", '1', 17, "addon/start.sh"), 0, "") +
                                     padded(std::string(17, '\0')))},
        {"link-to-directory.bin", image(tar_entry("addon/hd", '1', "", "addon"))},
        {"link-beneath-link.bin", image(tar_entry("addon/ln", '2', "", ".") + tar_entry("addon/hb", '1', "", "addon/ln/start.sh"))},
        {"bomb.bin", image(tar_entry("addon/zeros", '0', std::string(16 << 20, '\0')))},
        {"bidi.bin", image(tar_entry("addon/\xC2\x9B" "1m\xE2\x80\xAEtxt", '0'))},
        {"plain-tar.bin", image("", 0)},
    };
    for (const auto &crafted : images)
        write_crafted(crafted.first, crafted.second);

    // Members of `more` are numbered from base_entries + 1.
    const std::string refused = "error[payload-format]: member " + std::to_string(base_entries + 1) + ": ";
    const std::string unsafe = "error[unsafe-path]: ", long_name = unsafe +
        "member name or link target is longer than the path limit of 4095 bytes: addon/" + std::string(58, 'a') + "... [IMAGE]\n";
    // Under --diff, a member that cannot be read gives status 2 and the bare message, while a
    // document type that fails only the checks leaves the diff to report a content change with
    // status 1. bomb.bin is stopped by --extract-limit: base_bytes plus 16 MiB of zeros in
    // base_entries + 1 entries is over 1 MiB.
    const crafted_run runs[] = {
        {"nested-gzip.bin", {}, 1, "error[payload-format]: payload is gzip-compressed more than once; the device reads one "
                                   "gzip layer over a tar [IMAGE]\n", "verdict:        FAILED, 1 problem\n"},
        {"nested-gzip.bin", {"--extract", "out"}, 1, "error[payload-format]: payload is gzip-compressed more than once; the device "
                                   "reads one gzip layer over a tar [IMAGE]\nnot extracted: the image fails its checks [IMAGE]\n", ""},
        {"entities.bin", {}, 1, "error[manifest-invalid]: manifest declares a document type, which the build never writes; "
                                "nothing in it is expanded [IMAGE]\n", "verdict:        FAILED, 1 problem\n"},
        {"entities.bin", {"--diff", "base.bin"}, 1, "", "content addon/apkg.xml: "},
        {"long-names.bin", {"--json"}, 1, long_name + long_name + long_name + long_name + long_name + long_name +
                                              long_name + long_name, "\"verdict\":\"failed\""},
        {"long-names.bin", {"--diff", "base.bin"}, 2, "member name or link target is longer than the path limit of 4095 bytes: addon/" +
                                                          std::string(58, 'a') + "... [IMAGE]\n", ""},
        {"deep-paths.bin", {}, 0, "", "verdict:        OK\n"},
        {"sparse.bin", {"--diff", "base.bin"}, 2, refused + "GNU sparse member (the build never writes one) [IMAGE]\n", ""},
        {"sparse.bin", {"--extract", "out"}, 1, refused + "GNU sparse member (the build never writes one) [IMAGE]\n"
                                                "not extracted: the image fails its checks [IMAGE]\n", "verdict:        FAILED, 1 problem\n"},
        {"link-to-symlink.bin", {}, 1, unsafe + "hard link points to a symbolic link: addon/hl -> " + relocated + " [IMAGE]\n"
                                       "warning[hard-link]: addon/hl: is a hard link to " + relocated + ", not a file of its own [IMAGE]\n", ""},
        {"link-with-data.bin", {}, 1, refused + "a hard link carries 17 bytes of data [IMAGE]\n", ""},
        {"link-to-directory.bin", {}, 1, unsafe + "hard link points to a directory: addon/hd -> addon [IMAGE]\n"
                                         "warning[hard-link]: addon/hd: is a hard link to addon, not a file of its own [IMAGE]\n", ""},
        {"link-beneath-link.bin", {}, 1, unsafe + "hard link points beneath the symbolic link addon/ln: addon/hb -> addon/ln/start.sh [IMAGE]\n"
                                         "warning[hard-link]: addon/hb: is a hard link to addon/ln/start.sh, not a file of its own [IMAGE]\n", ""},
        {"bomb.bin", {"--extract-limit", "1M", "--extract", "out"}, 1, "not extracted: it would write " + std::to_string(base_bytes + (16 << 20)) + " bytes in " +
                                                        std::to_string(base_entries + 1) + " entries, beyond the limit of 1048576 bytes that --extract-limit sets [IMAGE]\n", "verdict:        FAILED, not extracted\n"},
        {"bidi.bin", {"--json"}, 0, "", "addon/\\u009b1m\\u202etxt"},
        {"bidi.bin", {"--json", "--diff", "base.bin"}, 1, "", "addon/\\u009b1m\\u202etxt"},
        {"plain-tar.bin", {"--diff", "base.bin"}, 2, "error[payload-format]: payload is not gzip-compressed [IMAGE]\n", ""},
    };
    for (const crafted_run &run : runs)
        expect_run(run);
    struct stat status;
    // Every --extract above is refused, so nothing may exist under out.
    EXPECT_NE(stat((scratch + "/out/addon").c_str(), &status), 0) << "a refused image was extracted";
}

// One row a form that the build never writes and some tar reads otherwise than another, or a
// limit at its edge: the findings each gets, exactly.
TEST_F(InspectHostileTest, EveryFormTheBuildNeverWritesGetsItsFinding)
{
    // hidden puts a second addon/start.sh, with mode 04755 and holding evil, after a crafted
    // member; the rows that use it expect only the crafted member's finding.
    const std::string evil = "#!/bin/sh\nreboot; exit 0\n", hidden = tar_entry("addon/start.sh", '0', evil, "", 04755);
    // member and after give the numbering from the last base member. empty is the unsealed header
    // of an empty file that rows edit and seal with edited, and size_field is a newline, ten zeros
    // and a zero byte, the 12 bytes of a size field.
    const std::string member = "error[payload-format]: member " + std::to_string(base_entries + 1) + ": ",
                      after = "error[payload-format]: after member " + std::to_string(base_entries) + ": ",
                      empty = tar_header("addon/x", '0', 0), size_field = "\n" + std::string(10, '0') + '\0',
                      pax_refused = member + "pax header (the build never writes one) [IMAGE]\n",
                      entries = std::to_string(base_entries), bytes = std::to_string(base_bytes);
    // count empty files, or, with a target, count symbolic links each preceded by a long-link
    // entry of type 'K' carrying the whole target.
    auto many = [](size_t count, const std::string &target) {
        std::string more;
        for (size_t index = 0; index < count; ++index)
            more += (target.empty() ? "" : tar_entry("././@LongLink", 'K', target + '\0')) +
                    tar_entry("addon/m" + std::to_string(index), target.empty() ? '0' : '2', "", target);
        return more;
    };
    // members-at-limit adds 100000 - base_entries members, 100000 in all, and passes; one more
    // gives this finding. targets-over-budget carries 8200 targets of 4095 bytes, 33,579,000
    // bytes, over the 33554432 the finding names; each target is within the path limit, so no
    // unsafe-path finding comes first.
    const std::string limit_finding = "error[payload-format]: payload holds more than 100000 members; the inspector "
                                      "reads no further [IMAGE]\n";
    // Rows with no bytes reuse an image written earlier: size-newline.bin by the row before,
    // base.bin by SetUp. linked-script.bin gives the hard link mode 0755, yet the script findings
    // report no execute bit and the CR LF of addon/crlf, the file it links to; linked-manifest.bin
    // has its manifest checked through the link.
    const struct {
        const char *image;
        std::string bytes;  // written as the image; none: the image is there
        std::vector<std::string> args;
        int status;
        std::string err;
    } forms[] = {
        {"pax-linkpath.bin", image(pax("linkpath", "/") + tar_entry("addon/root", '2', "", "x")), {}, 1, pax_refused},
        {"long-name-then-pax.bin", image(tar_entry("././@LongLink", 'L', std::string("addon/y\0", 8)) +
                                         pax("path", "addon/start.sh") + tar_entry("addon/y", '0')), {}, 1, pax_refused},
        {"magic-with-prefix.bin", image(edited(edited(tar_header("start.sh", '0', 0), 345, "addon"), 257, "ustarX00")), {}, 1,
         member + "its magic is \"ustarX00\", not GNU tar's \"ustar  \\x00\" [IMAGE]\n"},
        {"global-pax.bin", image(pax("uid", "1000", 'g')), {}, 1, member + "global pax header (the build never writes one) [IMAGE]\n"},
        {"type-a.bin", image(tar_entry("addon/start.sh", 'A', evil, "", 04755)), {}, 1,
         member + "type flag 'A' (the build never writes one) [IMAGE]\n"},
        {"size-newline.bin", image(edited(empty, 124, size_field) + hidden), {}, 1,
         member + "its size field is not as GNU tar writes it: \"\\x0A0000000000\\x00\" [IMAGE]\n"},
        {"size-newline.bin", "", {"--diff", "base.bin"}, 2, member + "its size field is not as GNU tar writes it: "
                                                        "\"\\x0A0000000000\\x00\" [IMAGE]\n"},
        {"mode-base64.bin", image(edited(empty, 100, "+AAAAAA")), {}, 1,
         member + "its mode field is not as GNU tar writes it: \"+AAAAAA\\x00\" [IMAGE]\n"},
        {"uid-blank.bin", image(edited(empty, 108, "\v001750")), {}, 1,
         member + "its uid field is not as GNU tar writes it: \"\\x0B001750\\x00\" [IMAGE]\n"},
        {"uid-base256.bin", image(edited(empty, 108, std::string("\x80\0\0\0\0\0\0\x01", 8))), {}, 1,
         member + "its uid field is not as GNU tar writes it: \"\\x80\\x00\\x00\\x00\\x00\\x00\\x00\\x01\" [IMAGE]\n"},
        {"user-nobody.bin", image(edited(empty, 265, "nobody")), {}, 0, "warning[non-root-owner]: 1 of " +
         std::to_string(base_entries + 1) + " members belong to a uid, gid or owner name other than root's (first addon/x, "
         "0:0 nobody:); the device unpacks them with these owners [IMAGE]\n"},
        {"lone-zero-block.bin", image(std::string(512, '\0') + hidden), {}, 1,
         "error[payload-format]: after member " + entries + ": a lone zero block is followed by more data [IMAGE]\n"},
        {"pax-size.bin", image(pax("size", "0") + tar_entry("addon/y", '0', hidden)), {}, 1, pax_refused},
        {"pax-uid.bin", image(pax("uid", "0") + edited(edited(empty, 108, "0001750"), 116, "0001750")), {}, 1, pax_refused},
        {"pax-sparse-name.bin", image(pax("GNU.sparse.name", "addon/start.sh") + tar_entry("addon/y", '0', evil)), {}, 1, pax_refused},
        {"file-with-slash.bin", image(tar_entry("addon/y/", '0', evil)), {}, 1,
         member + "its name \"addon/y/\" is not in its clean form \"addon/y\" [IMAGE]\n"},
        {"dot-manifest.bin", image(tar_entry("./addon/apkg.xml", '2', "", "../other/apkg.xml")), {}, 1,
         member + "its name \"./addon/apkg.xml\" is not in its clean form \"addon/apkg.xml\" [IMAGE]\n"},
        {"double-slash.bin", image(tar_entry("addon//start.sh", '2', "", "apkg.rc")), {}, 1,
         member + "its name \"addon//start.sh\" is not in its clean form \"addon/start.sh\" [IMAGE]\n"},
        {"directory-without-slash.bin", image(tar_entry("addon/d", '5')), {}, 1,
         member + "its name \"addon/d\" is not in its clean form \"addon/d/\" [IMAGE]\n"},
        {"unclean-link-target.bin", image(tar_entry("addon/h", '1', "", "./addon/start.sh")), {}, 1,
         member + "its link target \"./addon/start.sh\" is not in its clean form \"addon/start.sh\" [IMAGE]\n"},
        {"linked-script.bin", image(tar_entry("addon/crlf", '0', "echo x\r\n") + tar_entry("addon/start.sh", '1', "", "addon/crlf", 0755)), {}, 1,
         "warning[hard-link]: addon/start.sh: is a hard link to addon/crlf, not a file of its own [IMAGE]\n"
         "error[script-not-executable]: addon/start.sh: is not executable; fix it with chmod 755 [IMAGE]\n"
         "error[script-no-shebang]: addon/start.sh: does not begin with a #! line; make the first line #!/bin/sh, or the #! "
         "line of the shell it is written for [IMAGE]\n"
         "error[script-crlf]: addon/start.sh:1: CR LF line end (1 line); the shell takes the CR as part of each command; "
         "convert the line ends to LF, as sed -i 's/\\r$//' does [IMAGE]\n"},
        {"linked-manifest.bin", image(tar_entry("addon/other.xml", '0', "<config/>\n") + tar_entry("addon/apkg.xml", '1', "", "addon/other.xml")), {}, 1,
         "error[manifest-invalid]: manifest lacks config/apkg/item [IMAGE]\n"
         "warning[hard-link]: addon/apkg.xml: is a hard link to addon/other.xml, not a file of its own [IMAGE]\n"},
        {"bad-checksum.bin", image(tar_entry("addon/y", '0').replace(6, 1, "z")), {}, 1, member + "its header checksum does not match its bytes [IMAGE]\n"},
        {"dirty-padding.bin", image(tar_entry("addon/y", '0', "x").replace(600, 1, "x")), {}, 1,
         member + "the bytes that pad its data to a whole block are not zero [IMAGE]\n"},
        {"after-the-end.bin", image("", 1, "", hidden), {}, 1, after + "data follows the two zero blocks that end the archive [IMAGE]\n"},
        {"part-block.bin", image("", 1, "", std::string(100, '\0')), {}, 1, after + "the archive does not end on a whole block [IMAGE]\n"},
        {"two-long-names.bin", image(tar_entry("././@LongLink", 'L', std::string("addon/y\0", 8)) + long_named("addon/y")), {}, 1,
         member + "two long-name headers of one kind for one member [IMAGE]\n"},
        {"long-name-elsewhere.bin", image(tar_entry("././@LongLink", 'L', std::string("addon/a\0", 8)) + tar_entry("addon/b", '0')), {}, 1,
         member + "its name field is not the start of its long name [IMAGE]\n"},
        {"long-name-with-nul.bin", image(tar_entry("././@LongLink", 'L', std::string("addon/a\0b\0", 10)) + tar_entry("addon/a", '0')), {}, 1,
         member + "its long name or link target does not end at its one zero byte [IMAGE]\n"},
        {"file-with-target.bin", image(tar_entry("addon/y", '0', "", "elsewhere")), {}, 1, member + "a regular file carries a link target [IMAGE]\n"},
        {"device-numbers.bin", image(edited(empty, 329, "0000001")), {}, 1,
         member + "its device major field is not as GNU tar writes it: \"0000001\\x00\" [IMAGE]\n"},
        {"old-gnu-fields.bin", image(edited(empty, 345, "x")), {}, 1, member + "its bytes 345 to 511, which the build leaves zero, are not [IMAGE]\n"},
        {"malformed-doctype.bin", image("", 1, "<?xml version=\"1.0\"?>\n<!DOCTYPE>\n<config/>\n"), {}, 1,
         "error[manifest-invalid]: manifest declares a document type, which the build never writes; nothing in it is expanded [IMAGE]\n"},
        {"members-at-limit.bin", image(many(100000 - base_entries, "")), {}, 0, ""},
        {"members-over-limit.bin", image(many(100001 - base_entries, "")), {}, 1, limit_finding},
        {"targets-over-budget.bin", image(many(8200, std::string(4095, 'd'))), {}, 1, "error[payload-format]: payload's member "
         "names add up to more than 33554432 bytes; the inspector reads no further [IMAGE]\n"},
        {"base.bin", "", {"--extract-limit", bytes, "--extract", "exact"}, 0, "addonsmith: extracting " + bytes + " bytes in " +
         entries + " entries into exact/addon\n"},
        {"base.bin", "", {"--extract-limit", std::to_string(base_bytes - 1), "--extract", "out"}, 1, "not extracted: it would write " +
         bytes + " bytes in " + entries + " entries, beyond the limit of " + std::to_string(base_bytes - 1) +
         " bytes that --extract-limit sets [IMAGE]\n"},
    };
    // Each row is checked for exact status and standard error only.
    for (const auto &form : forms) {
        if (!form.bytes.empty())
            write_crafted(form.image, form.bytes);
        expect_run({form.image, form.args, form.status, form.err, ""});
    }
    // exact is extracted because its limit equals base_bytes; out must stay absent after the limit
    // one byte lower.
    struct stat status;
    EXPECT_EQ(stat((scratch + "/exact/addon/apkg.xml").c_str(), &status), 0) << "the image at the limit was not extracted";
    EXPECT_NE(stat((scratch + "/out/addon").c_str(), &status), 0) << "an image over the limit was extracted";
}

// The extraction reads the private copy that was checked: an image replaced since changes
// nothing, and a member that differs from its check in any field stops it.
TEST_F(InspectHostileTest, ExtractionWritesWhatWasCheckedAndNoMore)
{
    image_inspection inspection{};
    const std::string path = scratch + "/changing.bin";
    write_file(path, image(tar_entry("addon/setuid", '0', "x", "", 04755) + tar_entry("addon/sticky/", '5', "", "", 01777)));
    // `file` is what extract_payload reads from; the path is overwritten right after.
    image_file file = read_for_extraction(inspection, path, 1);
    ASSERT_TRUE(inspection.payload_listed);
    write_file(path, image(tar_entry("addon/zeros", '0', "x")));
    std::string extracted, error;
    image_inspection resized = inspection;
    // A size one larger than the checked member makes extract_payload return 0 and name that
    // member's path.
    resized.members[1].size += 1;
    EXPECT_EQ(extract_payload(resized, file, scratch + "/out", extracted, error), 0);
    EXPECT_EQ(error, "the image changed since it was checked, at " + resized.members[1].path);
    // With the listing as checked, extraction succeeds into a fresh folder, after the refused run
    // above.
    EXPECT_EQ(extract_payload(inspection, file, scratch + "/again", extracted, error), 1) << error;
    close_image_file(file);
    struct stat status;
    // Nothing from the replacing image appears.
    EXPECT_NE(stat((scratch + "/again/addon/zeros").c_str(), &status), 0);
    ASSERT_EQ(stat((scratch + "/again/addon/setuid").c_str(), &status), 0);
    // The setuid bit of 04755 is not kept: the file is written as 0755.
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    ASSERT_EQ(stat((scratch + "/again/addon/sticky").c_str(), &status), 0);
    // The sticky bit of 01777 is not kept either.
    EXPECT_EQ(status.st_mode & 07777, 0777u);
}
