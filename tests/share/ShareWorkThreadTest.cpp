// The share manager's work thread against hand-checked message bytes: the
// manager's events stand where the data module puts the address book and the
// UDP client, and every CMD_ANNOUNCE_HASHES it sends is decoded here and
// answered with hand-built CMD_ANNOUNCE_RESULT bytes.

#include "core/CmdConstUnit.h"
#include "core/CmdStreamClass.h"
#include "share/ShareFileManagerClass.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace ravix {
namespace {

using namespace std::chrono_literals;
using test::WaitUntil;

// Fixed identity that the session links hand to the manager; every announcement must carry this
// user id and kSessionKey.
constexpr std::uint32_t kUserId = 4242;
constexpr std::uint32_t kSessionKey = 0xABCDEF01;
// Fixed server clock returned by OnGetServerTime. An accepted record's AnnounceTime must equal it,
// and the start-up test dates its records against it.
constexpr TDateTime kServerClock = 45000.5;

// One sent message as Decode reads it, together with the address and encrypt flag that the manager
// passed to OnSendBuffer.
struct TAnnouncement {
    std::uint32_t Ip = 0;
    std::uint16_t Port = 0;
    bool Encrypt = false;
    std::size_t Length = 0;
    std::uint16_t Code = 0;
    // Reserved starts at 0xFFFF and Flag at 0xFF, so a test that expects 0 shows the field was
    // really read.
    std::uint16_t Reserved = 0xFFFF;
    std::uint32_t UserId = 0;
    std::uint32_t Request = 0;
    std::uint8_t Flag = 0xFF;
    std::uint32_t SessionKey = 0;
    std::vector<TSHA1Digest> Digests;
};

// Reads the 17-byte head (code 2 bytes, reserved 2, user id 4, request 4, flag 1, session key 4),
// then reads 20-byte digests until ReadBuffer fails. A message with one digest is therefore 17 +
// 20 = 37 bytes.
TAnnouncement Decode(std::uint32_t ip, std::uint16_t port, bool encrypt, std::span<const std::byte> bytes) {
    TAnnouncement a;
    a.Ip = ip;
    a.Port = port;
    a.Encrypt = encrypt;
    a.Length = bytes.size();
    TCmdStream stream;
    stream.InitRead(bytes);
    a.Code = stream.ReadWord();
    a.Reserved = stream.ReadWord();
    a.UserId = stream.ReadCardinal();
    a.Request = stream.ReadCardinal();
    a.Flag = stream.ReadByte();
    a.SessionKey = stream.ReadCardinal();
    TSHA1Digest digest{};
    while (stream.ReadBuffer(digest.data(), static_cast<std::int32_t>(digest.size()))) {
        a.Digests.push_back(digest);
    }
    return a;
}

// Builds a 9-byte head (code, a zero reserved word, request, status byte) followed by one 4-byte
// owner count per entry; {7} makes 13 bytes.
std::vector<std::byte> AnnounceResult(std::uint32_t request, std::uint8_t status,
                                      const std::vector<std::uint32_t>& owners) {
    std::vector<std::byte> bytes(9 + 4 * owners.size());
    TCmdStream stream;
    stream.InitWrite(bytes);
    stream.WriteWord(CMD_ANNOUNCE_RESULT);
    stream.WriteWord(0);
    stream.WriteCardinal(request);
    stream.WriteByte(status);
    for (const std::uint32_t value : owners) {
        stream.WriteCardinal(value);
    }
    return bytes;
}

// A digest whose byte sum is `sum` and which `tag` tells apart from others.
TSHA1Digest DigestWithSum(std::uint32_t sum, std::uint8_t tag) {
    TSHA1Digest d{};
    d[0] = tag;
    // Example with sum 300 and tag 5: d[0]=5, 295 left, d[1]=255, 40 left, d[2]=40, and the rest
    // stay zero. The tag must not exceed the sum, and sum - tag must fit into 19 bytes of at most
    // 255 each.
    std::uint32_t left = sum - tag;
    for (std::size_t i = 1; i < d.size() && left > 0; ++i) {
        d[i] = static_cast<std::uint8_t>(std::min<std::uint32_t>(left, 255));
        left -= d[i];
    }
    return d;
}

class ShareWorkThreadTest : public ::testing::Test {
protected:
    ShareWorkThreadTest() { Create(); }
    // Stops the manager before anything else is torn down, because its callbacks run on the work
    // thread and use mutex_, sent_, hashed_ and the flags.
    ~ShareWorkThreadTest() override { manager_.reset(); }

