// Uploads against a real pyftpdlib on loopback.

#include "core/Encrypt.h"
#include "core/SHA1.h"
#include "platform/SecretStore.h"
#include "support/DanteServer.h"
#include "support/PatternFile.h"
#include "support/PyFtpServer.h"
#include "support/TempDir.h"
#include "support/VsftpdServer.h"
#include "support/WaitUntil.h"
#include "upload/FtpUpTaskManager.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ravix {
namespace {

using namespace std::chrono_literals;
using test::MakePatternFile;
using test::ReadFileBytes;
using test::TFtpAccount;
using test::TPyFtpOptions;
using test::TPyFtpServer;
using test::TTempDir;
using test::WaitUntil;
using test::WriteFileBytes;

// Drives a TFTPUpFileManager against FTP server helpers on loopback and checks both the bytes that
// arrive and the bookkeeping left on disk. Each test starts a server, writes pattern files into
// local_, queues them through Param and AddUpTask, then polls the manager until a task reaches a
// state. Managers made by NewManager share the list file in data_, so destroying one and creating
// another tests the reload from the list and the per-task state files. Finish events are counted
// per local path in finished_, so a test can check that a task finished exactly once or not at
// all. kLong is the bound given to every WaitUntil poll.
constexpr auto kLong = 60s;

// The name and password match those Param puts in each task, so logins succeed unless a test
// changes them.
TFtpAccount Cloud(const std::filesystem::path& home) {
    return TFtpAccount{.Name = "cloud", .Password = "s3cret", .Home = home};
}

// A file that cannot be opened reads as an empty string, so an empty list file and a missing one
// compare the same.
std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A data folder, a folder of local files, the server's home and a manager on them.
class UploadFixture : public testing::Test {
protected:
    // Any accounts the caller set are replaced with the single cloud account. A failing ASSERT
    // here returns only from this helper, not from the test.
    void StartServer(TPyFtpOptions options = {}) {
        options.Accounts = {Cloud(home_.Path())};
        server_ = std::make_unique<TPyFtpServer>(std::move(options));
        ASSERT_TRUE(server_->Start());
    }

    // Every manager uses the same list file in data_, which is what lets a second manager load the
    // tasks of a destroyed first one. The 50 ms retry pause keeps retried transfers quick.
    std::unique_ptr<TFTPUpFileManager> NewManager() {
        auto manager = std::make_unique<TFTPUpFileManager>();
        manager->UpListFileName = data_ / "UpList.dat";
        manager->RetryPause = 50ms;
        // Counts finish events per local path under finishLock_, the same lock Finished takes to
        // read the map.
        manager->OnUpTaskFinish = [this](TFTPUpFileManager&, TFTPUpTask& task) {
            const std::lock_guard<std::mutex> guard(finishLock_);
            ++finished_[task.LocalPath()];
        };
        return manager;
    }

    // With port 0 the task targets the fixture's server, so StartServer must have run first. The
    // state path is the local path plus the label, e.g. local_/a.bin gives
    // local_/a.bin_Loopback.cfg.
    TUpTaskParam Param(const std::string& name, std::uint16_t port = 0) const {
        TUpTaskParam param;
        param.LocalPath = (local_ / name).string();
        param.ServerLabel = "Loopback";
        param.Host = "127.0.0.1";
        param.Port = port != 0 ? port : server_->Port();
        param.UserName = "cloud";
        param.Password = "s3cret";
        param.RemoteDir = "upload";
        param.RemoteName = name;
        param.StatePath = param.LocalPath + "_Loopback.cfg";
        return param;
    }

    // operator[] inserts a zero for a path never finished, so unseen paths read as 0.
    int Finished(const std::string& localPath) {
        const std::lock_guard<std::mutex> guard(finishLock_);
        return finished_[localPath];
    }

    // Matches the RemoteDir of "upload" that Param sets, under the server's home.
    std::filesystem::path Remote(const std::string& name) const { return home_ / "upload" / name; }

    // Waits until the task reaches `state`, looking at the manager's copy so that a
    // task freed by the tick meanwhile is no problem.
    static bool WaitState(TFTPUpFileManager& manager, const std::string& localPath, TUpTaskState state,
                          TUpTaskInfo* info = nullptr) {
        return WaitUntil(
            [&] {
                for (const TUpTaskInfo& each : manager.Infos()) {
                    if (each.Param.LocalPath == localPath && each.State == state) {
                        if (info != nullptr) {
                            *info = each;
                        }
                        return true;
                    }
                }
                return false;
            },
            kLong);
    }

