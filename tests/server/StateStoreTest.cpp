// ravixd's state store, the same cases against the SQLite file, a real
// redis-server on loopback and a real three-node Redis Cluster.

#include "server/LiveSessions.h"
#include "server/RedisStateStore.h"
#include "server/SqliteStateStore.h"
#include "support/RedisServer.h"
#include "support/TempDir.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace ravix {
namespace {

// Wraps SHA1String so each test can derive a repeatable digest from a label; equal labels give
// equal digests, which is what lets a second registration of "m1" be recognised as the same
// machine.
TSHA1Digest Digest(const std::string& text) {
    return SHA1String(text);
}

// Each TEST_P below runs once per backend name listed in INSTANTIATE_TEST_SUITE_P, with GetParam()
// returning that name.
class StateStoreTest : public ::testing::TestWithParam<std::string> {
protected:
    // Servers are started before Open, because Open chooses the backend by which of cluster_ and
    // redis_ is set. For "sqlite" neither is started and both stay null. A failed ASSERT here ends
    // the test before its body runs.
    void SetUp() override {
        if (GetParam() == "redis") {
            redis_ = std::make_unique<test::TRedisServer>();
            ASSERT_TRUE(redis_->Start());
        }
        if (GetParam() == "redis_cluster") {
            cluster_ = std::make_unique<test::TRedisClusterServers>();
            ASSERT_TRUE(cluster_->Start());
        }
        store_ = Open();
    }

    // A store on the same state: the file again, or a new connection to the same redis.
    std::unique_ptr<TStateStore> Open() {
        // cluster_ is checked first. In any one run at most one of cluster_ and redis_ is set, so
        // the order only decides which branch is read first.
        if (cluster_) {
            // One seed is enough: it names the others.
            return std::make_unique<TRedisStateStore>(
                std::vector<TRedisAddress>{{"127.0.0.1", cluster_->Ports().back()}});
        }
        if (redis_) {
            return std::make_unique<TRedisStateStore>("127.0.0.1", redis_->Port());
        }
        // The SQLite file lives in dir_, so a second Open on the same fixture reads the same file.
        return std::make_unique<TSqliteStateStore>(dir_ / "state.sqlite");
    }

