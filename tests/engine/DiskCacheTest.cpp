/*
 * Tests for TWriteCache, which holds pieces bound for a temp file and writes them out on Flush or
 * Detach, and for TWriteCacheMsg, which owns several caches and writes them out by total size and
 * age in CheckCaches or on its timer. TCachedFile pairs a temp file with a cache whose callback
 * records each write-out. For writes without error it reads the bytes back and compares them with
 * the position-based pattern, so the tests can assert offsets, run lengths and on-disk content
 * together. The cases cover run joining, per-segment flushes, cross-thread waits, overwrites,
 * write errors, detach, memory reuse, limits and removal.
 */
#include "engine/DiskCacheClass.h"
#include "engine/TempFile.h"
#include "support/PatternFile.h"
#include "support/TempDir.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>

namespace ravix {
namespace {

// One write-out as reported to the callback: length, file offset and error code. The defaulted ==
// lets a whole expected list be compared at once.
struct TWrite {
    std::int64_t Count;
    std::int64_t Position;
    int Error;
    bool OnDisk; // the bytes could be read back from the file when reported
    bool operator==(const TWrite&) const = default;
};

// A temp file with a cache and the write-outs its callback saw.
class TCachedFile {
public:
    // With an owner, the cache comes from the shared TWriteCacheMsg and counts toward its limits.
    // Without one, a standalone cache is made with no owner.
    TCachedFile(const std::filesystem::path& path, TWriteCacheMsg* owner) : path_(path) {
        EXPECT_EQ(file_.Create(path), TTempFile::TOpenStatus::Ok);
        // The hook runs first so a test can hold the flushing thread before anything is recorded.
        // The record is appended under mutex_ because the callback runs on the flushing thread
        // while the test reads Writes().
        auto callback = [this](TTempFile& stream, std::int64_t count, std::int64_t position, int error) {
            if (onWrite_) {
                onWrite_();
            }
            bool onDisk = false;
            if (error == 0) {
                // Because pattern bytes depend on the absolute position, a run written at the
                // wrong offset or with the wrong bytes yields OnDisk false.
                std::vector<std::byte> back(static_cast<std::size_t>(count));
                onDisk = stream.ReadAt(back, position) == count &&
                         back == test::PatternBytes(static_cast<std::uint64_t>(position), back.size());
            }
            const std::lock_guard lock(mutex_);
            writes_.push_back(TWrite{count, position, error, onDisk});
        };
        cache_ = owner != nullptr ? owner->GetCache(&file_, callback)
                                  : std::make_shared<TWriteCache>(&file_, callback, nullptr);
    }
    // Detach writes out whatever is still cached before file_ is destroyed along with the other
    // members.
    ~TCachedFile() { cache_->Detach(); }
    TCachedFile(const TCachedFile&) = delete;
    TCachedFile& operator=(const TCachedFile&) = delete;

    // Piece `piece` of the pattern, `length` bytes.
    bool AddPiece(std::int64_t piece, std::int32_t segment = 0, std::size_t length = 1024) {
        // Piece n starts at n*1024; for example, piece 5 is at 5120.
        const auto position = piece * 1024;
        return cache_->Add(test::PatternBytes(static_cast<std::uint64_t>(position), length), segment,
                           position);
    }
    bool AddBytes(std::int64_t position, std::size_t length, std::int32_t segment = 0) {
        return cache_->Add(test::PatternBytes(static_cast<std::uint64_t>(position), length), segment,
                           position);
    }
    // A copy is returned under the lock so callers can iterate while the flusher keeps appending.
    std::vector<TWrite> Writes() {
        const std::lock_guard lock(mutex_);
        return writes_;
    }
    std::int64_t WrittenBytes() {
        std::int64_t sum = 0;
        for (const TWrite& w : Writes()) {
            sum += w.Count;
        }
        return sum;
    }
    // Runs at the start of every write-out callback, on the flushing thread.
    void SetOnWrite(std::function<void()> hook) { onWrite_ = std::move(hook); }
    TWriteCache& Cache() { return *cache_; }
    TTempFile& File() { return file_; }
    std::vector<std::byte> Contents() const { return test::ReadFileBytes(path_); }

private:
    std::filesystem::path path_;
    TTempFile file_;
    std::shared_ptr<TWriteCache> cache_;
    std::function<void()> onWrite_;
    std::mutex mutex_;
    std::vector<TWrite> writes_;
};

TEST(DiskCacheTest, SizeLimitIsClamped) {
    struct TCase {
        std::int32_t Set;
        std::int32_t Stored;
    };
    // The stored value is clamped to 8..64 MiB, so -1 and 4 become 8 and 100 becomes 64. MaxBytes
    // is that value times 1048576.
    const std::array cases{TCase{4, 8},   TCase{-1, 8},  TCase{8, 8},
                           TCase{32, 32}, TCase{64, 64}, TCase{100, 64}};
    TWriteCacheMsg msg;
    EXPECT_EQ(msg.MaxSize(), 32);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Set);
        msg.SetMaxSize(c.Set);
        EXPECT_EQ(msg.MaxSize(), c.Stored);
        EXPECT_EQ(msg.MaxBytes(), static_cast<std::int64_t>(c.Stored) * 1048576);
    }
}

