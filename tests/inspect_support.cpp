// Helpers for the inspector's tests.
#include "inspect_support.h"

#include <archive.h>
#include <archive_entry.h>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "build/build_record.h"
#include "image/shell_command.h"
#include "inspect/read/payload_listing.h"

extern char **environ;

// Descriptor text for make_addon: five newline-terminated Key: value lines giving the package, its
// version, the packager, the shown name and the minimum firmware version.
const char *const DEFAULT_DESCRIPTOR = "Package: hello\n"
                                       "Version: 1.00\n"
                                       "Packager: Ada Lindqvist\n"
                                       "AddonShowName: Hello\n"
                                       "MinFWVer: 2.10\n";

std::string upper_hex(uint32_t value)
{
    char text[16];
    // %X with no width gives upper-case digits and no padding, so 255 becomes "FF" and 0 becomes
    // "0"; the 16-byte buffer easily holds the at most eight digits of a 32-bit value.
    std::snprintf(text, sizeof text, "%X", value);
    return text;
}

uint32_t header_word(const std::string &image, size_t offset)
{
    // The four bytes starting at offset are handed as a string to reference_checksum and its
    // result is returned; an offset past the end makes substr throw, and one within three bytes of
    // the end passes fewer than four.
    return reference_checksum(image.substr(offset, 4));
}

void set_header_word(std::string &image, size_t offset, uint32_t value)
{
    // Least significant byte first: 0x12345678 is stored as 0x78, 0x56, 0x34, 0x12 at offset
    // through offset + 3, and the image must already hold those bytes because operator[] does not
    // grow it.
    for (size_t index = 0; index < 4; ++index)
        image[offset + index] = static_cast<char>((value >> (8 * index)) & 0xFF);
}

void reseal(std::string &image)
{
    // Everything after the first IMAGE_HEADER_SIZE bytes is the payload; it is copied before the
    // header is touched, so the length and the checksum both describe the same bytes.
    std::string payload = image.substr(IMAGE_HEADER_SIZE);
    // The word at 196 gets the payload's length and the word at 192 its checksum, both stored
    // little-endian by set_header_word.
    set_header_word(image, 196, static_cast<uint32_t>(payload.size()));
    set_header_word(image, 192, reference_checksum(payload));
}

std::vector<test_member> read_members(const std::string &image)
{
    std::vector<test_member> members;
    // Gzip and plain tar are both accepted, so a payload written by with_members with compress 0
    // reads back too.
    struct archive *reader = archive_read_new();
    archive_read_support_filter_gzip(reader);
    archive_read_support_format_tar(reader);
    std::string payload = image.substr(IMAGE_HEADER_SIZE);
    // The reader reads straight from payload's buffer, so payload must stay alive until
    // archive_read_free below.
    EXPECT_EQ(archive_read_open_memory(reader, payload.data(), payload.size()), ARCHIVE_OK);
    struct archive_entry *entry;
    while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
        test_member member;
        member.path = archive_entry_pathname(entry);
        member.mode = archive_entry_perm(entry);
        // The hard link test comes before the file type, because a hard link entry can carry a
        // regular-file type; its target is the linked path.
        if (archive_entry_hardlink(entry)) {
            member.type = 'h';
            member.target = archive_entry_hardlink(entry);
        } else if (archive_entry_filetype(entry) == AE_IFDIR) {
            member.type = 'd';
        } else if (archive_entry_filetype(entry) == AE_IFLNK) {
            member.type = 'l';
            member.target = archive_entry_symlink(entry);
        } else {
            member.type = 'f';
            // Only regular files carry data: the buffer is sized from the header's size and filled
            // by one read, which is skipped for a zero-length file.
            member.data.resize(static_cast<size_t>(archive_entry_size(entry)));
            if (!member.data.empty())
                archive_read_data(reader, &member.data[0], member.data.size());
        }
        members.push_back(member);
    }
    archive_read_free(reader);
    return members;
}

