#pragma once

// SHA-1 identities of buffers, streams, ranges and files, their text form, and
// the sampled digest that identifies a large file from three of its segments.

#include "core/SHA1Blocks.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// libcrypto's digest context, owned by TSHA1Context.
struct evp_md_ctx_st;

namespace ravix {

inline constexpr std::size_t kSHA1DigestSize = 20;

// The SHA-1 result in its standard byte order. All zero means "no digest".
using TSHA1Digest = std::array<std::uint8_t, kSHA1DigestSize>;

// Stream and file digests read this much per step; cancel, progress and
// yielding happen between steps.
inline constexpr std::size_t kSHA1ChunkSize = 16384;
// Pause after each chunk unless the caller asks for no yielding: it caps
// background hashing at about 8 MB/s so that downloads keep the disk.
inline constexpr std::chrono::milliseconds kSHA1YieldPause{2};
// Segment size of the sampled file digest.
inline constexpr std::int64_t kSampleSegmentSize = 262144;

// One running digest for callers that feed the same bytes to several digests
// at once. Freeing it clears its state. Final may be called once.
class TSHA1Context {
public:
    TSHA1Context();
    ~TSHA1Context();
    TSHA1Context(const TSHA1Context&) = delete;
    TSHA1Context& operator=(const TSHA1Context&) = delete;

    void Update(const void* data, std::size_t length);
    TSHA1Digest Final();
    // The digest of the bytes taken in so far; the context goes on.
    [[nodiscard]] TSHA1Digest Peek() const;

    // Feeds the same bytes to each of `contexts`. On processors with SHA
    // instructions, two contexts that have taken in the same number of bytes
    // modulo 64 share one pass, which costs little more than one digest.
    static void UpdateAll(std::span<TSHA1Context* const> contexts, const void* data, std::size_t length);

private:
    struct TCtxFree {
        void operator()(::evp_md_ctx_st* ctx) const;
    };
    // Contexts of one phase (bytes taken in modulo 64), on the SHA instructions.
    static void Absorb(std::span<TSHA1Context* const> group, const std::uint8_t* data, std::size_t length);

    // libcrypto's context where the processor has no SHA instructions.
    std::unique_ptr<::evp_md_ctx_st, TCtxFree> ctx_;
    TSHA1State state_ = kSHA1InitialState;
    std::array<std::uint8_t, kSHA1BlockSize> pending_{};
    std::uint64_t total_ = 0;
};

TSHA1Digest SHA1Buffer(std::span<const std::byte> data);
TSHA1Digest SHA1Buffer(const void* data, std::size_t length);
TSHA1Digest SHA1String(std::string_view bytes);

// Digest of the whole stream from offset 0. The stream position is restored in
// every case (its error state is cleared). False when the stream cannot seek,
// a read fails, or `*cancel` became true; `digest` is then the zero digest.
bool SHA1Stream(std::istream& stream, TSHA1Digest& digest, const std::atomic<bool>* cancel = nullptr,
                bool noYield = false);

// Digest of `length` bytes from `offset`. False as SHA1Stream, and also when
// `length` is not positive, `offset` is negative or the stream ends before the
// range does: a digest of fewer bytes than asked for would pass for a real one.
bool SHA1StreamRange(std::istream& stream, std::int64_t offset, std::int64_t length, TSHA1Digest& digest,
                     const std::atomic<bool>* cancel = nullptr, bool noYield = false);

// Digest of a file's contents, read to its end even while it grows. `progress`
// (when given) follows the bytes read in percent of the size at open, 0..100;
// an empty file reports 100. False when the file cannot be opened or read, or
// on cancel; `digest` is then the zero digest.
bool SHA1File(const std::filesystem::path& fileName, TSHA1Digest& digest,
              std::atomic<int>* progress = nullptr, bool noYield = false,
              const std::atomic<bool>* cancel = nullptr);

// Working record of the sampled file digest. Only the sampled segments are
// listed (at most three), so that a huge file costs no more than a small one.
struct TFileSegmentInfo {
    struct TSegment {
        std::int32_t Index = 0;
        std::int64_t Length = 0;
        TSHA1Digest Digest{};
    };
    std::int64_t FileSize = 0;
    std::int64_t SegmentSize = 0;
    std::int32_t SegmentCount = 0;
    std::vector<TSegment> Segments;
};

// The segment split of a file of `fileSize` bytes and the segments sampled
// from it (first, middle, last; each once), digests left zero.
TFileSegmentInfo PlanSampledSegments(std::int64_t fileSize);

// SHA-1 of the digests of the sampled segments, read at their true 64-bit
// offsets. False when the file cannot be opened or read, or is empty.
// `info` (when given) receives the working record.
bool SampledFileDigest(const std::filesystem::path& fileName, TSHA1Digest& digest,
                       TFileSegmentInfo* info = nullptr);

bool SameDigest(const TSHA1Digest& a, const TSHA1Digest& b);
bool IsZeroDigest(const TSHA1Digest& digest);
// The 20 bytes added as unsigned values: selects the server of a group for
// requests about this digest.
std::uint32_t DigestByteSum(const TSHA1Digest& digest);

// 40 upper-case hexadecimal digits.
std::string DigestToHex(const TSHA1Digest& digest);
// 40 hexadecimal digits of either case. Any other length, and any character
// that is not a hexadecimal digit, gives the zero digest ("no digest"): a half
// parsed value would name some other file.
TSHA1Digest HexToDigest(std::string_view hex);

// Yielding on the main thread: the engine knows no window system, so the
// program that owns the main thread installs a hook that processes its pending
// events. The hook runs only on the thread marked as main, after each chunk
// of a yielding digest.
void SetMainThreadYieldHook(std::function<void()> hook);
// Marks `id` as the main thread; a default id clears the mark.
void MarkMainThread(std::thread::id id = std::this_thread::get_id());

} // namespace ravix
