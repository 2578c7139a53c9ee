// Escaping of untrusted text for the reports: \xHH for terminals, \u escapes for JSON.
#include "inspect/report/text_escape.h"

#include <cstddef>
#include <cstdio>
#include <string>

// Each byte goes out whole or as four characters, so "a\x1Bb" yields "a\x1Bb" with the escape byte
// spelled out. The backslash is escaped too, as \x5C, so a literal "\x" in a name cannot be
// mistaken for an escape.
std::string printable(const std::string &text)
{
    std::string out;
    for (char character : text) {
        unsigned char byte = static_cast<unsigned char>(character);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            out += static_cast<char>(byte);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            out += escaped;
        }
    }
    return out;
}

std::string escape_invisible(const std::string &json)
{
    std::string out;
    // Walks the bytes of UTF-8 text and replaces only the listed sequences. Every other byte,
    // including the lead bytes of characters not in the list, is copied one at a time.
    for (size_t index = 0; index < json.size(); ++index) {
        const unsigned char *bytes = reinterpret_cast<const unsigned char *>(json.data()) + index;
        size_t left = json.size() - index;
        unsigned code = 0;
        size_t length = 0;
        // Two-byte forms C2 80 to C2 9F carry U+0080 to U+009F directly in their second byte.
        if (left >= 2 && bytes[0] == 0xC2 && bytes[1] >= 0x80 && bytes[1] <= 0x9F) {
            code = bytes[1], length = 2;
        } else if (left >= 2 && bytes[0] == 0xD8 && bytes[1] == 0x9C) {
            code = 0x061C, length = 2;
        } else if (left >= 3 && ((bytes[0] == 0xE2 && (bytes[1] == 0x80 || bytes[1] == 0x81)) ||
                                 (bytes[0] == 0xEF && bytes[1] == 0xBB))) {
            code = (static_cast<unsigned>(bytes[0] & 0x0F) << 12) | (static_cast<unsigned>(bytes[1] & 0x3F) << 6) |
                   (bytes[2] & 0x3FU);
            int invisible = (code >= 0x200B && code <= 0x200F) || (code >= 0x2028 && code <= 0x202E) ||
                            (code >= 0x2060 && code <= 0x206F) || code == 0xFEFF;
            // Stays 0, so only the lead byte is copied, when the code point is outside the ranges
            // or the third byte is not a continuation byte.
            length = invisible && (bytes[2] & 0xC0) == 0x80 ? 3 : 0;
        }
        if (!length) {
            out += json[index];
            continue;
        }
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", code);
        out += escaped;
        // Skips the remaining bytes of the replaced sequence; the loop's own increment covers the
        // last one.
        index += length - 1;
    }
    return out;
}
