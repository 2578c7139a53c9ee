// Reading an image's payload for plain inspection: its members and the files the checks read.
#ifndef ADDONSMITH_PAYLOAD_LISTING_H
#define ADDONSMITH_PAYLOAD_LISTING_H

#include <string>

#include "inspect/image_inspection.h"
#include "inspect/read/image_file.h"

// The name in the top directory whose content the checks read (apkg.rc, apkg.xml, apkg.sign
// and the lifecycle scripts) when the member lies right there under it, else "".
std::string kept_file_name(const std::string &top_directory, const payload_member &member);

// Lists the payload's members through the payload reader, and keeps the content of each
// kept file as the last member of its name leaves it: a hard link's, that of the file it
// names. A payload outside the form the build writes gets one payload-format finding.
void list_payload(image_inspection &inspection, const image_file &file);

#endif
