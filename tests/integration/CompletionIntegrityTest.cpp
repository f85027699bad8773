// The end of a download against a real server: quitting while the file is
// verified keeps every finished piece, the finished file's bytes are on the
// disk before it takes its name and the resume state goes, and bytes that
// come again for finished pieces never replace the ones they were hashed with.

#include "core/SHA1.h"
#include "engine/ResumeFile.h"
#include "engine/TaskManager.h"
#include "engine/TempFile.h"
#include "integration/EngineFixture.h"
#include "support/PatternFile.h"
#include "support/ScriptedHttpServer.h"
#include "support/WaitUntil.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ravix::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Pieces a resume file claims; -1 when it is not one.
std::int64_t PiecesClaimed(const fs::path& cfg) {
    std::error_code ec;
    if (!fs::exists(cfg, ec)) {
        return -1;
    }
    TResumeImage image;
    const TResumeParse parsed = ParseResumeImage(ReadFileBytes(cfg), image);
    if (parsed == TResumeParse::HeaderOnly) {
        return 0; // saved before the size was known
    }
    if (parsed != TResumeParse::Ok) {
        return -1;
    }
    std::int64_t count = 0;
    for (const std::uint8_t byte : image.PieceBitmap) {
        count += std::popcount(byte);
    }
    return count;
}

// Records the file steps the engine makes while it lives, and what each
// resume image claimed when it was about to be renamed into place.
class TFileStepLog {
public:
    TFileStepLog() {
        SetFileStepObserver([this](const TFileStepEvent& event) {
            const bool resumeImage = event.Step == TFileStep::SyncData &&
                                     event.Path.ends_with(std::string(kResumeFileSuffix) + ".tmp");
            const std::int64_t claimed = resumeImage ? PiecesClaimed(event.Path) : -1;
            const std::lock_guard lock(mutex_);
            events_.push_back(event);
            claims_.push_back(claimed);
        });
    }
    ~TFileStepLog() { SetFileStepObserver(nullptr); }
    TFileStepLog(const TFileStepLog&) = delete;
    TFileStepLog& operator=(const TFileStepLog&) = delete;

    std::vector<TFileStepEvent> Events() {
        const std::lock_guard lock(mutex_);
        return events_;
    }
    // For each event: the pieces a resume image claimed, -1 for other events.
    std::vector<std::int64_t> Claims() {
        const std::lock_guard lock(mutex_);
        return claims_;
    }
    // Index of the first event after `from` that matches; -1 when none.
    std::ptrdiff_t Find(TFileStep step, const std::string& path, const std::string& target = {},
                        std::ptrdiff_t from = -1) {
        const std::vector<TFileStepEvent> events = Events();
        for (auto i = from + 1; i < static_cast<std::ptrdiff_t>(events.size()); ++i) {
            const TFileStepEvent& e = events[static_cast<std::size_t>(i)];
            if (e.Step == step && e.Path == path && (target.empty() || e.Target == target)) {
                return i;
            }
        }
        return -1;
    }

private:
    std::mutex mutex_;
    std::vector<TFileStepEvent> events_;
    std::vector<std::int64_t> claims_;
};

// Whether the first `count` segments of the task are hashed, each from the
// bytes `source` has there.
bool SegmentsHashedFrom(TDownTask& task, std::int32_t count, const std::vector<std::byte>& source) {
    const std::lock_guard taskLock(task.TaskLock());
    TFileManager& fm = task.FileManager();
    if (fm.SegmentCount() < count) {
        return false;
    }
    const auto segmentBytes = static_cast<std::size_t>(fm.PiecesPerSegment() * kPieceSize);
    for (std::int32_t i = 0; i < count; ++i) {
        const std::size_t offset = static_cast<std::size_t>(i) * segmentBytes;
        const std::size_t length = std::min(segmentBytes, source.size() - offset);
        if (fm.Segment(i).ComputedHash != SHA1Buffer(std::span(source).subspan(offset, length))) {
            return false;
        }
    }
    return true;
}

class TCompletionIntegrityTest : public TEngineFixture {
protected:
    std::atomic<bool> quitting_{false};
};

