/*
 * Computes SHA-1 digests of buffers, streams, stream ranges, whole files and sampled file
 * segments. TSHA1Context picks its engine at construction. When HasSHA1Instructions holds, it
 * keeps its own state_, pending_ block and byte total_ and compresses through SHA1CompressBlocks;
 * otherwise it drives an OpenSSL EVP context. The stream and file helpers all feed HashChunks,
 * which reads chunks, updates the context, watches a cancel flag, reports progress and yields
 * between chunks. The main-thread hook runs only on the thread marked with MarkMainThread.
 */
#include "core/SHA1.h"

#include "core/AsciiText.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ravix {
namespace {

struct TMdFree {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};

// Fetched once: an implicit fetch on every init costs more than hashing a
// short buffer.
const EVP_MD* Sha1Algorithm() {
    // A function-local static is initialised once, even with several threads. A failed fetch stays
    // null, so every later call throws again.
    static const std::unique_ptr<EVP_MD, TMdFree> md(EVP_MD_fetch(nullptr, "SHA1", nullptr));
    if (!md) {
        throw std::runtime_error("SHA-1 is not available from libcrypto");
    }
    return md.get();
}

// Read buffer that does not outlive its contents.
struct TChunk {
    std::array<std::byte, kSHA1ChunkSize> Data;
    TChunk() = default;
    TChunk(const TChunk&) = delete;
    TChunk& operator=(const TChunk&) = delete;
    // OPENSSL_cleanse is used because the compiler may drop a plain memset on an object that is
    // about to be destroyed.
    ~TChunk() { OPENSSL_cleanse(Data.data(), Data.size()); }
};

class TFileHandle {
public:
    explicit TFileHandle(const std::filesystem::path& fileName)
        : fd_(::open(fileName.c_str(), O_RDONLY | O_CLOEXEC)) {}
    TFileHandle(const TFileHandle&) = delete;
    TFileHandle& operator=(const TFileHandle&) = delete;
    ~TFileHandle() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    [[nodiscard]] bool IsOpen() const { return fd_ >= 0; }
    [[nodiscard]] int Get() const { return fd_; }

private:
    int fd_;
};

// Reads until `length` bytes or the end of the file; -1 on a read error.
std::int64_t ReadAt(int fd, std::byte* buffer, std::size_t length, std::int64_t offset) {
    std::size_t done = 0;
    // Loops because pread may return fewer bytes than asked. The count falls short of length only
    // at the end of the file.
    while (done < length) {
        const ssize_t got = ::pread(fd, buffer + done, length - done,
                                    static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return static_cast<std::int64_t>(done);
}

struct TMainThreadState {
    std::mutex Mutex;
    std::shared_ptr<const std::function<void()>> Hook;
    // A default thread id matches no thread, so no hook runs until MarkMainThread has been called.
    std::atomic<std::thread::id> MainThread{};
};

TMainThreadState& MainThreadState() {
    static TMainThreadState state;
    return state;
}

void YieldAfterChunk() {
    TMainThreadState& state = MainThreadState();
    if (state.MainThread.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        // The hook is copied under the mutex and run after the mutex is released. A hook that
        // calls SetMainThreadYieldHook therefore does not deadlock, and a replacement cannot
        // destroy the function while it runs.
        std::shared_ptr<const std::function<void()>> hook;
        {
            const std::lock_guard<std::mutex> lock(state.Mutex);
            hook = state.Hook;
        }
        if (hook && *hook) {
            (*hook)();
        }
    }
    // Every thread pauses after each chunk, whether or not it is the main thread.
    std::this_thread::sleep_for(kSHA1YieldPause);
}

enum class THashOutcome { Done, Cancelled, Failed };

struct THashOptions {
    // Bytes wanted; empty means up to the end of the data.
    std::optional<std::uint64_t> Limit;
    const std::atomic<bool>* Cancel = nullptr;
    bool NoYield = false;
    std::atomic<int>* Progress = nullptr;
    std::uint64_t ProgressTotal = 0;
};

// The chunk loop shared by streams, ranges and files. `read(buffer, n)` fills
// up to n bytes (fewer only at the end of the data) and returns the count, or
// -1 on a read error.
template <typename TRead>
THashOutcome HashChunks(TSHA1Context& ctx, const THashOptions& options, TRead&& read) {
    TChunk chunk;
    std::uint64_t done = 0;
    for (;;) {
        std::size_t want = kSHA1ChunkSize;
        if (options.Limit) {
            // Asks only for what the limit still allows: with Limit 100 and 0 done, at most 100
            // bytes are read.
            want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *options.Limit - done));
        }
        const std::int64_t got = read(chunk.Data.data(), want);
        if (got < 0) {
            return THashOutcome::Failed;
        }
        // The chunk is hashed before the cancel flag is checked. Callers never finalise the
        // context of a cancelled run.
        ctx.Update(chunk.Data.data(), static_cast<std::size_t>(got));
        done += static_cast<std::uint64_t>(got);
        if (options.Cancel != nullptr && options.Cancel->load()) {
            return THashOutcome::Cancelled;
        }
        if (options.Progress != nullptr) {
            // An empty file is complete at once; a file that grew stops at 100.
            const std::uint64_t percent =
                options.ProgressTotal == 0 ? 100
                                           : std::min<std::uint64_t>(100, done * 100 / options.ProgressTotal);
            // For a total of 1000, 250 bytes done gives 25, and 1200 bytes done after the file
            // grew gives 100.
            options.Progress->store(static_cast<int>(percent));
        }
        if (!options.NoYield) {
            YieldAfterChunk();
        }
        // A short read marks the end of the data. Stopping as soon as done reaches the limit
        // avoids one more read of zero bytes. Without a limit, data whose size is a whole number
        // of chunks ends with a read returning 0, which Update ignores.
        if (static_cast<std::size_t>(got) < want || (options.Limit && done == *options.Limit)) {
            break;
        }
    }
    // The data ended before the limit was reached, so a 100-byte range over 60 remaining bytes
    // fails.
    if (options.Limit && done < *options.Limit) {
        return THashOutcome::Failed;
    }
    return THashOutcome::Done;
}

// Hashes from `offset` and puts the stream back where it was, error state cleared.
bool HashStream(std::istream& stream, std::int64_t offset, const THashOptions& options, TSHA1Digest& digest) {
    digest = {};
    stream.clear();
    const std::istream::pos_type saved = stream.tellg();
    // tellg fails on a stream that cannot report its position, and in that case nothing is read.
    if (saved == std::istream::pos_type(-1)) {
        stream.clear();
        return false;
    }
    THashOutcome outcome = THashOutcome::Failed;
    TSHA1Context ctx;
    stream.seekg(static_cast<std::streamoff>(offset));
    // A failed seek leaves the outcome as Failed, but the stream is still restored below.
    if (!stream.fail()) {
        outcome = HashChunks(ctx, options, [&stream](std::byte* buffer, std::size_t length) -> std::int64_t {
            stream.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(length));
            // A read that reaches the end sets eofbit and failbit, with gcount holding the bytes
            // read, so only badbit counts as an error.
            if (stream.bad()) {
                return -1;
            }
            return static_cast<std::int64_t>(stream.gcount());
        });
    }
    // clear comes first because seekg does nothing on a stream whose failbit is set, and the last
    // short read leaves it set.
    stream.clear();
    stream.seekg(saved);
    if (outcome != THashOutcome::Done) {
        return false;
    }
    digest = ctx.Final();
    return true;
}

