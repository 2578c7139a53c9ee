// What the libFuzzer targets share: a private work directory, absolute paths, image files.
#ifndef ADDONSMITH_FUZZ_SUPPORT_H
#define ADDONSMITH_FUZZ_SUPPORT_H
#include <cstddef>
#include <cstdint>
#include <string>

// For LLVMFuzzerInitialize: makes libFuzzer's relative paths absolute, moves the process into
// a fresh directory under TMPDIR (removed at exit) and sends standard output to /dev/null.
// Returns the work directory; aborts when it cannot be made.
std::string enter_work_directory(int *argc, char ***argv, const char *target);

// Writes the input to `path` as an image. A payload that is not gzip is taken as the tar it
// should hold: it is compressed and the header's length and checksum are set to match, so
// that mutations reach the archive reader rather than stopping at the gzip CRC.
void write_image(const uint8_t *data, size_t size, const char *path);

// Removes `path` and all below it, whatever modes the entries were given.
void remove_tree(const std::string &path);
#endif
