/*
 * Tests the SHA-1 helpers: one-shot string and buffer digests, stream, stream-range and file
 * digests that read in 16384-byte chunks, the incremental TSHA1Context, and hex conversion.
 * Results are checked against published test vectors and libcrypto's EVP_Digest. The sampled file
 * digest plans first, middle and last segments of a file, hashes each, and hashes the joined
 * segment digests; sparse files let the multi-GiB cases run at little disk cost. The chunked
 * readers share global state, a main-thread mark and a yield hook, which TYieldTest resets after
 * each test. Cancel flags and progress counters are passed in by the caller.
 */
#include "core/SHA1.h"

#include "support/TempDir.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

namespace ravix {
namespace {

namespace fs = std::filesystem;

// The 1 GiB plan below expects 4096 segments, so kSeg is one 4096th of a GiB.
constexpr std::int64_t kSeg = kSampleSegmentSize;
constexpr std::int64_t kGiB = std::int64_t{1} << 30;

// Compared below with DigestToHex(SHA1String("")), the upper-case hex digest of zero bytes.
const char* const kEmptyHex = "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709";

// Each byte is the top byte of a 32-bit linear congruential step, so the same seed always gives
// the same bytes and different seeds give different data.
std::string Pattern(std::size_t length, std::uint32_t seed) {
    std::string out(length, '\0');
    std::uint32_t x = seed;
    for (char& c : out) {
        x = x * 1103515245U + 12345U;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

using test::TTempDir;

// A failed ASSERT here returns only from this helper; the calling test goes on with whatever was
// written.
void WriteFile(const fs::path& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    ASSERT_TRUE(out.good());
}

struct TWrite {
    std::int64_t Offset;
    std::string Bytes;
};

// A file of `size` bytes that holds data only where `writes` put it; the rest
// is a hole, so even files of many GiB cost a few blocks.
bool MakeSparseFile(const fs::path& path, std::int64_t size, const std::vector<TWrite>& writes) {
    // ftruncate sets the full size without writing, so gaps read back as zeros. Every pwrite must
    // write all its bytes. Any failure makes the result false but still closes fd, and callers
    // skip the test when it is false.
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    for (const TWrite& w : writes) {
        ok = ok && ::pwrite(fd, w.Bytes.data(), w.Bytes.size(), static_cast<off_t>(w.Offset)) ==
                       static_cast<ssize_t>(w.Bytes.size());
    }
    ::close(fd);
    return ok;
}

// A short read is reported as a non-fatal failure, and the tail of the result stays zero-filled.
std::string ReadRange(const fs::path& path, std::int64_t offset, std::int64_t length) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string out(static_cast<std::size_t>(length), '\0');
    in.read(out.data(), static_cast<std::streamsize>(length));
    EXPECT_EQ(in.gcount(), length);
    return out;
}

struct TFipsVector {
    const char* Name;
    std::string Message;
    const char* Hex;
};

std::vector<TFipsVector> FipsVectors() {
    return {{"abc", "abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
            {"448-bit message", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
             "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
            // Spans 62 chunks of 16384 bytes with a short tail.
            {"one million a", std::string(1000000, 'a'), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"}};
}

// Each vector is digested through every entry point, including a range inside a padded stream and
// a padded file.
TEST(SHA1Test, FipsVectorsThroughEveryEntryPoint) {
    const TTempDir dir;
    for (const TFipsVector& v : FipsVectors()) {
        SCOPED_TRACE(v.Name);
        const TSHA1Digest expected = HexToDigest(v.Hex);
        // A literal that fails to parse comes back as the zero digest, which would make every
        // comparison below meaningless.
        ASSERT_FALSE(IsZeroDigest(expected));

        EXPECT_EQ(SHA1String(v.Message), expected);
        EXPECT_EQ(SHA1Buffer(v.Message.data(), v.Message.size()), expected);
        EXPECT_EQ(SHA1Buffer(std::as_bytes(std::span(v.Message))), expected);

        TSHA1Digest digest{};
        std::istringstream stream(v.Message);
        // The trailing arguments are no cancel flag and no-yield set, so the yield hook is never
        // called in this test.
        EXPECT_TRUE(SHA1Stream(stream, digest, nullptr, true));
        EXPECT_EQ(digest, expected);

        // Embedded at an odd offset so the range neither starts nor ends on a chunk edge.
        const std::string padded = Pattern(16383, 1) + v.Message + Pattern(7, 2);
        std::istringstream paddedStream(padded);
        EXPECT_TRUE(SHA1StreamRange(paddedStream, 16383, static_cast<std::int64_t>(v.Message.size()), digest,
                                    nullptr, true));
        EXPECT_EQ(digest, expected);

        const fs::path file = dir / "vector";
        WriteFile(file, v.Message);
        EXPECT_TRUE(SHA1File(file, digest, nullptr, true));
        EXPECT_EQ(digest, expected);

        WriteFile(file, padded);
        std::ifstream fileStream(file, std::ios::binary);
        EXPECT_TRUE(SHA1StreamRange(fileStream, 16383, static_cast<std::int64_t>(v.Message.size()), digest,
                                    nullptr, true));
        EXPECT_EQ(digest, expected);
    }
}

TEST(SHA1Test, ChunkedEntryPointsAgreeWithOneShotAroundChunkEdges) {
    const TTempDir dir;
    // Lengths sit around the 16384-byte chunk edge: empty, one byte, one under, exact, one over,
    // two chunks, two plus one, and five plus one.
    constexpr std::array<std::size_t, 8> kLengths{0, 1, 16383, 16384, 16385, 32768, 32769, 5 * 16384 + 1};
    for (const std::size_t length : kLengths) {
        SCOPED_TRACE(length);
        const std::string data = Pattern(length, static_cast<std::uint32_t>(length) + 3);
        const TSHA1Digest expected = SHA1String(data);
        TSHA1Digest digest{};

        std::istringstream stream(data);
        EXPECT_TRUE(SHA1Stream(stream, digest, nullptr, true));
        EXPECT_EQ(digest, expected);

        const fs::path file = dir / "data";
        WriteFile(file, data);
        EXPECT_TRUE(SHA1File(file, digest, nullptr, true));
        EXPECT_EQ(digest, expected);
    }
    EXPECT_EQ(DigestToHex(SHA1String("")), kEmptyHex);
}

// libcrypto's one-shot digest: the reference for our own block code.
TSHA1Digest ReferenceDigest(std::string_view data) {
    // EVP_Digest returns 1 on success; the reported size is not checked because TSHA1Digest
    // already fixes the length.
    TSHA1Digest digest{};
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha1(), nullptr), 1);
    return digest;
}

// Feeds `data` to `update` in pieces of `chunk` bytes.
template <typename TUpdate>
void FeedInChunks(std::string_view data, std::size_t chunk, TUpdate&& update) {
    // substr clamps the last piece to the bytes left, so it may be shorter than chunk. Empty data
    // calls update no times.
    for (std::size_t at = 0; at < data.size(); at += chunk) {
        update(data.substr(at, chunk));
    }
}

TEST(SHA1ContextTest, AgreesWithLibcryptoAtEveryBlockEdgeHoweverTheBytesAreSplit) {
    // SHA-1 padding adds a 0x80 byte and an 8-byte length, so 55 is the longest tail that fits in
    // one final 64-byte block and 56 forces an extra block. 119 and 120 repeat that edge one block
    // later.
    constexpr std::array<std::size_t, 16> kLengths{0,   1,   55,  56,  57,   63,         64,     65,
                                                   119, 120, 128, 129, 1000, 65536 + 17, 3 * 64, 1 << 20};
    constexpr std::array<std::size_t, 7> kChunks{1, 7, 63, 64, 65, 4096, 1 << 20};
    for (const std::size_t length : kLengths) {
        const std::string data = Pattern(length, static_cast<std::uint32_t>(length) + 11);
        const TSHA1Digest expected = ReferenceDigest(data);
        for (const std::size_t chunk : kChunks) {
            // Feeding a mebibyte one byte at a time is skipped to keep the test short.
            if (chunk == 1 && length > 4096) {
                continue;
            }
            SCOPED_TRACE(testing::Message() << "length " << length << ", chunk " << chunk);
            TSHA1Context ctx;
            FeedInChunks(data, chunk, [&](std::string_view part) { ctx.Update(part.data(), part.size()); });
            EXPECT_EQ(ctx.Final(), expected);
        }
    }
}

// A running upload publishes the digest of what it sent so far and goes on hashing.
TEST(SHA1ContextTest, PeekGivesTheDigestSoFarAndTheContextGoesOn) {
    const std::string data = Pattern(70000, 9);
    // Cuts cover nothing hashed yet, the last length that fits one padded block, a whole block,
    // one past it, and the full data, where the second Update gets zero bytes.
    for (const std::size_t cut : {std::size_t{0}, std::size_t{55}, std::size_t{64}, std::size_t{65},
                                  std::size_t{4096}, data.size()}) {
        SCOPED_TRACE(testing::Message() << "cut " << cut);
        TSHA1Context ctx;
        ctx.Update(data.data(), cut);
        EXPECT_EQ(ctx.Peek(), ReferenceDigest(data.substr(0, cut)));
        // Peek twice: if Peek finalized the live context, the second look or the final digest
        // would differ.
        EXPECT_EQ(ctx.Peek(), ReferenceDigest(data.substr(0, cut))) << "a second look changed the context";
        ctx.Update(data.data() + cut, data.size() - cut);
        EXPECT_EQ(ctx.Final(), ReferenceDigest(data));
    }
}

TEST(SHA1ContextTest, UpdateAllGivesEachContextTheDigestOfWhatItSaw) {
    // Each context first sees bytes of its own, then all see the same bytes.
    // Equal phases (bytes seen modulo 64) share a pass; unequal ones cannot.
    struct TCase {
        const char* Name;
        std::vector<std::size_t> OwnPrefixes;
    };
    // 128 and 0 are both multiples of 64, and 70 and 6 both leave 6, so those pairs share a phase;
    // 100 leaves 36 against 0. In the last case two contexts share phase 0 and one sits at 3.
    const std::vector<TCase> cases{
        {"two fresh", {0, 0}},
        {"a segment starting inside a whole-file digest", {128, 0}},
        {"same phase, different earlier bytes", {70, 6}},
        {"different phases", {100, 0}},
        {"one context", {5}},
        {"three contexts", {64, 0, 3}},
    };
    const std::string shared = Pattern(300000, 77);
    for (const TCase& c : cases) {
        // A chunk of 1000 is not a multiple of 64, so each call leaves a partial block behind; the
        // larger chunks test long runs and one single call.
        for (const std::size_t chunk : {std::size_t{1000}, std::size_t{65536}, shared.size()}) {
            SCOPED_TRACE(testing::Message() << c.Name << ", chunk " << chunk);
            std::vector<std::string> seen;
            std::vector<std::unique_ptr<TSHA1Context>> owned;
            std::vector<TSHA1Context*> contexts;
            for (std::size_t i = 0; i < c.OwnPrefixes.size(); ++i) {
                seen.push_back(Pattern(c.OwnPrefixes[i], static_cast<std::uint32_t>(i) + 500));
                // Each context lives on the heap so the raw pointers in contexts stay valid while
                // owned grows.
                owned.push_back(std::make_unique<TSHA1Context>());
                owned.back()->Update(seen.back().data(), seen.back().size());
                contexts.push_back(owned.back().get());
            }
            FeedInChunks(shared, chunk, [&](std::string_view part) {
                TSHA1Context::UpdateAll(contexts, part.data(), part.size());
            });
            for (std::size_t i = 0; i < contexts.size(); ++i) {
                // Each context must end with the digest of its own prefix followed by all the
                // shared bytes.
                EXPECT_EQ(contexts[i]->Final(), ReferenceDigest(seen[i] + shared)) << "context " << i;
            }
        }
    }
}

TEST(SHA1Test, RangesAtOddOffsetsMatchTheirBytes) {
    struct TCase {
        std::int64_t Offset;
        std::int64_t Length;
    };
    // {16383, 16385} starts one byte before the first chunk edge and ends exactly on the second,
    // at 32768. {119999, 1} is the last byte of the 120000-byte data.
    constexpr std::array<TCase, 7> kCases{{{0, 1},
                                           {1, 16384},
                                           {16383, 16385},
                                           {16384, 16384},
                                           {7, 100000},
                                           {12345, 3 * 16384 + 17},
                                           {119999, 1}}};
    const std::string data = Pattern(120000, 9);
    for (const TCase& c : kCases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.Offset << " length " << c.Length);
        std::istringstream stream(data);
        TSHA1Digest digest{};
        EXPECT_TRUE(SHA1StreamRange(stream, c.Offset, c.Length, digest, nullptr, true));
        EXPECT_EQ(digest, SHA1String(std::string_view(data).substr(static_cast<std::size_t>(c.Offset),
                                                                   static_cast<std::size_t>(c.Length))));
    }
}

// SHA1Stream hashes from offset 0 whatever the current position, then puts the position back.
TEST(SHA1Test, StreamDigestsStartAtZeroAndRestoreThePosition) {
    const std::string data = Pattern(40000, 4);
    std::istringstream stream(data);
    stream.seekg(12345);
    TSHA1Digest digest{};
    ASSERT_TRUE(SHA1Stream(stream, digest, nullptr, true));
    EXPECT_EQ(digest, SHA1String(data));
    EXPECT_EQ(stream.tellg(), 12345);
    EXPECT_TRUE(stream.good());

    ASSERT_TRUE(SHA1StreamRange(stream, 100, 30000, digest, nullptr, true));
    EXPECT_EQ(stream.tellg(), 12345);
    EXPECT_TRUE(stream.good());

    // A stream already read to its end still hashes, and is left at its end.
    std::string sink(data.size() + 1, '\0');
    stream.read(sink.data(), static_cast<std::streamsize>(sink.size()));
    ASSERT_TRUE(stream.eof());
    // Reading one byte past the end set eofbit and failbit, and tellg gives -1 while failbit is
    // set, so the check below also shows the flags were cleared.
    ASSERT_TRUE(SHA1Stream(stream, digest, nullptr, true));
    EXPECT_EQ(digest, SHA1String(data));
    EXPECT_EQ(stream.tellg(), static_cast<std::streamoff>(data.size()));
}

TEST(SHA1Test, RangeFailuresGiveZeroDigestAndKeepThePosition) {
    struct TCase {
        const char* Name;
        std::int64_t Offset;
        std::int64_t Length;
    };
    // 1000 bytes in the stream.
    constexpr std::array<TCase, 6> kCases{{{"zero length", 0, 0},
                                           {"negative length", 0, -5},
                                           {"negative offset", -1, 10},
                                           {"ends past the data", 990, 11},
                                           {"starts at the end", 1000, 1},
                                           {"starts past the end", 5000, 1}}};
    // 990 + 11 is 1001, one past the end; the final check shows 990 + 10, ending exactly at 1000,
    // succeeds.
    const std::string data = Pattern(1000, 5);
    for (const TCase& c : kCases) {
        SCOPED_TRACE(c.Name);
        std::istringstream stream(data);
        stream.seekg(17);
        // The stale digest is nonzero, so the zero check proves the failure overwrote the output.
        TSHA1Digest digest = SHA1String("stale");
        EXPECT_FALSE(SHA1StreamRange(stream, c.Offset, c.Length, digest, nullptr, true));
        EXPECT_TRUE(IsZeroDigest(digest));
        EXPECT_EQ(stream.tellg(), 17);
    }
    std::istringstream stream(data);
    TSHA1Digest digest{};
    EXPECT_TRUE(SHA1StreamRange(stream, 990, 10, digest, nullptr, true)) << "exactly up to the end";
}

TEST(SHA1Test, MissingOrUnreadableFilesFail) {
    const TTempDir dir;
    TSHA1Digest digest = SHA1String("stale");
    EXPECT_FALSE(SHA1File((dir / "missing"), digest, nullptr, true));
    EXPECT_TRUE(IsZeroDigest(digest));
    // Appending an empty part gives the folder's own path with a trailing separator, so this opens
    // a directory.
    EXPECT_FALSE(SHA1File((dir / ""), digest, nullptr, true)) << "a folder is not a file";
    EXPECT_FALSE(SampledFileDigest((dir / "missing"), digest));
    EXPECT_TRUE(IsZeroDigest(digest));
}

TEST(SHA1Test, EmptyFileHashesButHasNoSampledDigest) {
    const TTempDir dir;
    const fs::path file = dir / "empty";
    WriteFile(file, "");
    // Starting at -1 shows the 100 was written by SHA1File and not left from an earlier value.
    std::atomic<int> progress{-1};
    TSHA1Digest digest{};
    EXPECT_TRUE(SHA1File(file, digest, &progress, true));
    EXPECT_EQ(DigestToHex(digest), kEmptyHex);
    EXPECT_EQ(progress.load(), 100);

    TFileSegmentInfo info;
    // Zero bytes give no sampled digest, yet info still describes one segment of length 0.
    EXPECT_FALSE(SampledFileDigest(file, digest, &info));
    EXPECT_TRUE(IsZeroDigest(digest));
    EXPECT_EQ(info.SegmentCount, 1);
    ASSERT_EQ(info.Segments.size(), 1U);
    EXPECT_EQ(info.Segments[0].Length, 0);
}

// Tests that install the main-thread yield hook put the global state back.
class TYieldTest : public testing::Test {
protected:
    void TearDown() override {
        // Passing a default thread id leaves no thread marked, so later tests start with neither a
        // hook nor a main thread.
        SetMainThreadYieldHook(nullptr);
        MarkMainThread(std::thread::id{});
    }
};

TEST_F(TYieldTest, HookRunsPerChunkOnlyOnTheMarkedThreadAndOnlyWhenYielding) {
    const std::string data = Pattern(3 * 16384 + 1, 6); // four chunks
    std::atomic<int> calls{0};
    SetMainThreadYieldHook([&calls] { ++calls; });
    TSHA1Digest digest{};

    std::istringstream unmarked(data);
    EXPECT_TRUE(SHA1Stream(unmarked, digest));
    EXPECT_EQ(calls.load(), 0) << "no thread is marked as main";

    MarkMainThread();
    std::istringstream noYield(data);
    EXPECT_TRUE(SHA1Stream(noYield, digest, nullptr, true));
    EXPECT_EQ(calls.load(), 0) << "no-yield skips the hook";

    std::istringstream yielding(data);
    EXPECT_TRUE(SHA1Stream(yielding, digest));
    // One hook call per chunk: three full chunks and a one-byte fourth.
    EXPECT_EQ(calls.load(), 4);
    EXPECT_EQ(digest, SHA1String(data));

    calls = 0;
    std::thread worker([&] {
        std::istringstream other(data);
        TSHA1Digest workerDigest{};
        EXPECT_TRUE(SHA1Stream(other, workerDigest));
    });
    worker.join();
    EXPECT_EQ(calls.load(), 0) << "a background thread only sleeps";
}

// The hook sets the flag on its third call. The flag is checked after a chunk is read and before
// the hook runs, so the digest stops before a fourth call. The failure zeroes the digest and
// restores the position.
TEST_F(TYieldTest, CancelStopsAfterTheCurrentChunkAndRestoresThePosition) {
    const std::string data = Pattern(10 * 16384, 7);
    std::atomic<bool> cancel{false};
    int calls = 0;
    MarkMainThread();
    SetMainThreadYieldHook([&] {
        if (++calls == 3) {
            cancel = true;
        }
    });

    std::istringstream stream(data);
    stream.seekg(999);
    TSHA1Digest digest{};
    EXPECT_FALSE(SHA1Stream(stream, digest, &cancel));
    EXPECT_EQ(calls, 3) << "the fourth chunk saw the flag before yielding";
    EXPECT_TRUE(IsZeroDigest(digest));
    EXPECT_EQ(stream.tellg(), 999);
    EXPECT_TRUE(stream.good());

    calls = 0;
    cancel = false;
    // The range from offset 5 spans nine chunks and stops at the same point.
    EXPECT_FALSE(SHA1StreamRange(stream, 5, 9 * 16384, digest, &cancel));
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(stream.tellg(), 999);

    // A flag set before the call still lets the first chunk be read, then stops.
    calls = 0;
    EXPECT_FALSE(SHA1Stream(stream, digest, &cancel));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(stream.tellg(), 999);
}

TEST_F(TYieldTest, FileProgressClimbsToHundredAndCanCancelMidway) {
    const TTempDir dir;
    const fs::path file = dir / "progress";
    // 64 * 16384 + 100 is 1048676 bytes: 64 full chunks and a 100-byte 65th, so the hook runs 65
    // times.
    const std::string data = Pattern(64 * 16384 + 100, 8);
    WriteFile(file, data);

    std::atomic<int> progress{-1};
    std::vector<int> seen;
    MarkMainThread();
    SetMainThreadYieldHook([&] { seen.push_back(progress.load()); });
    TSHA1Digest digest{};
    ASSERT_TRUE(SHA1File(file, digest, &progress));
    EXPECT_EQ(digest, SHA1String(data));
    EXPECT_EQ(progress.load(), 100);
    ASSERT_EQ(seen.size(), 65U);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.front(), 1); // 16384 * 100 / 1048676, truncated
    // After chunk 64 the progress is 64 * 16384 * 100 / 1048676, just under 100, so truncation
    // gives 99. Only the short last chunk reaches 100.
    EXPECT_EQ(seen[63], 99);
    EXPECT_EQ(seen.back(), 100);

    // The cancel flag raised from the progress path ends the digest.
    std::atomic<bool> cancel{false};
    seen.clear();
    SetMainThreadYieldHook([&] {
        seen.push_back(progress.load());
        if (progress.load() >= 50) {
            cancel = true;
        }
    });
    // Arguments are progress, no-yield off so the hook runs, and the cancel flag.
    EXPECT_FALSE(SHA1File(file, digest, &progress, false, &cancel));
    EXPECT_TRUE(IsZeroDigest(digest));
    ASSERT_FALSE(seen.empty());
    // After 32 chunks the progress is 52428800 / 1048676, which truncates to 49, so 50 itself
    // never appears. Chunk 33 gives 51 and sets the flag.
    EXPECT_EQ(seen.back(), 51); // first value at or past 50: 33 chunks
    EXPECT_EQ(progress.load(), 51) << "no chunk was counted after the cancel";
}

TEST(SHA1HexTest, DigestToHexIsUpperCaseAndRoundTrips) {
    TSHA1Digest ones{};
    ones.fill(0xFF);
    // Bytes i * 13 + 1 make every byte differ and include both digits and letters in hex.
    TSHA1Digest counting{};
    for (std::size_t i = 0; i < counting.size(); ++i) {
        counting[i] = static_cast<std::uint8_t>(i * 13 + 1);
    }
    const std::array<TSHA1Digest, 4> digests{SHA1String("abc"), TSHA1Digest{}, ones, counting};
    for (const TSHA1Digest& d : digests) {
        const std::string hex = DigestToHex(d);
        SCOPED_TRACE(hex);
        EXPECT_EQ(hex.size(), 40U);
        EXPECT_EQ(HexToDigest(hex), d);
    }
    EXPECT_EQ(DigestToHex(SHA1String("abc")), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    EXPECT_EQ(DigestToHex(counting), "010E1B2835424F5C697683909DAAB7C4D1DEEBF8");
}

TEST(SHA1HexTest, HexToDigestAcceptsEitherCaseAndRejectsEverythingElse) {
    const TSHA1Digest abc = SHA1String("abc");
    struct TCase {
        const char* Name;
        std::string Input;
        bool GivesAbc;
    };
    const std::string upper = "A9993E364706816ABA3E25717850C26C9CD0D89D";
    auto with = [&upper](std::size_t at, char c) {
        std::string s = upper;
        s[at] = c;
        return s;
    };
    // Only exactly 40 hex digits, in either case, parse. The bad-character cases keep the length
    // at 40, including the embedded NUL and the 0x prefix, so only the per-character check can
    // reject them.
    const std::array<TCase, 12> cases{{
        {"upper case", upper, true},
        {"lower case", "a9993e364706816aba3e25717850c26c9cd0d89d", true},
        {"mixed case", "a9993E364706816aBA3E25717850c26C9CD0D89d", true},
        {"39 characters", upper.substr(0, 39), false},
        {"41 characters", upper + "0", false},
        {"empty", "", false},
        {"non-hex first", with(0, 'G'), false},
        {"non-hex middle", with(21, 'z'), false},
        {"non-hex last", with(39, '.'), false},
        {"space inside", with(10, ' '), false},
        {"0x prefix in 40", "0x" + upper.substr(2), false},
        {"NUL inside", with(5, '\0'), false},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TSHA1Digest d = HexToDigest(c.Input);
        if (c.GivesAbc) {
            EXPECT_TRUE(SameDigest(d, abc));
        } else {
            EXPECT_TRUE(IsZeroDigest(d));
        }
    }
}

TEST(SHA1HexTest, SameAndZeroLookAtEveryByte) {
    // One bit is set at the last byte and one at the top of the first byte, so both ends of the 20
    // bytes must be compared.
    TSHA1Digest last{};
    last[19] = 1;
    TSHA1Digest first{};
    first[0] = 0x80;
    EXPECT_TRUE(IsZeroDigest(TSHA1Digest{}));
    EXPECT_FALSE(IsZeroDigest(last));
    EXPECT_FALSE(IsZeroDigest(first));
    EXPECT_TRUE(SameDigest(last, last));
    EXPECT_FALSE(SameDigest(last, TSHA1Digest{}));
    EXPECT_FALSE(SameDigest(first, last));
}

TEST(SampledDigestTest, SegmentPlanFollowsTheFileSize) {
    struct TSampled {
        std::int32_t Index;
        std::int64_t Length;
    };
    struct TCase {
        const char* Name;
        std::int64_t Size;
        std::int32_t Count;
        std::vector<TSampled> Sampled;
    };
    // Count is the size divided by kSeg, rounded up. Sampled are segment 0, segment (count - 1) /
    // 2 and the last, with duplicates dropped, so two segments give just {0, 1}. For 9 GiB +
    // 12345: 36864 full segments plus 12345 bytes give 36865, middle 36864 / 2 = 18432, and a last
    // segment of 12345 bytes.
    const std::array<TCase, 9> cases{{
        {"one byte", 1, 1, {{0, 1}}},
        {"exactly one segment", kSeg, 1, {{0, kSeg}}},
        {"one byte more", kSeg + 1, 2, {{0, kSeg}, {1, 1}}},
        {"two segments", 2 * kSeg, 2, {{0, kSeg}, {1, kSeg}}},
        {"three segments", 3 * kSeg, 3, {{0, kSeg}, {1, kSeg}, {2, kSeg}}},
        {"four segments, short tail", 3 * kSeg + 5, 4, {{0, kSeg}, {1, kSeg}, {3, 5}}},
        {"1 GiB", kGiB, 4096, {{0, kSeg}, {2047, kSeg}, {4095, kSeg}}},
        {"past 2 GiB", 2 * kGiB + 1, 8193, {{0, kSeg}, {4096, kSeg}, {8192, 1}}},
        {"past 8 GiB", 9 * kGiB + 12345, 36865, {{0, kSeg}, {18432, kSeg}, {36864, 12345}}},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TFileSegmentInfo info = PlanSampledSegments(c.Size);
        EXPECT_EQ(info.FileSize, c.Size);
        EXPECT_EQ(info.SegmentSize, kSeg);
        EXPECT_EQ(info.SegmentCount, c.Count);
        ASSERT_EQ(info.Segments.size(), c.Sampled.size());
        for (std::size_t i = 0; i < c.Sampled.size(); ++i) {
            EXPECT_EQ(info.Segments[i].Index, c.Sampled[i].Index);
            EXPECT_EQ(info.Segments[i].Length, c.Sampled[i].Length);
        }
    }
}

class TSampledFileTest : public testing::Test {
protected:
    // The sampled digest worked out from the file's bytes, read independently.
    TSHA1Digest Expected(const fs::path& file,
                         const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges) {
        // Joins the raw 20-byte digest of each range, not their hex, in the order given, then
        // hashes the joined bytes.
        std::string joined;
        for (const auto& [offset, length] : ranges) {
            const TSHA1Digest d = SHA1String(ReadRange(file, offset, length));
            joined.append(reinterpret_cast<const char*>(d.data()), d.size());
        }
        return SHA1String(joined);
    }

    TTempDir dir_;
};

TEST_F(TSampledFileTest, DigestsTheSampledSegmentsOfRealFiles) {
    struct TCase {
        const char* Name;
        std::int64_t Size;
        bool Sparse;
        std::vector<TWrite> Writes;
        std::int32_t Count;
        std::vector<std::pair<std::int64_t, std::int64_t>> Ranges; // offset, length
    };
    // Non-sparse cases write only Writes.front(). In the sparse cases every write falls inside a
    // sampled segment; "tail" and "tail!" end exactly at the file size.
    const std::vector<TCase> cases{
        {"exactly one segment", kSeg, false, {{0, Pattern(kSeg, 21)}}, 1, {{0, kSeg}}},
        {"one byte more", kSeg + 1, false, {{0, Pattern(kSeg + 1, 22)}}, 2, {{0, kSeg}, {kSeg, 1}}},
        {"small file", 1000, false, {{0, Pattern(1000, 23)}}, 1, {{0, 1000}}},
        {"five segments",
         5 * kSeg - 3,
         false,
         {{0, Pattern(5 * kSeg - 3, 24)}},
         5,
         {{0, kSeg}, {2 * kSeg, kSeg}, {4 * kSeg, kSeg - 3}}},
        {"1 GiB sparse",
         kGiB,
         true,
         {{0, "head"}, {2047 * kSeg + 5, "middle"}, {4095 * kSeg + kSeg - 4, "tail"}},
         4096,
         {{0, kSeg}, {2047 * kSeg, kSeg}, {4095 * kSeg, kSeg}}},
        {"9 GiB sparse",
         9 * kGiB + 12345,
         true,
         {{1, "x"}, {18432 * kSeg + 100, "middle"}, {9 * kGiB + 12340, "tail!"}},
         36865,
         {{0, kSeg}, {18432 * kSeg, kSeg}, {36864 * kSeg, 12345}}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const fs::path file = dir_ / "sampled";
        if (c.Sparse) {
            if (!MakeSparseFile(file, c.Size, c.Writes)) {
                // GTEST_SKIP returns from the whole test, not just this case, so the sparse cases
                // are placed last where the regular files have already been checked.
                GTEST_SKIP() << "the temp folder cannot hold a sparse file of " << c.Size << " bytes";
            }
        } else {
            WriteFile(file, c.Writes.front().Bytes);
        }
        TSHA1Digest digest{};
        TFileSegmentInfo info;
        ASSERT_TRUE(SampledFileDigest(file, digest, &info));
        EXPECT_EQ(digest, Expected(file, c.Ranges));
        EXPECT_EQ(info.FileSize, c.Size);
        EXPECT_EQ(info.SegmentCount, c.Count);
        ASSERT_EQ(info.Segments.size(), c.Ranges.size());
        for (std::size_t i = 0; i < c.Ranges.size(); ++i) {
            // Index is promoted to 64 bits by kSeg, so 36864 * kSeg gives the true offset past 4
            // GiB without overflow.
            EXPECT_EQ(info.Segments[i].Index * kSeg, c.Ranges[i].first);
            EXPECT_EQ(info.Segments[i].Length, c.Ranges[i].second);
            EXPECT_EQ(info.Segments[i].Digest,
                      SHA1String(ReadRange(file, c.Ranges[i].first, c.Ranges[i].second)));
        }
        fs::remove(file);
    }
}

// Past 4 GiB the middle and last segments must be read at their true offsets:
// a byte there matters, while the same byte at the offset cut to 32 bits,
// which lies in a segment that is not sampled, does not.
TEST_F(TSampledFileTest, LargeFileIsSampledAtTrueSixtyFourBitOffsets) {
    constexpr std::int64_t kSize = 9 * kGiB + 12345;
    // Cut to 32 bits, kMiddle drops 4 GiB to 0.5 GiB + 100, inside segment 2048, and kLast drops 8
    // GiB to 1 GiB + 7, inside segment 4096. Neither segment is sampled.
    constexpr std::int64_t kMiddle = 18432 * kSeg + 100; // 4.5 GiB + 100
    constexpr std::int64_t kLast = 36864 * kSeg + 7;     // 9 GiB + 7
    constexpr std::int64_t kWrap = std::int64_t{1} << 32;
    const fs::path file = dir_ / "large";
    if (!MakeSparseFile(file, kSize, {{kMiddle, "M"}, {kLast, "L"}})) {
        GTEST_SKIP() << "the temp folder cannot hold a sparse file past 4 GiB";
    }
    TSHA1Digest base{};
    ASSERT_TRUE(SampledFileDigest(file, base));

    struct TCase {
        const char* Name;
        std::int64_t Offset;
        bool Changes;
    };
    constexpr std::array<TCase, 7> kCases{{
        {"middle segment", kMiddle, true},
        {"last segment", kLast, true},
        {"last byte of the file", kSize - 1, true},
        {"first segment", kSeg - 1, true},
        {"middle offset cut to 32 bits", kMiddle % kWrap, false},
        {"last offset cut to 32 bits", kLast % kWrap, false},
        {"second segment", kSeg, false},
    }};
    for (const TCase& c : kCases) {
        SCOPED_TRACE(c.Name);
        const std::string before = ReadRange(file, c.Offset, 1);
        // MakeSparseFile truncates first, so this rebuilds the base file with one extra byte. The
        // ASSERT_NE checks the byte read from the base file beforehand, so the write is a real
        // change.
        ASSERT_TRUE(MakeSparseFile(file, kSize, {{kMiddle, "M"}, {kLast, "L"}, {c.Offset, "\x5A"}}));
        ASSERT_NE(before, "\x5A");
        TSHA1Digest digest{};
        ASSERT_TRUE(SampledFileDigest(file, digest));
        EXPECT_EQ(!SameDigest(digest, base), c.Changes);
        // The base file is restored so each case changes exactly one byte relative to base.
        ASSERT_TRUE(MakeSparseFile(file, kSize, {{kMiddle, "M"}, {kLast, "L"}}));
    }
}

} // namespace
} // namespace ravix