bool HashFileRange(int fd, std::int64_t offset, std::int64_t length, TSHA1Digest& digest) {
    TSHA1Context ctx;
    THashOptions options;
    options.Limit = static_cast<std::uint64_t>(length);
    options.NoYield = true;
    std::int64_t position = offset;
    const THashOutcome outcome =
        HashChunks(ctx, options, [fd, &position](std::byte* buffer, std::size_t want) -> std::int64_t {
            const std::int64_t got = ReadAt(fd, buffer, want, position);
            // A failed read returns -1, which must not move the position.
            position += std::max<std::int64_t>(got, 0);
            return got;
        });
    if (outcome != THashOutcome::Done) {
        return false;
    }
    digest = ctx.Final();
    return true;
}

} // namespace

void TSHA1Context::TCtxFree::operator()(::evp_md_ctx_st* ctx) const {
    EVP_MD_CTX_free(ctx);
}

TSHA1Context::TSHA1Context() {
    // With the CPU extension no EVP context is made, and ctx_ staying null selects the built-in
    // path in Update, Peek and Final.
    if (HasSHA1Instructions()) {
        return;
    }
    ctx_.reset(EVP_MD_CTX_new());
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), Sha1Algorithm(), nullptr) != 1) {
        throw std::runtime_error("SHA-1 context cannot be set up");
    }
}

