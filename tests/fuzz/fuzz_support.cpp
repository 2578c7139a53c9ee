// Work directories, argument paths and image files for the libFuzzer targets.
#include "fuzz_support.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "build/build_record.h"
#include "image/checksum.h"

static std::string work_directory;
static constexpr size_t header_size = static_cast<size_t>(IMAGE_HEADER_SIZE);

static void leave_work_directory()
{
    if (chdir("/") == 0)
        remove_tree(work_directory);
}

// libFuzzer reads its arguments only after LLVMFuzzerInitialize, which may rewrite them:
// relative corpus, input and artifact paths are made absolute here so that they still name
// the same files once the target has moved into its work directory, and crash inputs land
// where the target was started rather than in the directory removed at exit.
static void make_paths_absolute(int *argc, char ***argv, const std::string &start)
{
    static std::vector<std::string> texts;
    static std::vector<char *> pointers;
    static const char *const path_flags[] = {"-artifact_prefix=", "-exact_artifact_path=",
                                             "-dict="};
    int has_artifact_prefix = 0, has_print_funcs = 0;
    for (int index = 0; index < *argc; ++index) {
        std::string argument = (*argv)[index];
        if (index > 0 && !argument.empty() && argument[0] != '-' && argument[0] != '/')
            argument = start + "/" + argument;
        for (const char *flag : path_flags) {
            size_t length = std::strlen(flag);
            if (argument.compare(0, length, flag) == 0 && argument.size() > length &&
                argument[length] != '/')
                argument.insert(length, start + "/");
        }
        if (argument.compare(0, 17, "-artifact_prefix=") == 0)
            has_artifact_prefix = 1;
        if (argument.compare(0, 13, "-print_funcs=") == 0)
            has_print_funcs = 1;
        texts.push_back(argument);
    }
    if (!has_artifact_prefix)
        texts.push_back("-artifact_prefix=" + start + "/");
    // Naming newly covered functions starts llvm-symbolizer as a lasting child; the inspector
    // waits for every child of its commands to end, and would wait for that one forever.
    if (!has_print_funcs)
        texts.push_back("-print_funcs=0");
    for (std::string &text : texts)
        pointers.push_back(&text[0]);
    pointers.push_back(nullptr);
    *argc = static_cast<int>(texts.size());
    *argv = pointers.data();
}

std::string enter_work_directory(int *argc, char ***argv, const char *target)
{
    char start[4096];
    if (!getcwd(start, sizeof start)) {
        std::perror(target);
        std::abort();
    }
    make_paths_absolute(argc, argv, start);

    const char *temporary = std::getenv("TMPDIR");
    char path[4096];
    std::snprintf(path, sizeof path, "%s/addonsmith_fuzz_XXXXXX",
                  temporary && temporary[0] ? temporary : "/tmp");
    if (!mkdtemp(path) || chdir(path) != 0) {
        std::perror(target);
        std::abort();
    }
    work_directory = path;
    std::atexit(leave_work_directory);
    // The inspector waits for the commands it runs with sigwaitinfo on SIGCHLD, as the
    // single-threaded program it is; libFuzzer's helper threads, started after this and
    // inheriting this mask, must not take that signal instead and leave it waiting.
    sigset_t child_signal;
    sigemptyset(&child_signal);
    sigaddset(&child_signal, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &child_signal, nullptr);
    // The programs print their reports; at thousands of inputs a second that would drown
    // libFuzzer's own report, which goes to standard error.
    if (!std::freopen("/dev/null", "w", stdout))
        std::abort();
    return work_directory;
}

static std::string gzip_bytes(const uint8_t *data, size_t size)
{
    z_stream stream{};
    if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        std::abort();
    std::string compressed(deflateBound(&stream, static_cast<uLong>(size)), '\0');
    stream.next_in = const_cast<Bytef *>(data);
    stream.avail_in = static_cast<uInt>(size);
    stream.next_out = reinterpret_cast<Bytef *>(&compressed[0]);
    stream.avail_out = static_cast<uInt>(compressed.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END)
        std::abort();
    compressed.resize(stream.total_out);
    deflateEnd(&stream);
    return compressed;
}

void write_image(const uint8_t *data, size_t size, const char *path)
{
    std::string image(reinterpret_cast<const char *>(data), size);
    if (size > header_size + 2 && !(data[header_size] == 0x1f && data[header_size + 1] == 0x8b)) {
        image.resize(header_size);
        image += gzip_bytes(data + header_size, size - header_size);
        const auto *payload = reinterpret_cast<const unsigned char *>(image.data()) + header_size;
        size_t payload_size = image.size() - header_size;
        uint32_t checksum = xor_words(payload, payload_size);
        uint32_t length = static_cast<uint32_t>(payload_size);
        std::memcpy(&image[offsetof(image_header, payload_checksum)], &checksum, sizeof checksum);
        std::memcpy(&image[offsetof(image_header, payload_length)], &length, sizeof length);
    }
    FILE *file = std::fopen(path, "wb");
    if (!file || std::fwrite(image.data(), 1, image.size(), file) != image.size() ||
        std::fclose(file) != 0) {
        std::perror(path);
        std::abort();
    }
}

void remove_tree(const std::string &path)
{
    struct stat status;
    if (lstat(path.c_str(), &status) != 0)
        return;
    if (S_ISDIR(status.st_mode)) {
        chmod(path.c_str(), 0700);
        if (DIR *directory = opendir(path.c_str())) {
            std::vector<std::string> names;
            while (const dirent *entry = readdir(directory))
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                    names.emplace_back(entry->d_name);
            closedir(directory);
            for (const std::string &name : names)
                remove_tree(path + "/" + name);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}
