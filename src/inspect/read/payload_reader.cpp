// Reading the payload member by member in exactly the form GNU tar gives it in a build, so
// that no tar on the device can read another member, name, owner or size from it.
#include "inspect/read/payload_reader.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "inspect/read/member_names.h"
#include "inspect/read/tar_header.h"
#include "inspect/report/text_escape.h"

// Read size used while checking the zeros that follow the archive's two end blocks.
constexpr size_t CHUNK_SIZE = 1 << 16;
// For data that is read only to be checked or passed over.
constexpr size_t SKIP_BUFFER_SIZE = 8192;

// Stops reading; a failed gzip layer, which is what cut the tar stream short, is the problem
// then rather than what the tar reader made of it.
static int stop(payload_reader &reader, const std::string &problem)
{
    // The first problem is kept and later ones are dropped; at_end then makes next_member and
    // read_member_data return 0.
    if (reader.problem.empty())
        reader.problem = reader.stream.state == GZIP_FAILED ? reader.stream.problem : problem;
    reader.at_end = 1;
    return 0;
}

static std::string member_number(const payload_reader &reader)
{
    // current is the 1-based number of the member whose headers are being read.
    return "member " + std::to_string(reader.current) + ": ";
}

static std::string after_members(const payload_reader &reader)
{
    return reader.members ? "after member " + std::to_string(reader.members) + ": " : "before any member: ";
}

void open_payload_reader(payload_reader &reader, int source, int digest)
{
    // On failure the reader is already at its end with the gzip layer's problem, so the first
    // next_member returns 0.
    if (!open_gzip_stream(reader.stream, source, digest))
        stop(reader, reader.stream.problem);
}

void close_payload_reader(payload_reader &reader)
{
    close_gzip_stream(reader.stream);
}

static int all_zero(const unsigned char *bytes, size_t size)
{
    return std::all_of(bytes, bytes + size, [](unsigned char byte) { return byte == 0; });
}

size_t read_member_data(payload_reader &reader, unsigned char *buffer, size_t size)
{
    // Capped by data_left, so a read never runs into the padding or the next header.
    size_t wanted = static_cast<size_t>(std::min<uint64_t>(size, reader.data_left));
    if (reader.at_end || wanted == 0)
        return 0;
    size_t count = read_tar_bytes(reader.stream, buffer, wanted);
    reader.data_left -= count;
    // A short count means the gzip layer ended or failed inside the member; stop then reports a
    // gzip failure in preference to this message.
    if (count < wanted)
        stop(reader, member_number(reader) + "the archive ends inside its data");
    return count;
}

// The rest of the current member's data, and the zeros that pad it to a whole block.
static int skip_rest(payload_reader &reader)
{
    unsigned char buffer[SKIP_BUFFER_SIZE];
    while (reader.data_left > 0) {
        if (!read_member_data(reader, buffer, sizeof buffer))
            return 0;
    }
    // Padding is less than a block.
    const size_t wanted = static_cast<size_t>(reader.padding_left);
    // Cleared before reading so that each member's padding is read once; the buffer is large
    // enough because padding is under one block.
    reader.padding_left = 0;
    if (wanted == 0)
        return 1;
    if (read_tar_bytes(reader.stream, buffer, wanted) < wanted)
        return stop(reader, member_number(reader) + "the archive ends inside its data");
    if (!all_zero(buffer, wanted))
        return stop(reader, member_number(reader) + "the bytes that pad its data to a whole block are not zero");
    return 1;
}

static void start_data(payload_reader &reader, int64_t size)
{
    reader.data_left = static_cast<uint64_t>(size);
    // Padding up to the next whole block. With 512-byte blocks a size of 1000 gives (512 - 488) %
    // 512 = 24, and a size of 1024 gives 0.
    reader.padding_left = (TAR_BLOCK_SIZE - reader.data_left % TAR_BLOCK_SIZE) % TAR_BLOCK_SIZE;
}

