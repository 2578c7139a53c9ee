// addonsmith-inspect --diff OLD NEW: each image read once, then compared.
#ifndef ADDONSMITH_DIFF_RUN_H
#define ADDONSMITH_DIFF_RUN_H

#include <string>

// Prints how NEW differs from OLD; returns 0 when the images are byte-identical, 1 when
// they differ, 2 when one cannot be read as an image or is damaged.
int run_image_diff(const std::string &old_path, const std::string &new_path, int as_json);

#endif
