#pragma once

// The ravix-get program: its jobs (one per link, or per file to upload or
// share) and the object that runs them. Downloads and the progress are in
// RavixGetApp.cpp, uploads in RavixGetUpload.cpp, sharing in
// RavixGetShare.cpp.

#include "app/AppMessages.h"
#include "app/AppState.h"
#include "app/CreateDownTask.h"
#include "app/DBManagerUnit.h"
#include "app/DataModulefrm.h"
#include "app/SystemOptionUnit.h"
#include "cli/Checksum.h"
#include "cli/GetOptions.h"
#include "cli/GetTerminal.h"
#include "cli/ProgressDisplay.h"
#include "core/AsciiText.h"
#include "engine/DownTaskClass.h"
#include "engine/TaskManager.h"
#include "platform/AppPaths.h"
#include "platform/SingleInstance.h"
#include "share/ShareFileManagerClass.h"
#include "sources/CurlEasy.h"
#include "sources/FileFunc.h"
#include "sources/FileNameRules.h"
#include "sources/FormatFunc.h"
#include "sources/NimboDiskOrder.h"
#include "sources/ResolveUrlClass.h"
#include "sources/UrlFunc.h"
#include "upload/FtpUpTaskManager.h"
#include "upload/GetServerThread.h"
#include "upload/LoginThread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace ravix::cli {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;
inline constexpr int kExitTerminated = 143;
// A task that receives nothing for this long cannot complete from here.
inline constexpr auto kStallLimit = 300s;
inline constexpr int kResolveAttempts = 3;
inline constexpr std::uint32_t kResolveRetryInterval = 2000;
// How long a start waits for a ravix-get that refuses its links to end.
inline constexpr auto kHandOverLimit = 60s;

enum class TJobState : std::uint8_t { Running, Done, Failed };

struct TJob {
    std::string Link;
    std::string SourceUrl; // the task's key in the task list
    std::string Name;
    std::string Path;
    TJobState State = TJobState::Running;
    std::string Reason;
    std::int64_t Bytes = 0;
    std::int64_t Size = 0;
    double Speed = 0; // bytes/s, smoothed
    std::int64_t Sources = 0;
    std::int64_t PeerBytes = 0; // of Bytes, those that came from other Ravix clients
    std::int64_t ServerBytes = 0;
    std::int64_t LastBytes = -1;
    TClock::time_point LastChange = TClock::now();
    TClock::time_point LastSample = TClock::now();
    TClock::time_point LastReport{}; // the last --json progress event
    bool AddedEmitted = false;       // its --json "added" event
    std::string Sha1;                // the finished file's digest, when the task knows it
    bool Announced = false;
    // An upload: the task's server label (its key with Path, the local file).
    bool Upload = false;
    std::string ServerLabel;

    // Takes the task's byte count: a smoothed speed, and the last time it moved
    // (`moving` also counts as moving, e.g. an upload waiting for its slot).
    void Measure(std::int64_t bytes, TClock::time_point now, bool moving = false) {
        const double seconds = std::chrono::duration<double>(now - LastSample).count();
        if (LastBytes >= 0 && seconds > 0.05) {
            const double current =
                static_cast<double>(std::max<std::int64_t>(bytes - LastBytes, 0)) / seconds;
            Speed = Speed == 0 ? current : Speed * 0.7 + current * 0.3;
        }
        if (bytes != LastBytes || moving) {
            LastChange = now;
        }
        LastBytes = bytes;
        LastSample = now;
        Bytes = bytes;
    }
};

// Stops the instance socket's listening when it goes, so the handler it calls
// never outlives the objects the handler uses.
class TStopListening {
public:
    explicit TStopListening(TSingleInstance& listening) : instance_(listening) {}
    TStopListening(const TStopListening&) = delete;
    TStopListening& operator=(const TStopListening&) = delete;
    ~TStopListening() { instance_.Stop(); }

private:
    TSingleInstance& instance_;
};

class TRavixGet {
public:
    TRavixGet(TGetOptions options, std::filesystem::path dataDir);

    int Run(TSingleInstance& instance);

private:
    // --header, --user-agent, --connect-timeout and -v, for every client made from now on.
    void ApplyRequestOptions();

    // Tries of a link whose server fails for a passing reason: --retries and the first.
    int ResolveAttempts() const { return options_.Retries ? *options_.Retries + 1 : kResolveAttempts; }

    // --- sharing ---

    int RunShare(TSingleInstance& instance);

    // --- uploads ---

    int RunUpload(TSingleInstance& instance);

    // --ca-certificate: kept in the settings once it can be read.
    bool KeepCaCertificate();

