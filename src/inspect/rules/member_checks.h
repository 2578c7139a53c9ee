// Checks of an image's members as the device will unpack and run them.
#ifndef ADDONSMITH_MEMBER_CHECKS_H
#define ADDONSMITH_MEMBER_CHECKS_H

#include "inspect/image_inspection.h"

// Names with control bytes, hard links, owners other than root (by id or by name), risky
// permission bits, and the files the device reads, each judged as its last member of that
// name leaves it (a hard link as the file it names): lifecycle scripts that are no executable
// regular file or have CR LF line ends, apkg.rc, apkg.xml and apkg.sign that are no regular
// file, and an apkg.rc the build misread.
void check_member_attributes(image_inspection &inspection);

#endif
