/*
 * Tests two application pieces: TTempFileList, which keeps a list file of temp-file paths and
 * sweeps them, and TAppMessages, a bounded message queue. The list tests check that the file is
 * written after each Add as code page 936 text with CRLF endings. They check that Load accepts
 * blank and LF-only lines, and that Sweep leaves a file alone while another descriptor holds an
 * exclusive flock on it. The queue tests cover first-in-first-out order, a Take that waits until
 * another thread posts or a timeout passes, and a full queue refusing new posts.
 */
#include "app/TempFileCleaner.h"

#include "app/AppMessages.h"
#include "core/IOFileDescriptor.h"
#include "support/TempDir.h"

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>

namespace ravix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the whole file in binary mode, so each CRLF pair comes back as two bytes instead of being
// translated.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates the file, or truncates an existing one, and writes a short body so the path exists on
// disk.
void Touch(const fs::path& path) {
    std::ofstream(path) << "partial";
}

TEST(TempFileListTest, FileIsAnsiTextWithCrLfAndLoadsBack) {
    TTempDir dir;
    const fs::path listFile = dir / "TempFile.dat";
    TTempFileList list(listFile);
    // Add writes the list file at once; no save call comes before the file is read back below.
    list.Add("/tmp/a/_tmp_x.bin");
    list.Add("/tmp/中文/_tmp_y.bin");
    // "中文" in code page 936.
    EXPECT_EQ(ReadText(listFile), "/tmp/a/_tmp_x.bin\r\n/tmp/\xD6\xD0\xCE\xC4/_tmp_y.bin\r\n");
    // A second list on the same path must turn the code page 936 bytes back into the same UTF-8
    // entries.
    TTempFileList again(listFile);
    again.Load();
    EXPECT_EQ(again.Entries(), list.Entries());
}

TEST(TempFileListTest, LoadSkipsEmptyLinesAndTakesBareLineFeeds) {
    TTempDir dir;
    // Mixed line endings, a blank line and a last line with no terminator; only the three paths
    // survive Load.
    std::ofstream(dir / "TempFile.dat", std::ios::binary) << "/x/one\r\n\r\n/x/two\n/x/three";
    TTempFileList list(dir / "TempFile.dat");
    list.Load();
    EXPECT_EQ(list.Entries(), (std::vector<std::string>{"/x/one", "/x/two", "/x/three"}));
}

TEST(TempFileListTest, SweepDeletesFreeFilesDropsGoneOnesAndKeepsHeldOnes) {
    TTempDir dir;
    const fs::path freeFile = dir / "_tmp_free.bin";
    const fs::path heldFile = dir / "_tmp_held.bin";
    const fs::path goneFile = dir / "_tmp_gone.bin";
    Touch(freeFile);
    Touch(heldFile);
    TTempFileList list(dir / "TempFile.dat");
    list.Add(freeFile.string());
    list.Add(heldFile.string());
    list.Add(goneFile.string());
    {
        // A running download holds its temp file with an exclusive lock.
        const TIOFileDescriptor holder(::open(heldFile.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(holder.IsOpen());
        ASSERT_EQ(::flock(holder.Get(), LOCK_EX | LOCK_NB), 0);
        // Two entries go: the free file is deleted and the missing one is dropped, while the held
        // file stays listed and the list file is rewritten with just that path.
        EXPECT_EQ(list.Sweep(), 2);
        EXPECT_FALSE(fs::exists(freeFile));
        EXPECT_TRUE(fs::exists(heldFile));
        EXPECT_EQ(list.Entries(), std::vector<std::string>{heldFile.string()});
        EXPECT_EQ(ReadText(dir / "TempFile.dat"), heldFile.string() + "\r\n");
    }
    // The holder was destroyed at the end of its block, so this sweep deletes the file and
    // rewrites the list file empty.
    EXPECT_EQ(list.Sweep(), 1);
    EXPECT_FALSE(fs::exists(heldFile));
    EXPECT_TRUE(list.Entries().empty());
    EXPECT_EQ(ReadText(dir / "TempFile.dat"), "");
}

TEST(TempFileListTest, SweepWithNothingRemovedLeavesTheFileAlone) {
    TTempDir dir;
    const fs::path heldFile = dir / "_tmp_held.bin";
    Touch(heldFile);
    TTempFileList list(dir / "TempFile.dat");
    list.Add(heldFile.string());
    const TIOFileDescriptor holder(::open(heldFile.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(::flock(holder.Get(), LOCK_EX | LOCK_NB), 0);
    // Deleting the list file shows whether Sweep writes it: with nothing removed it must not be
    // recreated.
    fs::remove(dir / "TempFile.dat");
    EXPECT_EQ(list.Sweep(), 0);
    EXPECT_FALSE(fs::exists(dir / "TempFile.dat"));
}

TEST(AppMessagesTest, FirstInFirstOutWithTheirTexts) {
    TAppMessages queue;
    EXPECT_TRUE(queue.Post(WM_TASK_FINISHED, 1, 1, "/d/a.bin"));
    EXPECT_TRUE(queue.Post(WM_SHOW_PAGE, 3, 0));
    const auto first = queue.TryTake();
    ASSERT_TRUE(first.has_value());
    // The ids are checked against WM_USER offsets, so a renumbered constant fails here.
    EXPECT_EQ(first->Id, WM_USER + 22);
    EXPECT_EQ(first->Text, "/d/a.bin");
    const auto second = queue.TryTake();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->Id, WM_USER + 19);
    EXPECT_EQ(second->WParam, 3);
    EXPECT_FALSE(queue.TryTake().has_value());
}

TEST(AppMessagesTest, TakeWaitsForAPostFromAnotherThread) {
    TAppMessages queue;
    EXPECT_FALSE(queue.Take(10ms).has_value());
    // The poster sleeps first so Take is already waiting when the post arrives; the 10 s bound
    // only keeps a broken queue from hanging the test.
    std::thread poster([&queue] {
        std::this_thread::sleep_for(20ms);
        queue.Post(WM_LOGIN_STATE, 0, 0, "/d/task.bin");
    });
    const auto message = queue.Take(10s);
    poster.join();
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->Id, WM_LOGIN_STATE);
}

TEST(AppMessagesTest, FullQueueDropsNewMessagesAndKeepsTheOldest) {
    TAppMessages queue;
    // Fill the queue to exactly its limit; every post up to kMaxQueued is accepted.
    for (std::size_t i = 0; i < TAppMessages::kMaxQueued; ++i) {
        ASSERT_TRUE(queue.Post(WM_NET_STATE, static_cast<std::int64_t>(i), 0));
    }
    // One more post is refused, and the oldest message, with WParam 0, is still first out.
    EXPECT_FALSE(queue.Post(WM_NET_STATE, -1, 0));
    EXPECT_EQ(queue.Count(), TAppMessages::kMaxQueued);
    EXPECT_EQ(queue.TryTake()->WParam, 0);
    queue.Clear();
    EXPECT_EQ(queue.Count(), 0U);
}

} // namespace
} // namespace ravix::test