    static int InterruptCode() { return gSignal == SIGTERM ? kExitTerminated : kExitInterrupted; }

    int Refuse(int code, const std::string& text);

    int PrepareAndUpload();

    void AddUpload(const TUploadServerList& servers, std::size_t index, const std::filesystem::path& file);

    // Whether a running job other than the last one follows the same upload.
    bool TracksUpload(const TJob& self) const;

    // The task of a job; under the list lock.
    TFTPUpTask* FindUpload(const TJob& job) const;

    std::vector<TFTPUpTask*> SampleUploads();

    int MonitorUploads();

    bool PickProxy(int kind, std::string& host, int& port, std::string& user, std::string& password) const;
    // The data module asks PickProxy when --proxy was given.
    void UseGivenProxies(TDMHooks& hooks);

    void Done(TJob& job, std::string_view line, const std::string& detail = {});

    // Where a download's bytes came from: "1.00 MB from servers, 2.00 MB from peers".
    static std::string SourceShares(const TJob& job);

    bool AnyRunning() const;

    // The progress: redrawn on a terminal, a plain line per job every 5 s otherwise.
    void ShowProgress(TClock::time_point& nextPlain);

    void Fail(TJob& job, std::string reason);

    // One --json event: a line of standard output.
    static void Emit(const nlohmann::json& event);
    // The job's --json "added" event, once: as it stays a job of its own (a link
    // given twice is one job), or before its end.
    void EmitAdded(TJob& job);
    // A --json progress event, at most one a second per job.
    void EmitProgress(TJob& job, TClock::time_point now);

    // ": " and what is wrong with the web API's certificate when that kept the
    // last call from an answer; empty otherwise.
    std::string WebApiCertificateProblem() const;

    static std::string Label(const TJob& job);

    // A link as the terminal shows it: a password in it stays unseen, and no byte of it
    // reaches the terminal as a control.
    static std::string Shown(const std::string& link) { return TerminalSafeText(StripUrlPassword(link)); }

    // Looks a pick code up before a task is made for it, so that a refused code
    // ends the run instead of waiting for a source that will never answer. A
    // pick code's file takes the service's name, as the new-task dialog gives it.
    // (An HTTP or FTP address that no source can serve fails its task instead.)
    bool CheckAddress(TJob& job, TDownTaskParam& param);

    void AddLink(const std::string& link);

    // Whether a job of this run other than `self` follows `task`; under the task list lock.
    bool TracksTask(const TDownTask* task, const TJob& self);

    // Stops taking links over the socket. False when some arrived since the last look.
    bool CloseHandOver();

    // The task an earlier run left for the link goes, with its temp and resume files.
    void DiscardEarlierDownload(const std::string& sourceUrl);

    // One pass over the jobs under the task list lock; returns the tasks to remove.
    std::vector<TDownTask*> Sample();

    // A failed task keeps what it fetched for the next run; one that never
    // received a byte leaves nothing behind (no resume file, no list line),
    // so that the next run starts afresh instead of "resuming" nothing.
    void StopFailed(TDownTask* task);

    int Monitor();

    // One line whenever the session goes online or offline; nothing without a service.
    void ReportSession();

    // Until the next look at the tasks; a signal, a new terminal size or a task's new
    // state ends it early.
    void Pause();

    static std::string ProgressLine(const TJob& job) { return Label(job) + "  " + ProgressFigures(job); }

    // A progress line without the name.
    static std::string ProgressFigures(const TJob& job);

    void DrawProgress();

    // Moves the cursor back over the progress lines, so that other lines print in their place.
    void ClearProgress();

    // Every line may carry names from links and servers: printed escaped.
    void Print(const std::string& line);

    int Summary() const;

    TGetOptions options_;
    std::filesystem::path dataDir_;
    bool tty_ = false;
    TProgressArea progress_;
    // What the engine's hooks use is declared before the engine, so that it outlives
    // the engine's threads.
    // The digests the files must have, by their task's address; set before
    // the engine starts, read by the completion threads.
    std::map<std::string, TChecksum, std::less<>> expected_;
    // Set by the engine on any task's change of state; ends the pause between looks.
    std::atomic<bool> stateChanged_{false};
    std::unique_ptr<TDM> dm_;
    bool reportedOnline_ = false;
    std::deque<TJob> jobs_;
    // Failed tasks without a byte, deleted with their files after a Sample.
    std::vector<TDownTask*> discarded_;
    std::string lastHint_;
    // Guards handed_ and closing_.
    std::mutex handedMutex_;
    std::mutex printMutex_; // one line at a time from the share and UDP threads
    std::vector<std::string> handed_;
    bool closing_ = false;
};

} // namespace ravix::cli