    // dir_ is declared first and destroyed last. store_ is released before the servers stop and
    // before the directory holding the SQLite file goes.
    test::TTempDir dir_;
    std::unique_ptr<test::TRedisServer> redis_;
    std::unique_ptr<test::TRedisClusterServers> cluster_;
    std::unique_ptr<TStateStore> store_;
};

// Closing the store and opening a new one on the same file or server must return the same users
// and sessions.
TEST_P(StateStoreTest, UsersAndSessionsOutliveTheConnection) {
    // The second and third arguments come back as PID and RegVersion, as the checks after the
    // reopen show. The first new machine gets kFirstUserID and the next one gets the id after it.
    const std::uint32_t id = store_->RegisterUser(Digest("m1"), 7, 3);
    EXPECT_EQ(id, TStateStore::kFirstUserID);
    EXPECT_EQ(store_->RegisterUser(Digest("m2"), 7, 3), id + 1);
    // The first field is the user id and the second is the session key that a TSessionRemoval must
    // match, as the removals with 0x12345678 and 0xDEADBEEF show.
    const TSessionRecord session{id,   0xDEADBEEF, 0x0100007F, 4000,       0x0500000A,
                                 4001, 3,          1700000000, 0x0100007F, 5100};
    const TSessionRecord other{id + 1, 0x1234, 0x0100007F, 4002,       0x0100007F,
                               4002,   0,      1700000001, 0x0100007F, 5101};
    // One batch carries both records and a removal. The removal names the first user with a key
    // that differs from its session's key.
    store_->WriteSessions(std::vector{session, other}, std::vector<TSessionRemoval>{{id, 0x12345678}});

    // Dropping store_ closes its connection or file first, so the new store can only see what was
    // persisted.
    store_.reset();
    auto store = Open();
    // Registering a known machine again returns its old id and overwrites PID and RegVersion with
    // 8 and 4, rather than handing out a new id.
    EXPECT_EQ(store->RegisterUser(Digest("m1"), 8, 4), id);
    const auto user = store->FindUser(id);
    ASSERT_TRUE(user.has_value());
    EXPECT_EQ(user->PID, 8U);
    EXPECT_EQ(user->RegVersion, 4);
    EXPECT_EQ(user->MachineID, Digest("m1"));
    // id + 5 was never handed out, so there is no record for it.
    EXPECT_FALSE(store->FindUser(id + 5).has_value());
    // A removal with another key left the session as it was.
    EXPECT_EQ(store->FindSession(id), session);
    // A removal with the matching key and no records removes only that user's session; the other
    // user's record is untouched.
    store->WriteSessions({}, std::vector<TSessionRemoval>{{id, 0xDEADBEEF}});
    EXPECT_FALSE(store->FindSession(id).has_value());
    EXPECT_EQ(store->FindSession(id + 1), other);
}

// Announce returns one owner count per digest, in the order the digests were given.
TEST_P(StateStoreTest, AnnouncementsCountOwnersAndKeepTheLatestPerFile) {
    const auto a = Digest("file-a");
    const auto b = Digest("file-b");
    // User 100001 announces both files at time 1000, so each now has one owner.
    EXPECT_EQ(store_->Announce(100001, std::vector{a, b}, 1000), (std::vector<std::uint32_t>{1, 1}));
    EXPECT_EQ(store_->Announce(100002, std::vector{a}, 1001), (std::vector<std::uint32_t>{2}));
    // Announcing again counts once.
    EXPECT_EQ(store_->Announce(100001, std::vector{a}, 1002), (std::vector<std::uint32_t>{2}));
    // Owners lists the newest announcement first: 100001 announced again at 1002, after 100002 did
    // at 1001, so it comes first.
    EXPECT_EQ(store_->Owners(a, 10), (std::vector<std::uint32_t>{100001, 100002}));
    EXPECT_EQ(store_->Owners(b, 10), (std::vector<std::uint32_t>{100001}));
    EXPECT_TRUE(store_->Owners(Digest("unknown"), 10).empty());

    // Beyond the bound per file the oldest announcers go.
    const std::size_t cap = TStoreLimits::kOwnersPerFile;
    // cap newcomers announce at times 2000 onward. This pushes out 100001 and 100002, the oldest
    // announcers.
    for (std::uint32_t i = 0; i < cap; ++i) {
        store_->Announce(200000 + i, std::vector{a}, 2000 + i);
    }
    // The limit asked for is above cap, so the size check shows the store's own bound.
    const auto owners = store_->Owners(a, cap + 10);
    ASSERT_EQ(owners.size(), cap);
    // 200000 + cap - 1 announced last, at 2000 + cap - 1, so it is first; 200000 announced
    // earliest of those kept, so it is last.
    EXPECT_EQ(owners.front(), 200000 + cap - 1);
    EXPECT_EQ(owners.back(), 200000U);
    // A new announcer on a full file still gives a count of cap, because the oldest one is dropped
    // to make room.
    EXPECT_EQ(store_->Announce(300000, std::vector{a}, 9000),
              (std::vector<std::uint32_t>{static_cast<std::uint32_t>(cap)}));
}

// AddDownloadReport stores facts keyed by UrlHash and adds a source entry under FileHash, stamped
// with the second argument.
TEST_P(StateStoreTest, ReportsGiveUrlFactsAndTheLatestSourcesWithinTheBound) {
    TDownloadReport report;
    report.FileHash = Digest("file");
    report.SampleHash = Digest("sample");
    report.FileSize = 5'000'000'000; // above 4 GiB
    report.UrlHash = Digest("http://a/x");
    report.Url = "http://a/x";
    report.Referer = "http://a/";
    store_->AddDownloadReport(report, 100);
    const auto facts = store_->FindUrl(report.UrlHash);
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->FileHash, report.FileHash);
    EXPECT_EQ(facts->SampleHash, report.SampleHash);
    // The size comes back whole, so it is not narrowed to 32 bits on the way through the store.
    EXPECT_EQ(facts->FileSize, report.FileSize);
    EXPECT_FALSE(store_->FindUrl(Digest("other")).has_value());