TSHA1Context::~TSHA1Context() {
    // Clears the running state and the buffered bytes, so no trace of the data outlives the
    // context.
    OPENSSL_cleanse(state_.data(), sizeof(state_));
    OPENSSL_cleanse(pending_.data(), pending_.size());
}

void TSHA1Context::Absorb(std::span<TSHA1Context* const> group, const std::uint8_t* data,
                          std::size_t length) {
    // Measured before total_ grows. UpdateAll only groups contexts whose totals agree modulo the
    // block size, so group[0] stands for all of them.
    const std::size_t used = group[0]->total_ % kSHA1BlockSize;
    for (TSHA1Context* ctx : group) {
        ctx->total_ += length;
    }
    if (used > 0) {
        // Tops up the partial block: with 60 bytes pending and 10 new ones, 4 bytes complete the
        // block and 6 are left over.
        const std::size_t take = std::min(kSHA1BlockSize - used, length);
        for (TSHA1Context* ctx : group) {
            std::memcpy(ctx->pending_.data() + used, data, take);
        }
        data += take;
        length -= take;
        // Still short of a full block, so the bytes wait in pending_.
        if (used + take < kSHA1BlockSize) {
            return;
        }
        // Earlier bytes differ between the contexts: one block each.
        for (TSHA1Context* ctx : group) {
            TSHA1State* const state = &ctx->state_;
            SHA1CompressBlocks({&state, 1}, ctx->pending_.data(), 1);
        }
    }
    // From here on the input is the same for every context, so full blocks are compressed for up
    // to two states per call over the same data; 130 fresh bytes give 2 blocks and leave 2 bytes.
    const std::size_t blocks = length / kSHA1BlockSize;
    if (blocks > 0) {
        std::array<TSHA1State*, 2> states{};
        std::size_t count = 0;
        for (TSHA1Context* ctx : group) {
            states[count++] = &ctx->state_;
            if (count == states.size()) {
                SHA1CompressBlocks({states.data(), count}, data, blocks);
                count = 0;
            }
        }
        if (count > 0) {
            SHA1CompressBlocks({states.data(), count}, data, blocks);
        }
        data += blocks * kSHA1BlockSize;
        length -= blocks * kSHA1BlockSize;
    }
    for (TSHA1Context* ctx : group) {
        // The leftover bytes, fewer than a block, start the next pending_ block at offset 0.
        std::memcpy(ctx->pending_.data(), data, length);
    }
}

void TSHA1Context::Update(const void* data, std::size_t length) {
    if (length == 0) {
        return;
    }
    if (ctx_) {
        if (EVP_DigestUpdate(ctx_.get(), data, length) != 1) {
            throw std::runtime_error("SHA-1 update failed");
        }
        return;
    }
    TSHA1Context* const self = this;
    Absorb({&self, 1}, static_cast<const std::uint8_t*>(data), length);
}

void TSHA1Context::UpdateAll(std::span<TSHA1Context* const> contexts, const void* data, std::size_t length) {
    if (length == 0) {
        return;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < contexts.size();) {
        TSHA1Context* const first = contexts[i];
        // Two contexts share the work only when both use the built-in path and sit at the same
        // point within their blocks. Any other context is updated alone with the same bytes.
        const bool pair = i + 1 < contexts.size() && !first->ctx_ && !contexts[i + 1]->ctx_ &&
                          first->total_ % kSHA1BlockSize == contexts[i + 1]->total_ % kSHA1BlockSize;
        if (pair) {
            Absorb(contexts.subspan(i, 2), bytes, length);
            i += 2;
        } else {
            first->Update(bytes, length);
            ++i;
        }
    }
}

TSHA1Digest TSHA1Context::Peek() const {
    // Finalising a copy leaves this context able to take more data.
    TSHA1Context copy;
    if (ctx_) {
        if (EVP_MD_CTX_copy_ex(copy.ctx_.get(), ctx_.get()) != 1) {
            throw std::runtime_error("SHA-1 context cannot be copied");
        }
    } else {
        copy.state_ = state_;
        copy.pending_ = pending_;
        copy.total_ = total_;
    }
    return copy.Final();
}

