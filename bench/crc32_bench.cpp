// FileCRC32 over a cached 256 MB file next to a plain zlib crc32 loop over the same bytes: once
// read from the same file with plain read() calls, once straight from memory, and the client's
// own checksum (libdeflate's) from memory. FileCRC32 should stay within 10% of the plain file
// loop; since it uses libdeflate it is about twice as fast as that loop.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "client/common/Utils.h"
#include "platform/FileSystem.h"
#include "platform/Folders.h"

namespace {

constexpr std::size_t kFileSize = 256u << 20;

struct Fixture {
    std::string path;
    std::vector<unsigned char> bytes;
    Fixture() : path(velm::TempFolder() + "/velm-crc32-bench.bin"), bytes(kFileSize) {
        unsigned state = 12345;
        for (auto& b : bytes) {
            state = state * 1103515245u + 12345u;
            b = static_cast<unsigned char>(state >> 24);
        }
        velm::WriteFileAtomic(
            path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        (void)velm::FileCRC32(path);  // warm the page cache
    }
    ~Fixture() { ::unlink(path.c_str()); }
};

Fixture& Data() {
    static Fixture fixture;
    return fixture;
}

void BM_FileCRC32(benchmark::State& state) {
    const std::string& path = Data().path;
    for (auto _ : state) {
        benchmark::DoNotOptimize(velm::FileCRC32(path));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_ZlibReadLoop(benchmark::State& state) {
    const std::string& path = Data().path;
    std::vector<unsigned char> buffer(1 << 20);
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        uLong crc = crc32(0, Z_NULL, 0);
        ssize_t n;
        while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
            crc = crc32(crc, buffer.data(), static_cast<uInt>(n));
        }
        ::close(fd);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_ZlibInMemory(benchmark::State& state) {
    const auto& bytes = Data().bytes;
    for (auto _ : state) {
        benchmark::DoNotOptimize(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

// The checksum the client computes since (libdeflate's), over the same bytes.
void BM_ContinueCRC32InMemory(benchmark::State& state) {
    const auto& bytes = Data().bytes;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(velm::ContinueCRC32(0, text));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

BENCHMARK(BM_FileCRC32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibReadLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibInMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContinueCRC32InMemory)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
