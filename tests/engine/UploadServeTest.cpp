// Serving files to peers: a task manager behind a real UDP client on
// loopback, and plain sockets as the downloading peers, speaking the command
// frames by hand. The client runs one work thread, so a peer's datagrams are
// handled in the order sent: a query sent last and answered proves that
// nothing an earlier request caused is still on its way.

#include "engine/TaskManager.h"
#include "net/NetTestUtil.h"
#include "support/PatternFile.h"
#include "support/PeerMessages.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ravix::test {
namespace {

namespace fs = std::filesystem;

// The seeder's user id. It is given to SetSelfInfo and written into every expected answer and data
// body, so the expected bytes match what the seeder sends.
constexpr std::uint32_t kSeederId = 7001;
// A download of this size yields the six-byte bitmap the partial-source tests expect in the answer
// and bitmap frames.
constexpr std::int64_t kBig = 12 * 1024 * 1024;

// Builds a relayed query of 307 bytes: code 16, the seeder's id, then the user id, IP and port of
// the asker the answer should reach, the digest, and a 64-bit size. Bytes not written stay zero.
std::vector<std::byte> Query16(std::uint32_t userId, std::uint32_t ip, std::uint16_t port,
                               const TSHA1Digest& digest, std::int64_t size) {
    std::vector<std::byte> m(307);
    Put(m, 0, 16, 2);
    Put(m, 4, kSeederId, 4);
    Put(m, 8, userId, 4);
    Put(m, 12, ip, 4);
    Put(m, 16, port, 2);
    Put(m, 18, 1234, 2);
    m[20] = std::byte{2};
    PutBytes(m, 22, AsBytes(digest));
    Put(m, 42, static_cast<std::uint64_t>(size), 8);
    return m;
}

// The exact answer the seeder should send. The answer byte sits at offset 37, which is why tests
// check at(37). The name field runs from 38 for 256 bytes, and the optional bitmap follows the
// 294-byte fixed part, so the answer grows by the bitmap's length.
std::vector<std::byte> Answer18(const TSHA1Digest& digest, std::int64_t size, std::uint8_t kind,
                                std::uint8_t answer, std::string_view name,
                                std::vector<std::uint8_t> bitmap = {}) {
    std::vector<std::byte> m(294 + bitmap.size());
    Put(m, 0, 18, 2);
    PutBytes(m, 4, AsBytes(digest));
    Put(m, 24, static_cast<std::uint64_t>(size), 8);
    Put(m, 32, kSeederId, 4);
    m[36] = std::byte{kind};
    m[37] = std::byte{answer};
    PutText(m, 38, name);
    for (std::size_t i = 0; i < bitmap.size(); ++i) {
        m[294 + i] = std::byte{bitmap[i]};
    }
    return m;
}

// The body of a data frame (what follows its kind and checksum).
std::vector<std::byte> DataBody(const TSHA1Digest& identity, std::uint8_t type, std::int32_t piece,
                                std::span<const std::byte> data) {
    // A 31-byte header followed by the data. Tests see whole datagrams of 36 plus the data length,
    // so the kind and checksum add 5 bytes in front of this body.
    std::vector<std::byte> m(31 + data.size());
    PutBytes(m, 0, AsBytes(identity));
    Put(m, 20, kSeederId, 4);
    m[24] = std::byte{type};
    Put(m, 25, static_cast<std::uint32_t>(piece), 4);
    // The length takes two bytes; the pieces in these tests are at most 1024 bytes.
    Put(m, 29, data.size(), 2);
    PutBytes(m, 31, data);
    return m;
}

// What a peer saw: data frames (bodies, after the checksum was checked) and commands.
struct TSeen {
    std::vector<std::vector<std::byte>> Frames;
    // Kept in step with Frames: entry i is the datagram size of frame i, and frames with a bad
    // checksum are left out of both.
    std::vector<std::size_t> FrameSizes; // whole datagrams
    std::vector<std::vector<std::byte>> Commands;
};

// A downloading peer on its own loopback socket. Every Send wraps the message in a command frame
// whose header carries this peer's user id and a sequence number that rises by one each time.
class TPeer {
public:
    explicit TPeer(std::uint32_t userId) : userId_(userId) {}

    std::uint32_t UserId() const { return userId_; }
    // The socket's own address lets a relayed query name this peer as the one the answer goes to.
    std::uint32_t IP() const { return socket_.IP(); }
    std::uint16_t Port() const { return socket_.Port(); }

    void Send(std::uint16_t seederPort, const std::vector<std::byte>& message) {
        // A failed ASSERT here returns only from Send, so the calling test carries on after
        // recording the failure.
        ASSERT_TRUE(
            socket_.SendTo(kLoopback, seederPort, RawCmdFrame(Header(userId_, ++sequence_), message)));
    }

    // Reads until `commands` commands arrived (or nothing came for a while).
    TSeen Collect(std::size_t commands) {
        TSeen seen;
        // Data frames do not count toward `commands`. Five seconds of silence ends the loop early,
        // so callers assert on the size they got.
        while (seen.Commands.size() < commands) {
            std::optional<TDatagram> datagram = socket_.Receive(5000ms);
            if (!datagram.has_value()) {
                break;
            }
            // The first byte tells data frames apart from command frames.
            if (datagram->Data.at(0) == std::byte{kFrameKindData}) {
                const auto body = OpenDataFrame(datagram->Data);
                // A checksum failure is recorded but does not stop reading.
                EXPECT_TRUE(body.has_value()) << "a data frame with a wrong checksum";
                if (body.has_value()) {
                    seen.Frames.emplace_back(body->begin(), body->end());
                    seen.FrameSizes.push_back(datagram->Data.size());
                }
                continue;
            }
            const auto opened = OpenCmdFrame(datagram->Data);
            EXPECT_TRUE(opened.has_value());
            if (opened.has_value()) {
                seen.Commands.emplace_back(opened->Payload.begin(), opened->Payload.end());
            }
        }
        return seen;
    }

