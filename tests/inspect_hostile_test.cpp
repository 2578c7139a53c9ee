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
    if (width < 12 || value < (uint64_t(1) << (3 * (width - 1)))) {
        char digits[24];
        std::snprintf(digits, sizeof digits, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(value));
        header.replace(offset, width - 1, digits);
        return;
    }
    header[offset] = '\x80';
    for (size_t index = width - 1; index > 0; --index, value >>= 8)
        header[offset + index] = static_cast<char>(value & 0xFF);
}

static void seal_tar_header(std::string &header)
{
    header.replace(148, 8, 8, ' ');
    unsigned sum = 0;
    for (char byte : header)
        sum += static_cast<unsigned char>(byte);
    put_number(header, 148, 7, sum);
}

static std::string tar_header(const std::string &name, char type, uint64_t size, const std::string &link = "",
                              unsigned mode = 0644)
{
    std::string header(512, '\0');
    header.replace(0, std::min<size_t>(name.size(), 100), name, 0, 100);
    put_number(header, 100, 8, mode);
    put_number(header, 108, 8, 0);
    put_number(header, 116, 8, 0);
    put_number(header, 124, 12, size);
    put_number(header, 136, 12, 1700000000);
    header[156] = type;
    header.replace(157, std::min<size_t>(link.size(), 100), link, 0, 100);
    header.replace(257, 8, std::string("ustar\0" "00", 8));
    return header;
}

static std::string padded(const std::string &data)
{
    return data + std::string((512 - data.size() % 512) % 512, '\0');
}

static std::string tar_entry(const std::string &name, char type, const std::string &data = "",
                             const std::string &link = "", unsigned mode = 0644)
{
    std::string header = tar_header(name, type, data.size(), link, mode);
    seal_tar_header(header);
    return header + padded(data);
}

// A pax extended header carrying `key`=`value` for the entry after it.
static std::string pax(const std::string &key, const std::string &value)
{
    std::string body = " " + key + "=" + value + "\n";
    size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length)
        ++length;
    return tar_entry("PaxHeader", 'x', std::to_string(length) + body);
}

static std::string gzip(const std::string &bytes)
{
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
        std::string built = build_image("KorvanaQ4", 0);
        base = read_file(built);
        remove_tree(built);
        write_file(scratch + "/base.bin", base);
        for (const test_member &member : read_members(base)) {
            base_bytes += member.data.size();
            ++base_entries;
            if (member.path == "addon/apkg.xml")
                manifest = member.data;
            else
                members += tar_entry(member.path, std::string("0521").at(std::string("fdlh").find(member.type)),
                                     member.data, member.target, member.mode);
        }
    }

    // The base image's header before the base members, `more` and the manifest, gzipped
    // `layers` times.
    std::string image(const std::string &more, int layers = 1, const std::string &manifest_text = "")
    {
        std::string payload = members + more +
                              tar_entry("addon/apkg.xml", '0', manifest_text.empty() ? manifest : manifest_text) +
                              std::string(1024, '\0');
        for (int layer = 0; layer < layers; ++layer)
            payload = gzip(payload);
        std::string result = base.substr(0, 200) + payload;
        reseal(result);
        return result;
    }

    // The inspector under limits, so that a regression fails here instead of taking the
    // machine down; the address sanitizer reserves more address space than any such limit.
    run_result limited(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv{"prlimit", "--cpu=10", "--fsize=67108864"};
#if !defined(__SANITIZE_ADDRESS__)
        argv.emplace_back("--as=1073741824");
#endif
        argv.emplace_back("--");
        argv.emplace_back(INSPECT_BINARY);
        argv.insert(argv.end(), args.begin(), args.end());
        run_result result = run_program(argv, scratch);
        EXPECT_EQ(result.signal, 0) << "addonsmith-inspect died by a signal";
        return result;
    }

    std::string base, manifest, members;
    uint64_t base_bytes = 0, base_entries = 0;
};