    void Create() {
        // The old manager is destroyed before the new one opens the same SysLog.dat, so two
        // managers never use that file at once.
        manager_.reset();
        manager_ = std::make_unique<TShareFilesManager>(dir_ / "data" / "SysLog.dat");
        TShareFilesManager& m = *manager_;
        TShareTimings timings;
        timings.PassInterval = 200ms;
        // A one-minute time-out keeps unanswered announcements from being sent again during a
        // test; only the time-out test lowers it.
        timings.AnnounceTimeoutMs = 60000;
        m.SetTimingsForTest(timings);
        // Passes the user id, the session key, and the online and shutdown flags, which are
        // atomics the tests flip while the thread runs.
        m.SetSessionLinks({[] { return kUserId; }, [] { return kSessionKey; }, &online_, &shutdown_});
        m.OnGetServerTime = [](TShareFilesManager&, TDateTime& now) {
            now = kServerClock;
            return std::int64_t{100};
        };
        // Only kShareServerGroup has servers; every other group reports none.
        m.OnGetServerCount = [this](TShareFilesManager&, int group) {
            return group == kShareServerGroup ? static_cast<int>(servers_.size()) : 0;
        };
        m.OnGetServerAddr = [this](TShareFilesManager&, std::uint32_t key, std::uint16_t group,
                                   std::uint32_t& ip, std::uint16_t& port) {
            if (group != kShareServerGroup || servers_.empty()) {
                return false;
            }
            // The key modulo the server count picks the server. With two servers, the batching
            // test shows that even digest byte sums go to 7001 and odd sums to 7002.
            std::tie(ip, port) = servers_[key % servers_.size()];
            return true;
        };
        // Called from the work thread, so decoding and storing happen under mutex_; it always
        // reports success.
        m.OnSendBuffer = [this](TShareFilesManager&, std::uint32_t ip, std::uint16_t port, bool encrypt,
                                std::span<const std::byte> buffer) {
            const std::lock_guard lock(mutex_);
            sent_.push_back(Decode(ip, port, encrypt, buffer));
            return true;
        };
        // Records each hashing, so tests can tell a digest that was reused from one computed
        // again.
        m.OnFileHashed = [this](TShareFilesManager&, const std::string& name, const TSHA1Digest&) {
            const std::lock_guard lock(mutex_);
            hashed_.push_back(name);
        };
    }

    std::string MakeFile(const std::string& name, const std::string& content) {
        const std::filesystem::path path = dir_ / "files" / name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        return path.string();
    }

    // Copies under the lock so the test can read while the thread keeps appending.
    std::vector<TAnnouncement> Sent() {
        const std::lock_guard lock(mutex_);
        return sent_;
    }
    std::size_t HashedCount() {
        const std::lock_guard lock(mutex_);
        return hashed_.size();
    }
    bool WaitSent(std::size_t count) {
        // Polls for up to 20 seconds until at least count messages have been sent.
        return WaitUntil([&] { return Sent().size() >= count; }, 20s);
    }
    // Every digest announced so far.
    std::vector<TSHA1Digest> AnnouncedDigests() {
        std::vector<TSHA1Digest> all;
        for (const TAnnouncement& a : Sent()) {
            all.insert(all.end(), a.Digests.begin(), a.Digests.end());
        }
        return all;
    }
    TShareRecord Record(const std::string& name) {
        TShareRecord record;
        // The found index is ignored, so an unknown name yields a default record.
        manager_->Database().FindByName(name, &record);
        return record;
    }