    TTempDir data_;
    TTempDir local_;
    TTempDir home_;
    std::unique_ptr<TPyFtpServer> server_;
    std::mutex finishLock_;
    std::map<std::string, int> finished_;
};

// Fresh, resumed and already complete: the server ends with the local bytes and
// the finish event comes once.
TEST_F(UploadFixture, UploadsFromTheServersSize) {
    StartServer();
    struct TCase {
        const char* Name;
        std::int64_t Size;
        std::int64_t OnServer; // -1: no copy
        std::int64_t StartOffset;
    };
    const TCase cases[] = {
        {"fresh.bin", 300000, -1, -1},
        {"resume.bin", 1000, 400, 400},
        {"complete.bin", 1000, 1000, 1000},
        {"empty.bin", 0, -1, -1},
    };
    auto manager = NewManager();
    // Completed tasks are kept listed so WaitState can still find them in the Completed state.
    manager->DeleteOnCompleted = false;
    manager->SetActive(true);
    // The directory must exist before the partial and complete server copies are written into it.
    std::filesystem::create_directories(home_ / "upload");
    for (const TCase& c : cases) {
        const std::vector<std::byte> bytes =
            MakePatternFile(local_ / c.Name, static_cast<std::uint64_t>(c.Size));
        // For resume.bin the server already holds the first 400 of 1000 bytes, so the expected
        // start offset is 400 and the total uploaded is still 1000.
        if (c.OnServer >= 0) {
            WriteFileBytes(Remote(c.Name),
                           std::span<const std::byte>(bytes.data(), static_cast<std::size_t>(c.OnServer)));
        }
        TUpTaskParam param = Param(c.Name);
        ASSERT_NE(manager->AddUpTask(param), nullptr) << c.Name;
    }
    for (const TCase& c : cases) {
        const std::string path = (local_ / c.Name).string();
        TUpTaskInfo info;
        ASSERT_TRUE(WaitState(*manager, path, TUpTaskState::Completed, &info)) << c.Name;
        EXPECT_EQ(ReadFileBytes(Remote(c.Name)), ReadFileBytes(local_ / c.Name)) << c.Name;
        EXPECT_EQ(info.StartOffset, c.StartOffset) << c.Name;
        EXPECT_EQ(info.Param.Uploaded, c.Size) << c.Name;
        // A server copy that is already the whole file must be finished without sending any bytes.
        if (c.OnServer == c.Size) {
            EXPECT_EQ(info.Sent, 0) << c.Name << " sent bytes to a complete copy";
        }
    }
    // Waits long enough for any duplicate finish event to be counted before the counts are read.
    std::this_thread::sleep_for(300ms); // a second finish would come right after the first
    for (const TCase& c : cases) {
        EXPECT_EQ(Finished((local_ / c.Name).string()), 1) << c.Name;
    }
}

TEST_F(UploadFixture, CompletedTasksLeaveTheListAndTheirStateFiles) {
    StartServer();
    MakePatternFile(local_ / "a.bin", 5000);
    auto manager = NewManager();
    manager->SetActive(true);
    TUpTaskParam param = Param("a.bin");
    ASSERT_NE(manager->AddUpTask(param), nullptr);
    EXPECT_TRUE(std::filesystem::exists(param.StatePath));
    // With DeleteOnCompleted left at its default, a finished task is dropped from the manager.
    ASSERT_TRUE(WaitUntil([&] { return manager->UpTaskCount() == 0; }, kLong));
    EXPECT_FALSE(std::filesystem::exists(param.StatePath));
    // The list file ends up empty (or missing, which ReadText also reads as empty).
    EXPECT_EQ(ReadText(data_ / "UpList.dat"), "");
    EXPECT_EQ(Finished(param.LocalPath), 1);
}

TEST_F(UploadFixture, SameFileAndServerIsListedOnce) {
    StartServer();
    MakePatternFile(local_ / "a.bin", 100);
    auto manager = NewManager();
    // A limit of zero lets tasks be added and listed without any of them starting.
    manager->SetMaxUpCount(0);
    TUpTaskParam first = Param("a.bin");
    TFTPUpTask* task = manager->AddUpTask(first);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(first.AlreadyListed, 0);

    TUpTaskParam again = Param("a.bin");
    // A label that differs only in letter case still matches the first task, so the same task is
    // returned and AlreadyListed is set to 1.
    again.ServerLabel = "LOOPBACK";
    EXPECT_EQ(manager->AddUpTask(again), task);
    EXPECT_EQ(again.AlreadyListed, 1);

    TUpTaskParam other = Param("a.bin");
    other.ServerLabel = "Other";
    // With no state path given, the manager derives one from the local path and this label.
    other.StatePath.clear();
    TFTPUpTask* second = manager->AddUpTask(other);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, task);
    EXPECT_EQ(other.AlreadyListed, 0);
    EXPECT_EQ(second->Param().StatePath, (local_ / "a.bin_Other.cfg").string());

    // A local file that does not exist is refused, so the count stays at the two tasks above.
    TUpTaskParam missing = Param("nothing-here.bin");
    EXPECT_EQ(manager->AddUpTask(missing), nullptr);
    EXPECT_EQ(manager->UpTaskCount(), 2);
}