std::string with_members(const std::string &image, const std::vector<test_member> &members, int compress)
{
    // 4 << 20 is 4 MiB, all the room the in-memory writer has; used receives the count of bytes
    // actually written into it.
    std::vector<char> buffer(4 << 20);
    size_t used = 0;
    struct archive *writer = archive_write_new();
    if (compress)
        archive_write_add_filter_gzip(writer);
    archive_write_set_format_gnutar(writer);
    archive_write_open_memory(writer, buffer.data(), buffer.size(), &used);
    for (const test_member &member : members) {
        struct archive_entry *entry = archive_entry_new();
        archive_entry_set_pathname(entry, member.path.c_str());
        archive_entry_set_perm(entry, member.mode);
        archive_entry_set_mtime(entry, member.mtime, 0);
        archive_entry_set_uid(entry, member.uid);
        archive_entry_set_gid(entry, member.gid);
        // An empty user leaves the entry without an owner name, so only the numeric uid and gid
        // are stored.
        if (!member.user.empty())
            archive_entry_set_uname(entry, member.user.c_str());
        if (member.type == 'd') {
            archive_entry_set_filetype(entry, AE_IFDIR);
        } else if (member.type == 'l') {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, member.target.c_str());
        } else if (member.type == 'h') {
            // A hard link entry gets the regular-file type and a link target but no size, so no
            // data follows its header.
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, member.target.c_str());
        } else {
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, static_cast<la_int64_t>(member.data.size()));
        }
        EXPECT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << member.path;
        if (member.type == 'f' && !member.data.empty())
            archive_write_data(writer, member.data.data(), member.data.size());
        archive_entry_free(entry);
    }
    // Closing flushes the gzip filter and the tar trailer into the buffer, and only after that
    // does used hold the final length.
    archive_write_close(writer);
    archive_write_free(writer);
    // The first image's header is kept byte for byte, and reseal then rewrites its payload length
    // and checksum for the new archive.
    std::string result = image.substr(0, IMAGE_HEADER_SIZE) + std::string(buffer.data(), used);
    reseal(result);
    return result;
}

void ScratchTest::SetUp()
{
    // Each test gets its own scratch folder, and the add-on lives in a subfolder of it, so
    // build_image looks for images in scratch itself.
    scratch = make_scratch_directory();
    addon = scratch + "/addon";
}

void ScratchTest::TearDown()
{
    // Removes the whole scratch tree, the add-on and any images included.
    remove_tree(scratch);
}

void ScratchTest::make_addon(const std::string &descriptor)
{
    create_addon(addon, descriptor);
}

std::string ScratchTest::build_image(const std::string &model, int sign, const std::vector<std::string> &environment)
{
    // The model goes after -m, -s is added only when sign is nonzero, and the build runs inside
    // the add-on directory with the given environment entries added.
    std::vector<std::string> args = {"-m", model};
    if (sign)
        args.push_back("-s");
    run_result built = run_addonsmith(args, addon, environment);
    EXPECT_EQ(built.exit_status, 0) << built.err;
    std::string found;
    DIR *listing = opendir(scratch.c_str());
    // readdir is called only when opendir succeeded; a failed open leaves found empty, which the
    // EXPECT below then reports.
    while (struct dirent *entry = listing ? readdir(listing) : nullptr) {
        std::string name = entry->d_name;
        // Prefix test: any name that begins with the model and an underscore matches, and if
        // several match, the last one readdir returns wins.
        if (name.rfind(model + "_", 0) == 0)
            found = scratch + "/" + name;
    }
    if (listing)
        closedir(listing);
    EXPECT_FALSE(found.empty()) << "no image for " << model;
    return found;
}

image_file read_for_extraction(image_inspection &inspection, const std::string &path, int list)
{
    image_file file;
    inspection.image_path = path;
    // The && short-circuits, so the header is read only from an image that opened;
    // KEEP_PRIVATE_COPY is passed the way --extract reads an image.
    EXPECT_TRUE(open_image_file(inspection, file) && read_image_header(inspection, file, KEEP_PRIVATE_COPY)) << path;
    if (list)
        list_payload(inspection, file);
    return file;
}

run_result ScratchTest::inspect(const std::vector<std::string> &args)
{
    // argv[0] is the inspector binary, followed by the caller's arguments unchanged, and the
    // program runs with scratch as its working directory.
    std::vector<std::string> argv{INSPECT_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    run_result result = run_program(argv, scratch);
    // Only death by signal is checked here; the exit status and the output are left to the caller.
    EXPECT_EQ(result.signal, 0) << "addonsmith-inspect died by a signal";
    return result;
}
