// Text taken from an image or an add-on, made safe to show on a terminal or in JSON.
#ifndef ADDONSMITH_TEXT_ESCAPE_H
#define ADDONSMITH_TEXT_ESCAPE_H

#include <string>

// Text with every byte outside printable ASCII, and the backslash, written as \xHH, so that
// names taken from an image cannot drive the terminal.
std::string printable(const std::string &text);

// JSON text with C1 controls and the invisible and direction-changing characters (U+200B to
// U+200F, U+2028 to U+202E, U+2060 to U+206F, U+061C, U+FEFF) written as \u escapes: the same
// strings to a JSON reader, but a terminal showing the raw line cannot be driven by them.
std::string escape_invisible(const std::string &json);

#endif
