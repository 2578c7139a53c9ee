// Throughput of the payload checksum: the word loop alone and the whole file pass over cached data.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "image/checksum.h"

constexpr size_t CACHED_FILE_SIZE = size_t{256} << 20;
constexpr size_t WRITE_CHUNK_SIZE = size_t{1} << 20;

// xorshift64: cheap, fixed bytes from run to run, and nothing a compressor or the checksum
// could shortcut.
static void fill_pseudo_random(unsigned char *bytes, size_t size, uint64_t &state)
{
    for (size_t position = 0; position < size; ++position) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        bytes[position] = static_cast<unsigned char>(state >> 56);
    }
}

// A file of `size` pseudo-random bytes in the temporary directory; its path in `path`.
static int write_sample_file(std::string &path, size_t size)
{
    const char *directory = std::getenv("TMPDIR");
    path = std::string(directory && directory[0] != '\0' ? directory : "/tmp") +
           "/addonsmith_checksum_XXXXXX";
    int file = mkstemp(&path[0]);
    if (file < 0)
        return 0;
    std::vector<unsigned char> chunk(WRITE_CHUNK_SIZE);
    uint64_t state = 0x9E3779B97F4A7C15u;
    for (size_t written = 0; written < size; written += chunk.size()) {
        fill_pseudo_random(chunk.data(), chunk.size(), state);
        if (write(file, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
            close(file);
            unlink(path.c_str());
            return 0;
        }
    }
    return close(file) == 0;
}

// The word loop on one block that stays in the CPU cache: the ceiling for the file pass.
static void xor_words_one_block(benchmark::State &state)
{
    std::vector<unsigned char> block(CHECKSUM_BLOCK_SIZE);
    uint64_t random_state = 1;
    fill_pseudo_random(block.data(), block.size(), random_state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(block.data());
        benchmark::DoNotOptimize(xor_words(block.data(), block.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(block.size()));
}
BENCHMARK(xor_words_one_block);

// The whole function on a 256 MiB file already in the page cache, as the archive is right
// after tar has written it: 64 KiB preads plus the word loop.
static void word_xor_checksum_cached_file(benchmark::State &state, const std::string &path)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(word_xor_checksum(path.c_str()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(CACHED_FILE_SIZE));
}

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    std::string path;
    if (!write_sample_file(path, CACHED_FILE_SIZE)) {
        std::fprintf(stderr, "cannot write the %zu-byte sample file\n", CACHED_FILE_SIZE);
        return 1;
    }
    // One untimed pass so that every page is cached before the first timed one.
    word_xor_checksum(path.c_str());
    benchmark::RegisterBenchmark("word_xor_checksum/cached_256MiB", word_xor_checksum_cached_file, path)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    unlink(path.c_str());
    return 0;
}
