// Cleaning of manifest values before they reach libxml2.
#include "manifest/xml_text.h"

#include <cstring>
#include <libxml/chvalid.h>
#include <libxml/xmlstring.h>
#include <string>

static const char REPLACEMENT_CHARACTER[] = "\xEF\xBF\xBD";

// Length of a reference at `text` (from "&" to ";") that the library resolves to
// something XML can carry, or 0.
static size_t kept_reference_length(const char *text, size_t available)
{
    static const char *const predefined[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"};
    for (const char *entity : predefined) {
        size_t length = std::strlen(entity);
        if (length <= available && std::memcmp(text, entity, length) == 0)
            return length;
    }
    if (available < 4 || text[1] != '#')
        return 0;
    size_t position = 2;
    int base = 10;
    if (text[2] == 'x') {
        base = 16;
        position = 3;
    }
    unsigned long code = 0;
    size_t first_digit = position;
    for (; position < available && text[position] != ';'; ++position) {
        char digit = text[position];
        int value;
        if (digit >= '0' && digit <= '9')
            value = digit - '0';
        else if (base == 16 && digit >= 'a' && digit <= 'f')
            value = digit - 'a' + 10;
        else if (base == 16 && digit >= 'A' && digit <= 'F')
            value = digit - 'A' + 10;
        else
            return 0;
        code = code * static_cast<unsigned long>(base) + static_cast<unsigned long>(value);
        if (code > 0x10FFFF)
            return 0;
    }
    if (position == first_digit || position >= available)
        return 0;
    return xmlIsCharQ(code) ? position + 1 : 0;
}

// 1 when the `length` bytes at `sequence`, which the library's decoder read as `code`, are
// that character's one UTF-8 form. The decoder also takes a continuation byte as the lead of
// a two-byte sequence and accepts overlong forms; a UTF-8 reader rejects both.
static int is_strict_utf8(const char *sequence, int length, int code)
{
    unsigned char lead = static_cast<unsigned char>(sequence[0]);
    int lead_length = lead < 0x80 ? 1 : lead < 0xC0 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    int shortest_length = code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
    return length == lead_length && length == shortest_length;
}

std::string xml_content_from_bytes(const char *text, size_t length)
{
    std::string content;
    content.reserve(length + 16);
    size_t position = 0;
    while (position < length) {
        if (text[position] == '&') {
            size_t kept = kept_reference_length(text + position, length - position);
            if (kept) {
                content.append(text + position, kept);
                position += kept;
            } else {
                content += "&amp;";
                ++position;
            }
            continue;
        }
        int sequence_length = static_cast<int>(length - position);
        int code = xmlGetUTF8Char(reinterpret_cast<const xmlChar *>(text + position),
                                  &sequence_length);
        if (code < 0 || sequence_length <= 0 ||
            !is_strict_utf8(text + position, sequence_length, code)) {
            content += REPLACEMENT_CHARACTER;
            ++position;
            continue;
        }
        if (xmlIsCharQ(code))
            content.append(text + position, static_cast<size_t>(sequence_length));
        else
            content += REPLACEMENT_CHARACTER;
        position += static_cast<size_t>(sequence_length);
    }
    return content;
}
