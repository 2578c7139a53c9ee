// The output image: header and payload archive joined under the image's name.
#ifndef ADDONSMITH_OUTPUT_IMAGE_H
#define ADDONSMITH_OUTPUT_IMAGE_H

#include <string>

#include "build/build_record.h"

// Where the join writes before the image is renamed into place.
constexpr const char *IMAGE_TEMP_PATH = "../apkg_image_tmp";

// Takes the advisory lock on the parent directory that keeps sibling builds from sharing
// the temporary files; returns the descriptor to hand to unlock_parent_directory, or -1
// when the parent cannot be opened (the build then goes on unguarded).
int lock_parent_directory();
void unlock_parent_directory(int lock);

// The shell command that joins the header file and the archive into `target`.
std::string join_command(const std::string &archive_path, const std::string &target);

// Names the image, writes the header and joins it with the archive; 0 on any failure,
// leaving an earlier image of the same name untouched and the archive in place.
int write_image(build_record &record);

#endif