TEST_F(InspectHostileTest, CraftedImagesEndInBoundsWithTheirFindings)
{
    const std::string deep_directory = [] {
        std::string path = "addon";
        while (path.size() < 4000)
            path += "/a";
        return path;
    }();
    std::string long_names, deep_members, c1_names;
    for (int index = 0; index < 8; ++index)
        long_names += pax("path", "addon/" + std::string(512 << 10, 'a') + std::to_string(index)) +
                      tar_entry("addon/long", '0');
    for (int index = 0; index < 1000; ++index)
        deep_members += pax("path", deep_directory + "/" + std::to_string(index)) + tar_entry("addon/deep", '0');
    // An old GNU sparse member: 512 bytes stored at the end of 2^62.
    std::string sparse = tar_header("addon/sparse", 'S', 512);
    sparse.replace(257, 8, std::string("ustar  \0", 8));
    put_number(sparse, 386, 12, (uint64_t(1) << 62) - 512);
    put_number(sparse, 398, 12, 512);
    put_number(sparse, 483, 12, uint64_t(1) << 62);
    seal_tar_header(sparse);
    std::string relocated = "addon/d0/d1/d2/d3/d4/d5/d6/d7/d8/d9/l";
    std::string entity_manifest = manifest;
    entity_manifest.insert(entity_manifest.find('\n') + 1,
                           "<!DOCTYPE config [<!ENTITY e \"" + std::string(400000, 'e') + "\">]>\n");
    std::string references;
    for (int index = 0; index < 150000; ++index)
        references += "&e;";
    entity_manifest.insert(entity_manifest.find("<show>") + 6, references);

    const std::pair<const char *, std::string> images[] = {
        {"base.bin", base},
        {"nested-gzip.bin", image("", 2)},
        {"entities.bin", image("", 1, entity_manifest)},
        {"long-names.bin", image(long_names)},
        {"deep-paths.bin", image(deep_members)},
        {"sparse.bin", image(sparse + padded("x"))},
        {"link-to-symlink.bin", image(tar_entry(relocated, '2', "", "../../../../../../../../../x") +
                                      tar_entry("addon/hl", '1', "", relocated))},
        {"link-with-data.bin", image(pax("size", "17") + tar_entry("addon/hl", '1', "", "addon/start.sh") +
                                     padded(std::string(17, '\0')))},
        {"link-to-directory.bin", image(tar_entry("addon/hd", '1', "", "addon"))},
        {"link-beneath-link.bin", image(tar_entry("addon/ln", '2', "", ".") + tar_entry("addon/hb", '1', "", "addon/ln/start.sh"))},
        {"bomb.bin", image(tar_entry("addon/zeros", '0', std::string(16 << 20, '\0')))},
        {"bidi.bin", image(tar_entry("addon/\xC2\x9B" "1m\xE2\x80\xAEtxt", '0'))},
        {"plain-tar.bin", image("", 0)},
    };
    const char *corpus = std::getenv("ADDONSMITH_CRAFTED_IMAGES");
    for (const auto &crafted : images) {
        write_file(scratch + "/" + crafted.first, crafted.second);
        if (corpus && *corpus)
            write_file(std::string(corpus) + "/" + crafted.first, crafted.second);
    }

    const std::string unsafe = "error[unsafe-path]: ", long_name = unsafe +
        "member name or link target is longer than the path limit of 4095 bytes: addon/" + std::string(58, 'a') + "... [IMAGE]\n";
    const crafted_run runs[] = {
        {"nested-gzip.bin", {}, 1, "error[payload-format]: payload is not a readable gzip tar archive: it is gzip-compressed "
                                   "2 times over; the device reads one gzip layer over a tar [IMAGE]\n", "verdict:        FAILED, 1 problem\n"},
        {"nested-gzip.bin", {"--extract", "out"}, 1, "error[payload-format]: payload is not a readable gzip tar archive: it is gzip-compressed "
                                   "2 times over; the device reads one gzip layer over a tar [IMAGE]\nnot extracted: the image fails its checks [IMAGE]\n", ""},
        {"entities.bin", {}, 1, "error[manifest-invalid]: manifest declares a document type, which the build never writes; "
                                "nothing in it is expanded [IMAGE]\n", "verdict:        FAILED, 1 problem\n"},
        {"entities.bin", {"--diff", "base.bin"}, 1, "", "content addon/apkg.xml: "},
        {"long-names.bin", {"--json"}, 1, long_name + long_name + long_name + long_name + long_name + long_name +
                                              long_name + long_name, "\"verdict\":\"failed\""},
        {"long-names.bin", {"--diff", "base.bin"}, 2, "member name or link target is longer than the path limit of 4095 bytes: addon/" +
                                                          std::string(58, 'a') + "... [IMAGE]\n", ""},
        {"deep-paths.bin", {}, 0, "", "verdict:        OK\n"},
        {"sparse.bin", {"--diff", "base.bin"}, 2, "payload holds more than 67108864 bytes of holes in sparse members, "
                                                  "too many to compare [IMAGE]\n", ""},
        {"sparse.bin", {"--extract", "out"}, 1, "not extracted: it would write " + std::to_string(base_bytes + (uint64_t(1) << 62)) + " bytes in " + std::to_string(base_entries + 1) + " entries, "
                                                "beyond the limit of 4294967296 bytes that --extract-limit sets [IMAGE]\n", "verdict:        FAILED, not extracted\n"},
        {"link-to-symlink.bin", {}, 1, unsafe + "hard link points to a symbolic link: addon/hl -> " + relocated + " [IMAGE]\n"
                                       "warning[hard-link]: addon/hl: is a hard link to " + relocated + ", not a file of its own [IMAGE]\n", ""},
        {"link-with-data.bin", {}, 1, unsafe + "hard link carries 17 bytes of its own: addon/hl -> addon/start.sh [IMAGE]\n", ""},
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
    for (const crafted_run &run : runs) {
        std::vector<std::string> args = run.args;
        args.push_back(run.image);
        run_result result = limited(args);
        std::string err = run.err;
        for (size_t at; (at = err.find("IMAGE")) != std::string::npos;)
            err.replace(at, 5, run.image);
        EXPECT_EQ(result.exit_status, run.status) << run.image << " " << args[0];
        EXPECT_EQ(result.err, err) << run.image << " " << args[0];
        EXPECT_NE(result.out.find(run.out_holds), std::string::npos) << run.image << " " << args[0] << ": " << result.out.substr(0, 2000);
        EXPECT_EQ(result.out.find("\xE2\x80\xAE"), std::string::npos) << run.image;
        EXPECT_EQ(result.out.find("\xC2\x9B"), std::string::npos) << run.image;
    }
    struct stat status;
    EXPECT_NE(stat((scratch + "/out/addon").c_str(), &status), 0) << "a refused image was extracted";
}

TEST_F(InspectHostileTest, ExtractionStopsWhereTheImageDiffersFromItsCheck)
{
    image_inspection inspection{};
    inspection.image_path = scratch + "/changing.bin";
    write_file(inspection.image_path, image(""));
    list_payload(inspection);
    ASSERT_TRUE(inspection.payload_listed);
    write_file(inspection.image_path, image(tar_entry("addon/zeros", '0', "x")));
    std::string extracted, error;
    EXPECT_EQ(extract_payload(inspection, scratch + "/out", extracted, error), 0);
    EXPECT_EQ(error, "the image changed since it was checked, at addon/zeros");
}