TSHA1Digest TSHA1Context::Final() {
    TSHA1Digest digest{};
    if (ctx_) {
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(ctx_.get(), digest.data(), &size) != 1 || size != kSHA1DigestSize) {
            throw std::runtime_error("SHA-1 final failed");
        }
        return digest;
    }
    // The bit count is taken now because the padding fed through Update below also raises total_.
    const std::uint64_t bits = total_ * 8;
    // 0x80, zeros up to 56 bytes modulo 64, then the length in bits.
    std::array<std::uint8_t, 2 * kSHA1BlockSize> tail{};
    const std::size_t used = total_ % kSHA1BlockSize;
    // Padding ends on a block boundary, with room for the 0x80 byte and the 8-byte length. With 3
    // bytes used, the tail is 61 bytes: 0x80, 52 zeros, then the length 24 big-endian. With 60
    // bytes used, a second block is needed and the tail is 68 bytes.
    const std::size_t padded = used < 56 ? kSHA1BlockSize : 2 * kSHA1BlockSize;
    tail[0] = 0x80;
    for (std::size_t i = 0; i < 8; ++i) {
        tail[padded - used - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
    }
    Update(tail.data(), padded - used);
    for (std::size_t i = 0; i < state_.size(); ++i) {
        for (std::size_t b = 0; b < 4; ++b) {
            // Each 32-bit state word is written out most significant byte first.
            digest[i * 4 + b] = static_cast<std::uint8_t>(state_[i] >> (24 - 8 * b));
        }
    }
    return digest;
}

TSHA1Digest SHA1Buffer(std::span<const std::byte> data) {
    TSHA1Context ctx;
    ctx.Update(data.data(), data.size());
    return ctx.Final();
}

TSHA1Digest SHA1Buffer(const void* data, std::size_t length) {
    TSHA1Context ctx;
    ctx.Update(data, length);
    return ctx.Final();
}

TSHA1Digest SHA1String(std::string_view bytes) {
    return SHA1Buffer(bytes.data(), bytes.size());
}

bool SHA1Stream(std::istream& stream, TSHA1Digest& digest, const std::atomic<bool>* cancel, bool noYield) {
    THashOptions options;
    options.Cancel = cancel;
    options.NoYield = noYield;
    return HashStream(stream, 0, options, digest);
}

bool SHA1StreamRange(std::istream& stream, std::int64_t offset, std::int64_t length, TSHA1Digest& digest,
                     const std::atomic<bool>* cancel, bool noYield) {
    // Non-positive lengths and negative offsets are refused with a zero digest, before the stream
    // is touched.
    if (length <= 0 || offset < 0) {
        digest = {};
        return false;
    }
    THashOptions options;
    options.Limit = static_cast<std::uint64_t>(length);
    options.Cancel = cancel;
    options.NoYield = noYield;
    return HashStream(stream, offset, options, digest);
}