TEST(DiskCacheTest, WritesAreSortedAndJoinedIntoRunsOfAtMost64KiB) {
    struct TCase {
        const char* Name;
        std::vector<std::int64_t> Pieces; // in arrival order
        std::vector<TWrite> Expected;
    };
    // The pieces are sorted before joining: 5, 3, 4 become one 3072-byte run at 3072. 0 and 1 join
    // into a 2048-byte run at 0, and 5 is alone at 5120. A run caps at 64 KiB, so 70 pieces give
    // 65536 bytes at 0 and then 6144 at 65536.
    const std::array cases{
        TCase{"5, 3, 4 as one write at 3", {5, 3, 4}, {{3072, 3072, 0, true}}},
        TCase{"a gap splits the run", {0, 1, 5}, {{2048, 0, 0, true}, {1024, 5120, 0, true}}},
        TCase{"64 pieces fill the buffer exactly", {}, {{65536, 0, 0, true}}},
        TCase{"70 adjacent pieces", {}, {{65536, 0, 0, true}, {6144, 65536, 0, true}}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        test::TTempDir dir;
        TCachedFile file(dir / "f", nullptr);
        std::vector<std::int64_t> pieces = c.Pieces;
        if (pieces.empty()) {
            // An empty Pieces list means a generated case: 64 pieces when one write is expected,
            // 70 otherwise.
            const std::int64_t count = c.Expected.size() == 1 ? 64 : 70;
            for (std::int64_t i = count - 1; i >= 0; --i) {
                pieces.push_back(i); // backwards: sorting must put them in order
            }
        }
        for (const std::int64_t piece : pieces) {
            ASSERT_TRUE(file.AddPiece(piece));
        }
        EXPECT_EQ(file.Cache().CachedBytes(), static_cast<std::int64_t>(pieces.size()) * 1024);
        // Add never writes by itself; nothing reaches the file before Flush.
        EXPECT_TRUE(file.Writes().empty());
        // -1 flushes every segment.
        file.Cache().Flush(-1);
        EXPECT_EQ(file.Writes(), c.Expected);
        EXPECT_EQ(file.Cache().CachedBytes(), 0);
        const std::vector<std::byte> contents = file.Contents();
        for (const std::int64_t piece : pieces) {
            ASSERT_GE(contents.size(), static_cast<std::size_t>(piece * 1024 + 1024));
            EXPECT_EQ(std::vector<std::byte>(contents.begin() + piece * 1024,
                                             contents.begin() + piece * 1024 + 1024),
                      test::PatternBytes(static_cast<std::uint64_t>(piece * 1024), 1024));
        }
    }
}

TEST(DiskCacheTest, FlushBySegmentTakesOnlyThatSegment) {
    test::TTempDir dir;
    TCachedFile file(dir / "f", nullptr);
    // Segments of 4 pieces; pieces of segments 0 and 1 arrive interleaved.
    for (const std::int64_t piece : {4, 0, 5, 1, 6, 2}) {
        // piece/4 puts 4, 5, 6 in segment 1 and 0, 1, 2 in segment 0.
        ASSERT_TRUE(file.AddPiece(piece, static_cast<std::int32_t>(piece / 4)));
    }
    // Only segment 1's pieces, 4 to 6, go out, as one 3072-byte run at 4096. Segment 0's 3072
    // bytes stay cached.
    file.Cache().Flush(1);
    EXPECT_EQ(file.Writes(), (std::vector<TWrite>{{3072, 4096, 0, true}}));
    EXPECT_EQ(file.Cache().CachedBytes(), 3072);
    const std::vector<std::byte> contents = file.Contents();
    // The file is 4096 + 3072 = 7168 bytes long. Its first KiB reads as zeros because segment 0 is
    // still in the cache.
    EXPECT_EQ(contents.size(), 7168U);
    EXPECT_EQ(std::vector<std::byte>(contents.begin(), contents.begin() + 1024),
              std::vector<std::byte>(1024));
    file.Cache().Flush(7); // nothing of that segment
    EXPECT_EQ(file.Writes().size(), 1U);
    file.Cache().Flush(0);
    EXPECT_EQ(file.Writes().back(), (TWrite{3072, 0, 0, true}));
    EXPECT_EQ(file.Cache().CachedBytes(), 0);
}

// The timer thread has taken nodes and is held inside their first write; a
// waiter on another thread must not return before those bytes are on disk.
struct TWaitCase {
    const char* Name;
    // A segment is to be hashed: its flush waits, or the hash reads what was
    // there before. A stop saves which pieces are on disk after it writes out
    // the cache: its wait covers write-outs of any segment.
    std::int64_t Pieces;
    // Pieces are placed in segments of this many, by piece / PiecesPerSegment.
    std::int32_t PiecesPerSegment;
    // The wait under test; it runs on the waiter thread.
    std::function<void(TWriteCache&)> Wait;
};

TEST(DiskCacheTest, WaitersReturnOnlyWhenAnotherThreadsWriteOutIsOnDisk) {
    // In the first case, 70 pieces in one segment make two runs, and the waiter's Flush(0) finds
    // them already taken by the timer. In the second case, two 4-piece segments leave the stop's
    // Flush(-1) with nothing, so only WaitForWriteOuts can hold it.
    const std::array<TWaitCase, 2> cases{{
        {"a segment's flush", 70, 70, [](TWriteCache& cache) { cache.Flush(0); }}, // 64 KiB, then 6 KiB
        {"the wait of a stop", 8, 4,
         [](TWriteCache& cache) {
             cache.Flush(-1); // nothing left to take
             cache.WaitForWriteOuts();
         }},
    }};
    for (const TWaitCase& c : cases) {
        SCOPED_TRACE(c.Name);
        test::TTempDir dir;
        TCachedFile file(dir / "f", nullptr);
        for (std::int64_t piece = 0; piece < c.Pieces; ++piece) {
            ASSERT_TRUE(file.AddPiece(piece, static_cast<std::int32_t>(piece / c.PiecesPerSegment)));
        }
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool released = false;
        // Only the first write-out is held. It sets entered, wakes the test and blocks until
        // released; later write-outs pass straight through.
        file.SetOnWrite([&] {
            std::unique_lock lock(mutex);
            if (!entered) {
                entered = true;
                changed.notify_all();
                changed.wait(lock, [&] { return released; });
            }
        });
        std::thread timer([&] { file.Cache().Flush(-1); });
        {
            std::unique_lock lock(mutex);
            // The waiter starts only after the timer is inside its first write, so the nodes are
            // already taken when the waiter begins.
            changed.wait(lock, [&] { return entered; });
        }
        std::atomic<bool> returnedEarly{false};
        std::thread waiter([&] {
            c.Wait(file.Cache());
            {
                const std::lock_guard lock(mutex);
                // released is still false only if the wait returned while the first write was
                // being held.
                returnedEarly = !released;
            }
            EXPECT_EQ(file.WrittenBytes(), c.Pieces * 1024);
        });
        // The 50 ms gives a waiter that returns early the time to do so before the release.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        {
            const std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
        timer.join();
        waiter.join();
        EXPECT_FALSE(returnedEarly.load());
    }
}

TEST(DiskCacheTest, LaterBytesForAPositionWin) {
    test::TTempDir dir;
    TCachedFile file(dir / "f", nullptr);
    const std::vector<std::byte> old(1024, std::byte{0x11});
    // The same offset is added twice; the later pattern bytes must replace the 0x11 bytes.
    ASSERT_TRUE(file.Cache().Add(old, 0, 0));
    ASSERT_TRUE(file.AddPiece(0));
    file.Cache().Flush(-1);
    EXPECT_EQ(file.Contents(), test::PatternBytes(0, 1024));
}

TEST(DiskCacheTest, FailedWriteIsReportedAndItsBytesDropped) {
    // /dev/full answers every write with ENOSPC.
    test::TTempDir dir;
    TCachedFile file(dir / "f", nullptr);
    // The descriptor is swapped for /dev/full. 66 pieces then give a 64 KiB run and a 2 KiB run,
    // both with ENOSPC and no readback, and neither is kept in the cache.
    file.File().Adopt(TIOFileDescriptor::Open("/dev/full", O_WRONLY), "/dev/full");
    for (std::int64_t piece = 0; piece < 66; ++piece) {
        ASSERT_TRUE(file.AddPiece(piece));
    }
    file.Cache().Flush(-1);
    EXPECT_EQ(file.Writes(), (std::vector<TWrite>{{65536, 0, ENOSPC, false}, {2048, 65536, ENOSPC, false}}));
    EXPECT_EQ(file.Cache().CachedBytes(), 0);
}

TEST(DiskCacheTest, DetachWritesEverythingAndRefusesMore) {
    test::TTempDir dir;
    TCachedFile file(dir / "f", nullptr);
    ASSERT_TRUE(file.AddPiece(2));
    // Detach writes piece 2 at 2048 and clears Stream. Afterwards Add is refused and Flush writes
    // nothing.
    file.Cache().Detach();
    EXPECT_EQ(file.Writes(), (std::vector<TWrite>{{1024, 2048, 0, true}}));
    EXPECT_EQ(file.Cache().Stream(), nullptr);
    EXPECT_FALSE(file.AddPiece(3));
    file.Cache().Flush(-1);
    EXPECT_EQ(file.Writes().size(), 1U);
}

// Node memory of one write-out is handed to later pieces: they must land
// with their own bytes and lengths, whatever the earlier ones were.
TEST(DiskCacheTest, MemoryOfWrittenPiecesCarriesLaterPieces) {
    test::TTempDir dir;
    TWriteCacheMsg msg;
    TCachedFile file(dir / "f", &msg);
    struct TRound {
        std::int64_t Position;
        std::size_t Length;
    };
    // Each round is flushed before the next, and lengths differ from round to round, so reused
    // node memory must carry the new length and bytes and not the old ones.
    const std::array rounds{
        std::array{TRound{0, 16384}, TRound{16384, 4096}, TRound{65536, 12288}},
        std::array{TRound{20480, 1000}, TRound{40960, 16384}, TRound{81920, 4096}},
        std::array{TRound{100000, 12000}, TRound{120000, 3000}, TRound{130000, 20000}},
    };
    std::int64_t written = 0;
    for (const auto& round : rounds) {
        for (const TRound& piece : round) {
            ASSERT_TRUE(file.AddBytes(piece.Position, piece.Length));
            written += static_cast<std::int64_t>(piece.Length);
        }
        file.Cache().Flush(-1);
        // The running total must match the sum of the lengths added: nothing lost and nothing
        // written twice.
        EXPECT_EQ(file.WrittenBytes(), written);
    }
    const std::vector<std::byte> contents = file.Contents();
    for (const auto& round : rounds) {
        for (const TRound& piece : round) {
            SCOPED_TRACE(piece.Position);
            ASSERT_GE(contents.size(), static_cast<std::size_t>(piece.Position) + piece.Length);
            EXPECT_EQ(std::vector<std::byte>(contents.begin() + piece.Position,
                                             contents.begin() + piece.Position +
                                                 static_cast<std::ptrdiff_t>(piece.Length)),
                      test::PatternBytes(static_cast<std::uint64_t>(piece.Position), piece.Length));
        }
    }
    for (const TWrite& write : file.Writes()) {
        EXPECT_TRUE(write.OnDisk);
    }
}

TEST(DiskCacheTest, CheckWritesOutOnlyTheLargestCacheOverTheLimit) {
    constexpr std::int64_t MiB = 1048576;
    test::TTempDir dir;
    TWriteCacheMsg msg; // timer not enabled: the check runs when the test says
    ASSERT_EQ(msg.MaxSize(), 32);
    TCachedFile a(dir / "a", &msg);
    TCachedFile b(dir / "b", &msg);
    TCachedFile c(dir / "c", &msg);
    EXPECT_EQ(msg.CacheCount(), 3U);
    ASSERT_TRUE(a.AddBytes(0, 10 * MiB));
    ASSERT_TRUE(b.AddBytes(0, 20 * MiB));
    ASSERT_TRUE(c.AddBytes(0, 5 * MiB));
    EXPECT_EQ(msg.CachedBytes(), 35 * MiB);

    // The 35 MiB cached is over the 32 MiB limit. Only b, the largest at 20 MiB, is written out,
    // which leaves 15 MiB, below the limit.
    msg.CheckCaches(std::chrono::steady_clock::now());
    EXPECT_EQ(a.WrittenBytes(), 0);
    EXPECT_EQ(b.WrittenBytes(), 20 * MiB);
    EXPECT_EQ(c.WrittenBytes(), 0);
    EXPECT_EQ(msg.CachedBytes(), 15 * MiB);
    EXPECT_EQ(b.Cache().CachedBytes(), 0);

    // Under the limit and young: nothing more.
    msg.CheckCaches(std::chrono::steady_clock::now());
    EXPECT_EQ(msg.CachedBytes(), 15 * MiB);
}

TEST(DiskCacheTest, CheckWritesOutCachesIdleBeyondTheAgeLimit) {
    test::TTempDir dir;
    TWriteCacheMsg msg;
    TCachedFile a(dir / "a", &msg);
    ASSERT_TRUE(a.AddPiece(0));
    const auto now = std::chrono::steady_clock::now();
    // 200 seconds idle is short of kAgeLimit here, since nothing is written.
    msg.CheckCaches(now + std::chrono::seconds(200));
    EXPECT_EQ(a.WrittenBytes(), 0);
    msg.CheckCaches(now + TWriteCacheMsg::kAgeLimit + std::chrono::seconds(5));
    EXPECT_EQ(a.WrittenBytes(), 1024);
    EXPECT_EQ(msg.CachedBytes(), 0);
}

TEST(DiskCacheTest, RemoveCacheWritesOutAndForgetsIt) {
    test::TTempDir dir;
    TWriteCacheMsg msg;
    TCachedFile a(dir / "a", &msg);
    ASSERT_TRUE(a.AddPiece(1));
    // GetCache on a file that already has a cache returns that same cache; the null callback does
    // not replace the recording one.
    EXPECT_EQ(msg.GetCache(&a.File(), nullptr).get(), &a.Cache());
    // Removal writes piece 1 at 1024, drops the cache from the manager and refuses later Adds.
    msg.RemoveCache(&a.File());
    EXPECT_EQ(msg.CacheCount(), 0U);
    EXPECT_EQ(a.Writes(), (std::vector<TWrite>{{1024, 1024, 0, true}}));
    EXPECT_EQ(msg.CachedBytes(), 0);
    EXPECT_FALSE(a.AddPiece(2));
}

TEST(DiskCacheTest, MemoryStaysBoundedWhenWriteOutFallsBehind) {
    constexpr std::int64_t MiB = 1048576;
    test::TTempDir dir;
    TWriteCacheMsg msg;
    msg.SetMaxSize(8);
    TCachedFile a(dir / "a", &msg);
    // With an 8 MiB limit, a single 16 MiB Add is accepted, but further Adds are refused while the
    // cached bytes stand above the limit, until a flush empties the cache.
    ASSERT_TRUE(a.AddBytes(0, static_cast<std::size_t>(16 * MiB)));
    EXPECT_FALSE(a.AddBytes(16 * MiB, 1024));
    EXPECT_EQ(msg.CachedBytes(), 16 * MiB);
    a.Cache().Flush(-1);
    EXPECT_TRUE(a.AddBytes(16 * MiB, 1024));
}

TEST(DiskCacheTest, CrossingTheLimitWakesTheTimerAtOnce) {
    constexpr std::int64_t MiB = 1048576;
    test::TTempDir dir;
    TWriteCacheMsg msg;
    msg.SetMaxSize(8);
    msg.SetEnabled(true); // interval two minutes: only the wake-up can write in time
    TCachedFile a(dir / "a", &msg);
    ASSERT_TRUE(a.AddBytes(0, static_cast<std::size_t>(4 * MiB)));
    // This Add raises the total to 9 MiB, past the 8 MiB limit. The loop gives the woken timer up
    // to 60 seconds to write everything.
    ASSERT_TRUE(a.AddBytes(4 * MiB, static_cast<std::size_t>(5 * MiB)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (a.WrittenBytes() < 9 * MiB && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(a.WrittenBytes(), 9 * MiB);
    EXPECT_EQ(msg.CachedBytes(), 0);
    msg.SetEnabled(false);
    EXPECT_FALSE(msg.Enabled());
}

} // namespace
} // namespace ravix