// The state file: exactly 1276 bytes, the owner's alone, the password scrambled
// without a secret store and absent with one.
class TMemorySecretStore final : public TSecretStore {
public:
    // Secrets are keyed by the reference's Section alone; the checks below show the manager puts
    // the state path there.
    std::optional<std::string> Lookup(const TSecretRef& ref) override {
        const auto found = secrets_.find(ref.Section);
        return found == secrets_.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
    bool Store(const TSecretRef& ref, std::string_view secret) override {
        secrets_[ref.Section] = std::string(secret);
        return true;
    }
    bool Remove(const TSecretRef& ref) override {
        secrets_.erase(ref.Section);
        return true;
    }
    std::map<std::string, std::string> secrets_;
};

TEST_F(UploadFixture, StateFileHoldsTheRecordAndKeepsThePasswordOutWhenAStoreExists) {
    StartServer();
    MakePatternFile(local_ / "a.bin", 777);
    // Runs once with the password kept in the state file and once with it moved into the in-memory
    // store.
    for (const bool withStore : {false, true}) {
        auto store = std::make_shared<TMemorySecretStore>();
        auto manager = NewManager();
        if (withStore) {
            manager->SecretStore = store;
        }
        manager->SetMaxUpCount(0);
        TUpTaskParam param = Param("a.bin");
        ASSERT_NE(manager->AddUpTask(param), nullptr);

        // The state file must be exactly one encoded record in size and readable and writable by
        // the owner only.
        struct stat info {};
        ASSERT_EQ(::stat(param.StatePath.c_str(), &info), 0);
        EXPECT_EQ(info.st_size, static_cast<off_t>(kUpTaskParamSize));
        EXPECT_EQ(info.st_mode & 0777, 0600U);
        // Builds the record the file should hold: the file's size, nothing uploaded yet, and a
        // password that is scrambled without a store or empty with one.
        TUpTaskParam expected = param;
        expected.FileSize = 777;
        expected.Uploaded = 0;
        expected.AlreadyListed = 0;
        expected.Password = withStore ? "" : ScrambleText("s3cret");
        std::array<std::byte, kUpTaskParamSize> bytes{};
        EncodeUpTaskParam(expected, bytes);
        EXPECT_EQ(ReadFileBytes(param.StatePath), std::vector<std::byte>(bytes.begin(), bytes.end()));
        if (withStore) {
            EXPECT_EQ(store->secrets_[param.StatePath], "s3cret");
        }
        // Each list line is the state path, a ';' and the server label, ended by CR LF.
        EXPECT_EQ(ReadText(data_ / "UpList.dat"), param.StatePath + ";Loopback\r\n");

        // Loaded again with the plain password, from the file or the store.
        manager.reset();
        auto again = NewManager();
        if (withStore) {
            again->SecretStore = store;
        }
        again->SetActive(true);
        ASSERT_EQ(again->UpTaskCount(), 1);
        EXPECT_EQ(again->GetUpTask(0)->Param().Password, "s3cret");
        EXPECT_EQ(again->GetUpTask(0)->State(), TUpTaskState::Stopped);
        // Deleting the task removes both its state file and its secret from the store.
        again->DeleteUpTask(again->GetUpTask(0));
        EXPECT_FALSE(std::filesystem::exists(param.StatePath));
        EXPECT_TRUE(store->secrets_.empty());
    }
}

TEST_F(UploadFixture, StateFileGoesToTheDataFolderWhenItCannotLieBesideTheFile) {
    StartServer();
    MakePatternFile(local_ / "a.bin", 10);
    auto manager = NewManager();
    manager->SetMaxUpCount(0);
    TUpTaskParam param = Param("a.bin");
    // The folder named here does not exist, so the record cannot be written beside the local file.
    param.StatePath = (local_ / "no-such-folder" / "a.bin_Loopback.cfg").string();
    TFTPUpTask* task = manager->AddUpTask(param);
    ASSERT_NE(task, nullptr);
    // The fallback keeps the file name of the requested state path but puts it under
    // data_/Uploads.
    const std::string fallback = (data_ / "Uploads" / "a.bin_Loopback.cfg").string();
    EXPECT_EQ(task->Param().StatePath, fallback);
    EXPECT_EQ(std::filesystem::file_size(fallback), kUpTaskParamSize);
    EXPECT_EQ(ReadText(data_ / "UpList.dat"), fallback + ";Loopback\r\n");
    manager.reset();
    auto again = NewManager();
    again->SetActive(true);
    ASSERT_EQ(again->UpTaskCount(), 1);
    EXPECT_EQ(again->GetUpTask(0)->LocalPath(), param.LocalPath);
}

// What is dropped at load: the line goes, a state file that exists stays.
TEST_F(UploadFixture, LoadDropsTasksWhoseFilesVanishedOrChanged) {
    StartServer();
    // All four files start at 100 bytes so each one gets a valid task and state file.
    for (const char* name : {"keep.bin", "vanished.bin", "grown.bin", "nostate.bin"}) {
        MakePatternFile(local_ / name, 100);
    }
    {
        auto manager = NewManager();
        manager->SetMaxUpCount(0);
        for (const char* name : {"keep.bin", "vanished.bin", "grown.bin", "nostate.bin"}) {
            TUpTaskParam param = Param(name);
            ASSERT_NE(manager->AddUpTask(param), nullptr);
        }
    }
    // After the first manager is gone: one file is deleted, one grows to 101 bytes, and one loses
    // its state file.
    std::filesystem::remove(local_ / "vanished.bin");
    MakePatternFile(local_ / "grown.bin", 101);
    std::filesystem::remove(local_ / "nostate.bin_Loopback.cfg");
    {
        // Appends an empty line, a line holding only ';', and a line pointing at a state file full
        // of one repeated byte, none of which may become a task.
        std::ofstream list(data_ / "UpList.dat", std::ios::app | std::ios::binary);
        list << "\r\n;\r\n" << (local_ / "garbage.cfg").string() << ";X\r\n";
    }
    WriteFileBytes(local_ / "garbage.cfg", std::vector<std::byte>(kUpTaskParamSize, std::byte{0xEE}));

    auto manager = NewManager();
    manager->SetActive(true);
    // Only keep.bin survives, and the list file is rewritten to hold just its line.
    ASSERT_EQ(manager->UpTaskCount(), 1);
    EXPECT_EQ(manager->GetUpTask(0)->LocalPath(), (local_ / "keep.bin").string());
    EXPECT_EQ(ReadText(data_ / "UpList.dat"), (local_ / "keep.bin_Loopback.cfg").string() + ";Loopback\r\n");
    EXPECT_TRUE(std::filesystem::exists(local_ / "vanished.bin_Loopback.cfg"));
}

// A server that accepts connections and never greets: tasks stay connecting.
class TSilentServer {
public:
    // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. The
    // socket listens but never accepts, so clients connect through the backlog and wait for a
    // greeting that never comes.
    TSilentServer() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 64) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "no listening socket";
        }
        port_ = ntohs(address.sin_port);
    }
    // Closing the listening socket is the only cleanup; no accepted sockets exist.
    ~TSilentServer() { ::close(fd_); }
    TSilentServer(const TSilentServer&) = delete;
    TSilentServer& operator=(const TSilentServer&) = delete;
    std::uint16_t Port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