// Quitting stops the verification of a file that has fully arrived, before
// its segments were hashed (as after a fast download): the next run must
// verify it again and finish it without fetching a byte.
TEST_F(TCompletionIntegrityTest, QuittingDuringVerificationKeepsTheDownload) {
    TScriptedHttpServer server;
    TScriptedRoute route;
    route.Body = PatternBytes(0, static_cast<std::size_t>(6 * kSegment + 321), 61);
    server.SetRoute("/arrived.bin", route);
    // Set from the start: no segment is hashed in the background.
    quitting_ = true;
    manager_->AbortFlag = &quitting_;
    manager_->SetActive(true);
    TDownTask* task = Add(server.Url("/arrived.bin"), "arrived.bin");
    ASSERT_NE(task, nullptr);
    const fs::path cfg = target_ / "arrived.bin.cf.cfg";
    // The last pieces reach the disk when the verification closes the file:
    // a resume file that claims them all was saved after it stopped.
    ASSERT_TRUE(
        WaitUntil([&] { return PiecesClaimed(cfg) == 6 * 256 + 1 || task->VerifyRestarts() > 0; }, 60s))
        << TaskStateText(task->State()) << " " << task->FailReason();
    EXPECT_EQ(task->VerifyRestarts(), 0);
    EXPECT_EQ(task->SegmentResets(), 0);
    EXPECT_EQ(task->State(), TTaskState::Verifying);
    NewManager(); // the program ends and starts again
    EXPECT_EQ(PiecesClaimed(cfg), 6 * 256 + 1);

    quitting_ = false;
    const std::size_t requestsBefore = server.Requests().size();
    manager_->SetActive(true);
    task = nullptr;
    manager_->FindTaskByUrl(server.Url("/arrived.bin"), &task);
    ASSERT_NE(task, nullptr);
    {
        const std::lock_guard listLock(manager_->TaskListLock());
        task->Start();
    }
    ASSERT_TRUE(WaitUntil([&] { return Finished(task); }, 60s))
        << TaskStateText(task->State()) << " " << task->FailReason();
    ExpectDelivered(task, route.Body);
    EXPECT_EQ(task->ServerBytes(), 0);
    for (std::size_t i = requestsBefore; i < server.Requests().size(); ++i) {
        const TRecordedRequest request = server.Requests()[i];
        EXPECT_NE(request.Method, "GET") << request.Header("Range");
    }
}

// A power cut cannot be staged here; the order of the steps can be checked:
// every resume file that claims more pieces than the one before follows a
// sync of the temp file, and at the end the temp file is synced, renamed,
// its folder synced, and only then does the resume state go.
TEST_F(TCompletionIntegrityTest, BytesAreOnDiskBeforeAnythingClaimsThem) {
    TScriptedHttpServer server;
    TScriptedRoute route;
    route.Body = PatternBytes(0, static_cast<std::size_t>(8 * kSegment + 5), 62);
    server.SetRoute("/durable.bin", route);
    TFileStepLog steps;
    manager_->Tuning.PeriodicSaveTicks = 1;
    manager_->SetMaxDownBandwide(1024); // KiB/s: a few periodic saves on the way
    manager_->SetActive(true);
    TDownTask* task = Add(server.Url("/durable.bin"), "durable.bin");
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return Finished(task); }, 60s))
        << TaskStateText(task->State()) << " " << task->FailReason();
    ExpectDelivered(task, route.Body);
    const TDownTaskParam param = task->Param();
    const std::string cfg = param.CfgFileName;
    const std::string temp = (target_ / "_tmp_durable.bin").string();

    // Pieces each saved resume file claimed, from the events in order.
    std::int64_t claimedBefore = 0;
    std::ptrdiff_t lastSave = -1;
    std::ptrdiff_t lastSync = -1;
    int savesThatAdded = 0;
    const std::vector<TFileStepEvent> events = steps.Events();
    const std::vector<std::int64_t> claims = steps.Claims();
    for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(events.size()); ++i) {
        const TFileStepEvent& e = events[static_cast<std::size_t>(i)];
        if (e.Step == TFileStep::SyncData && e.Path == temp) {
            lastSync = i;
        }
        if (e.Step == TFileStep::SyncData && e.Path == ReplacementNameOf(cfg)) {
            const std::int64_t claimed = claims[static_cast<std::size_t>(i)];
            ASSERT_GE(claimed, 0);
            if (claimed > claimedBefore) {
                ++savesThatAdded;
                EXPECT_GT(lastSync, lastSave) << "a resume file claimed " << claimed
                                              << " pieces with no sync of the temp file since the last save";
            }
            claimedBefore = claimed;
            lastSave = i;
        }
    }
    EXPECT_GT(savesThatAdded, 0);

    const std::ptrdiff_t renamed = steps.Find(TFileStep::Rename, temp, param.DestFileName);
    ASSERT_GE(renamed, 0);
    std::ptrdiff_t syncedBefore = -1;
    for (std::ptrdiff_t i = 0; i < renamed; ++i) {
        const TFileStepEvent& e = events[static_cast<std::size_t>(i)];
        if (e.Step == TFileStep::SyncData && e.Path == temp) {
            syncedBefore = i;
        }
    }
    EXPECT_GE(syncedBefore, 0) << "renamed before its bytes were synced";
    for (std::ptrdiff_t i = syncedBefore + 1; i < renamed; ++i) {
        const TFileStepEvent& e = events[static_cast<std::size_t>(i)];
        EXPECT_FALSE(e.Path == temp && e.Step != TFileStep::SyncData)
            << "the temp file changed after its sync";
    }
    const std::ptrdiff_t folderSynced = steps.Find(
        TFileStep::SyncDirectory, fs::path(param.DestFileName).parent_path().string(), {}, renamed);
    const std::ptrdiff_t removed = steps.Find(TFileStep::Remove, cfg, {}, renamed);
    EXPECT_GT(folderSynced, renamed);
    EXPECT_GT(removed, folderSynced);
    EXPECT_EQ(steps.Find(TFileStep::Remove, cfg, {}, syncedBefore), removed)
        << "the resume file went before the rename";
}

