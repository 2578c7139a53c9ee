// Opening an image once and reading its header and payload bytes through that descriptor.
#include "inspect/read/image_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "build/build_record.h"
#include "image/checksum.h"
#include "inspect/read/sha256_digest.h"
#include "model/model_table.h"

// Uses pread, so the descriptor's shared offset never moves. EINTR is retried, a return of 0 ends
// the loop at the end of the file, and an error returns -1 even after some bytes were read. A
// result below size therefore means the file ends there.
ssize_t read_at(int descriptor, unsigned char *buffer, size_t size, uint64_t offset)
{
    size_t filled = 0;
    while (filled < size) {
        ssize_t count = pread(descriptor, buffer + filled, size - filled, static_cast<off_t>(offset + filled));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return -1;
        if (count == 0)
            break;
        filled += static_cast<size_t>(count);
    }
    return static_cast<ssize_t>(filled);
}

// Always returns 0, so callers can return its result directly.
static int fail_read(image_inspection &inspection, const std::string &reason)
{
    inspection.readable = 0;
    inspection.read_error = reason;
    return 0;
}

int open_image_file(image_inspection &inspection, image_file &file)
{
    // O_NONBLOCK keeps a FIFO given as the image from hanging the open.
    file.descriptor = open(inspection.image_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (file.descriptor < 0)
        return fail_read(inspection, std::string("cannot open image: ") + std::strerror(errno));
    struct stat status;
    std::string problem;
    // The type is checked on the descriptor already open, not on the path, so the file judged
    // regular is the one read afterwards.
    if (fstat(file.descriptor, &status) != 0)
        problem = std::string("cannot read image: ") + std::strerror(errno);
    else if (!S_ISREG(status.st_mode))
        problem = S_ISDIR(status.st_mode) ? "cannot read image: is a directory" : "cannot read image: not a regular file";
    if (problem.empty()) {
        inspection.readable = 1;
        // This is the size at open time; payload_size is counted separately from the bytes
        // actually read.
        inspection.file_size = static_cast<uint64_t>(status.st_size);
        return 1;
    }
    close_image_file(file);
    return fail_read(inspection, problem);
}

void close_image_file(image_file &file)
{
    if (file.descriptor >= 0)
        close(file.descriptor);
    if (file.private_copy >= 0)
        close(file.private_copy);
    // Both are set to -1, so a repeated close does nothing and payload_source then sees no copy.
    file.descriptor = file.private_copy = -1;
}

int payload_source(const image_file &file)
{
    return file.private_copy >= 0 ? file.private_copy : file.descriptor;
}

// An unlinked file in the temporary folder that only this process can reach.
static int make_private_copy(image_file &file)
{
    std::string pattern = temporary_folder() + "/addonsmith-inspect-copy.XXXXXX";
    // mkostemp overwrites the XXXXXX in place, so pattern then holds the real name that unlink
    // removes.
    file.private_copy = mkostemp(pattern.data(), O_CLOEXEC);
    if (file.private_copy < 0) {
        file.copy_error = std::string("cannot make a private copy of the image: ") + std::strerror(errno);
        return 0;
    }
    // The open descriptor keeps the file's data reachable after its name is gone; the result of
    // unlink is not checked.
    unlink(pattern.c_str());
    return 1;
}

static int write_at(int descriptor, const unsigned char *bytes, size_t size, uint64_t offset)
{
    size_t written = 0;
    while (written < size) {
        ssize_t count = pwrite(descriptor, bytes + written, size - written, static_cast<off_t>(offset + written));
        if (count < 0 && errno == EINTR)
            continue;
        // A return of 0 is taken as failure, so the loop cannot spin without progress.
        if (count <= 0)
            return 0;
        written += static_cast<size_t>(count);
    }
    return 1;
}

static void copy_failed(image_file &file)
{
    // errno may be 0 when pwrite returned 0 without an error, so EIO is reported then.
    file.copy_error = std::string("cannot keep a private copy of the image: ") + std::strerror(errno ? errno : EIO);
    close(file.private_copy);
    // With the copy closed, later blocks are no longer written and payload_source returns the
    // image's own descriptor.
    file.private_copy = -1;
}

static void find_header_models(image_inspection &inspection)
{
    const image_header &header = inspection.header;
    // Every row whose enabled is exactly 1 and that matches the header's platform tag and all
    // three ids is kept in table order, so zero, one or several rows can result.
    for (int row = 0; row < MODEL_COUNT; ++row) {
        const model_entry &model = model_table[row];
        if (model.enabled == 1 &&
            std::memcmp(model.platform_tag, header.platform_tag, sizeof header.platform_tag) == 0 &&
            model.product_id == header.product_id && model.custom_id == header.custom_id &&
            model.model_id == header.model_id)
            inspection.header_models.push_back(row);
    }
}

int read_image_header(image_inspection &inspection, image_file &file, int reading)
{
    ssize_t count = read_at(file.descriptor, reinterpret_cast<unsigned char *>(&inspection.header),
                            sizeof inspection.header, 0);
    if (count < 0)
        return fail_read(inspection, std::string("cannot read image: ") + std::strerror(errno));
    // A short header is a finding, not a read failure: the image stays readable, has_header stays
    // unset and no payload is read.
    if (count < IMAGE_HEADER_SIZE) {
        add_image_finding(inspection, FINDING_IMAGE_TOO_SHORT, "image is shorter than its " +
                                      std::to_string(IMAGE_HEADER_SIZE) + "-byte header: " +
                                      std::to_string(count) + " bytes");
        return 1;
    }
    inspection.has_header = 1;
    find_header_models(inspection);
    // The copy is made before the payload loop, so each block is written at the same offset it has
    // in the image. The gzip reader starts at IMAGE_HEADER_SIZE and reads either descriptor the
    // same way; the copy's header range is never written.
    if (reading & KEEP_PRIVATE_COPY)
        make_private_copy(file);
    sha256_digest digest;
    if (reading & DIGEST_PAYLOAD)
        start_sha256(digest);

    // The checksum runs over the payload in 64 KiB blocks counted from the payload's first
    // byte, as the build measured the archive file, so only the payload's last partial word
    // takes no part.
    std::unique_ptr<unsigned char[]> block(new unsigned char[CHECKSUM_BLOCK_SIZE]);
    uint32_t checksum = 0;
    uint64_t payload_size = 0;
    // Ends at the first block shorter than CHECKSUM_BLOCK_SIZE. That block is an empty read when
    // the payload is an exact multiple: with 64 KiB blocks, a 131072-byte payload takes three
    // reads, the last returning 0.
    for (;;) {
        const uint64_t offset = IMAGE_HEADER_SIZE + payload_size;
        count = read_at(file.descriptor, block.get(), CHECKSUM_BLOCK_SIZE, offset);
        if (count < 0)
            return fail_read(inspection, std::string("cannot read image: ") + std::strerror(errno));
        const size_t length = static_cast<size_t>(count);
        checksum ^= xor_words(block.get(), length);
        add_to_sha256(digest, block.get(), length);
        // A write failure drops the copy but not the inspection, and the rest of the payload is
        // still measured.
        if (file.private_copy >= 0 && !write_at(file.private_copy, block.get(), length, offset))
            copy_failed(file);
        payload_size += length;
        if (length < CHECKSUM_BLOCK_SIZE)
            break;
    }
    // This counts the bytes read here, so it can differ from file_size minus the header if the
    // file changed after it was opened.
    inspection.payload_size = payload_size;
    inspection.payload_checksum = checksum;
    file.payload_sha256 = finish_sha256(digest);
    return 1;
}