// The text of a long-name or long-link header: its data, which one zero byte ends. Of a text
// past the path limit only the start is kept.
static int read_long_text(payload_reader &reader, const tar_header &header, std::string &text, int &too_long)
{
    // Both long-name and long-link headers must carry the name TAR_LONG_LINK_NAME.
    if (header.name != TAR_LONG_LINK_NAME)
        return stop(reader, member_number(reader) + "its long-name header is named \"" + printable(header.name) +
                                "\", not \"" + TAR_LONG_LINK_NAME + "\"");
    if (header.size < 1)
        return stop(reader, member_number(reader) + "its long-name header is empty");
    // The size counts the ending zero byte, so end is that byte's position: a size of 6 holds five
    // characters, then a zero at position 5.
    const uint64_t end = static_cast<uint64_t>(header.size) - 1;
    uint64_t position = 0;
    unsigned char buffer[SKIP_BUFFER_SIZE];
    start_data(reader, header.size);
    while (size_t count = read_member_data(reader, buffer, sizeof buffer)) {
        for (size_t index = 0; index < count; ++index, ++position) {
            // Fails on a zero byte before end and on any other byte at end, so exactly one zero,
            // the last byte, is allowed.
            if ((buffer[index] == 0) != (position == end))
                return stop(reader, member_number(reader) + "its long name or link target does not end at its one zero byte");
            if (position == end)
                continue;
            // Characters past PATH_MAX are not kept but mark the text too long, so a huge header
            // size cannot grow the string.
            if (text.size() < PATH_MAX)
                text += static_cast<char>(buffer[index]);
            else
                too_long = 1;
        }
    }
    // A text of exactly PATH_MAX characters is also marked too long. too_long is shared by the
    // name and the link of one member.
    too_long |= text.size() >= PATH_MAX;
    // A stop inside the data has set at_end. Otherwise the data is used up and only the padding is
    // left to check.
    return reader.at_end ? 0 : skip_rest(reader);
}

// The second zero block, then only zeros in whole blocks to the end of the tar stream, and the
// gzip layer's end.
static int read_archive_end(payload_reader &reader)
{
    std::vector<unsigned char> buffer(CHUNK_SIZE);
    // next_member has already taken the first zero block, so this reads the second.
    size_t count = read_tar_bytes(reader.stream, buffer.data(), TAR_BLOCK_SIZE);
    if (count == TAR_BLOCK_SIZE && !all_zero(buffer.data(), count))
        return stop(reader, after_members(reader) + "a lone zero block is followed by more data");
    if (count < TAR_BLOCK_SIZE)
        return stop(reader, after_members(reader) + "one zero block ends the archive, not two");
    uint64_t total = 0;
    // Everything up to the end of the tar stream is read until a short chunk and must be zeros.
    // For example 1024 more zero bytes pass, but 1000 fail the whole-block check below.
    do {
        count = read_tar_bytes(reader.stream, buffer.data(), buffer.size());
        if (!all_zero(buffer.data(), count))
            return stop(reader, after_members(reader) + "data follows the two zero blocks that end the archive");
        total += count;
    } while (count == buffer.size());
    if (total % TAR_BLOCK_SIZE)
        return stop(reader, after_members(reader) + "the archive does not end on a whole block");
    // After the zeros, the gzip layer must end right there, with nothing after its trailer.
    if (!finish_gzip_stream(reader.stream))
        return stop(reader, reader.stream.problem);
    // A clean end also returns 0 but leaves the problem empty, which is how callers tell it from a
    // failure.
    reader.at_end = 1;
    return 0;
}

static const char *kind_text(char type_flag)
{
    // Only used to word problem messages; every flag other than '0' to '5' is worded as a FIFO.
    switch (type_flag) {
    case '0':
        return "a regular file";
    case '1':
        return "a hard link";
    case '2':
        return "a symbolic link";
    case '3':
        return "a character device";
    case '4':
        return "a block device";
    case '5':
        return "a directory";
    default:
        return "a FIFO";
    }
}

static member_kind kind_of(char type_flag)
{
    // Matched by index against kinds. The loop runs four times, so the string's ending zero is
    // never compared.
    static const char flags[] = "0125";
    static const member_kind kinds[] = {MEMBER_FILE, MEMBER_HARDLINK, MEMBER_SYMLINK, MEMBER_DIRECTORY};
    for (size_t index = 0; index < sizeof kinds / sizeof kinds[0]; ++index) {
        if (flags[index] == type_flag)
            return kinds[index];
    }
    return MEMBER_SPECIAL;
}

