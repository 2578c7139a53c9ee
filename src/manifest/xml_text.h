// Making descriptor bytes into content that the XML library saves as well-formed XML.
#ifndef ADDONSMITH_XML_TEXT_H
#define ADDONSMITH_XML_TEXT_H

#include <cstddef>
#include <string>

// Rewrites `length` bytes of `text` as content for the library's create-child-with-content
// call: predefined entity references and references to valid characters stay as they are,
// any other "&" becomes a literal ampersand, and bytes that are not UTF-8 or characters
// XML 1.0 cannot carry become U+FFFD.
std::string xml_content_from_bytes(const char *text, size_t length);

#endif