// Seven tasks against the silent server: none can get past connecting, so the slots stay taken.
TEST_F(UploadFixture, RunsAtMostTheLimitAndLoweringItParksTheLastOnes) {
    StartServer();
    TSilentServer silent;
    auto manager = NewManager();
    manager->SetActive(true);
    std::vector<TFTPUpTask*> tasks;
    for (int i = 0; i < 7; ++i) {
        const std::string name = "t" + std::to_string(i) + ".bin";
        MakePatternFile(local_ / name, 100);
        TUpTaskParam param = Param(name, silent.Port());
        tasks.push_back(manager->AddUpTask(param));
        ASSERT_NE(tasks.back(), nullptr);
    }
    // One digit per task in the order added, each being the task's state as an int.
    const auto states = [&] {
        std::string text;
        for (TFTPUpTask* task : tasks) {
            text += std::to_string(static_cast<int>(task->State()));
        }
        return text;
    };
    // With the default limit, five tasks sit at 2 (RunningCount confirms five running) and the
    // last two wait at 1.
    ASSERT_TRUE(WaitUntil([&] { return states() == "2222211"; }, kLong)) << states();
    EXPECT_EQ(manager->RunningCount(), 5);

    // Lowering the limit to 3 parks the last two running tasks at once, without waiting for a
    // tick.
    manager->SetMaxUpCount(3);
    EXPECT_EQ(states(), "2221111");

    // A slot that comes free is taken by the first waiting task at a later tick.
    manager->StopUpTask(tasks[0]);
    // Stopping the first task shows as 4 and frees a slot that the first waiting task, tasks[3],
    // then takes.
    ASSERT_TRUE(WaitUntil([&] { return states() == "4222111"; }, kLong)) << states();
}

TEST_F(UploadFixture, RefusalsStopTheTaskWithTheirKind) {
    struct TCase {
        const char* Name;
        TPyFtpOptions Options;
        TUpErrorKind Kind;
    };
    // Each server refusal must map to its own error kind; both refusal texts give
    // TooManyConnections.
    const TCase cases[] = {
        {"upload directory full", {.UploadDirFull = true}, TUpErrorKind::UploadDirFull},
        {"no more connections",
         {.RefuseText = "No more connection allowed."},
         TUpErrorKind::TooManyConnections},
        {"too many connections",
         {.RefuseText = "Too many connections. Try later."},
         TUpErrorKind::TooManyConnections},
    };
    for (const TCase& c : cases) {
        // A fresh server per case with that case's options, released again at the end of the loop.
        StartServer(c.Options);
        MakePatternFile(local_ / "a.bin", 1000);
        auto manager = NewManager();
        manager->RetryPause = 10s; // a retry would leave the task running long past the wait below
        manager->SetActive(true);
        TUpTaskParam param = Param("a.bin");
        TFTPUpTask* task = manager->AddUpTask(param);
        ASSERT_NE(task, nullptr);
        ASSERT_EQ(param.AlreadyListed, 0);
        TUpTaskInfo info;
        ASSERT_TRUE(WaitState(*manager, param.LocalPath, TUpTaskState::Stopped, &info)) << c.Name;
        EXPECT_EQ(info.ErrorKind, c.Kind) << c.Name << ": " << info.ErrorText;
        // Every error kind seen here has a non-empty text.
        EXPECT_FALSE(UpErrorKindText(info.ErrorKind).empty());
        // A refused task never counts as finished.
        EXPECT_EQ(Finished(param.LocalPath), 0);
        manager->DeleteUpTask(task);
        server_.reset();
    }
}

