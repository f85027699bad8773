/*
 * Tests TP2SStream, which buffers written bytes and hands them to its OnData callback in whole
 * units of 4096 bytes, as the cases show, holding the rest until Flush. A recorder attached to
 * OnData logs each piece's offset and length. It files pieces seen during writes and during the
 * flush separately, and checks every byte against a pattern derived from its offset. Reset drops
 * waiting bytes and the offset counter. A callback that returns false makes Write report zero
 * bytes taken.
 */
#include "sources/P2SDownClass.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ravix {
namespace {

struct TPiece {
    std::int64_t Offset;
    std::int64_t Count;
    bool operator==(const TPiece&) const = default;
};

std::string Describe(const std::vector<TPiece>& pieces) {
    std::string text;
    for (const TPiece& p : pieces) {
        text += "(" + std::to_string(p.Offset) + "," + std::to_string(p.Count) + ")";
    }
    return text;
}

// Records what the stream hands on and checks the bytes against their offsets.
struct TRecorder {
    // Pieces handed on during Write calls; those during Flush go to Flushed.
    std::vector<TPiece> Written{};
    std::vector<TPiece> Flushed{};
    bool BytesMatch = true;
    // Set just before Flush, so the callback files the remaining pieces under Flushed.
    bool InFlush = false;

    void Attach(TP2SStream& stream) {
        // Byte i of the answer must equal i mod 251; 251 does not divide 4096, so a piece with a
        // wrong offset or stale bytes breaks the match.
        stream.OnData = [this](const std::byte* data, std::int64_t count, std::int64_t offset, bool) {
            (InFlush ? Flushed : Written).push_back({offset, count});
            for (std::int64_t i = 0; i < count; ++i) {
                BytesMatch = BytesMatch && data[i] == static_cast<std::byte>((offset + i) % 251);
            }
            return true;
        };
    }
};

// Starts the pattern at answer offset from, so consecutive calls continue one byte stream.
std::vector<std::byte> Source(std::int64_t from, std::int64_t count) {
    std::vector<std::byte> bytes(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<std::byte>((from + i) % 251);
    }
    return bytes;
}

struct TStreamCase {
    const char* Name;
    std::vector<std::int64_t> Writes;
    std::vector<TPiece> OnWrite;
    std::vector<TPiece> OnFlush;
};

TEST(P2SStreamTest, HandsOnWholeUnitsAndKeepsTheRemainder) {
    // A single full unit is held back until a later byte arrives. In the 10-then-524288 case, 4086
    // new bytes top the waiting 10 up to one unit. The next 520192 bytes, a whole number of units,
    // go out directly, and the last 10 wait for Flush (4086 + 520192 + 10 = 524288).
    const std::array<TStreamCase, 10> cases = {{
        {"exactly one unit stays", {4096}, {}, {{0, 4096}}},
        {"one byte more sends the unit", {4097}, {{0, 4096}}, {{4096, 1}}},
        {"small writes add up to a unit and stay", {1000, 3096}, {}, {{0, 4096}}},
        {"small writes crossing a unit", {100, 4000}, {{0, 4096}}, {{4096, 4}}},
        {"two exact units go together", {4096, 4096}, {{0, 4096}, {4096, 4096}}, {}},
        {"large aligned write goes whole", {8192}, {{0, 8192}}, {}},
        {"large write keeps its tail", {10000}, {{0, 8192}}, {{8192, 1808}}},
        {"tail topped up before a large write", {10, 524288}, {{0, 4096}, {4096, 520192}}, {{524288, 10}}},
        {"many one-kilobyte reads", {1024, 1024, 1024, 1024, 1024}, {{0, 4096}}, {{4096, 1024}}},
        {"nothing written, nothing flushed", {}, {}, {}},
    }};
    for (const TStreamCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TP2SStream stream;
        TRecorder recorder;
        recorder.Attach(stream);
        std::int64_t written = 0;
        for (std::int64_t size : c.Writes) {
            const std::vector<std::byte> bytes = Source(written, size);
            EXPECT_EQ(stream.Write(bytes.data(), bytes.size()), bytes.size());
            written += size;
            // After every write at most one unit waits.
            EXPECT_LE(stream.Buffered(), TP2SStream::kUnit);
        }
        // ResponseBytes counts every byte written, whether handed on or still waiting.
        EXPECT_EQ(stream.ResponseBytes(), written);
        recorder.InFlush = true;
        EXPECT_TRUE(stream.Flush());
        EXPECT_EQ(recorder.Written, c.OnWrite) << Describe(recorder.Written);
        EXPECT_EQ(recorder.Flushed, c.OnFlush) << Describe(recorder.Flushed);
        EXPECT_TRUE(recorder.BytesMatch);
        EXPECT_EQ(stream.Buffered(), 0);
    }
}

TEST(P2SStreamTest, ResetForgetsWaitingBytesAndCounters) {
    TP2SStream stream;
    TRecorder recorder;
    recorder.Attach(stream);
    const std::vector<std::byte> first = Source(0, 5000);
    stream.Write(first.data(), first.size());
    stream.Reset();
    EXPECT_EQ(stream.Buffered(), 0);
    EXPECT_EQ(stream.ResponseBytes(), 0);
    // The next answer counts from zero again; nothing of the last one comes out.
    const std::vector<std::byte> second = Source(0, 4097);
    stream.Write(second.data(), second.size());
    recorder.InFlush = true;
    stream.Flush();
    // The first piece was handed on by the 5000-byte write before Reset; only its 904-byte
    // remainder is dropped. The second answer's offsets start again at 0.
    EXPECT_EQ(recorder.Written, (std::vector<TPiece>{{0, 4096}, {0, 4096}}));
    EXPECT_EQ(recorder.Flushed, (std::vector<TPiece>{{4096, 1}}));
    EXPECT_TRUE(recorder.BytesMatch);
}

TEST(P2SStreamTest, ReceiverThatStopsMakesTheWriteFail) {
    struct TStopCase {
        const char* Name;
        std::int64_t Waiting;
        std::int64_t Write;
    };
    // Each write would hand on exactly one piece; refusing it must not look like success.
    const std::array<TStopCase, 3> cases = {{
        {"direct piece", 0, 8192},
        {"topped-up unit", 96, 4001},
        {"full unit waiting", 4096, 1},
    }};
    for (const TStopCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TP2SStream stream;
        int calls = 0;
        stream.OnData = [&](const std::byte*, std::int64_t, std::int64_t, bool) {
            ++calls;
            return false;
        };
        const std::vector<std::byte> waiting = Source(0, c.Waiting);
        if (!waiting.empty()) {
            ASSERT_EQ(stream.Write(waiting.data(), waiting.size()), waiting.size());
        }
        const std::vector<std::byte> bytes = Source(c.Waiting, c.Write);
        // The stream calls OnData once, gets false, and reports nothing taken.
        EXPECT_EQ(stream.Write(bytes.data(), bytes.size()), 0U);
        EXPECT_EQ(calls, 1);
    }
}

} // namespace
} // namespace ravix