    // Sends without asserting (from a thread of the test).
    void SendQuietly(std::uint16_t seederPort, const std::vector<std::byte>& message) {
        // The result is dropped, so a flood datagram the socket would not take just means one
        // request fewer. Once the flood starts, the flooder is used only from its thread, so
        // sequence_ needs no lock.
        static_cast<void>(
            socket_.SendTo(kLoopback, seederPort, RawCmdFrame(Header(userId_, ++sequence_), message)));
    }

    // The data frames already here, without waiting for more.
    std::size_t DrainFrames() {
        std::size_t frames = 0;
        // Receive(0ms) only polls. Commands and empty datagrams are read and thrown away, and only
        // data frames are counted.
        while (const std::optional<TDatagram> datagram = socket_.Receive(0ms)) {
            frames += !datagram->Data.empty() && datagram->Data[0] == std::byte{kFrameKindData} ? 1 : 0;
        }
        return frames;
    }

    // The data frames that arrive until `count` did or the line stays silent.
    std::vector<std::vector<std::byte>> CollectFrames(std::size_t count) {
        std::vector<std::vector<std::byte>> frames;
        while (frames.size() < count) {
            std::optional<TDatagram> datagram = socket_.Receive(5000ms);
            if (!datagram.has_value()) {
                break;
            }
            // Commands and frames with a bad checksum are skipped without a test failure, unlike
            // Collect.
            if (const auto body = OpenDataFrame(datagram->Data);
                datagram->Data.at(0) == std::byte{kFrameKindData} && body.has_value()) {
                frames.emplace_back(body->begin(), body->end());
            }
        }
        return frames;
    }

private:
    std::uint32_t userId_;
    // Pre-incremented, so the first sent frame carries sequence 1.
    std::uint32_t sequence_ = 0;
    TRawUdp socket_;
};

// Owns a temporary share with one shared file and an unshared one beside it, a TUDPClient on
// loopback, and a TTaskManager wired to it through callbacks. Start builds a fresh manager, so a
// test that loops calls TearDown and then Start again for each case.
class TUploadServeTest : public ::testing::Test {
protected:
    void SetUp() override {
        shared_ = dir_ / "share" / "movie.bin";
        fs::create_directories(shared_.parent_path());
        // 10000 bytes make nine full 1024-byte pieces and a last one of 784 bytes, which the piece
        // tests rely on.
        content_ = MakePatternFile(shared_, 10000, 5);
        digest_ = SHA1Buffer(content_);
        // A file beside the shared one, never shared.
        MakePatternFile(dir_ / "share" / "private.bin", 10000, 6);
        // Only the shared file enters table_, so lookups by digest and by name both find nothing
        // else.
        table_[digest_] = shared_.string();
    }

    // TearDown can run twice, once from a looping test and again from gtest. After the reset,
    // manager_ is null, so a second call only deactivates the client once more. The manager is
    // deactivated before the client.
    void TearDown() override {
        if (manager_ != nullptr) {
            manager_->SetActive(false);
        }
        client_.SetActive(false);
        manager_.reset();
    }

    // `upLimit` datagrams a second from the start (0: unlimited).
    void Start(const TEngineTuning& tuning = {}, std::int32_t upLimit = 0) {
        // Each Start replaces the manager, so looping tests call TearDown first to stop the
        // previous one.
        manager_ = std::make_unique<TTaskManager>();
        manager_->Tuning = tuning;
        if (upLimit > 0) {
            // A limit of 0 leaves the manager's own default untouched.
            manager_->SetMaxUpBandwide(upLimit);
        }
        // The download list lives under the data directory, which the running-download test
        // deletes between cases, so a new manager does not find the previous case's download.
        manager_->SetDownListFileName((dir_ / "data" / "downlist.dat").string());
        TSelfInfo self;
        self.UserId = kSeederId;
        manager_->SetSelfInfo(self);
        manager_->OnUDPSendBuffer = [this](TTaskManager&, std::uint32_t ip, std::uint16_t port,
                                           std::span<const std::byte> buffer, bool encrypt) {
            // Buffers to encrypt go through Send with the next sequence and the seeder's id; all
            // others go out unchanged through SendRaw.
            return encrypt ? client_.Send(ip, port, buffer, client_.NextSequence(), kSeederId)
                           : client_.SendRaw(ip, port, nullptr, buffer);
        };
        // With batchSends_ false the batch callback stays unset, so the upload-limit test also
        // covers sending frame by frame.
        if (batchSends_) {
            manager_->OnUDPSendBatch = [this](TTaskManager&, std::uint32_t ip, std::uint16_t port,
                                              std::span<const std::span<const std::byte>> frames) {
                return client_.SendRawBatch(ip, port, nullptr, frames);
            };
        }
        // The share table: by digest, and by name only for the paths in it.
        manager_->OnLocateFile = [this](TTaskManager&, const TSHA1Digest& digest, std::string& name,
                                        std::int64_t& size) {
            // An unknown digest leaves name and size untouched, and the seeder then answers not
            // found with an empty name.
            if (const auto it = table_.find(digest); it != table_.end()) {
                name = it->second;
                size = static_cast<std::int64_t>(fs::file_size(it->second));
            }
        };
        manager_->OnIMLocalFile = [this](TTaskManager&, const std::string& name, std::int64_t& size) {
            // Names match only exact paths in table_, so /etc/passwd or the private file beside
            // the shared one return false.
            for (const auto& [digest, path] : table_) {
                if (path == name) {
                    size = static_cast<std::int64_t>(fs::file_size(path));
                    return true;
                }
            }
            return false;
        };
        manager_->OnIsServerAddress = [this](TTaskManager&, std::uint32_t ip, std::uint16_t port) {
            // Only datagrams from server_'s socket count as coming from a server; the
            // relayed-query test depends on this.
            return ip == server_.IP() && port == server_.Port();
        };
        manager_->OnAddUpTask = [this](TTaskManager&, TUpTask& task) {
            // These callbacks run on the engine's threads, so the list is guarded for the test
            // thread that reads it.
            const std::lock_guard lock(uploadsMutex_);
            uploads_.push_back(&task);
            ++added_;
        };
        manager_->OnDeleteUpTask = [this](TTaskManager&, TUpTask&) { ++deleted_; };
        client_.SetWorkThreadCount(1);
        if (inlinePieceRequests_) {
            // As the program hands them over: on the listener, past the work thread.
            client_.OnUDPClientInline = [](std::span<const std::byte> payload) {
                return TTaskManager::HandledWithoutWaiting(payload);
            };
        }
        client_.OnUDPClientRead = [this](TUDPWorkThread&, TRecvData& data) {
            const std::span<const std::byte> payload(data.Data, static_cast<std::size_t>(data.DataLength));
            // The code is read from the first two payload bytes, low byte first: bytes 0x13, 0x00
            // give 19.
            const auto code = static_cast<std::uint16_t>(std::to_integer<unsigned>(payload[0]) |
                                                         (std::to_integer<unsigned>(payload[1]) << 8));
            manager_->ProcessPeerCommand(code, data.PeerPort, data.PeerIP, payload);
        };
        // The client listens before the manager becomes active.
        ActivateOnLoopback(client_);
        manager_->SetActive(true);
    }