TEST_F(UploadFixture, ALoginRefusedIsNotRetried) {
    StartServer();
    MakePatternFile(local_ / "a.bin", 1000);
    auto manager = NewManager();
    // The long pause keeps a retry from running within the wait below.
    manager->RetryPause = 10s;
    manager->SetActive(true);
    TUpTaskParam param = Param("a.bin");
    param.Password = "wrong";
    ASSERT_NE(manager->AddUpTask(param), nullptr);
    TUpTaskInfo info;
    ASSERT_TRUE(WaitState(*manager, param.LocalPath, TUpTaskState::Stopped, &info));
    // A refused login has no error kind of its own; only the server's 530 reply in the text tells
    // it apart.
    EXPECT_EQ(info.ErrorKind, TUpErrorKind::None);
    EXPECT_NE(info.ErrorText.find("530"), std::string::npos) << info.ErrorText;
}

TEST_F(UploadFixture, ACutTransferResumesFromTheServersSizeByteForByte) {
    // The server cuts each upload after 300000 bytes, so the 2000000-byte file needs several runs.
    StartServer({.DropUploadAfter = 300000});
    const std::vector<std::byte> bytes = MakePatternFile(local_ / "big.bin", 2'000'000);
    auto manager = NewManager();
    manager->DeleteOnCompleted = false;
    manager->SetActive(true);
    TUpTaskParam param = Param("big.bin");
    ASSERT_NE(manager->AddUpTask(param), nullptr);
    TUpTaskInfo info;
    ASSERT_TRUE(WaitState(*manager, param.LocalPath, TUpTaskState::Completed, &info));
    EXPECT_EQ(ReadFileBytes(Remote("big.bin")), bytes);
    EXPECT_GE(info.StartOffset, 300000); // the last run began where the cut one ended
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Finished(param.LocalPath), 1);
}

TEST_F(UploadFixture, ARestartedManagerResumesFromTheServersSize) {
    StartServer({.DropUploadAfter = 500000});
    const std::vector<std::byte> bytes = MakePatternFile(local_ / "big.bin", 2'000'000);
    TUpTaskParam param = Param("big.bin");
    {
        auto manager = NewManager();
        // With no retries, the cut stops the task and leaves a partial copy on the server.
        manager->MaxRetries = 0;
        manager->SetActive(true);
        ASSERT_NE(manager->AddUpTask(param), nullptr);
        ASSERT_TRUE(WaitState(*manager, param.LocalPath, TUpTaskState::Stopped));
    }
    // The partial copy lies between the cut point and the full size, and is where the next manager
    // must resume.
    const auto partial = static_cast<std::int64_t>(std::filesystem::file_size(Remote("big.bin")));
    ASSERT_GE(partial, 500000);
    ASSERT_LT(partial, 2'000'000);

    auto manager = NewManager();
    // The task loaded from the list starts by itself when the manager is activated.
    manager->AutoStartOnActive = true;
    manager->DeleteOnCompleted = false;
    manager->SetActive(true);
    TUpTaskInfo info;
    ASSERT_TRUE(WaitState(*manager, param.LocalPath, TUpTaskState::Completed, &info));
    EXPECT_EQ(info.StartOffset, partial);
    EXPECT_EQ(ReadFileBytes(Remote("big.bin")), bytes);
}

TEST_F(UploadFixture, ALocalFileThatChangesSizeStopsItsTask) {
    StartServer({.DropUploadAfter = 100000});
    MakePatternFile(local_ / "big.bin", 1'000'000);
    auto manager = NewManager();
    // The 3 s pause before the retry leaves time to grow the file while the task is not sending.
    manager->RetryPause = 3s;
    manager->SetActive(true);
    TUpTaskParam param = Param("big.bin");
    TFTPUpTask* task = manager->AddUpTask(param);
    ASSERT_NE(task, nullptr);
    // Cut once; while the task pauses before its retry, the file grows.
    ASSERT_TRUE(WaitUntil(
        [&] { return task->ErrorKind() != TUpErrorKind::None || !task->ErrorText().empty(); }, kLong));
    {
        std::ofstream grow(local_ / "big.bin", std::ios::app | std::ios::binary);
        grow << "more";
    }
    TUpTaskInfo info;
    ASSERT_TRUE(WaitState(*manager, param.LocalPath, TUpTaskState::Stopped, &info));
    EXPECT_EQ(info.ErrorKind, TUpErrorKind::LocalFileChanged);
    // The server never receives the grown file in full, since its size would then be 1000004.
    EXPECT_LT(std::filesystem::file_size(Remote("big.bin")), 1'000'004U);
    EXPECT_EQ(Finished(param.LocalPath), 0);
}

TEST_F(UploadFixture, UploadsGoThroughTheFtpProxy) {
    StartServer();
    test::TDanteServer dante;
    ASSERT_TRUE(dante.Start());
    const std::vector<std::byte> bytes = MakePatternFile(local_ / "a.bin", 200000);
    auto manager = NewManager();
    std::atomic<int> askedFtp{0};
    // Only the FTP kind of proxy is answered, pointing at the dante helper with no user or
    // password; other kinds get false.
    manager->OnProxySettings = [&](std::string& host, int& port, std::string& user, std::string& password,
                                   int kind) {
        if (kind != kProxyKindFtp) {
            return false;
        }
        ++askedFtp;
        host = "127.0.0.1";
        port = dante.Port();
        user.clear();
        password.clear();
        return true;
    };
    manager->DeleteOnCompleted = false;
    manager->SetActive(true);
    TUpTaskParam param = Param("a.bin");
    ASSERT_NE(manager->AddUpTask(param), nullptr);
    ASSERT_TRUE(WaitState(*manager, param.LocalPath, TUpTaskState::Completed)) << dante.Diagnostics();
    EXPECT_EQ(ReadFileBytes(Remote("a.bin")), bytes);
    EXPECT_GT(askedFtp.load(), 0);
    // The proxy's log naming the FTP server's port shows the connection went through the proxy.
    EXPECT_NE(dante.LogText().find(std::to_string(server_->Port())), std::string::npos)
        << "the control connection went through the proxy\n"
        << dante.LogText();
}