    const std::size_t cap = TStoreLimits::kSourcesPerFile;
    for (std::size_t i = 0; i < cap; ++i) {
        report.Url = "http://mirror" + std::to_string(i) + "/x";
        // Even i get an empty referer, so the oldest one kept (mirror0) has "". The checks below
        // name mirror99, so they hold only while kSourcesPerFile is 100.
        report.Referer = i % 2 == 0 ? "" : "http://ref" + std::to_string(i) + "/";
        store_->AddDownloadReport(report, static_cast<std::int64_t>(200 + i));
    }
    const auto sources = store_->Sources(report.FileHash, cap + 10);
    ASSERT_EQ(sources.size(), cap);
    EXPECT_EQ(sources.front(), (TSourceEntry{"http://mirror99/x", "http://ref99/"}));
    EXPECT_EQ(sources.back(), (TSourceEntry{"http://mirror0/x", ""}));
    // A limit below the bound cuts the list to that many entries.
    EXPECT_EQ(store_->Sources(report.FileHash, 3).size(), 3U);
}

// The second argument (1000) is part of the lookup key, since asking with 1001 finds nothing. The
// third is the segment count, and the fourth is the index of the first hash given.
TEST_P(StateStoreTest, SegmentHashesRunFromTheFirstAsked) {
    const auto file = Digest("file");
    std::vector<TSHA1Digest> hashes;
    for (int i = 0; i < 100; ++i) {
        hashes.push_back(Digest("segment" + std::to_string(i)));
    }
    // The first 60 of 100 hashes become known.
    store_->PutSegmentHashes(file, 1000, 100, 0, std::span(hashes).subspan(0, 60));
    // A report with another segment count is dropped; a known hash is not replaced.
    store_->PutSegmentHashes(file, 1000, 99, 60, std::span(hashes).subspan(60, 10));
    store_->PutSegmentHashes(file, 1000, 100, 0, std::vector{Digest("forged")});

    // Asking for 50 to 80 yields only 50 to 59, a run from the first index asked up to the first
    // unknown one. The 60 to 69 report was dropped and the forged hash did not replace index 0.
    auto known = store_->SegmentHashes(file, 1000, 50, 80);
    ASSERT_TRUE(known.has_value());
    EXPECT_EQ(known->SegmentCount, 100U);
    EXPECT_EQ(known->Hashes, std::vector(hashes.begin() + 50, hashes.begin() + 60));

    // Indices 60 to 99 are filled in, so all 100 are known.
    store_->PutSegmentHashes(file, 1000, 100, 60, std::span(hashes).subspan(60, 40));
    // Asking 0 to 99 returns all 100 hashes, so the upper bound is inclusive.
    known = store_->SegmentHashes(file, 1000, 0, 99);
    ASSERT_TRUE(known.has_value());
    EXPECT_EQ(known->Hashes, hashes);
    // Neither another value of the second key nor another file finds anything.
    EXPECT_FALSE(store_->SegmentHashes(file, 1001, 0, 10).has_value());
    EXPECT_FALSE(store_->SegmentHashes(Digest("other"), 1000, 0, 10).has_value());
}

// KeepUserIDsAbove and RestoreUser both keep RegisterUser from handing out an id already held.
TEST_P(StateStoreTest, IdsStayAboveThoseHeldAndLostUsersComeBackUnderTheirOwn) {
    constexpr std::uint32_t kFirst = TStateStore::kFirstUserID;
    EXPECT_EQ(store_->RegisterUser(Digest("a"), 1, 1), kFirst);
    // This raises the floor to kFirst + 10, so the next new machine gets kFirst + 11.
    store_->KeepUserIDsAbove(kFirst + 10);
    store_->KeepUserIDsAbove(kFirst + 5); // never lowers it
    EXPECT_EQ(store_->RegisterUser(Digest("b"), 1, 1), kFirst + 11);

    // The fields are id, machine, PID and RegVersion. Restoring kFirst + 50 also lifts the
    // counter, so the next new machine gets kFirst + 51.
    store_->RestoreUser({kFirst + 50, Digest("lost"), 7, 1});
    const auto lost = store_->FindUser(kFirst + 50);
    ASSERT_TRUE(lost.has_value());
    EXPECT_EQ(lost->MachineID, Digest("lost"));
    EXPECT_EQ(lost->PID, 7U);
    EXPECT_EQ(store_->RegisterUser(Digest("lost"), 7, 1), kFirst + 50) << "its machine is known again";
    EXPECT_EQ(store_->RegisterUser(Digest("c"), 1, 1), kFirst + 51) << "and its id is not handed out";

    // What is known stays as it is.
    store_->RestoreUser({kFirst, Digest("intruder"), 1, 1});
    // A restore naming an id that is already held is ignored, so the record keeps machine "a".
    EXPECT_EQ(store_->FindUser(kFirst)->MachineID, Digest("a"));
    // A restore under a new id for a machine that is already known is ignored too, so "a" keeps
    // kFirst.
    store_->RestoreUser({kFirst + 60, Digest("a"), 1, 1});
    EXPECT_FALSE(store_->FindUser(kFirst + 60).has_value());
    EXPECT_EQ(store_->RegisterUser(Digest("a"), 1, 1), kFirst);
    // None of these calls counts as a loss of the store's data.
    EXPECT_EQ(store_->LossCount(), 0U) << "nothing was lost";
}

