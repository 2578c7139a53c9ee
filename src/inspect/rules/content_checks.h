// The manifest and the signature carried in an image, checked against its header.
#ifndef ADDONSMITH_CONTENT_CHECKS_H
#define ADDONSMITH_CONTENT_CHECKS_H

#include <libxml/tree.h>
#include <string>

#include "inspect/image_inspection.h"

// The manifest as a document, for the caller to free with xmlFreeDoc; null with `problem`
// set when it does not parse or declares a document type, whose entities could expand
// without bound.
xmlDoc *parse_manifest(const std::string &text, std::string &problem);

// The manifest parses and its name, version and three identifiers equal the header's.
void check_manifest(image_inspection &inspection);

// Deciphers signature bytes with the installed openssl as the build enciphers them;
// 0 with the reason in `error` when openssl cannot.
int decipher_signature(const std::string &signature, std::string &text, std::string &error);

// apkg.sign is present exactly when the header says signed and deciphers to the
// package name and a line feed.
void check_signature(image_inspection &inspection);

#endif