// What the server holds under the name decides: this file's own first bytes are
// resumed (or finish it), anything else is left alone until the task is told to
// replace it.
TEST_F(UploadFixture, OnlyACopyOfTheseBytesIsResumedAndOthersWaitToBeReplaced) {
    StartServer();
    constexpr std::size_t kSize = 600000;
    // Takes its own copy of the bytes and flips bits of the byte at the given index, so that byte
    // always differs.
    const auto changedAt = [](std::vector<std::byte> bytes, std::size_t at) {
        bytes[at] ^= std::byte{0x5A};
        return bytes;
    };
    struct TCase {
        const char* Name;
        std::function<std::vector<std::byte>(const std::vector<std::byte>&)> OnServer;
        bool Different;
    };
    // Two cases hold this file's own leading bytes and must complete; the other four hold
    // different bytes and must stop untouched.
    const std::vector<TCase> cases{
        {"a prefix of this file",
         [](const auto& local) { return std::vector<std::byte>(local.begin(), local.begin() + 400000); },
         false},
        {"this whole file", [](const auto& local) { return local; }, false},
        {"another file of the name, shorter", [](const auto&) { return test::PatternBytes(0, 300000, 9); },
         true},
        {"this file with its first byte changed", [&](const auto& local) { return changedAt(local, 0); },
         true},
        {"a prefix with a byte changed inside",
         [&](const auto& local) {
             return changedAt(std::vector<std::byte>(local.begin(), local.begin() + 400000), 1000);
         },
         true},
        {"this file and more",
         [](const auto& local) {
             std::vector<std::byte> longer = local;
             // Ten bytes of value 1 past the local file's end make the server copy longer than the
             // file.
             longer.resize(kSize + 10, std::byte{1});
             return longer;
         },
         true},
    };
    auto manager = NewManager();
    manager->DeleteOnCompleted = false;
    manager->SetActive(true);
    std::filesystem::create_directories(home_ / "upload");
    std::vector<TFTPUpTask*> tasks;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string name = "f" + std::to_string(i) + ".bin";
        const std::vector<std::byte> local =
            MakePatternFile(local_ / name, kSize, static_cast<std::uint32_t>(i));
        // Puts each case's server copy in place before its task is added.
        WriteFileBytes(Remote(name), cases[i].OnServer(local));
        TUpTaskParam param = Param(name);
        tasks.push_back(manager->AddUpTask(param));
        ASSERT_NE(tasks.back(), nullptr);
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const TCase& c = cases[i];
        SCOPED_TRACE(c.Name);
        const std::string name = "f" + std::to_string(i) + ".bin";
        const std::string path = (local_ / name).string();
        const std::vector<std::byte> local = ReadFileBytes(local_ / name);
        TUpTaskInfo info;
        if (!c.Different) {
            ASSERT_TRUE(WaitState(*manager, path, TUpTaskState::Completed, &info)) << server_->Diagnostics();
            EXPECT_TRUE(ReadFileBytes(Remote(name)) == local);
            // The record now vouches for the whole file: its digest is the file's.
            EXPECT_EQ(info.Param.FileHash, SHA1Buffer(local));
            continue;
        }
        ASSERT_TRUE(WaitState(*manager, path, TUpTaskState::Stopped, &info));
        EXPECT_EQ(info.ErrorKind, TUpErrorKind::DifferentRemoteFile) << info.ErrorText;
        EXPECT_TRUE(ReadFileBytes(Remote(name)) == c.OnServer(local)) << "the server's copy was touched";
        EXPECT_EQ(Finished(path), 0);

        // Passing true tells the stopped task to replace the server's copy, after which it
        // completes and finishes exactly once.
        manager->StartUpTask(tasks[i], true);
        ASSERT_TRUE(WaitState(*manager, path, TUpTaskState::Completed, &info)) << info.ErrorText;
        EXPECT_TRUE(ReadFileBytes(Remote(name)) == local);
        EXPECT_EQ(Finished(path), 1);
    }
}