    test::TTempDir dir_;
    std::atomic<bool> online_{true};
    std::atomic<bool> shutdown_{false};
    // One server by default; tests that need routing by digest replace this list before
    // activation.
    std::vector<std::pair<std::uint32_t, std::uint16_t>> servers_{{0x0100007F, 7001}};
    std::mutex mutex_;
    std::vector<TAnnouncement> sent_;
    std::vector<std::string> hashed_;
    std::unique_ptr<TShareFilesManager> manager_;
};

TEST_F(ShareWorkThreadTest, ANewFileIsHashedAnnouncedAndAcceptedBySavedResult) {
    const std::string content(100000, 'q');
    const std::string file = MakeFile("movie.mkv", content);
    std::vector<std::pair<std::string, std::uint32_t>> accepted;
    manager_->OnFileAnnounced = [&](TShareFilesManager&, const std::string& name, std::uint32_t owners) {
        accepted.emplace_back(name, owners);
    };
    // No digest is given, so the work thread must hash the file before it can announce it.
    ASSERT_TRUE(manager_->AddShareFileAutoSize(file, nullptr));
    manager_->SetActive(true);
    ASSERT_TRUE(WaitSent(1));

    const TAnnouncement a = Sent().front();
    EXPECT_EQ(a.Ip, 0x0100007FU);
    EXPECT_EQ(a.Port, 7001);
    // Announcements go out encrypted with flag 1, which asks for an answer; UpBTSource sends flag
    // 0 instead.
    EXPECT_TRUE(a.Encrypt);
    EXPECT_EQ(a.Length, 17U + 20U);
    EXPECT_EQ(a.Code, CMD_ANNOUNCE_HASHES);
    EXPECT_EQ(a.Reserved, 0);
    EXPECT_EQ(a.UserId, kUserId);
    EXPECT_EQ(a.Flag, 1);
    EXPECT_EQ(a.SessionKey, kSessionKey);
    ASSERT_EQ(a.Digests.size(), 1U);
    EXPECT_EQ(a.Digests[0], SHA1String(content));
    EXPECT_EQ(HashedCount(), 1U);
    // While the answer is awaited the record is in sfsUping and its request sits in the pending
    // list.
    EXPECT_EQ(Record(file).State, sfsUping);
    EXPECT_EQ(manager_->PendingCount(), 1U);

    // Status 1 with an owner count of 7 accepts the file: state sfsOK, 7 owners, announce time set
    // to the server clock, and the pending entry dropped.
    manager_->HandleAnnounceResult(AnnounceResult(a.Request, 1, {7}));
    const TShareRecord record = Record(file);
    EXPECT_EQ(record.State, sfsOK);
    EXPECT_EQ(record.OwnerCount, 7U);
    EXPECT_EQ(record.AnnounceTime, kServerClock);
    EXPECT_EQ(record.FileHash, SHA1String(content));
    EXPECT_EQ(manager_->PendingCount(), 0U);
    ASSERT_EQ(accepted.size(), 1U);
    EXPECT_EQ(accepted[0], std::make_pair(file, 7U));
    // The accepted state is on disk at once.
    TShareRecord saved;
    ASSERT_EQ(TDBFileServer(manager_->Database().FileName()).FindByName(file, &saved), 0);
    EXPECT_EQ(saved, record);

    // Nothing further goes out for an accepted file.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(Sent().size(), 1U);
}

TEST_F(ShareWorkThreadTest, BatchesOfSixtyGoToTheServerChosenByDigestByteSum) {
    servers_ = {{0x0100007F, 7001}, {0x0200007F, 7002}};
    // 61 files for server 0 (even sums), 3 for server 1 (odd sums).
    std::map<TSHA1Digest, std::uint16_t> expectedPort;
    // Tags 0 to 63 keep the digests distinct, and a sum of 300 or 301 sets the parity and so the
    // server.
    for (int i = 0; i < 64; ++i) {
        const bool odd = i >= 61;
        const TSHA1Digest d = DigestWithSum(odd ? 301 : 300, static_cast<std::uint8_t>(i));
        ASSERT_EQ(DigestByteSum(d) % 2, odd ? 1U : 0U);
        const std::string file = MakeFile("f" + std::to_string(i) + ".bin", "x");
        ASSERT_TRUE(manager_->AddShareFile(file, &d, 1));
        expectedPort[d] = odd ? 7002 : 7001;
    }
    manager_->SetActive(true);
    ASSERT_TRUE(WaitSent(3));
    // Waits for three messages, then 300 ms more so that any fourth message would show up.
    std::this_thread::sleep_for(300ms);
    const std::vector<TAnnouncement> sent = Sent();
    ASSERT_EQ(sent.size(), 3U);
    std::multiset<std::pair<std::uint16_t, std::size_t>> shapes;
    std::set<std::uint32_t> requests;
    std::map<TSHA1Digest, int> seen;
    for (const TAnnouncement& a : sent) {
        shapes.emplace(a.Port, a.Digests.size());
        requests.insert(a.Request);
        EXPECT_EQ(a.Length, 17 + 20 * a.Digests.size());
        // With at most 60 digests, a message is at most 17 + 60 × 20 = 1217 bytes.
        EXPECT_LE(a.Length, 1217U);
        for (const TSHA1Digest& d : a.Digests) {
            ++seen[d];
            EXPECT_EQ(a.Port, expectedPort[d]);
        }
    }
    // The 61 even digests split into messages of 60 and 1, and the 3 odd ones go in one message to
    // 7002.
    EXPECT_EQ(shapes,
              (std::multiset<std::pair<std::uint16_t, std::size_t>>{{7001, 60}, {7001, 1}, {7002, 3}}));
    // Each message has its own request number and its own pending entry.
    EXPECT_EQ(requests.size(), 3U);
    EXPECT_EQ(seen.size(), 64U);
    for (const auto& [digest, times] : seen) {
        EXPECT_EQ(times, 1);
    }
    EXPECT_EQ(manager_->PendingCount(), 3U);
}

TEST_F(ShareWorkThreadTest, AnswersThatMatchNothingOrRefuseChangeNothing) {
    const TSHA1Digest d = DigestWithSum(100, 1);
    const std::string file = MakeFile("a.txt", "abc");
    ASSERT_TRUE(manager_->AddShareFile(file, &d, 3));
    manager_->SetActive(true);
    ASSERT_TRUE(WaitSent(1));
    const std::uint32_t request = Sent().front().Request;

    std::vector<std::byte> cut = AnnounceResult(request, 1, {9});
    cut.resize(8); // shorter than its head
    // A request number that nothing waits for, and a message cut below its 9-byte head, are both
    // dropped.
    const std::vector<std::vector<std::byte>> ignored{AnnounceResult(request + 1, 1, {9}), cut};
    for (const auto& message : ignored) {
        manager_->HandleAnnounceResult(message);
        EXPECT_EQ(Record(file).State, sfsUping);
        EXPECT_EQ(manager_->PendingCount(), 1U);
    }
    // Refused: the announcement is gone and the record waits for the next start.
    manager_->HandleAnnounceResult(AnnounceResult(request, 0, {9}));
    EXPECT_EQ(manager_->PendingCount(), 0U);
    // A refusal leaves the state and the owner count as they were; only the pending entry goes.
    EXPECT_EQ(Record(file).State, sfsUping);
    EXPECT_EQ(Record(file).OwnerCount, 1U);
    // A late acceptance of the refused one finds nothing.
    manager_->HandleAnnounceResult(AnnounceResult(request, 1, {9}));
    EXPECT_EQ(Record(file).State, sfsUping);
}

TEST_F(ShareWorkThreadTest, AnAnswerForARecordReAddedWithAnotherDigestLeavesItAlone) {
    const TSHA1Digest first = DigestWithSum(100, 1);
    const TSHA1Digest second = DigestWithSum(100, 2);
    const std::string file = MakeFile("a.txt", "abc");
    ASSERT_TRUE(manager_->AddShareFile(file, &first, 3));
    manager_->SetActive(true);
    ASSERT_TRUE(WaitSent(1));
    const std::uint32_t request = Sent().front().Request;
    online_ = false; // the re-added record stays unannounced
    ASSERT_TRUE(manager_->RemoveShareFile(file));
    ASSERT_TRUE(manager_->AddShareFile(file, &second, 3));
    // The request belongs to the first digest, but the record now holds the second, so it is not
    // accepted: it keeps one owner and no announce time.
    manager_->HandleAnnounceResult(AnnounceResult(request, 1, {5}));
    const TShareRecord record = Record(file);
    EXPECT_EQ(record.FileHash, second);
    EXPECT_EQ(record.State, sfsUpServer);
    EXPECT_EQ(record.OwnerCount, 1U);
    EXPECT_EQ(record.AnnounceTime, 0);
}

TEST_F(ShareWorkThreadTest, AnUnansweredAnnouncementIsSentAgainAfterItsTimeOut) {
    TShareTimings timings;
    timings.PassInterval = 100ms;
    // Passes run every 100 ms with a 300 ms time-out, so the repeat comes after a few passes.
    timings.AnnounceTimeoutMs = 300;
    manager_->SetTimingsForTest(timings);
    const TSHA1Digest d = DigestWithSum(100, 1);
    const std::string file = MakeFile("a.txt", "abc");
    ASSERT_TRUE(manager_->AddShareFile(file, &d, 3));
    manager_->SetActive(true);
    ASSERT_TRUE(WaitSent(2));
    const std::vector<TAnnouncement> sent = Sent();
    EXPECT_EQ(sent[1].Digests, std::vector<TSHA1Digest>{d});
    // The repeat carries the same digest under a new request number, and answering that repeat
    // accepts the file.
    EXPECT_NE(sent[1].Request, sent[0].Request);
    // The answer to the repeat is taken.
    manager_->HandleAnnounceResult(AnnounceResult(sent[1].Request, 1, {2}));
    EXPECT_EQ(Record(file).State, sfsOK);
}

TEST_F(ShareWorkThreadTest, AFileChangedAfterHashingIsHashedAgainAndNeverAnnouncedWithTheOldDigest) {
    // While offline the thread hashes but does not announce, which leaves time to change the file
    // in between.
    online_ = false;
    const std::string file = MakeFile("doc.txt", "first version");
    ASSERT_TRUE(manager_->AddShareFileAutoSize(file, nullptr));
    manager_->SetActive(true);
    ASSERT_TRUE(WaitUntil([&] { return HashedCount() == 1; }, 20s));
    ASSERT_EQ(Record(file).FileHash, SHA1String("first version"));
    // Changed between hashing and announcing.
    MakeFile("doc.txt", "second, longer version");
    online_ = true;
    ASSERT_TRUE(WaitSent(1));
    // Before sending, the file is checked against its stamp, found changed and hashed again, so
    // only the new digest goes out.
    EXPECT_EQ(Sent().front().Digests, std::vector<TSHA1Digest>{SHA1String("second, longer version")});
    manager_->HandleAnnounceResult(AnnounceResult(Sent().front().Request, 1, {1}));
    ASSERT_EQ(Record(file).State, sfsOK);

    // Changed after it was accepted: the next full re-announce hashes it again.
    MakeFile("doc.txt", "third");
    // A forced full reannounce checks accepted files too, so the third content is hashed and sent.
    manager_->RequestReannounce(true);
    ASSERT_TRUE(WaitSent(2));
    EXPECT_EQ(Sent()[1].Digests, std::vector<TSHA1Digest>{SHA1String("third")});
    for (const TSHA1Digest& d : AnnouncedDigests()) {
        EXPECT_NE(d, SHA1String("first version"));
    }
    // The record's size follows the file: "third" is 5 bytes.
    EXPECT_EQ(Record(file).FileSize, 5);
}

TEST_F(ShareWorkThreadTest, TheStartUpVerificationDropsVanishedFilesAndReannouncesOnlyWhatIsDue) {
    const std::string gone = MakeFile("gone.txt", "gone");
    const std::string touched = MakeFile("touched.txt", "touched");
    const std::string fresh = MakeFile("fresh.txt", "fresh");
    const std::string old = MakeFile("old.txt", "old");
    // Adds a file with its real SHA-1, then marks it accepted at the given server time and counts
    // that change.
    const auto add = [&](const std::string& name, const std::string& content, TDateTime announced) {
        const TSHA1Digest d = SHA1String(content);
        ASSERT_TRUE(manager_->AddShareFile(name, &d, static_cast<std::int64_t>(content.size())));
        TShareTable table = manager_->Database().LockTable();
        TShareRecord& record = table.At(table.FindByName(name));
        record.State = sfsOK;
        record.AnnounceTime = announced;
        table.MarkChanged();
    };
    add(gone, "gone", kServerClock);
    add(touched, "touched", kServerClock);
    // 7.0 / 24 of a day is 7 hours before the server clock; old is set 9 hours before it.
    add(fresh, "fresh", kServerClock - 7.0 / 24);
    add(old, "old", kServerClock - 9.0 / 24);
    // A forced save, so the restart finds all four records.
    manager_->Database().SaveToFile(true);

    std::filesystem::remove(gone);
    // Moves the time 5 seconds forward with the same size, so the stamp no longer matches.
    std::filesystem::last_write_time(touched, std::filesystem::last_write_time(touched) + 5s);
    Create(); // a new start on the same SysLog.dat
    // Set before activation. With 8 hours, old (9 hours ago) is due and fresh (7 hours ago) is
    // not.
    manager_->ReannounceHours = 8;
    manager_->SetActive(true);
    ASSERT_TRUE(WaitSent(1));
    std::this_thread::sleep_for(500ms);
    std::vector<TSHA1Digest> announced = AnnouncedDigests();
    std::sort(announced.begin(), announced.end());
    std::vector<TSHA1Digest> expected{SHA1String("touched"), SHA1String("old")};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(announced, expected);
    // Only touched is hashed again. gone is dropped, which leaves 3 records, and fresh stays
    // accepted without being sent.
    EXPECT_EQ(HashedCount(), 1U); // the touched one
    EXPECT_LT(manager_->Database().FindByName(gone), 0);
    EXPECT_EQ(Record(fresh).State, sfsOK);
    EXPECT_EQ(manager_->Database().RecordCount(), 3);
}

TEST_F(ShareWorkThreadTest, AFullReannounceComesAtMostEveryTwentyMinutesUnlessTheTimerIsReset) {
    const TSHA1Digest d = DigestWithSum(100, 1);
    const std::string file = MakeFile("a.txt", "abc");
    ASSERT_TRUE(manager_->AddShareFile(file, &d, 3));
    manager_->SetActive(true);
    ASSERT_TRUE(WaitSent(1));
    manager_->HandleAnnounceResult(AnnounceResult(Sent().back().Request, 1, {1}));
    // The keep-alive's flag right after a full re-announce waits its turn.
    manager_->RequestReannounce(true);
    ASSERT_TRUE(WaitSent(2));
    manager_->HandleAnnounceResult(AnnounceResult(Sent().back().Request, 1, {1}));
    // An unforced request right after a full reannounce is held back: nothing goes out in 600 ms,
    // which is three passes.
    manager_->RequestReannounce(false);
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(Sent().size(), 2U);
    EXPECT_EQ(Record(file).State, sfsOK);
    // A forced request resets the timer and sends the digest again.
    manager_->RequestReannounce(true);
    ASSERT_TRUE(WaitSent(3));
    EXPECT_EQ(Sent().back().Digests, std::vector<TSHA1Digest>{d});
}

TEST_F(ShareWorkThreadTest, StoppingWhileAFileIsHashedRecordsNoDigest) {
    const std::string file = (dir_ / "big.bin").string();
    { std::ofstream out(file, std::ios::binary); }
    // A 256 MiB file of zeros made by resizing, so hashing lasts long enough to be stopped
    // partway.
    std::filesystem::resize_file(file, 256LL << 20); // hashing yields: many seconds
    ASSERT_TRUE(manager_->AddShareFileAutoSize(file, nullptr));
    manager_->SetActive(true);
    // sfsCalcing shows that hashing is under way.
    ASSERT_TRUE(WaitUntil([&] { return Record(file).State == sfsCalcing; }, 20s));
    manager_->SetActive(false);
    // Active() is already false once SetActive(false) has returned.
    EXPECT_FALSE(manager_->Active());
    const TShareRecord record = Record(file);
    EXPECT_TRUE(IsZeroDigest(record.FileHash));
    // The interrupted hash is discarded: the digest stays zero and the state goes back to
    // sfsCalcHash, so the file will be hashed again.
    EXPECT_EQ(record.State, sfsCalcHash);
    EXPECT_TRUE(Sent().empty());
}

TEST_F(ShareWorkThreadTest, UpBTSourceTellsTheDigestsServerWithoutAskingForAnAnswer) {
    servers_ = {{0x0100007F, 7001}, {0x0200007F, 7002}};
    const TSHA1Digest d = DigestWithSum(301, 3);
    // Sends on the calling thread without activation, since Sent() is read straight after with no
    // wait.
    ASSERT_TRUE(manager_->UpBTSource(d));
    const TAnnouncement a = Sent().at(0);
    // The sum 301 is odd, so the second server (7002) receives it.
    EXPECT_EQ(a.Port, 7002);
    EXPECT_TRUE(a.Encrypt);
    EXPECT_EQ(a.Code, CMD_ANNOUNCE_HASHES);
    // Flag 0 asks for no answer, so nothing becomes pending, and the request number stays at or
    // below 998.
    EXPECT_EQ(a.Flag, 0);
    EXPECT_LE(a.Request, 998U);
    EXPECT_EQ(a.UserId, kUserId);
    EXPECT_EQ(a.SessionKey, kSessionKey);
    EXPECT_EQ(a.Digests, std::vector<TSHA1Digest>{d});
    EXPECT_EQ(manager_->PendingCount(), 0U);

    // A zero digest, or having no server to send to, returns false and sends nothing.
    EXPECT_FALSE(manager_->UpBTSource(TSHA1Digest{}));
    servers_.clear();
    EXPECT_FALSE(manager_->UpBTSource(d));
    EXPECT_EQ(Sent().size(), 1U);
}

TEST_F(ShareWorkThreadTest, OnlyUnchangedHashedShareRecordsCountAsSharedFiles) {
    const std::string shared = MakeFile("shared.txt", "shared");
    const std::string beside = MakeFile("beside.txt", "beside");
    const std::string changed = MakeFile("changed.txt", "changed");
    const std::string unhashed = MakeFile("unhashed.txt", "unhashed");
    for (const std::string& name : {shared, changed}) {
        // Any nonzero digest will do here; the SHA-1 of the name is simply a stable value.
        const TSHA1Digest d = SHA1String(name);
        ASSERT_TRUE(manager_->AddShareFileAutoSize(name, &d));
    }
    ASSERT_TRUE(manager_->AddShareFileAutoSize(unhashed, nullptr));
    // Rewritten with 8 bytes after it was added, so its stamp no longer matches.
    MakeFile("changed.txt", "changed!");

    // Only shared is listed, hashed and unchanged. beside was never added, unhashed has no digest,
    // and the last three are a path never shared, a folder and a missing file.
    const std::vector<std::pair<std::string, bool>> cases{
        {shared, true},
        {beside, false},
        {changed, false},
        {unhashed, false},
        {"/etc/passwd", false},
        {(dir_ / "files").string(), false},
        {(dir_ / "files" / "none.txt").string(), false},
    };
    for (const auto& [name, expected] : cases) {
        std::int64_t size = -1;
        EXPECT_EQ(manager_->IsSharedFile(name, size), expected) << name;
        if (expected) {
            // "shared" is 6 bytes long.
            EXPECT_EQ(size, 6);
        }
    }
}

} // namespace
} // namespace ravix