// A server that ignores ranges is read again from its start once its answer
// broke off, and by then it serves other bytes for the pieces already
// finished and hashed. Those pieces keep their bytes: the download never
// ends with a file that is not the one whose segments were hashed.
TEST_F(TCompletionIntegrityTest, BytesServedAgainForFinishedPiecesAreDropped) {
    const auto size = static_cast<std::size_t>(6 * kSegment + 321);
    const auto hashedEnd = static_cast<std::size_t>(2 * kSegment);
    const std::vector<std::byte> source = PatternBytes(0, size, 63);
    std::vector<std::byte> changed = source;
    const std::vector<std::byte> other = PatternBytes(0, hashedEnd, 64);
    std::copy(other.begin(), other.end(), changed.begin());

    TScriptedHttpServer server;
    TScriptedRoute first;
    first.Script = THttpScript::StallIgnoringRange;
    first.Body = source;
    // A little past the hashed segments: a worker holds back the last few KiB
    // of an answer until more comes or it ends.
    first.StallAfterBytes = hashedEnd + 16 * 1024;
    first.StallLimit = 10min; // only the test ends it
    server.SetRoute("/moving.bin", first);
    // Nothing but the server's drop may end the stalled answer.
    manager_->Tuning.StallInterval = 600000;
    manager_->Tuning.SourceDeadline = 600000;
    manager_->Tuning.MaxWorkersPerSource = 2;
    manager_->SetActive(true);
    TDownTask* task = Add(server.Url("/moving.bin"), "moving.bin");
    ASSERT_NE(task, nullptr);

    // The worker that asked for a range further on was refused (the source is
    // read in order from now on); the other one, reading from the start,
    // stalls with the first two segments finished and hashed.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return task->ServerSourcesDropped() >= 1 && server.StalledCount() >= 1 &&
                   task->DownloadedBytes() >= static_cast<std::int64_t>(hashedEnd) &&
                   SegmentsHashedFrom(*task, 2, source);
        },
        60s))
        << TaskStateText(task->State()) << " " << task->DownloadedBytes();
    TScriptedRoute second;
    second.Script = THttpScript::IgnoreRange;
    second.Body = changed;
    server.SetRoute("/moving.bin", second);
    const std::size_t requestsBefore = server.Requests().size();
    server.DropStalls();

    // The source is read again from its start: its new bytes for the
    // finished segments are passed over, the rest completes the file.
    ASSERT_TRUE(WaitUntil(
        [&] {
            const TTaskState state = task->State();
            return Finished(task) || state == TTaskState::Failed || state == TTaskState::Stopped;
        },
        60s))
        << TaskStateText(task->State()) << " " << task->DownloadedBytes();
    const std::vector<TRecordedRequest> requests = server.Requests();
    ASSERT_GT(requests.size(), requestsBefore);
    EXPECT_FALSE(requests.back().HasHeader("Range")) << "the source was not read again from its start";
    EXPECT_GE(task->DuplicatePieces(), static_cast<std::int32_t>(hashedEnd / kPieceSize));

    const TDownTaskParam param = task->Param();
    if (Finished(task)) {
        const std::vector<std::byte> file = ReadFileBytes(param.DestFileName);
        EXPECT_EQ(DigestToHex(SHA1Buffer(file)), DigestToHex(SHA1Buffer(source)));
        EXPECT_EQ(DigestToHex(param.FileHash), DigestToHex(SHA1Buffer(source)));
        EXPECT_TRUE(std::equal(file.begin(), file.end(), source.begin(), source.end()))
            << "the finished file is not the source";
    } else {
        // Not completing is no harm as long as the finished pieces kept their bytes.
        manager_->SetActive(false);
        const std::vector<std::byte> temp = ReadFileBytes(param.TempFileName);
        ASSERT_GE(temp.size(), hashedEnd);
        EXPECT_TRUE(
            std::equal(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(hashedEnd), temp.begin()))
            << "finished pieces changed on disk";
    }
    // With the rest of the file served unchanged, nothing stops it completing.
    EXPECT_TRUE(Finished(task)) << TaskStateText(task->State()) << " " << task->FailReason();
}

} // namespace
} // namespace ravix::test
