// Verification and completion of a download. A file that did not verify is
// never moved into place nor reported finished; the move itself never loses
// the only copy: the temp file is synced, the target is made whole (rename,
// or copy, sync and compare), and only then does the resume state go.

#include "core/UniqueFd.h"
#include "engine/DownTaskClass.h"
#include "engine/TaskManager.h"
#include "engine/TempFile.h"
#include "platform/Ticks.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ravix {

namespace {

using TGuard = std::lock_guard<std::recursive_mutex>;

bool ReadFull(int fd, std::byte* buffer, std::size_t count, std::size_t& got) {
    got = 0;
    while (got < count) {
        const ssize_t n = ::read(fd, buffer + got, count - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Copies `from` to a new file `to` (never replacing one), syncs it and
// compares it with the source. On any failure the partial copy is removed.
// errno EEXIST when `to` exists.
bool CopyNewFile(const std::string& from, const std::string& to, int& error) {
    error = 0;
    const TUniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.Get() < 0) {
        error = errno;
        return false;
    }
    const TUniqueFd out(::open(to.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (out.Get() < 0) {
        error = errno;
        return false;
    }
    constexpr std::size_t kChunk = 1 << 20;
    std::vector<std::byte> a(kChunk);
    std::vector<std::byte> b(kChunk);
    bool ok = true;
    while (ok) {
        std::size_t got = 0;
        if (!ReadFull(in.Get(), a.data(), kChunk, got)) {
            ok = false;
            break;
        }
        if (got == 0) {
            break;
        }
        std::size_t done = 0;
        while (done < got) {
            const ssize_t n = ::write(out.Get(), a.data() + done, got - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                ok = false;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    ok = ok && ::fsync(out.Get()) == 0;
    // Read both back: the copy counts only when it holds the same bytes.
    ok = ok && ::lseek(in.Get(), 0, SEEK_SET) == 0 && ::lseek(out.Get(), 0, SEEK_SET) == 0;
    while (ok) {
        std::size_t gotA = 0;
        std::size_t gotB = 0;
        if (!ReadFull(in.Get(), a.data(), kChunk, gotA) || !ReadFull(out.Get(), b.data(), kChunk, gotB) ||
            gotA != gotB || std::memcmp(a.data(), b.data(), gotA) != 0) {
            ok = false;
            break;
        }
        if (gotA == 0) {
            break;
        }
    }
    if (!ok) {
        error = error == 0 ? EIO : error;
        ::unlink(to.c_str());
    }
    return ok;
}

enum class TMoveResult { Moved, Copied, Exists, Failed };

// Moves `from` to `to` without ever replacing an existing `to`.
TMoveResult MoveNoReplaceQuietly(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return TMoveResult::Moved;
    }
    int error = errno;
    if (error == EEXIST) {
        return TMoveResult::Exists;
    }
    if (error == EINVAL || error == ENOSYS) {
        // A file system without the no-replace rename: a hard link never replaces either.
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return TMoveResult::Moved;
        }
        error = errno;
        if (error == EEXIST) {
            return TMoveResult::Exists;
        }
    }
    if (error != EXDEV && error != EPERM && error != EINVAL && error != ENOSYS) {
        return TMoveResult::Failed;
    }
    int copyError = 0;
    if (CopyNewFile(from, to, copyError)) {
        return TMoveResult::Copied;
    }
    return copyError == EEXIST ? TMoveResult::Exists : TMoveResult::Failed;
}

TMoveResult MoveNoReplace(const std::string& from, const std::string& to) {
    const TMoveResult moved = MoveNoReplaceQuietly(from, to);
    if (moved == TMoveResult::Moved || moved == TMoveResult::Copied) {
        ReportFileStep(TFileStep::Rename, from, to);
    }
    return moved;
}

} // namespace

void TDownTask::BeginVerification() {
    const TTaskState state = State();
    if (state == TTaskState::Verifying || state == TTaskState::Completed) {
        return;
    }
    SetState(TTaskState::Verifying);
    const std::uint32_t start = startTick_.load();
    const std::uint32_t seconds = start == 0 ? 0 : TicksSince(start) / 1000;
    if (seconds > 0) {
        avgSpeed_ =
            static_cast<std::int32_t>(std::min<std::int64_t>(sessionBytes_.load() / seconds, 2147483647));
    }
    DropPeerSources();
    if (!fileOpened_.load()) {
        return;
    }
    const std::lock_guard completion(completionMutex_);
    if (completionRunning_.load()) {
        verifyPending_ = true;
        return;
    }
    if (completionThread_.joinable()) {
        completionThread_.join(); // the previous run has returned already
    }
    completionRunning_ = true;
    completionThread_ = std::thread([this] {
        do {
            CompletionRun();
        } while (TakePendingVerification());
    });
}

bool TDownTask::TakePendingVerification() {
    const std::lock_guard completion(completionMutex_);
    if (verifyPending_) {
        verifyPending_ = false;
        return true;
    }
    completionRunning_ = false;
    return false;
}

void TDownTask::CompletionRun() {
    TVerifyResult result = TVerifyResult::HashFailed;
    try {
        result = fileManager_->VerifyFile();
    } catch (const std::exception& e) {
        manager_.LogInfo(e.what());
    }
    std::string refusal;
    if ((result == TVerifyResult::Verified || result == TVerifyResult::NotChecked) &&
        manager_.OnCheckFinishedFile) {
        TDownTaskParam param;
        {
            const TGuard guard(lock_);
            param = fileManager_->Param();
        }
        try {
            refusal = manager_.OnCheckFinishedFile(manager_, param);
        } catch (const std::exception& e) {
            refusal = e.what();
        }
    }
    bool finished = false;
    {
        const TGuard guard(lock_);
        if (markedDeleted_.load()) {
            // Deleted while verifying: nothing is moved; the files go when asked to.
            const TDownTaskParam& param = fileManager_->Param();
            SaveResumeState(true, deleteFilesAfterVerify_);
            if (deleteFilesAfterVerify_ && !param.TempFileName.empty()) {
                std::error_code ec;
                std::filesystem::remove(param.TempFileName, ec);
                if (std::filesystem::exists(param.TempFileName, ec)) {
                    manager_.RaiseDeleteTempFile(param.TempFileName);
                }
            }
        } else if (shuttingDown_.load() || result == TVerifyResult::Aborted) {
            // The program quits: the map stands as it was and the next run
            // verifies again. Saved once more, as the verification wrote out
            // the last pieces; no restart is used up.
            SaveResumeState(false, false);
        } else if (!refusal.empty()) {
            // The bytes stay where they are, under no name that claims them to be the file.
            failReason_ = refusal;
            DropServerSources();
            SetState(TTaskState::Failed);
            SaveResumeState(false, false);
        } else if (result == TVerifyResult::Verified || result == TVerifyResult::NotChecked) {
            finished = FinishCompletion();
            if (!finished) {
                failReason_ = "无法移动文件到目标位置";
                DropServerSources();
                SetState(TTaskState::Failed);
            }
        } else {
            HandleFailedVerification(result);
        }
    }
    if (finished) {
        manager_.RaiseDownFinish(*this);
        if (OnFinish) {
            OnFinish(*this);
        }
        const TGuard guard(lock_);
        DropServerSources();
        doneFlag_ = true;
    }
}

bool TDownTask::FinishCompletion() {
    TDownTaskParam& param = fileManager_->Param();
    const std::string temp = param.TempFileName;
    // The resume state goes once the file has its name: its bytes must be on
    // the disk before then, or a power cut leaves a file with holes and
    // nothing that knows of them.
    if (!fileManager_->SyncTempFile()) {
        return false;
    }
    std::string dest = manager_.FreeTargetName(param.DestFileName, this, false);
    TMoveResult moved = TMoveResult::Failed;
    // A file that appears at the target between the check and the move is
    // never replaced: the next free name is taken instead.
    for (int attempt = 0; attempt < 100; ++attempt) {
        moved = MoveNoReplace(temp, dest);
        if (moved != TMoveResult::Exists) {
            break;
        }
        dest = manager_.FreeTargetName(dest, this, false);
    }
    if (moved != TMoveResult::Moved && moved != TMoveResult::Copied) {
        return false;
    }
    SyncDirectoryOf(dest);
    // The finished file is whole on disk; the rest may go now.
    const std::string cfg = param.CfgFileName;
    manager_.DownList().RemoveLine(cfg);
    TFileManager::DeleteResumeFiles(cfg);
    manager_.ForgetUrlPassword(param.SourceUrl);
    if (moved == TMoveResult::Copied) {
        std::error_code ec;
        std::filesystem::remove(temp, ec);
        manager_.RaiseDeleteTempFile(temp);
    }
    param.DestFileName = dest;
    param.FileName = SplitPath(dest).File;
    SyncNames();
    complete_ = true;
    SetState(TTaskState::Completed);
    return true;
}

bool TDownTask::ReopenTempFile() {
    TFileManager& fm = *fileManager_;
    // The map is rebuilt from the resume file; the expected hashes and the
    // mismatch counts are not stored there and are carried over.
    std::vector<TSHA1Digest> expected;
    std::vector<std::int32_t> mismatches;
    for (const TSegment& segment : fm.Segments()) {
        expected.push_back(segment.ExpectedHash);
        mismatches.push_back(segment.MismatchCount);
    }
    if (!fm.SaveResume()) {
        return false;
    }
    std::int64_t finished = 0;
    std::int64_t tempSize = 0;
    if (!fm.LoadResume(finished, tempSize)) {
        return false;
    }
    if (static_cast<std::size_t>(fm.SegmentCount()) == expected.size()) {
        for (std::size_t i = 0; i < expected.size(); ++i) {
            fm.Segments()[i].ExpectedHash = expected[i];
            fm.Segments()[i].MismatchCount = mismatches[i];
        }
    }
    return true;
}

void TDownTask::HandleFailedVerification(TVerifyResult result) {
    TFileManager& fm = *fileManager_;
    if (verifyRestarts_.load() >= kMaxVerifyRestarts || !fm.HasBlockMap()) {
        // Nothing is lost: the temp file and the resume state stay for a later try.
        failReason_ = "文件校验失败";
        DropServerSources();
        SetState(TTaskState::Failed);
        SaveResumeState(false, false);
        return;
    }
    ++verifyRestarts_;
    std::vector<std::int32_t> failing;
    const std::int32_t count = fm.SegmentCount();
    for (std::int32_t i = 0; i < count; ++i) {
        const TSegment& segment = fm.Segment(i);
        if (!segment.Finished()) {
            continue; // not finished: it is fetched anyway
        }
        const bool bad = result == TVerifyResult::HashFailed ? IsZeroDigest(segment.ComputedHash)
                                                             : !fm.IsSegmentVerified(i);
        if (bad) {
            failing.push_back(i);
        }
    }
    bool allFinished = true;
    for (std::int32_t i = 0; i < count; ++i) {
        allFinished = allFinished && fm.Segment(i).Finished();
    }
    if (failing.empty() && allFinished) {
        // Every segment passed on its own but the whole did not: fetch it all again.
        for (std::int32_t i = 0; i < count; ++i) {
            failing.push_back(i);
        }
    }
    if (!ReopenTempFile()) {
        failReason_ = "文件校验失败";
        DropServerSources();
        SetState(TTaskState::Failed);
        return;
    }
    for (const std::int32_t segment : failing) {
        fm.ResetSegment(segment);
    }
    DropServerSources();
    complete_ = false;
    restartedAfterVerify_ = true;
    ClearQueryBookkeeping();
    downloadedBytes_ = std::min(fm.FinishedPieces() * kPieceSize, fm.Param().FileSize);
    lastDataTick_ = GetTickCount();
    SetState(TTaskState::Initializing);
    resolvedOnce_ = false; // fetch again at once
    SaveResumeState(false, false);
    QueryServerSources();
}

} // namespace ravix