// The state file records what the task sent of which version of the file: an
// unchanged file resumes after comparing only the end of what the server holds, a
// file changed inside that part is not mixed with it, one changed beyond it resumes
// (after a whole comparison when the record no longer vouches for it).
TEST_F(UploadFixture, TheStateVouchesOnlyForTheVersionOfTheFileItSent) {
    struct TCase {
        const char* Name;
        std::int64_t ChangeAt; // -1: unchanged
        bool Resumes;
    };
    // The third case changes byte 1900000, which lies past any partial copy, because the copy is
    // checked to be below 1900000 bytes.
    const TCase cases[] = {
        {"unchanged", -1, true},
        {"a byte changed in the part sent", 1000, false},
        {"a byte changed past the server's copy", 1'900'000, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        StartServer({.DropUploadAfter = 500000});
        // Removing the list file keeps tasks from earlier cases out of this case's managers.
        std::filesystem::remove(data_ / "UpList.dat");
        // The case's index in the array names its file, giving v0.bin, v1.bin and v2.bin.
        const std::string name = std::string("v") + std::to_string(&c - cases) + ".bin";
        std::vector<std::byte> bytes = MakePatternFile(local_ / name, 2'000'000, 7);
        TUpTaskParam param = Param(name);
        {
            auto manager = NewManager();
            // No retries, so the cut after 500000 bytes stops the task with a partial copy.
            manager->MaxRetries = 0;
            manager->SetActive(true);
            ASSERT_NE(manager->AddUpTask(param), nullptr);
            ASSERT_TRUE(WaitState(*manager, param.LocalPath, TUpTaskState::Stopped));
        }
        const std::vector<std::byte> partial = ReadFileBytes(Remote(name));
        ASSERT_GE(partial.size(), 500000U);
        ASSERT_LT(partial.size(), 1'900'000U);
        // Changes one byte of the local file after the partial upload, before the second manager
        // loads the task.
        if (c.ChangeAt >= 0) {
            bytes[static_cast<std::size_t>(c.ChangeAt)] ^= std::byte{0x33};
            WriteFileBytes(local_ / name, bytes);
        }

        auto manager = NewManager();
        manager->AutoStartOnActive = true;
        manager->DeleteOnCompleted = false;
        manager->SetActive(true);
        TUpTaskInfo info;
        if (!c.Resumes) {
            ASSERT_TRUE(WaitState(*manager, param.LocalPath, TUpTaskState::Stopped, &info));
            EXPECT_EQ(info.ErrorKind, TUpErrorKind::DifferentRemoteFile) << info.ErrorText;
            EXPECT_TRUE(ReadFileBytes(Remote(name)) == partial);
        } else {
            ASSERT_TRUE(WaitState(*manager, param.LocalPath, TUpTaskState::Completed, &info))
                << info.ErrorText;
            // Resuming starts at the size of the server's copy.
            EXPECT_EQ(info.StartOffset, static_cast<std::int64_t>(partial.size()));
            EXPECT_TRUE(ReadFileBytes(Remote(name)) == bytes);
            // Only the last 64 KiB of the part the record vouches for were read back.
            EXPECT_TRUE(c.ChangeAt >= 0 ||
                        server_->LogText().find("REST " + std::to_string(partial.size() - 65536)) !=
                            std::string::npos)
                << server_->LogText();
        }
        // Stops this case's server so the next case can start its own.
        server_.reset();
    }
}

// A file system that is full after a few blocks, mounted for the test and gone with it.
class TSmallTmpfs {
public:
    // The size option fills the file system after the given number of bytes, and the uid makes the
    // root owned by the given user. Mounting needs privileges, so failure is recorded rather than
    // fatal.
    TSmallTmpfs(std::filesystem::path where, std::size_t bytes, uid_t owner) : where_(std::move(where)) {
        std::filesystem::create_directories(where_);
        const std::string options =
            "size=" + std::to_string(bytes) + ",mode=0755,uid=" + std::to_string(owner);
        mounted_ =
            ::mount("tmpfs", where_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, options.c_str()) == 0;
        if (!mounted_) {
            error_ = std::strerror(errno);
        }
    }
    // A detached unmount lets the mount go even if something still has it open.
    ~TSmallTmpfs() {
        if (mounted_) {
            ::umount2(where_.c_str(), MNT_DETACH);
        }
    }
    TSmallTmpfs(const TSmallTmpfs&) = delete;
    TSmallTmpfs& operator=(const TSmallTmpfs&) = delete;
    bool Mounted() const { return mounted_; }
    const std::string& Error() const { return error_; }

private:
    std::filesystem::path where_;
    bool mounted_ = false;
    std::string error_;
};

// vsftpd on a full disk answers "451 Failure writing to local file." after
// dropping the data connection: the task says so in words and does not send again.
TEST_F(UploadFixture, AServerThatCannotStoreTheFileSaysSoAndIsNotAskedAgain) {
    // Skips when the vsftpd helper reports a reason it cannot run here.
    if (const std::string why = test::TVsftpdServer::Unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    TTempDir root;
    const passwd* ftp = ::getpwnam("ftp");
    ASSERT_NE(ftp, nullptr);
    // 256 KiB of space for a 4000000-byte upload, owned by the ftp user so the server can write
    // into it.
    TSmallTmpfs full(root / "upload", 256 * 1024, ftp->pw_uid);
    if (!full.Mounted()) {
        GTEST_SKIP() << "no tmpfs can be mounted here: " << full.Error();
    }
    test::TVsftpdServer server(root.Path(), true);
    ASSERT_TRUE(server.Start()) << server.Diagnostics();
    MakePatternFile(local_ / "big.bin", 4'000'000);
    auto manager = NewManager();
    manager->SetActive(true);
    TUpTaskParam param = Param("big.bin", server.Port());
    // The vsftpd server is logged into anonymously rather than with the cloud account.
    param.UserName = "anonymous";
    param.Password = "guest";
    ASSERT_NE(manager->AddUpTask(param), nullptr);
    TUpTaskInfo info;
    ASSERT_TRUE(WaitState(*manager, param.LocalPath, TUpTaskState::Stopped, &info)) << server.Diagnostics();
    EXPECT_NE(info.ErrorText.find("the upload server could not store the file: 451 "), std::string::npos)
        << info.ErrorText << "\n"
        << server.Diagnostics();
    manager.reset();
    const std::string log = server.Diagnostics();
    std::size_t stores = 0;
    // Counts each quoted STOR command in the server's log; exactly one shows the upload was not
    // sent again.
    for (std::size_t at = log.find("\"STOR "); at != std::string::npos; at = log.find("\"STOR ", at + 1)) {
        ++stores;
    }
    EXPECT_EQ(stores, 1U) << log;
}

// Linux names: a case apart is another file, a line break cannot be listed, a
// long name still gets a state file, and the server label is kept trimmed.
TEST_F(UploadFixture, NamesAreTakenAsLinuxHasThem) {
    StartServer();
    auto manager = NewManager();
    manager->SetMaxUpCount(0);

    // Names that differ only in case are two files on Linux and give two tasks, unlike labels,
    // which match without regard to case.
    MakePatternFile(local_ / "A.bin", 100, 1);
    MakePatternFile(local_ / "a.bin", 100, 2);
    TUpTaskParam upper = Param("A.bin");
    TUpTaskParam lower = Param("a.bin");
    TFTPUpTask* upperTask = manager->AddUpTask(upper);
    TFTPUpTask* lowerTask = manager->AddUpTask(lower);
    ASSERT_NE(upperTask, nullptr);
    ASSERT_NE(lowerTask, nullptr);
    EXPECT_NE(upperTask, lowerTask);
    EXPECT_EQ(lower.AlreadyListed, 0);

    // A line break in a path would split its list line, so the task is refused and nothing of it
    // reaches the list.
    const std::string broken = "bad\nname.bin";
    MakePatternFile(local_ / broken, 100);
    TUpTaskParam newline = Param(broken);
    newline.StatePath.clear();
    EXPECT_EQ(manager->AddUpTask(newline), nullptr);
    EXPECT_EQ(ReadText(data_ / "UpList.dat").find("bad"), std::string::npos);

    // The file name alone is 250 characters; with the label's UTF-8 bytes the derived state file
    // name would pass the 255-byte limit for a Linux file name, yet it must still lie in local_.
    const std::string longName = std::string(246, 'n') + ".bin";
    MakePatternFile(local_ / longName, 100);
    TUpTaskParam longParam = Param(longName);
    longParam.StatePath.clear();
    longParam.ServerLabel = "  电信上传 ";
    TFTPUpTask* longTask = manager->AddUpTask(longParam);
    ASSERT_NE(longTask, nullptr);
    // AddUpTask trims the label in the caller's parameter as well as in what it writes.
    EXPECT_EQ(longParam.ServerLabel, "电信上传");
    const std::filesystem::path state = longTask->Param().StatePath;
    EXPECT_EQ(state.parent_path(), local_.Path());
    EXPECT_EQ(std::filesystem::file_size(state), kUpTaskParamSize);
    EXPECT_EQ(ReadUpStateFile(state.string())->ServerLabel, "电信上传");
    EXPECT_EQ(ReadUpListLines(ReadText(data_ / "UpList.dat")).back(), state.string() + ";电信上传");

    // The list line's path ends at its last ';', so none may stay in the label there.
    MakePatternFile(local_ / "semi.bin", 100);
    TUpTaskParam semicolon = Param("semi.bin");
    semicolon.ServerLabel = "North;South";
    semicolon.StatePath.clear();
    TFTPUpTask* semicolonTask = manager->AddUpTask(semicolon);
    ASSERT_NE(semicolonTask, nullptr);
    EXPECT_EQ(UpListStatePath(ReadUpListLines(ReadText(data_ / "UpList.dat")).back()),
              semicolonTask->Param().StatePath);
    // Four state files in local_: two for A.bin and a.bin, one for the long name and one for
    // semi.bin; the refused name left none.
    EXPECT_EQ(std::count_if(std::filesystem::directory_iterator(local_.Path()), {},
                            [](const auto& entry) { return entry.path().extension() == ".cfg"; }),
              4);

    // Loaded again: the long path, cut in its field of the state file, is found whole.
    manager.reset();
    auto again = NewManager();
    again->SetActive(true);
    // All four tasks come back, in the order they were added.
    ASSERT_EQ(again->UpTaskCount(), 4);
    std::vector<std::string> paths;
    for (int i = 0; i < again->UpTaskCount(); ++i) {
        paths.push_back(again->GetUpTask(i)->LocalPath());
    }
    EXPECT_EQ(paths, (std::vector<std::string>{upper.LocalPath, lower.LocalPath, longParam.LocalPath,
                                               semicolon.LocalPath}));
}

} // namespace
} // namespace ravix