// The name generator returns the backend name, so test names end in sqlite, redis or
// redis_cluster.
INSTANTIATE_TEST_SUITE_P(Backends, StateStoreTest, ::testing::Values("sqlite", "redis", "redis_cluster"),
                         [](const ::testing::TestParamInfo<std::string>& param) { return param.param; });

} // namespace
} // namespace ravix

namespace ravix {
namespace {

// The real SQLite store, counting the batches that reach it.
class TCountingStore final : public TSqliteStateStore {
public:
    using TSqliteStateStore::TSqliteStateStore;
    // Counts each batch and its records, then hands them on unchanged to the real store.
    void WriteSessions(std::span<const TSessionRecord> sessions,
                       std::span<const TSessionRemoval> removals) override {
        ++Batches;
        Written += sessions.size();
        TSqliteStateStore::WriteSessions(sessions, removals);
    }
    // Batches counts WriteSessions calls; Written sums the records those calls carried.
    int Batches = 0;
    std::size_t Written = 0;
};

// TLiveSessions keeps the latest record per user in memory and writes to the store only on Flush
// or Stop.
TEST(LiveSessionsTest, KeepAlivesReachTheStoreOnlyInBatches) {
    test::TTempDir dir;
    // This is shared so that TLiveSessions can hold it while the test still reads the counters
    // after the sessions are destroyed.
    auto store = std::make_shared<TCountingStore>(dir / "state.sqlite");
    {
        // A flush thread that never wakes on its own: only Flush and Stop write.
        TLiveSessions sessions(store, std::chrono::hours(1));
        TSessionRecord session{100001, 7, 0x0100007F, 4000, 0x0100007F, 4000, 0, 1000, 0x0100007F, 5100};
        // 1000 puts cycle over 10 users. User 100001 is last put at i = 990, so its LastSeen is
        // 1990; the other users end at 1991 to 1999.
        for (int i = 0; i < 1000; ++i) {
            session.LastSeen = 1000 + i;
            session.UserID = 100001 + static_cast<std::uint32_t>(i % 10);
            sessions.Put(session);
        }
        // Nothing has reached the store yet; only the in-memory copy has the records.
        EXPECT_EQ(store->Batches, 0);
        EXPECT_FALSE(store->FindSession(100001).has_value());
        EXPECT_EQ(sessions.Find(100001)->LastSeen, 1990);
        // One Flush gives one batch of 10 records, not 1000.
        sessions.Flush();
        EXPECT_EQ(store->Batches, 1);
        EXPECT_EQ(store->Written, 10U); // the latest of each user only
        EXPECT_EQ(store->FindSession(100001)->LastSeen, 1990);
        // A log-out with another key removes nothing; with the key, the session goes at once,
        // though the store still holds it until the next batch.
        sessions.Remove(100002, 8);
        sessions.Remove(100003, 7);
        EXPECT_TRUE(sessions.Find(100002).has_value());
        EXPECT_FALSE(sessions.Find(100003).has_value());
        EXPECT_TRUE(store->FindSession(100003).has_value());
        // The second batch carries the removal of 100003 to the store.
        sessions.Flush();
        EXPECT_EQ(store->Batches, 2);
        // This record for a new user is written only by the Stop that runs when sessions leaves
        // scope.
        session.UserID = 100004;
        sessions.Put(session);
    } // Stop writes what is left.
    // The third batch is the one written by Stop.
    EXPECT_EQ(store->Batches, 3);
    // A fresh store on the file shows what the three batches left: 100002 kept, 100003 removed,
    // 100004 written.
    TSqliteStateStore reopened(dir / "state.sqlite");
    EXPECT_TRUE(reopened.FindSession(100002).has_value());
    EXPECT_FALSE(reopened.FindSession(100003).has_value());
    EXPECT_TRUE(reopened.FindSession(100004).has_value());
}

} // namespace
} // namespace ravix