// What keeps the header and its long name and link target from being one member as GNU tar
// writes it; "" when nothing does.
static std::string member_problem_of(const tar_header &header, const std::string &name, const std::string &link,
                                     int too_long)
{
    const char type = header.type_flag;
    // The header's own name field must hold exactly the first TAR_NAME_FIELD_SIZE characters of
    // the name, or the whole name when it is shorter. For example, a 120-character long name with
    // a 100-byte field needs its first 100 characters there.
    if (name.compare(0, TAR_NAME_FIELD_SIZE, header.name) != 0 || header.name.size() != std::min(name.size(), TAR_NAME_FIELD_SIZE))
        return "its name field is not the start of its long name";
    if (link.compare(0, TAR_NAME_FIELD_SIZE, header.link_name) != 0 ||
        header.link_name.size() != std::min(link.size(), TAR_NAME_FIELD_SIZE))
        return "its link name field is not the start of its long link target";
    // Only hard and symbolic links may carry a target, and only regular files may carry data, so a
    // hard link's size must be 0.
    if (type != '1' && type != '2' && !link.empty())
        return std::string(kind_text(type)) + " carries a link target";
    if (type != '0' && header.size != 0)
        return std::string(kind_text(type)) + " carries " + std::to_string(header.size) + " bytes of data";
    if (name.empty())
        return "its name is empty";
    const std::string clean = clean_member_name(name, type == '5');
    // A cut name is not compared with its clean form, because only its start was kept.
    if (!too_long && name != clean)
        return "its name \"" + printable(name) + "\" is not in its clean form \"" + printable(clean) + "\"";
    const std::string clean_link = clean_member_name(link, 0);
    // Only hard link targets must be in clean form, since data_holders matches them to member
    // places; a symbolic link's target is left as written.
    if (type == '1' && !too_long && link != clean_link)
        return "its link target \"" + printable(link) + "\" is not in its clean form \"" + printable(clean_link) + "\"";
    return {};
}

static std::string shown_start(const std::string &text, int too_long)
{
    // Only the text that reached PATH_MAX is shortened. too_long is shared, so the other text
    // stays whole.
    return too_long && text.size() >= PATH_MAX ? text.substr(0, SHOWN_NAME_START) : text;
}

int next_member(payload_reader &reader, payload_member &member)
{
    // First consumes whatever the caller left of the previous member's data, and that data's
    // padding.
    if (reader.at_end || !skip_rest(reader))
        return 0;
    reader.current = reader.members + 1;
    std::string long_name, long_link;
    int has_long_name = 0, has_long_link = 0, too_long = 0;
    unsigned char block[TAR_BLOCK_SIZE];
    tar_header header;
    for (;;) {
        size_t count = read_tar_bytes(reader.stream, block, sizeof block);
        if (count < sizeof block)
            return stop(reader, count ? member_number(reader) + "the archive ends inside its header"
                                      : after_members(reader) + "the archive ends without its two zero blocks");
        // A pending long name or link must be followed by its member's header, not by the
        // archive's end.
        if (is_zero_block(block) && (has_long_name || has_long_link))
            return stop(reader, member_number(reader) + "a long name or link target is followed by no member");
        if (is_zero_block(block))
            return read_archive_end(reader);
        // On the first member's first block, the gzip magic means the tar stream is itself gzip
        // data.
        if (reader.members == 0 && block[0] == 0x1f && block[1] == 0x8b)
            return stop(reader, "payload is gzip-compressed more than once; the device reads one gzip layer over a tar");
        std::string problem = read_tar_header(block, header);
        if (!problem.empty())
            return stop(reader, member_number(reader) + problem);
        // Only 'L' and 'K' headers repeat the loop; the header after them is the member's own.
        if (header.type_flag != 'L' && header.type_flag != 'K')
            break;
        int &seen = header.type_flag == 'L' ? has_long_name : has_long_link;
        if (seen)
            return stop(reader, member_number(reader) + "two long-name headers of one kind for one member");
        seen = 1;
        if (!read_long_text(reader, header, header.type_flag == 'L' ? long_name : long_link, too_long))
            return 0;
    }
    const std::string name = has_long_name ? long_name : header.name;
    const std::string link = has_long_link ? long_link : header.link_name;
    std::string problem = member_problem_of(header, name, link, too_long);
    if (!problem.empty())
        return stop(reader, member_number(reader) + problem);
    // Past either limit the reader stops with a problem instead of returning more members.
    if (reader.members >= MEMBER_LIMIT)
        return stop(reader, "payload holds more than " + std::to_string(MEMBER_LIMIT) +
                                " members; the inspector reads no further");
    // Reset so that no field of the caller's earlier member survives.
    member = payload_member{};
    member.path = shown_start(name, too_long);
    member.link_target = shown_start(link, too_long);
    member.name_too_long = too_long;
    // Counted on the kept texts, which may be shortened.
    reader.name_bytes += member.path.size() + member.link_target.size();
    if (reader.name_bytes > NAME_BYTES_LIMIT)
        return stop(reader, "payload's member names add up to more than " + std::to_string(NAME_BYTES_LIMIT) +
                                " bytes; the inspector reads no further");
    member.kind = kind_of(header.type_flag);
    member.size = header.size;
    member.uid = header.uid;
    member.gid = header.gid;
    member.mode = header.mode;
    member.user = header.user;
    member.group = header.group;
    member.mtime = header.mtime;
    // Sets the data and padding that read_member_data and the next skip_rest work through.
    start_data(reader, header.size);
    // Counted last, so every problem above names this member through current.
    ++reader.members;
    return 1;
}
