// The output image: header and payload archive joined under the image's name.
#ifndef ADDONSMITH_OUTPUT_IMAGE_H
#define ADDONSMITH_OUTPUT_IMAGE_H

#include <string>

#include "build/build_record.h"

// Where the join writes before the image is renamed into place.
constexpr const char *IMAGE_TEMP_PATH = "../apkg_image_tmp";

// The shell command that joins the header (descriptor 3) and the archive (descriptor 4),
// each read from its current offset, onto its standard output, the image the tool created.
std::string join_command();

// Names the image, writes the header and joins it with the archive; 0 on any failure,
// leaving an earlier image of the same name untouched and the archive in place.
int write_image(build_record &record);

#endif