    std::uint16_t SeederPort() const { return static_cast<std::uint16_t>(client_.DefaultPort()); }

    // A query for the shared file, answered 0: the peer may ask for pieces now.
    void Introduce(TPeer& peer) {
        peer.Send(SeederPort(), Query17(digest_, 10000, peer.UserId()));
        const TSeen seen = peer.Collect(1);
        ASSERT_EQ(seen.Commands.size(), 1U);
        ASSERT_EQ(seen.Commands[0].at(37), std::byte{kAnswerComplete});
    }

    // Sends `message`, then a query that finds nothing, and returns what
    // arrived up to that query's answer.
    TSeen SendAndSettle(TPeer& peer, const std::vector<std::byte>& message, std::size_t answers = 0) {
        peer.Send(SeederPort(), message);
        peer.Send(SeederPort(), Query17(TSHA1Digest{9}, 1, peer.UserId()));
        TSeen seen = peer.Collect(answers + 1);
        EXPECT_EQ(seen.Commands.size(), answers + 1);
        if (!seen.Commands.empty()) {
            // A not-found answer echoes the queried digest and size, with kind 0 and an empty
            // name.
            EXPECT_EQ(seen.Commands.back(), Answer18(TSHA1Digest{9}, 1, 0, kAnswerNotFound, ""));
            seen.Commands.pop_back();
        }
        return seen;
    }

    // A running download of kBig bytes whose first segment is finished and verified.
    TDownTask* RunningDownload(const TSHA1Digest& hash) {
        TDownTaskParam param;
        param.FileSize = kBig;
        param.FileHash = hash;
        param.NeedResolve = 0;
        param.FileName = "big.iso";
        param.DestFileName = (dir_ / "big.iso").string();
        TDownTask* task = manager_->AddDownTask(param);
        EXPECT_NE(task, nullptr);
        if (task == nullptr) {
            return nullptr;
        }
        TFileManager& file = task->FileManager();
        {
            // The task's lock is held across all the writes and marks of the segment.
            const std::lock_guard lock(task->TaskLock());
            for (std::int64_t piece = 0; piece < file.PiecesPerSegment(); ++piece) {
                EXPECT_TRUE(file.WriteData(PatternBytes(static_cast<std::uint64_t>(piece) * 1024, 1024, 8),
                                           piece * 1024));
                file.MarkPiece(piece, kPieceFinished);
            }
        }
        EXPECT_TRUE(WaitUntil(
            [&] { return file.IsSegmentVerified(0) && file.PieceOnDisk(file.PiecesPerSegment() - 1); }, 10s));
        return task;
    }

