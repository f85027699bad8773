#include "core/Encrypt.h"
#include "core/SHA1.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace ravix {
namespace {

namespace fs = std::filesystem;

std::vector<char> Pattern(std::size_t length) {
    std::vector<char> out(length);
    std::uint32_t x = 12345;
    for (char& c : out) {
        x = x * 1103515245U + 12345U;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

// Temp files shared by the file benchmarks, created on first use and removed
// with their folder when the program ends.
class TBenchFiles {
public:
    TBenchFiles() {
        std::string name = (fs::temp_directory_path() / "ravix-bench-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        dir_ = name;
    }
    TBenchFiles(const TBenchFiles&) = delete;
    TBenchFiles& operator=(const TBenchFiles&) = delete;
    ~TBenchFiles() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    const fs::path& Get(std::int64_t size) {
        auto found = files_.find(size);
        if (found != files_.end()) {
            return found->second;
        }
        const fs::path path = dir_ / ("data-" + std::to_string(size));
        const std::vector<char> data = Pattern(static_cast<std::size_t>(size));
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!out) {
            throw std::runtime_error("cannot write the benchmark file");
        }
        return files_.emplace(size, path).first->second;
    }

private:
    fs::path dir_;
    std::map<std::int64_t, fs::path> files_;
};

TBenchFiles& Files() {
    static TBenchFiles files;
    return files;
}

void BM_SHA1File(benchmark::State& state) {
    const std::int64_t size = state.range(0);
    const bool noYield = state.range(1) != 0;
    const fs::path& path = Files().Get(size);
    TSHA1Digest digest{};
    for (auto _ : state) {
        if (!SHA1File(path, digest, nullptr, noYield)) {
            state.SkipWithError("SHA1File failed");
            break;
        }
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * size);
}
// Without yielding on 64 MiB: the raw rate from the page cache. With yielding
// on 1 MiB: the throttled background rate (2 ms per 16 KiB chunk).
BENCHMARK(BM_SHA1File)->Args({64 << 20, 1})->Args({1 << 20, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SHA1Buffer(benchmark::State& state) {
    const std::vector<char> data = Pattern(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(SHA1Buffer(data.data(), data.size()));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SHA1Buffer)->Arg(20)->Arg(1300)->Arg(262144)->Arg(16 << 20);

// A segment digest and the whole-file digest over the same bytes, as the
// verification computes them: fed together (one pass, Arg 1) or one after the
// other (Arg 0). Bytes processed count each byte once.
void BM_SHA1TwoDigestsOfOneBuffer(benchmark::State& state) {
    const std::vector<char> data = Pattern(std::size_t{1} << 20);
    const bool together = state.range(0) != 0;
    for (auto _ : state) {
        TSHA1Context segment;
        TSHA1Context whole;
        if (together) {
            const std::array<TSHA1Context*, 2> both{&segment, &whole};
            TSHA1Context::UpdateAll(both, data.data(), data.size());
        } else {
            segment.Update(data.data(), data.size());
            whole.Update(data.data(), data.size());
        }
        benchmark::DoNotOptimize(segment.Final());
        benchmark::DoNotOptimize(whole.Final());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_SHA1TwoDigestsOfOneBuffer)->Arg(0)->Arg(1);

// What the UDP path does per datagram: checksum and scramble a command frame,
// checksum a data frame.
void BM_ScrambleFrameAndChecksum(benchmark::State& state) {
    std::vector<char> raw = Pattern(1300);
    const std::span<std::byte> frame = std::as_writable_bytes(std::span(raw));
    for (auto _ : state) {
        benchmark::DoNotOptimize(ScrambleFrame(frame));
        benchmark::DoNotOptimize(FrameChecksum(frame));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScrambleFrameAndChecksum);

} // namespace
} // namespace ravix
