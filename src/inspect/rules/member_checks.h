// Checks of an image's members as the device will unpack and run them.
#ifndef ADDONSMITH_MEMBER_CHECKS_H
#define ADDONSMITH_MEMBER_CHECKS_H

#include "inspect/image_inspection.h"

// Names with control bytes, hard links, owners other than root, risky permission bits,
// lifecycle scripts that are no executable regular file or have CR LF line ends, apkg.xml
// and apkg.sign that are no regular file, and an apkg.rc the build misread.
void check_member_attributes(image_inspection &inspection);

#endif