bool SHA1File(const std::filesystem::path& fileName, TSHA1Digest& digest, std::atomic<int>* progress,
              bool noYield, const std::atomic<bool>* cancel) {
    digest = {};
    const TFileHandle file(fileName);
    struct stat info {};
    if (!file.IsOpen() || ::fstat(file.Get(), &info) != 0) {
        return false;
    }
    // Only a hint: the scan works the same without it.
    ::posix_fadvise(file.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    THashOptions options;
    options.Cancel = cancel;
    options.NoYield = noYield;
    options.Progress = progress;
    // A negative size counts as 0, which HashChunks reports as 100 percent at once.
    options.ProgressTotal = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
    TSHA1Context ctx;
    std::int64_t position = 0;
    const THashOutcome outcome =
        HashChunks(ctx, options, [&file, &position](std::byte* buffer, std::size_t want) -> std::int64_t {
            const std::int64_t got = ReadAt(file.Get(), buffer, want, position);
            position += std::max<std::int64_t>(got, 0);
            return got;
        });
    if (outcome != THashOutcome::Done) {
        return false;
    }
    digest = ctx.Final();
    return true;
}

TFileSegmentInfo PlanSampledSegments(std::int64_t fileSize) {
    TFileSegmentInfo info;
    info.FileSize = std::max<std::int64_t>(fileSize, 0);
    info.SegmentSize = kSampleSegmentSize;
    const std::int64_t full = info.FileSize / kSampleSegmentSize;
    const std::int64_t remainder = info.FileSize % kSampleSegmentSize;
    // With segment size S, a file of at most S bytes is one segment holding the whole file, empty
    // files included; larger files count a partial tail as one more segment. At 2.5 S the count is
    // 3 and the segments are 0, 1 and 2, the last one 0.5 S long. At 2 S the middle index is 0, so
    // only segments 0 and 1 are kept.
    std::int64_t count = 1;
    if (info.FileSize > kSampleSegmentSize) {
        count = full + (remainder > 0 ? 1 : 0);
    }
    // Beyond 2^31 segments (512 TiB) the record cannot describe the file.
    if (count > std::numeric_limits<std::int32_t>::max()) {
        // Segments stays empty, which SampledFileDigest treats as failure.
        return info;
    }
    info.SegmentCount = static_cast<std::int32_t>(count);
    const std::int32_t last = info.SegmentCount - 1;
    const std::int32_t middle = last / 2;
    for (const std::int32_t index : {0, middle, last}) {
        // Indexes come in the order 0, middle, last, so a duplicate is always next to the one
        // before it.
        if (!info.Segments.empty() && info.Segments.back().Index == index) {
            continue;
        }
        TFileSegmentInfo::TSegment segment;
        segment.Index = index;
        if (info.SegmentCount == 1) {
            segment.Length = info.FileSize;
        } else if (index == last && remainder > 0) {
            segment.Length = remainder;
        } else {
            segment.Length = kSampleSegmentSize;
        }
        info.Segments.push_back(segment);
    }
    return info;
}

bool SampledFileDigest(const std::filesystem::path& fileName, TSHA1Digest& digest, TFileSegmentInfo* info) {
    digest = {};
    const TFileHandle file(fileName);
    struct stat status {};
    if (!file.IsOpen() || ::fstat(file.Get(), &status) != 0) {
        return false;
    }
    TFileSegmentInfo plan = PlanSampledSegments(status.st_size);
    bool ok = !plan.Segments.empty();
    std::array<std::uint8_t, 3 * kSHA1DigestSize> joined{};
    std::size_t joinedSize = 0;
    for (TFileSegmentInfo::TSegment& segment : plan.Segments) {
        const std::int64_t offset = static_cast<std::int64_t>(segment.Index) * kSampleSegmentSize;
        // An empty file gives a single segment of length 0, which fails here.
        if (segment.Length <= 0 || !HashFileRange(file.Get(), offset, segment.Length, segment.Digest)) {
            ok = false;
            break;
        }
        std::copy(segment.Digest.begin(), segment.Digest.end(), joined.begin() + joinedSize);
        joinedSize += kSHA1DigestSize;
    }
    if (ok) {
        // The result is the SHA-1 of the segment digests laid end to end, at most three of them.
        digest = SHA1Buffer(joined.data(), joinedSize);
    }
    OPENSSL_cleanse(joined.data(), joined.size());
    // The plan is handed over even on failure, carrying the digests of the segments hashed so far.
    if (info != nullptr) {
        *info = std::move(plan);
    }
    return ok;
}

bool SameDigest(const TSHA1Digest& a, const TSHA1Digest& b) {
    return a == b;
}

std::uint32_t DigestByteSum(const TSHA1Digest& digest) {
    std::uint32_t sum = 0;
    for (const std::uint8_t b : digest) {
        sum += b;
    }
    // At most 20 bytes of up to 255 each, so the sum stays within 5100.
    return sum;
}

bool IsZeroDigest(const TSHA1Digest& digest) {
    return std::all_of(digest.begin(), digest.end(), [](std::uint8_t b) { return b == 0; });
}

std::string DigestToHex(const TSHA1Digest& digest) {
    // Upper-case digits, two per byte, high nibble first.
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(2 * kSHA1DigestSize);
    for (const std::uint8_t b : digest) {
        hex.push_back(kDigits[b >> 4]);
        hex.push_back(kDigits[b & 0x0F]);
    }
    return hex;
}

TSHA1Digest HexToDigest(std::string_view hex) {
    TSHA1Digest digest{};
    // A wrong length, or any character HexDigitValue rejects, gives an all-zero digest.
    if (hex.size() != 2 * kSHA1DigestSize) {
        return digest;
    }
    for (std::size_t i = 0; i < kSHA1DigestSize; ++i) {
        const int high = HexDigitValue(hex[2 * i]);
        const int low = HexDigitValue(hex[2 * i + 1]);
        if (high < 0 || low < 0) {
            return TSHA1Digest{};
        }
        digest[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return digest;
}

void SetMainThreadYieldHook(std::function<void()> hook) {
    TMainThreadState& state = MainThreadState();
    // An empty function is stored as null, and the shared pointer is built before the lock is
    // taken.
    auto shared = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
    const std::lock_guard<std::mutex> lock(state.Mutex);
    state.Hook = std::move(shared);
}

void MarkMainThread(std::thread::id id) {
    // Replaces any earlier mark; from then on only this thread runs the hook.
    MainThreadState().MainThread.store(id);
}

} // namespace ravix
