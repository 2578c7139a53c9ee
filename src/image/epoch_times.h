// Reproducible builds: the times of what the build itself puts into the archive.
#ifndef ADDONSMITH_EPOCH_TIMES_H
#define ADDONSMITH_EPOCH_TIMES_H

#include "build/build_record.h"

// In a reproducible build, gives apkg.xml, apkg.sign and the add-on directory itself the
// time SOURCE_DATE_EPOCH where theirs is older; 0, after one line on standard error, when a
// time cannot be set. Other builds are left alone.
int raise_build_times_to_epoch(const build_record &record);

#endif