    TTempDir dir_;
    fs::path shared_;
    std::vector<std::byte> content_;
    TSHA1Digest digest_{};
    // Digest to path. Tests add their own files here before calling Start.
    std::map<TSHA1Digest, std::string> table_;
    TRawUdp server_; // stands for an index server of the address book
    std::mutex uploadsMutex_;
    // Filled in add order, so index 0 is the first upload created.
    std::vector<TUpTask*> uploads_; // as added; valid while listed
    bool batchSends_ = true;
    bool inlinePieceRequests_ = false;
    // Written from manager callbacks and read on the test thread, hence atomic.
    std::atomic<int> added_{0};
    std::atomic<int> deleted_{0};
    TUDPClient client_;
    std::unique_ptr<TTaskManager> manager_; // last: stops before the client
};

TEST_F(TUploadServeTest, FileQueriesAreAnsweredWithTheNameOnly) {
    Start();
    const std::string sharedPath = shared_.string();
    const std::string privatePath = (dir_ / "share" / "private.bin").string();
    struct TCase {
        const char* Label;
        TSHA1Digest Digest;
        std::int64_t Size;
        std::uint8_t Kind;
        std::string Tag;
        std::vector<std::byte> Expected;
    };
    // Size 0 and a wrong size are both answered not found but with the file's name. Size 0 carries
    // the real size 10000, while a wrong size is echoed back. Kind 2 with a path asks by name; a
    // path with kind 0 is not a name lookup.
    const std::vector<TCase> cases{
        {"located file", digest_, 10000, 0, "", Answer18(digest_, 10000, 0, kAnswerComplete, "movie.bin")},
        {"size 0 learns the real size", digest_, 0, 0, "",
         Answer18(digest_, 10000, 0, kAnswerNotFound, "movie.bin")},
        {"another size", digest_, 9999, 0, "", Answer18(digest_, 9999, 0, kAnswerNotFound, "movie.bin")},
        {"sizes compare in 64 bits", digest_, 0x100000000LL + 10000, 0, "",
         Answer18(digest_, 0x100000000LL + 10000, 0, kAnswerNotFound, "movie.bin")},
        {"unknown digest", TSHA1Digest{1, 2}, 10000, 0, "",
         Answer18(TSHA1Digest{1, 2}, 10000, 0, kAnswerNotFound, "")},
        {"by name, shared", TSHA1Digest{}, 10000, 2, sharedPath,
         Answer18(TSHA1Digest{}, 10000, 2, kAnswerComplete, "movie.bin")},
        {"by name, /etc/passwd", TSHA1Digest{}, 10000, 2, "/etc/passwd",
         Answer18(TSHA1Digest{}, 10000, 2, kAnswerNotFound, "")},
        {"by name, beside a shared file", TSHA1Digest{}, 10000, 2, privatePath,
         Answer18(TSHA1Digest{}, 10000, 2, kAnswerNotFound, "")},
        {"by name of a shared file, kind 0", TSHA1Digest{}, 10000, 0, sharedPath,
         Answer18(TSHA1Digest{}, 10000, 0, kAnswerNotFound, "")},
    };
    TPeer peer(501);
    // Each query must get exactly one answer and no data frame.
    for (const TCase& c : cases) {
        peer.Send(SeederPort(), Query17(c.Digest, c.Size, peer.UserId(), c.Kind, c.Tag));
        const TSeen seen = peer.Collect(1);
        ASSERT_EQ(seen.Commands.size(), 1U) << c.Label;
        EXPECT_EQ(seen.Commands[0], c.Expected) << c.Label;
        EXPECT_TRUE(seen.Frames.empty()) << c.Label;
    }
}

// Reaches the answer to an address only through a relay from server_. A peer that names a third
// address in the body is answered at its own address, and the named address gains no right to
// pieces.
TEST_F(TUploadServeTest, RelayedQueriesNameAnAddressOnlyThroughAServer) {
    Start();
    TPeer asker(601);
    TPeer stranger(602);
    TPeer victim(603);
    // Relayed by the server: the answer goes to the asker named in the body,
    // and the asker may then fetch pieces.
    ASSERT_TRUE(server_.SendTo(
        kLoopback, SeederPort(),
        RawCmdFrame(Header(1, 1), Query16(asker.UserId(), asker.IP(), asker.Port(), digest_, 10000))));
    TSeen seen = asker.Collect(1);
    ASSERT_EQ(seen.Commands.size(), 1U);
    EXPECT_EQ(seen.Commands[0], Answer18(digest_, 10000, 0, kAnswerComplete, "movie.bin"));
    // Piece 0 arrives, so answering the relayed query also let the named asker fetch pieces.
    seen = SendAndSettle(asker, PieceRequest(digest_, asker.UserId(), {0}));
    EXPECT_EQ(seen.Frames.size(), 1U);

    // Straight from a peer naming a third address: answered to the sender only.
    stranger.Send(SeederPort(), Query16(victim.UserId(), victim.IP(), victim.Port(), digest_, 10000));
    seen = stranger.Collect(1);
    ASSERT_EQ(seen.Commands.size(), 1U);
    EXPECT_EQ(seen.Commands[0].at(37), std::byte{kAnswerComplete});
    // The victim never got an answer, so its request yields neither frames nor commands.
    seen = SendAndSettle(victim, PieceRequest(digest_, victim.UserId(), {0, 1, 2}));
    EXPECT_TRUE(seen.Commands.empty()) << "the victim got the answer meant for the stranger";
    EXPECT_TRUE(seen.Frames.empty()) << "pieces went to an address that never asked";
}

// Asks for 16 indices of a 10000-byte file. Pieces 0 to 9 exist, and index 10 lies past the end.
// The upload that served the ten frames was added and deleted once, leaving none.
TEST_F(TUploadServeTest, PiecesOfAFileGoOutInOrderAndAnIndexPastTheEndCloses) {
    Start();
    TPeer peer(701);
    Introduce(peer);
    std::vector<std::int32_t> pieces;
    for (std::int32_t i = 0; i < 16; ++i) {
        pieces.push_back(i);
    }
    const TSeen seen = SendAndSettle(peer, PieceRequest(digest_, peer.UserId(), pieces));
    ASSERT_EQ(seen.Frames.size(), 10U);
    for (std::size_t i = 0; i < 10; ++i) {
        // 784 = 10000 − 9 × 1024.
        const std::size_t length = i < 9 ? 1024 : 784;
        const std::span<const std::byte> data(content_.data() + i * 1024, length);
        EXPECT_EQ(seen.Frames[i], DataBody(digest_, 0, static_cast<std::int32_t>(i), data)) << "piece " << i;
        // 31 bytes of body header plus 5 bytes of kind and checksum, plus the data.
        EXPECT_EQ(seen.FrameSizes[i], 36 + length);
    }
    EXPECT_EQ(manager_->UpTaskCount(), 0);
    EXPECT_EQ(added_.load(), 1);
    EXPECT_EQ(deleted_.load(), 1);
}

TEST_F(TUploadServeTest, AnAnswerBeyondTheUploadLimitLeavesWholeAndInOrder) {
    // Runs once with the batch callback and once without. TearDown at the end of each pass lets
    // Start build a new manager, and each pass uses a different peer id.
    for (const bool batch : {true, false}) {
        SCOPED_TRACE(batch ? "frames in one batch" : "frame by frame");
        batchSends_ = batch;
        Start();
        // Five datagrams a second: most of the answer waits for later seconds.
        manager_->SetMaxUpBandwide(5);
        std::this_thread::sleep_for(1500ms); // the limit applies from the engine's next second
        TPeer peer(batch ? 711 : 712);
        Introduce(peer);
        std::vector<std::int32_t> pieces;
        for (std::int32_t i = 0; i < 10; ++i) {
            pieces.push_back(i);
        }
        peer.Send(SeederPort(), PieceRequest(digest_, peer.UserId(), pieces));
        // With five datagrams a second, the ten frames take more than one second to arrive.
        // CollectFrames waits up to five seconds of silence for each one.
        const auto frames = peer.CollectFrames(10);
        ASSERT_EQ(frames.size(), 10U);
        for (std::size_t i = 0; i < 10; ++i) {
            const std::size_t length = i < 9 ? 1024 : 784;
            EXPECT_EQ(frames[i], DataBody(digest_, 0, static_cast<std::int32_t>(i),
                                          std::span<const std::byte>(content_.data() + i * 1024, length)))
                << "piece " << i;
        }
        // gtest calls TearDown again after the test ends, which it tolerates.
        TearDown();
    }
}

// A peer that floods piece requests gets its turn and no more: an honest
// downloader beside it, one window of pieces at a time, gets every piece it
// asks for; under an upload limit, a share of the budget as large as the
// flooder's. Without a limit the flood goes as fast as it can, with piece
// requests taken on the listener as the program does.
TEST_F(TUploadServeTest, AFloodOfRequestsCostsTheFlooderNotAnHonestDownloader) {
    const fs::path big = dir_ / "share" / "big.bin";
    // 4 MiB gives 4096 pieces of 1024 bytes, so the flood's indices wrap at 4096 and all stay
    // valid.
    constexpr std::int64_t kSize = 4 * 1024 * 1024;
    const std::vector<std::byte> content = MakePatternFile(big, kSize, 9);
    const TSHA1Digest digest = SHA1Buffer(content);
    table_[digest] = big.string();
    struct TCase {
        std::int32_t UpLimit;
        const char* Name;
    };
    for (const TCase& c : {TCase{200, "under a limit"}, TCase{0, "without a limit"}}) {
        SCOPED_TRACE(c.Name);
        inlinePieceRequests_ = c.UpLimit == 0;
        // The limit of 200 is set at Start, before the manager activates.
        Start({}, c.UpLimit);
        TPeer flooder(801);
        TPeer honest(802);
        for (TPeer* peer : {&flooder, &honest}) {
            peer->Send(SeederPort(), Query17(digest, kSize, peer->UserId()));
            const TSeen seen = peer->Collect(1);
            ASSERT_EQ(seen.Commands.size(), 1U);
            ASSERT_EQ(seen.Commands[0].at(37), std::byte{kAnswerComplete});
        }

        std::atomic<bool> flooding{true};
        std::atomic<std::size_t> floodFrames{0};
        std::thread flood([&] {
            std::int32_t next = 0;
            while (flooding.load()) {
                // Without a limit, each loop sends 32 requests of 16 pieces. Under the limit it
                // sends one and then sleeps 1 ms, matching the budget rather than overrunning the
                // socket.
                for (int burst = 0; burst < (c.UpLimit == 0 ? 32 : 1); ++burst) {
                    std::vector<std::int32_t> pieces;
                    for (int i = 0; i < 16; ++i) {
                        pieces.push_back(next++ % 4096);
                    }
                    flooder.SendQuietly(SeederPort(), PieceRequest(digest, flooder.UserId(), pieces));
                }
                // Draining inside the loop keeps the flooder's socket buffer from filling and
                // counts what the flooder actually got.
                floodFrames += flooder.DrainFrames();
                if (c.UpLimit > 0) {
                    std::this_thread::sleep_for(1ms);
                }
            }
        });
        // The flood has spent the first second's budget and goes on before the honest downloader begins.
        ASSERT_TRUE(WaitUntil([&] { return floodFrames.load() >= 300; }, 30s));
        const std::size_t floodBefore = floodFrames.load();
        std::size_t honestFrames = 0;
        constexpr std::int32_t kWindows = 8;
        // Eight windows of 16 pieces, 1000 to 1127. Each window waits for its frames before the
        // next request goes out, as a downloader with one window at a time would.
        for (std::int32_t window = 0; window < kWindows; ++window) {
            std::vector<std::int32_t> pieces;
            for (std::int32_t i = 0; i < 16; ++i) {
                pieces.push_back(1000 + window * 16 + i);
            }
            honest.Send(SeederPort(), PieceRequest(digest, honest.UserId(), pieces));
            honestFrames += honest.CollectFrames(16).size();
        }
        // Only the flood frames received while the honest downloader was at work.
        const std::size_t floodDuring = floodFrames.load() - floodBefore;
        flooding = false;
        flood.join();
        // All 128 pieces must arrive with no frame lost.
        EXPECT_EQ(honestFrames, static_cast<std::size_t>(kWindows) * 16)
            << "pieces of the honest downloader were lost";
        if (c.UpLimit > 0) {
            // A fair turn gives both about the same; a quarter leaves room for a busy machine.
            EXPECT_GE(honestFrames * 4, floodDuring)
                << "the flooder received " << floodDuring << " frames meanwhile";
        }
        TearDown();
    }
}

// A bitmap is larger than the request for it: it goes only to an address that
// asked for the file first, never to whoever names a digest.
TEST_F(TUploadServeTest, BitmapsGoOnlyToAddressesThatAskedForTheFile) {
    // This digest is not in the share table, so the running download is the only source of it.
    const TSHA1Digest hash{0xB1, 0x7};
    Start();
    manager_->EnableBTType = true;
    ASSERT_NE(RunningDownload(hash), nullptr);
    TPeer peer(1201);
    // The closing not-found answer is the only command, so the bitmap request was ignored.
    EXPECT_TRUE(SendAndSettle(peer, BitmapRequest(hash, peer.UserId())).Commands.empty())
        << "answered an address that never asked for the file";

    peer.Send(SeederPort(), Query17(hash, kBig, peer.UserId()));
    const TSeen answer = peer.Collect(1);
    ASSERT_EQ(answer.Commands.size(), 1U);
    ASSERT_EQ(answer.Commands[0].at(37), std::byte{kAnswerPartial});
    // One extra command is expected: the bitmap answer, with code 32 in its first byte.
    const TSeen seen = SendAndSettle(peer, BitmapRequest(hash, peer.UserId()), 1);
    ASSERT_EQ(seen.Commands.size(), 1U);
    EXPECT_EQ(seen.Commands[0].at(0), std::byte{32});
    // 36 bytes of header and the six-byte bitmap of a kBig download.
    EXPECT_EQ(seen.Commands[0].size(), 36U + 6U); // six segments of a 12 MiB file

    // Another address with the same user id is still a stranger.
    TPeer other(1201);
    EXPECT_TRUE(SendAndSettle(other, BitmapRequest(hash, other.UserId())).Commands.empty());
}

TEST_F(TUploadServeTest, ARequestCutShortServesWhatItHoldsAndCloses) {
    Start();
    TPeer peer(703);
    Introduce(peer);
    std::vector<std::byte> request = PieceRequest(digest_, peer.UserId(), {4, 5, 6});
    // Cutting 6 bytes takes all 4 bytes of the index of piece 6 and half of piece 5's, leaving 4
    // as the only whole index.
    request.resize(request.size() - 6); // piece 5 cut in half, piece 6 gone
    const TSeen seen = SendAndSettle(peer, request);
    ASSERT_EQ(seen.Frames.size(), 1U);
    EXPECT_EQ(seen.Frames[0], DataBody(digest_, 0, 4, std::span(content_).subspan(4 * 1024, 1024)));
    // Only piece 4 is served, and the upload is closed because of the cut request.
    EXPECT_EQ(manager_->UpTaskCount(), 0);
}

TEST_F(TUploadServeTest, ByNameTransfersCarryTheDigestOfTheName) {
    Start();
    TPeer peer(702);
    const std::string path = shared_.string();
    peer.Send(SeederPort(), Query17(TSHA1Digest{}, 10000, peer.UserId(), 2, path));
    ASSERT_EQ(peer.Collect(1).Commands.at(0).at(37), std::byte{kAnswerComplete});
    // Piece 9 is the last one, so subspan from 9 × 1024 gives its 784 bytes.
    const TSeen seen = SendAndSettle(peer, PieceRequest(TSHA1Digest{}, peer.UserId(), {9}, 2, path));
    ASSERT_EQ(seen.Frames.size(), 1U);
    // By-name frames carry type 2, and the SHA-1 of the path in place of a file digest.
    EXPECT_EQ(seen.Frames[0], DataBody(SHA1String(path), 2, 9, std::span(content_).subspan(9 * 1024)));
}

TEST_F(TUploadServeTest, RequestsThatGetNoBytes) {
    Start();
    TPeer peer(801);
    TPeer other(802);
    const std::string privatePath = (dir_ / "share" / "private.bin").string();
    struct TCase {
        const char* Label;
        std::vector<std::byte> Query; // sent first when not empty
        std::vector<std::byte> Request;
    };
    // None of these cases may yield a frame or leave an upload. The second query comes from
    // another socket with peer's user id: asking from one address gives no right to pieces from
    // another.
    const std::vector<TCase> cases{
        {"never asked", {}, PieceRequest(digest_, peer.UserId(), {0, 1})},
        {"asked from another address", Query17(digest_, 10000, peer.UserId()),
         PieceRequest(digest_, peer.UserId(), {0, 1})},
        {"/etc/passwd by name", Query17(TSHA1Digest{}, 10000, peer.UserId(), 2, "/etc/passwd"),
         PieceRequest(TSHA1Digest{}, peer.UserId(), {0}, 2, "/etc/passwd")},
        {"a file beside a shared one", Query17(TSHA1Digest{}, 10000, peer.UserId(), 2, privatePath),
         PieceRequest(TSHA1Digest{}, peer.UserId(), {0}, 2, privatePath)},
    };
    for (const TCase& c : cases) {
        if (!c.Query.empty()) {
            // The query of the second case comes from another socket.
            TPeer& asker = std::string_view(c.Label) == "asked from another address" ? other : peer;
            asker.Send(SeederPort(), c.Query);
            ASSERT_EQ(asker.Collect(1).Commands.size(), 1U) << c.Label;
        }
        const TSeen seen = SendAndSettle(peer, c.Request);
        EXPECT_TRUE(seen.Frames.empty()) << c.Label;
        EXPECT_EQ(manager_->UpTaskCount(), 0) << c.Label;
    }
    // More than 16 pieces in one request is not a request.
    Introduce(peer);
    // Seventeen copies of index 0, one more than a request may hold.
    std::vector<std::int32_t> many(17, 0);
    std::vector<std::byte> request = PieceRequest(digest_, peer.UserId(), many);
    EXPECT_TRUE(SendAndSettle(peer, request).Frames.empty());
    // No upload was created at any point in this test.
    EXPECT_EQ(added_.load(), 0);
}

TEST_F(TUploadServeTest, AFileChangedWhileServedClosesItsUpload) {
    // Larger than the read-ahead buffer, so that a later piece reads the file again.
    const fs::path big = dir_ / "share" / "album.bin";
    // 300 KiB, so piece 200 at 200 KiB lies past what serving piece 0 read ahead.
    const std::vector<std::byte> bytes = MakePatternFile(big, 300 * 1024, 11);
    const TSHA1Digest digest = SHA1Buffer(bytes);
    table_[digest] = big.string();
    Start();
    TPeer peer(851);
    peer.Send(SeederPort(), Query17(digest, 300 * 1024, peer.UserId()));
    ASSERT_EQ(peer.Collect(1).Commands.at(0).at(37), std::byte{kAnswerComplete});
    ASSERT_EQ(SendAndSettle(peer, PieceRequest(digest, peer.UserId(), {0})).Frames.size(), 1U);

    // Same size, other bytes: what the digest named is gone.
    WriteFileBytes(big, PatternBytes(0, 300 * 1024, 12));
    // The modification time is moved 5 seconds on, so it differs from before the rewrite even if
    // the write landed within the same timestamp tick.
    fs::last_write_time(big, fs::last_write_time(big) + std::chrono::seconds(5));
    // Piece 200 must not be served from the changed file, and the upload is closed.
    EXPECT_TRUE(SendAndSettle(peer, PieceRequest(digest, peer.UserId(), {200})).Frames.empty());
    EXPECT_EQ(manager_->UpTaskCount(), 0);
}

// An upload belongs to a user id at an address. A peer's further requests reuse its upload, and a
// second peer adds another. An empty request from first's id at a forged address leaves both
// uploads alone, while the same empty request from first's own address closes first's upload:
// added 2, deleted 1.
TEST_F(TUploadServeTest, UploadsAreKeyedByRequesterAndAddress) {
    Start();
    TPeer first(901);
    TPeer second(902);
    TPeer forger(901); // the first peer's user id from another address
    Introduce(first);
    Introduce(second);
    EXPECT_EQ(SendAndSettle(first, PieceRequest(digest_, first.UserId(), {0})).Frames.size(), 1U);
    EXPECT_EQ(SendAndSettle(first, PieceRequest(digest_, first.UserId(), {1, 2})).Frames.size(), 2U);
    EXPECT_EQ(manager_->UpTaskCount(), 1);
    EXPECT_EQ(SendAndSettle(second, PieceRequest(digest_, second.UserId(), {3})).Frames.size(), 1U);
    EXPECT_EQ(manager_->UpTaskCount(), 2);

    SendAndSettle(forger, PieceRequest(digest_, first.UserId(), {}));
    EXPECT_EQ(manager_->UpTaskCount(), 2) << "a forged empty request closed someone else's upload";
    EXPECT_EQ(SendAndSettle(first, PieceRequest(digest_, first.UserId(), {4})).Frames.size(), 1U);

    SendAndSettle(first, PieceRequest(digest_, first.UserId(), {}));
    EXPECT_EQ(manager_->UpTaskCount(), 1);
    EXPECT_EQ(added_.load(), 2);
    EXPECT_EQ(deleted_.load(), 1);
}

TEST_F(TUploadServeTest, AtTheUploadLimitQueriesAreBusyAndNewRequestersWait) {
    Start();
    // Set after Start, so the limit holds from here on.
    manager_->MaxUpFileCount = 1;
    TPeer first(1001);
    TPeer second(1002);
    Introduce(first);
    Introduce(second); // answered while no upload runs
    EXPECT_EQ(SendAndSettle(first, PieceRequest(digest_, first.UserId(), {0})).Frames.size(), 1U);

    second.Send(SeederPort(), Query17(digest_, 10000, second.UserId()));
    const TSeen answer = second.Collect(1);
    ASSERT_EQ(answer.Commands.size(), 1U);
    // At the limit a query gets busy, still with the name and size.
    EXPECT_EQ(answer.Commands[0], Answer18(digest_, 10000, 0, kAnswerBusy, "movie.bin"));
    // The second peer was introduced before the limit was reached, yet it gets no frames while
    // first's upload holds the only slot.
    EXPECT_TRUE(SendAndSettle(second, PieceRequest(digest_, second.UserId(), {0})).Frames.empty());
    EXPECT_EQ(manager_->UpTaskCount(), 1);
}

TEST_F(TUploadServeTest, RunningDownloadsOfferOnlyTheirVerifiedPieces) {
    const TSHA1Digest hash{0xB1, 0x6};
    struct TCase {
        const char* Label;
        bool EnableBT;
        std::vector<std::byte> Answer;
        std::size_t Frames;
    };
    // With partial sources on, the answer carries the bitmap with only its first byte set, since
    // segment 0 is the only one verified. With them off, the running download is not offered at
    // all.
    const std::vector<TCase> cases{
        {"partial sources on", true, Answer18(hash, kBig, 0, kAnswerPartial, "big.iso", {1, 0, 0, 0, 0, 0}),
         3},
        {"partial sources off", false, Answer18(hash, kBig, 0, kAnswerNotFound, ""), 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        Start();
        manager_->EnableBTType = c.EnableBT;
        ASSERT_NE(RunningDownload(hash), nullptr);
        TPeer peer(1101);
        peer.Send(SeederPort(), Query17(hash, kBig, peer.UserId()));
        const TSeen answer = peer.Collect(1);
        ASSERT_EQ(answer.Commands.size(), 1U);
        EXPECT_EQ(answer.Commands[0], c.Answer);

        // Pieces 0 and 255 lie in the verified segment, 300 in one not yet downloaded.
        const TSeen seen = SendAndSettle(peer, PieceRequest(hash, peer.UserId(), {0, 255, 300}));
        ASSERT_EQ(seen.Frames.size(), c.Frames);
        if (c.Frames == 3) {
            EXPECT_EQ(seen.Frames[0], DataBody(hash, 0, 0, PatternBytes(0, 1024, 8)));
            EXPECT_EQ(seen.Frames[1], DataBody(hash, 0, 255, PatternBytes(255 * 1024, 1024, 8)));
            // Piece 300 is not available. It comes back as a frame with index -1 and no data, a
            // 36-byte datagram that is header alone.
            EXPECT_EQ(seen.Frames[2], DataBody(hash, 0, -1, {}));
            EXPECT_EQ(seen.FrameSizes[2], 36U);
        }
        TearDown();
        // Removes the download list and the download's file in the temporary directory, so the
        // next case's manager starts without this download.
        fs::remove_all(dir_ / "data");
        for (const auto& entry : fs::directory_iterator(dir_.Path())) {
            if (entry.is_regular_file()) {
                fs::remove(entry.path());
            }
        }
    }
}

TEST_F(TUploadServeTest, IdleUploadsGoAway) {
    TEngineTuning tuning;
    // Short tick, idle and grace settings so idle uploads expire within the 10-second wait below.
    tuning.TickInterval = 20;
    tuning.UpTaskIdleInterval = 300;
    tuning.UpTaskFirstServeGrace = 200;
    Start(tuning);
    TPeer served(1201);
    TPeer starved(1202);
    Introduce(served);
    EXPECT_EQ(SendAndSettle(served, PieceRequest(digest_, served.UserId(), {0})).Frames.size(), 1U);
    // A partial source whose pieces were all unavailable never served a byte.
    manager_->EnableBTType = true;
    const TSHA1Digest hash{0xC3};
    ASSERT_NE(RunningDownload(hash), nullptr);
    starved.Send(SeederPort(), Query17(hash, kBig, starved.UserId()));
    ASSERT_EQ(starved.Collect(1).Commands.at(0).at(37), std::byte{kAnswerPartial});
    // Piece 9000 lies far outside the only verified segment.
    EXPECT_EQ(SendAndSettle(starved, PieceRequest(hash, starved.UserId(), {9000})).Frames.size(), 1U);
    // Both uploads must go: the one that served a byte and went idle, and the one that never
    // served a byte.
    EXPECT_TRUE(WaitUntil([&] { return manager_->UpTaskCount() == 0; }, 10s));
    // Exactly the two uploads this test created were deleted.
    EXPECT_EQ(deleted_.load(), 2);
}

TEST_F(TUploadServeTest, DeactivationTellsEveryPeerTheUploadClosed) {
    Start();
    TPeer first(1301);
    TPeer second(1302);
    Introduce(first);
    Introduce(second);
    SendAndSettle(first, PieceRequest(digest_, first.UserId(), {0}));
    const std::string path = shared_.string();
    second.Send(SeederPort(), Query17(TSHA1Digest{}, 10000, second.UserId(), 2, path));
    ASSERT_EQ(second.Collect(1).Commands.size(), 1U);
    SendAndSettle(second, PieceRequest(TSHA1Digest{}, second.UserId(), {1}, 2, path));
    ASSERT_EQ(manager_->UpTaskCount(), 2);

    // Deactivating deletes both uploads at once and tells each peer that its upload closed.
    manager_->SetActive(false);
    EXPECT_EQ(manager_->UpTaskCount(), 0);
    EXPECT_EQ(deleted_.load(), 2);
    const TSeen toFirst = first.Collect(1);
    ASSERT_EQ(toFirst.Commands.size(), 1U);
    EXPECT_EQ(toFirst.Commands[0], Answer18(digest_, 10000, 0, kAnswerUploadClosed, ""));
    const TSeen toSecond = second.Collect(1);
    ASSERT_EQ(toSecond.Commands.size(), 1U);
    // The by-name upload's notice echoes an empty digest and kind 2, with size 10000 and an empty
    // name.
    EXPECT_EQ(toSecond.Commands[0], Answer18(TSHA1Digest{}, 10000, 2, kAnswerUploadClosed, ""));
}

TEST_F(TUploadServeTest, SpeedInfosAndProgressDescribeEachUpload) {
    Start();
    TPeer first(1401);
    TPeer second(1402);
    Introduce(first);
    Introduce(second);
    // The last PieceRequest argument is what each upload later reports as its NatType: 1 here, 4
    // for the second peer.
    SendAndSettle(first, PieceRequest(digest_, first.UserId(), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, {}, 1));
    SendAndSettle(second, PieceRequest(digest_, second.UserId(), {0}, 0, {}, 4));

    // A progress command of 32 bytes: code 27, first's user id, the digest, and the value at
    // offset 28.
    std::vector<std::byte> progress(32);
    Put(progress, 0, 27, 2);
    Put(progress, 4, first.UserId(), 4);
    PutBytes(progress, 8, AsBytes(digest_));
    Put(progress, 28, 42, 4);
    SendAndSettle(first, progress);
    Put(progress, 28, 99, 4);
    // Sent from second's address under first's user id, so it matches neither upload, and second's
    // progress stays 0.
    SendAndSettle(second, progress); // first's user id from second's address: not first's upload

    TUpSpeedInfos infos;
    manager_->GetUpSpeedInfos(infos);
    ASSERT_EQ(infos.InfoCount, 2);
    ASSERT_EQ(infos.Infos.size(), 2U);
    struct TExpected {
        std::uint32_t UserId;
        std::uint8_t Nat;
        std::int64_t Bytes;
    };
    // Bytes are what each upload served: ten pieces make the whole 10000-byte file, and one piece
    // makes 1024.
    const std::array<TExpected, 2> expected{{{first.UserId(), 1, 10000}, {second.UserId(), 4, 1024}}};
    std::int64_t speeds = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const TSpeedInfo& info = infos.Infos[i];
        EXPECT_EQ(info.FileName, "movie.bin");
        EXPECT_EQ(info.FileSize, 10000);
        EXPECT_EQ(info.UserId, static_cast<std::int32_t>(expected[i].UserId));
        EXPECT_EQ(info.NatType, expected[i].Nat);
        EXPECT_EQ(info.Bytes, expected[i].Bytes);
        EXPECT_EQ(info.State, 0);
        speeds += info.CurSpeed;
    }
    // The total speed is the sum of the per-upload speeds.
    EXPECT_EQ(infos.TotalSpeed, speeds);
    // uploads_ is filled from manager callbacks, so it is read under its mutex.
    const std::lock_guard lock(uploadsMutex_);
    ASSERT_EQ(uploads_.size(), 2U);
    EXPECT_EQ(uploads_[0]->Progress(), 42);
    EXPECT_EQ(uploads_[1]->Progress(), 0);
}

} // namespace
} // namespace ravix::test
