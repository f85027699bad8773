// The registration server and group 0 of ravixd, in process, answering the
// real client session over loopback.

#include "server/SessionService.h"

#include "app/SqliteDb.h"
#include "core/CmdConstUnit.h"
#include "core/UniqueFd.h"
#include "net/UDPClientClass.h"
#include "server/SessionConfig.h"
#include "server/SqliteStateStore.h"
#include "session/SessionMessages.h"
#include "session/SessionTestSupport.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace ravix {
namespace {

using test::kLoopbackIP;
using test::PollUntil;

// Runs a TSessionService in process on a free UDP port, with a SQLite state store in a temporary
// directory, and drives it in two ways: through full client sessions over loopback (TTestClient),
// or by calling Answer directly with messages built by the session message helpers. The cases
// cover registration, log-in, keep-alive, log-out, NAT verdicts, server lists and version data.
// They also cover ill-formed input, registration limits, unpredictable session keys, store file
// modes and conversion, the bound address, log throttling and config parsing. StartService must
// run before Client, because Client reads the running service's port. The free functions below
// build registrations and predict std::mt19937 outputs for the key test.
class SessionServiceTest : public ::testing::Test {
protected:
    // Any Port set in the passed config is overwritten with a fresh free port. The store is always
    // dir_/store.sqlite, so a second StartService in the same test reopens the same file.
    // Assigning service_ destroys any earlier service first.
    void StartService(TSessionConfig config = {}) {
        config.Port = test::FreeUdpPort();
        service_ = std::make_unique<TSessionService>(
            config, std::make_unique<TSqliteStateStore>(dir_ / "store.sqlite"));
        service_->Start();
    }

    // Dereferences service_, so StartService must have run. The client is activated and aimed at
    // that service's port before it is handed out.
    std::unique_ptr<test::TTestClient> Client(const std::string& machine) {
        auto client = std::make_unique<test::TTestClient>(machine);
        client->Activate();
        client->UseService(service_->Port());
        return client;
    }

    // Declared before service_, so it is destroyed after it: the service and its SQLite files are
    // gone before the temporary directory is removed.
    test::TTempDir dir_;
    std::unique_ptr<TSessionService> service_;
};

TEST_F(SessionServiceTest, FreshClientRegistersLogsInAndStaysOnline) {
    StartService();
    auto client = Client("machine-a");
    TClientSession& session = client->Session();
    // One StartSession is expected to do everything the checks below read: learn its remote
    // address, register, load the server list and log in.
    session.StartSession();

    // RIP was never set by hand here, unlike the tests that call RegisterClient directly, so the
    // session start itself filled it in.
    EXPECT_EQ(client->Settings().RIP.Get(), "127.0.0.1");
    EXPECT_EQ(session.UserID(), TStateStore::kFirstUserID);
    EXPECT_EQ(client->Settings().UID, TStateStore::kFirstUserID);
    EXPECT_EQ(client->Settings().UVer, 1U);
    // The default list names this service for groups 0 to 5.
    for (int group = 0; group <= 5; ++group) {
        EXPECT_TRUE(
            client->Book().IsGroupServer(static_cast<std::uint16_t>(group), kLoopbackIP, service_->Port()));
    }
    EXPECT_TRUE(session.OnlineFlag());
    EXPECT_NE(session.SessionKey(), 0U);
    const auto block = client->Info().Block();
    // The identity block holds what the service saw: the loopback address and the client's own UDP
    // port, plus the service's port as its command server.
    EXPECT_EQ(block.ExternalIP, kLoopbackIP);
    EXPECT_EQ(block.ExternalPort, client->UDP().DefaultPort());
    EXPECT_EQ(block.CmdServerPort, service_->Port());

    session.KeepAlive();
    EXPECT_TRUE(session.OnlineFlag());
    EXPECT_EQ(session.FailureCount(), 0);
    EXPECT_EQ(session.LatestVersionText(), "1.1.27.75");
    // The ping after the log-in was answered, and the verdict came back: the
    // client is where it says it is.
    ASSERT_TRUE(PollUntil([&] { return !client->NetStates().empty(); }));
    // Verdict 0 is the case where the claimed and seen addresses match, as in the first NATVerdict
    // case below.
    EXPECT_EQ(client->NetStates().front(), 0);
    EXPECT_EQ(client->Info().NATType(), 0);
}

TEST_F(SessionServiceTest, NATVerdictFromClaimedAndSeenAddresses) {
    const std::uint32_t a = TextToIP("10.0.0.5").value();
    const std::uint32_t b = TextToIP("203.0.113.9").value();
    struct TCase {
        std::uint32_t LocalIP;
        std::uint16_t LocalPort;
        std::uint8_t Verdict;
    };
    // Seen address is always b:6661. Worked: b:6661 matches fully, giving 0; b:6000 differs only
    // in port, giving 4; private a with port 6661 gives 1; a with port 6000 differs in both,
    // giving 3.
    const std::array cases{TCase{b, 6661, 0}, TCase{b, 6000, 4}, TCase{a, 6661, 1}, TCase{a, 6000, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.Verdict));
        EXPECT_EQ(NATVerdict(c.LocalIP, c.LocalPort, b, 6661), c.Verdict);
    }

    // A client that claims a private address is told it is behind NAT.
    StartService();
    auto client = Client("machine-nat");
    // Only the claimed local IP changes; the service still sees loopback, so the verdict must come
    // out 1.
    client->Info().Update([](TIdentityBlock& block) { block.LocalIP = TextToIP("10.0.0.5").value(); });
    client->Session().StartSession();
    ASSERT_TRUE(PollUntil([&] { return client->Info().NATType() == 1; }));
    // With NAT type 1 the client's keep-alive interval is expected to be 200 ms.
    EXPECT_EQ(client->Session().KeepAliveInterval(), std::chrono::milliseconds(200));
}

TEST_F(SessionServiceTest, UserIDsFollowTheMachineIdentity) {
    StartService();
    auto first = Client("machine-a");
    auto again = Client("machine-a");
    auto other = Client("machine-b");
    for (auto* client : {first.get(), again.get(), other.get()}) {
        // RegisterClient is called on its own, without StartSession, so RIP is set by hand first.
        client->Settings().RIP = "127.0.0.1";
    }
    const std::uint32_t id = first->Session().RegisterClient();
    EXPECT_EQ(id, TStateStore::kFirstUserID);
    // Same machine identity gets the same id back, while a new identity takes the next one.
    EXPECT_EQ(again->Session().RegisterClient(), id);
    EXPECT_EQ(other->Session().RegisterClient(), id + 1);
}

TEST_F(SessionServiceTest, ClosedRegistrationAndUnknownUsersAreRefused) {
    TSessionConfig config;
    config.RegistrationOpen = false;
    StartService(config);
    auto client = Client("machine-a");
    client->Settings().RIP = "127.0.0.1";
    // With registration closed the reply carries no id, and the settings keep UID 0.
    EXPECT_EQ(client->Session().RegisterClient(), 0U);
    EXPECT_EQ(client->Settings().UID, 0U);

    // Loads list version 1 naming the service for group 0, so Login has a server to use without a
    // registration step.
    test::LoadServerList(client->Book(), 1, {"0:127.0.0.1:" + std::to_string(service_->Port())});
    // An id the store never issued, so the log-in must be refused.
    client->Info().Update([](TIdentityBlock& block) { block.UserID = 424242; });
    EXPECT_FALSE(client->Session().Login());
    EXPECT_FALSE(client->Session().OnlineFlag());
}

TEST_F(SessionServiceTest, ALaterLogInOrALogOutEndsTheSession) {
    StartService();
    auto first = Client("machine-a");
    first->Session().StartSession();
    ASSERT_TRUE(first->Session().OnlineFlag());

    // The same user logs in from elsewhere: the first session's key is void.
    auto second = Client("machine-a");
    second->Settings().UID = first->Session().UserID();
    second->Session().StartSession();
    ASSERT_TRUE(second->Session().OnlineFlag());
    // The same machine logs in again with the same user id. It gets a new key, and the old one
    // stops being accepted.
    EXPECT_NE(second->Session().SessionKey(), first->Session().SessionKey());
    first->Session().KeepAlive();
    EXPECT_FALSE(first->Session().OnlineFlag());
    EXPECT_EQ(first->Session().FailureCount(), 0);

    second->Session().KeepAlive();
    EXPECT_TRUE(second->Session().OnlineFlag());
    second->Session().Logout();
    // The log-out is a plain message: keep-alives turn offline once it was handled.
    ASSERT_TRUE(PollUntil([&] {
        second->Session().KeepAlive();
        return !second->Session().OnlineFlag();
    }));
    EXPECT_EQ(second->Session().FailureCount(), 0);
}

TEST_F(SessionServiceTest, KeepAliveCarriesTheConfiguredVersions) {
    TSessionConfig config;
    config.LatestVersion = 1140;
    config.ForcedUpdateVersion = 1138;
    config.UpdateURL = "http://updates.example.test/ravix-1.1.28.bin";
    config.LatestVersionText = "1.1.28.3";
    StartService(config);
    auto client = Client("machine-a");
    client->Session().StartSession();
    client->Session().KeepAlive();
    EXPECT_EQ(client->Session().LatestVersion(), 1140);
    EXPECT_EQ(client->Session().ForcedUpdateVersion(), 1138);
    EXPECT_EQ(client->Session().UpdateURL(), config.UpdateURL);
    EXPECT_EQ(client->Session().LatestVersionText(), "1.1.28.3");
    // One update notice is expected after the keep-alive that carried these versions.
    EXPECT_EQ(client->Updates(), 1);
}

TEST_F(SessionServiceTest, ExplicitServerListsReachTheClient) {
    TSessionConfig config;
    config.ServerListVersion = 12;
    // Entries are group:host:port. Group 0 has two, so its count is 2, and "localhost" is expected
    // to resolve to loopback for group 3.
    config.Servers = {"0:127.0.0.1:1", "0:127.0.0.1:2", "1:10.0.0.1:3", "3:localhost:4"};
    StartService(config);
    auto client = Client("machine-a");
    client->Settings().RIP = "127.0.0.1";
    client->Session().FetchServerList();
    EXPECT_EQ(client->Book().ListVersion(), 12);
    EXPECT_EQ(client->Book().GetServerCount(0), 2);
    EXPECT_TRUE(client->Book().IsGroupServer(3, kLoopbackIP, 4));
}

TEST_F(SessionServiceTest, MessagesThatAreNotWellFormedAreNotAnswered) {
    StartService();
    struct TCase {
        const char* Name;
        std::vector<std::byte> Message;
        bool Request;
    };
    // Each of these drops the last byte of an otherwise valid message, so only the length is
    // wrong.
    auto shortLogin = BuildLoginRequest({});
    shortLogin.pop_back();
    auto shortKeepAlive = BuildKeepAliveRequest({});
    shortKeepAlive.pop_back();
    auto shortRegister = BuildRegisterRequest({});
    shortRegister.pop_back();
    const std::array cases{
        TCase{"3 bytes", {std::byte{1}, std::byte{0}, std::byte{0}}, true},
        TCase{"register of 30 bytes", shortRegister, true},
        TCase{"log-in of 45 bytes", shortLogin, true},
        TCase{"keep-alive of 49 bytes", shortKeepAlive, true},
        TCase{"register sent plain", BuildRegisterRequest({}), false},
        TCase{"unknown code", {std::byte{99}, std::byte{0}, std::byte{0}, std::byte{0}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // An empty result means the service sends nothing back at all. The third argument flags
        // the message as a request, so the plain register case differs only in that flag.
        EXPECT_TRUE(service_->Answer(c.Message, c.Request, kLoopbackIP, 1000).empty());
    }
    // A keep-alive without a session is answered with status 3.
    const auto reply =
        ParseKeepAliveReply(service_->Answer(BuildKeepAliveRequest({}), true, kLoopbackIP, 1000));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Status, kStatusOffline);
}

TEST_F(SessionServiceTest, ALogInFromAnotherMachineIsRefusedAndTheOwnerStaysOnline) {
    StartService();
    auto owner = Client("machine-a");
    owner->Session().StartSession();
    ASSERT_TRUE(owner->Session().OnlineFlag());

    // User ids count up and are easy to guess; the machine that registered one is not.
    auto intruder = Client("machine-b");
    test::LoadServerList(intruder->Book(), 1, {"0:127.0.0.1:" + std::to_string(service_->Port())});
    // Same user id, different machine identity: the refusal must depend on the machine that
    // registered the id.
    intruder->Info().Update([&](TIdentityBlock& block) { block.UserID = owner->Session().UserID(); });
    EXPECT_FALSE(intruder->Session().Login());
    EXPECT_FALSE(intruder->Session().OnlineFlag());

    // Unlike a later log-in from the owner's own machine, a refused log-in must leave the owner's
    // key valid.
    const std::uint32_t key = owner->Session().SessionKey();
    owner->Session().KeepAlive();
    EXPECT_TRUE(owner->Session().OnlineFlag());
    EXPECT_EQ(owner->Session().SessionKey(), key);
}

// A registration as a client sends it, from `peer`.
std::vector<std::byte> Registration(const std::string& machine) {
    TRegisterRequest request;
    // A nonzero build, since a registration with build 0 is ignored (see the test near the end).
    request.Build = 1135;
    request.MachineID = SHA1String(machine);
    return BuildRegisterRequest(request);
}

// Port 1000 is a fixed peer port. The result is empty when the service answers nothing or the
// reply does not parse.
std::optional<TRegisterReply> Register(TSessionService& service, const std::vector<std::byte>& message,
                                       std::uint32_t peerIP) {
    return ParseRegisterReply(service.Answer(message, true, peerIP, 1000));
}

// The state word of a 32-bit Mersenne Twister behind one of its outputs (its tempering undone).
std::uint32_t Untemper(std::uint32_t y) {
    // Undoes the last tempering step, y ^= y >> 18. The shift is more than half the word, so
    // applying the same step again restores y.
    y ^= y >> 18;
    // Undoes y ^= (y << 15) & mask. The bits this step changes come only from bits it leaves as
    // they are, so one reapplication inverts it.
    y ^= (y << 15) & 0xefc60000U;
    // Undoes y ^= (y << 7) & mask by fixed-point iteration. The low 7 bits start correct, each
    // pass fixes 7 more, and four passes cover 35 of the 32 bits.
    std::uint32_t x = y;
    for (int i = 0; i < 4; ++i) {
        x = y ^ ((x << 7) & 0x9d2c5680U);
    }
    // Undoes y ^= y >> 11. The top 11 bits are correct, and the shifts by 11 and 22 together cover
    // all 32 bits.
    return x ^ (x >> 11) ^ (x >> 22);
}

// The output a Mersenne Twister gives after these 624 consecutive outputs, whatever its seed.
std::uint32_t PredictNextOutput(const std::vector<std::uint32_t>& outputs) {
    // Needs at least 624 outputs, or the subtraction wraps. Index k is the state word 624 places
    // before the one to predict.
    const std::size_t k = outputs.size() - 624;
    const std::uint32_t first = Untemper(outputs[k]);
    const std::uint32_t second = Untemper(outputs[k + 1]);
    // The twist joins the top bit of state k with the low 31 bits of state k + 1.
    const std::uint32_t mixed = (first & 0x80000000U) | (second & 0x7fffffffU);
    // The generator's recurrence: state k + 397 XOR the joined word shifted right once, plus the
    // twist constant when its low bit is set.
    std::uint32_t y = Untemper(outputs[k + 397]) ^ (mixed >> 1) ^ ((mixed & 1U) != 0 ? 0x9908b0dfU : 0U);
    // Re-tempers the predicted state word in forward order to get the output itself.
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680U;
    y ^= (y << 15) & 0xefc60000U;
    return y ^ (y >> 18);
}

TEST_F(SessionServiceTest, SessionKeysCannotBePredictedFromThoseOfManyLogIns) {
    {
        // The attack itself works: on a seeded generator it foretells the next output.
        std::mt19937 generator(0x5eed);
        std::vector<std::uint32_t> outputs;
        for (int i = 0; i < 700; ++i) {
            // 700 outputs from a fixed seed check PredictNextOutput on a plain std::mt19937 before
            // it is used on the service.
            outputs.push_back(static_cast<std::uint32_t>(generator()));
        }
        const std::uint32_t next = static_cast<std::uint32_t>(generator());
        ASSERT_EQ(PredictNextOutput(outputs), next);
    }
    StartService();
    // The attacker's own account, logged in again and again from its own UDP end: each log-in
    // shows a session key in the reply and a ping token in the ping that follows.
    TUDPClient attacker;
    // OnUDPClientRead runs on the UDP worker thread, so pings is shared and guarded by this mutex.
    std::mutex pingsLock;
    std::vector<std::uint32_t> pings;
    attacker.OnUDPClientRead = [&](TUDPWorkThread&, TRecvData& data) {
        if (const auto ping =
                ParseServerPing(std::span(data.Data, static_cast<std::size_t>(data.DataLength)))) {
            const std::lock_guard lock(pingsLock);
            pings.push_back(ping->Token);
        }
    };
    attacker.SetBindIP(kLoopbackIP);
    attacker.SetDefaultPort(test::FreeUdpPort());
    attacker.SetActive(true);
    // The port passed to Answer is where the service sends its ping, so this socket receives the
    // token of each log-in.
    const auto port = static_cast<std::uint16_t>(attacker.DefaultPort());
    const auto registered = Register(*service_, Registration("attacker"), kLoopbackIP);
    ASSERT_TRUE(registered.has_value());
    TLoginRequest login;
    login.UserID = registered->UserID;
    login.MachineID = SHA1String("attacker");
    const auto logIn = [&] {
        const auto reply =
            ParseLoginReply(service_->Answer(BuildLoginRequest(login), true, kLoopbackIP, port));
        // Returns 0 for a refusal or a missing reply, so the loop below can assert on it.
        return reply && reply->Status == kStatusAccepted ? reply->SessionKey : 0U;
    };
    std::vector<std::uint32_t> outputs;
    // 320 log-ins give a key and a ping token each, 640 values in all, above the 624 the predictor
    // needs. Key before token matches the order they are assumed to be drawn in.
    for (std::size_t i = 0; i < 320; ++i) {
        const std::uint32_t key = logIn();
        ASSERT_NE(key, 0U);
        // Waits for exactly one new ping, so the token pushed next belongs to this log-in.
        ASSERT_TRUE(PollUntil([&] {
            const std::lock_guard lock(pingsLock);
            return pings.size() == i + 1;
        }));
        outputs.push_back(key);
        const std::lock_guard lock(pingsLock);
        outputs.push_back(pings.back());
    }
    // Several tries: one lucky match in 2^32 is not what is looked for.
    int foretold = 0;
    for (int i = 0; i < 8; ++i) {
        // The prediction is made before the log-in whose key it should match.
        const std::uint32_t predicted = PredictNextOutput(outputs);
        const std::uint32_t key = logIn();
        foretold += key == predicted ? 1 : 0;
        outputs.push_back(key);
        ASSERT_TRUE(PollUntil([&] {
            const std::lock_guard lock(pingsLock);
            // After the key is pushed, outputs has 641 + 2i entries. Worked for i = 0: 641 / 2 + 1
            // = 321 pings, one per log-in so far.
            return pings.size() == outputs.size() / 2 + 1;
        }));
        const std::lock_guard lock(pingsLock);
        outputs.push_back(pings.back());
    }
    EXPECT_EQ(foretold, 0);
    attacker.SetActive(false);
}

TEST_F(SessionServiceTest, TheStoreIsPrivateAndWhatItKeepsOfASessionKeyOpensNoSession) {
    // With umask 022 new files would default to 0644, so the 0600 checked below must be set by the
    // store itself. The old umask is restored right after the start.
    const mode_t umask = ::umask(022);
    StartService();
    ::umask(umask);
    const auto registered = Register(*service_, Registration("machine-a"), kLoopbackIP);
    ASSERT_TRUE(registered.has_value());
    TLoginRequest login;
    login.UserID = registered->UserID;
    login.MachineID = SHA1String("machine-a");
    const auto reply = ParseLoginReply(service_->Answer(BuildLoginRequest(login), true, kLoopbackIP, 1000));
    ASSERT_TRUE(reply.has_value());
    const auto keepAlive = [&](std::uint32_t key) {
        TLoginRequest request = login;
        request.SessionKey = key;
        const auto answer =
            ParseKeepAliveReply(service_->Answer(BuildKeepAliveRequest(request), true, kLoopbackIP, 1000));
        return answer ? answer->Status : std::uint8_t{0};
    };
    EXPECT_EQ(keepAlive(reply->SessionKey), kStatusAccepted);

    // What another local user could read, were the file open to them.
    const auto file = dir_ / "store.sqlite";
    // A second connection to the live file, reading what the service wrote.
    TSqliteDb reader(file);
    std::optional<std::uint32_t> kept;
    // Polled, because the session row may land after the reply has come back.
    ASSERT_TRUE(PollUntil([&] {
        auto find = reader.Prepare("SELECT session_key FROM sessions WHERE user_id = ?1");
        find.Bind(1, static_cast<std::int64_t>(login.UserID));
        if (find.Step()) {
            kept = static_cast<std::uint32_t>(find.ColumnInt64(0));
        }
        return kept.has_value();
    }));
    EXPECT_NE(*kept, reply->SessionKey);
    // Presenting the stored value as a key must not open the session; the real key still works
    // afterwards.
    EXPECT_EQ(keepAlive(*kept), kStatusOffline) << "the kept form is no key";
    EXPECT_EQ(keepAlive(reply->SessionKey), kStatusAccepted);

    // stat must succeed for all three, so the store runs with SQLite's WAL files present, and each
    // must be 0600.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        SCOPED_TRACE(suffix);
        struct stat st {};
        ASSERT_EQ(::stat((file.string() + suffix).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600U);
    }

    // A file left readable by an older service is narrowed when opened.
    const auto old = dir_ / "old.sqlite";
    { TSqliteDb create(old); }
    // A pre-existing 0644 file; opening it through TSqliteStateStore is expected to narrow it to
    // 0600.
    std::filesystem::permissions(old, std::filesystem::perms(0644));
    TSqliteStateStore reopened(old);
    struct stat st {};
    ASSERT_EQ(::stat(old.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
}

TEST_F(SessionServiceTest, ASessionAnOlderServiceKeptWithItsKeyGoesOn) {
    constexpr std::uint32_t kKey = 0x1234abcd;
    std::uint32_t id = 0;
    {
        TSqliteStateStore store(dir_ / "store.sqlite");
        id = store.RegisterUser(SHA1String("machine-a"), 0, 1);
    }
    {
        // As a service before kept it: the key itself, and the file's version from then.
        TSqliteDb db(dir_ / "store.sqlite");
        // Writes the raw key into the row and then resets user_version to 0, so the service takes
        // the file for an older one and converts it on start.
        auto insert = db.Prepare("INSERT INTO sessions (user_id, session_key, seen_ip, seen_port, local_ip, "
                                 "local_port, nat_type, last_seen) VALUES (?1, ?2, 0, 0, 0, 0, 0, ?3)");
        insert.Bind(1, static_cast<std::int64_t>(id));
        insert.Bind(2, static_cast<std::int64_t>(kKey));
        insert.Bind(3, static_cast<std::int64_t>(std::time(nullptr)));
        insert.Run();
        db.Exec("PRAGMA user_version = 0");
    }
    StartService();
    TLoginRequest facts;
    facts.UserID = id;
    facts.MachineID = SHA1String("machine-a");
    const auto keepAlive = [&](std::uint32_t key) {
        facts.SessionKey = key;
        const auto answer =
            ParseKeepAliveReply(service_->Answer(BuildKeepAliveRequest(facts), true, kLoopbackIP, 1000));
        return answer ? answer->Status : std::uint8_t{0};
    };
    // A wrong key is refused, and the original key is still accepted after the conversion.
    EXPECT_EQ(keepAlive(kKey + 1), kStatusOffline);
    EXPECT_EQ(keepAlive(kKey), kStatusAccepted);
    service_->Stop();
    // Converted once: opened again, the file is not converted a second time.
    StartService();
    EXPECT_EQ(keepAlive(kKey), kStatusAccepted);
}

TEST_F(SessionServiceTest, RegistrationsNotAsAClientSendsThemAreIgnored) {
    StartService();
    // Fixed seed, so the random body is the same on every run.
    std::mt19937 random(7);
    std::vector<std::byte> noise(TRegisterRequest::kSize);
    for (auto& b : noise) {
        b = static_cast<std::byte>(random());
    }
    // The first two bytes are set to a register header, so only the body is random.
    noise[0] = std::byte{CMD_REGISTER};
    noise[1] = std::byte{0};
    // Copies a valid registration and changes one byte at the given offset.
    const auto changed = [](std::size_t offset, std::byte value) {
        auto message = Registration("machine-a");
        message[offset] = value;
        return message;
    };
    auto longer = Registration("machine-a");
    // Exactly one byte too long: the length must match exactly, not just be enough.
    longer.push_back(std::byte{0});
    TRegisterRequest noIdentity;
    noIdentity.Build = 1135;
    TRegisterRequest noBuild;
    noBuild.MachineID = SHA1String("machine-a");
    struct TCase {
        const char* Name;
        std::vector<std::byte> Message;
    };
    const std::array cases{
        TCase{"random body", noise},
        TCase{"one byte more", longer},
        TCase{"reserved word set", changed(3, std::byte{1})},
        TCase{"reserved byte set", changed(10, std::byte{0x80})},
        TCase{"machine identity of zeros", BuildRegisterRequest(noIdentity)},
        TCase{"build 0", BuildRegisterRequest(noBuild)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_TRUE(service_->Answer(c.Message, true, kLoopbackIP, 1000).empty());
    }
    // None of them took a user id: the first real registration gets the first one.
    const auto reply = Register(*service_, Registration("machine-a"), kLoopbackIP);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Status, kStatusAccepted);
    EXPECT_EQ(reply->UserID, TStateStore::kFirstUserID);
}

TEST_F(SessionServiceTest, RegistrationsAreBoundedPerAddressAndOverall) {
    TSessionConfig config;
    // A burst of 3 per address, a refill too slow to happen during the test, and at most 5
    // accepted per minute overall.
    config.RegistrationBurst = 3;
    config.RegistrationRefillSeconds = 3600;
    config.RegistrationsPerMinute = 5;
    StartService(config);
    const std::uint32_t first = TextToIP("192.0.2.1").value();
    const std::uint32_t second = TextToIP("192.0.2.2").value();
    const std::uint32_t third = TextToIP("192.0.2.3").value();
    struct TCase {
        std::uint32_t Peer;
        const char* Machine;
        std::uint8_t Status;
    };
    // Trace: the first address takes m1 to m3, and m4 is refused. m5 and m6 make five accepted, so
    // m7 is refused even though its address has its burst. m6 is the sixth request and still
    // accepted, so the refused m4 did not count toward the five.
    const std::array cases{
        TCase{first, "m1", kStatusAccepted},  TCase{first, "m2", kStatusAccepted},
        TCase{first, "m3", kStatusAccepted},  TCase{first, "m4", kStatusRefused}, // its burst is spent
        TCase{second, "m5", kStatusAccepted}, TCase{second, "m6", kStatusAccepted},
        TCase{third, "m7", kStatusRefused}, // five in all this minute
    };
    std::uint32_t expectedID = TStateStore::kFirstUserID;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Machine);
        const auto reply = Register(*service_, Registration(c.Machine), c.Peer);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->Status, c.Status);
        // Accepted replies take consecutive ids, and refused ones carry 0 and take none.
        EXPECT_EQ(reply->UserID, c.Status == kStatusAccepted ? expectedID++ : 0U);
    }
}

TEST_F(SessionServiceTest, TheConfiguredAddressIsBound) {
    TSessionConfig config;
    config.Host = "127.0.0.1";
    StartService(config);
    // Bound to every address, the port on 127.0.0.2 could not be taken as well.
    sockaddr_in other{};
    other.sin_family = AF_INET;
    other.sin_addr.s_addr = TextToIP("127.0.0.2").value();
    other.sin_port = htons(service_->Port());
    const TUniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr address{};
    std::memcpy(&address, &other, sizeof other);
    EXPECT_EQ(::bind(socket.Get(), &address, sizeof other), 0) << std::strerror(errno);
    // And it still serves there.
    auto client = Client("machine-a");
    client->Session().StartSession();
    EXPECT_TRUE(client->Session().OnlineFlag());

    config.Host = "no-such-host.invalid";
    // An in-memory store, since this service never serves. The unresolvable host is reported by
    // Start, not by the constructor.
    TSessionService unknown(config, std::make_unique<TSqliteStateStore>(":memory:"));
    EXPECT_THROW(unknown.Start(), ESessionConfig);
}

TEST_F(SessionServiceTest, AFloodOfRefusalsLeavesAFewLinesAndASummary) {
    StartService();
    std::mutex linesLock;
    std::vector<std::string> lines;
    // Set after StartService, so only lines logged from here on are collected, under a lock
    // because they may come from service threads.
    service_->OnLog = [&](std::string_view line) {
        const std::lock_guard lock(linesLock);
        lines.emplace_back(line);
    };
    constexpr int kFlood = 500;
    for (int i = 0; i < kFlood; ++i) {
        TLoginRequest login;
        // Ids from 900000 up are never registered here, so each of the 500 log-ins is refused.
        login.UserID = 900000 + static_cast<std::uint32_t>(i);
        const auto reply =
            ParseLoginReply(service_->Answer(BuildLoginRequest(login), true, kLoopbackIP, 1000));
        ASSERT_TRUE(reply.has_value());
        ASSERT_EQ(reply->Status, kStatusRefused);
    }
    // Stopped before counting: the sum check needs every summary to be logged by the time Stop
    // returns.
    service_->Stop();
    const std::lock_guard lock(linesLock);
    const auto refusals = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("log-in refused: unknown user");
    });
    EXPECT_GT(refusals, 0);
    EXPECT_LT(refusals, 100);
    // The rest is counted, not lost.
    std::uint64_t summed = 0;
    for (const std::string& line : lines) {
        const std::string head = "log-in refused: ... ";
        if (line.starts_with(head)) {
            // stoull reads the leading digits after the head, which are the count of refusals
            // folded into that summary.
            summed += std::stoull(line.substr(head.size()));
            EXPECT_NE(line.find(" more like this in the last "), std::string::npos) << line;
        }
    }
    // Lines logged one by one plus the counts in summaries must come to exactly 500, with none
    // lost or counted twice.
    EXPECT_EQ(static_cast<std::uint64_t>(refusals) + summed, static_cast<std::uint64_t>(kFlood));
}

TEST(SessionConfigTest, SectionsAndTheirFaults) {
    const auto config = TSessionConfig::FromJson(nlohmann::json::parse(R"({
        "udp": {"host": "0.0.0.0", "port": 6000},
        "session": {"registration_version": 4, "server_list_version": 9, "registration_open": false,
                    "latest_version": 1136, "update_url": "http://u.example.test/x",
                    "latest_version_text": "1.1.28.0", "registration_burst": 4,
                    "registration_refill_seconds": 30, "registrations_per_minute": 100}})"));
    EXPECT_EQ(config.Port, 6000);
    EXPECT_EQ(config.RegistrationVersion, 4);
    EXPECT_EQ(config.ServerListVersion, 9);
    EXPECT_FALSE(config.RegistrationOpen);
    EXPECT_EQ(config.LatestVersion, 1136);
    // Not in the JSON, so 1135 is the default kept for ForcedUpdateVersion.
    EXPECT_EQ(config.ForcedUpdateVersion, 1135);
    EXPECT_EQ(config.ServerList().front(), "0:127.0.0.1:6000");
    EXPECT_EQ(config.ServerList().size(), 6U);
    EXPECT_EQ(config.RegistrationBurst, 4);
    EXPECT_EQ(config.RegistrationRefillSeconds, 30U);
    EXPECT_EQ(config.RegistrationsPerMinute, 100U);

    // Each one fails on a range (out of bounds, negative, zero burst), a wrong JSON type, or a
    // wrong shape (a section or servers not of the expected kind).
    const std::array bad{
        R"({"session": {"registration_version": 70000}})",
        R"({"session": {"server_list_version": -1}})",
        R"({"session": {"registration_open": 1}})",
        R"({"session": {"servers": "0:1.2.3.4:5"}})",
        R"({"session": {"servers": [5]}})",
        R"({"session": {"update_url": 5}})",
        R"({"session": []})",
        R"({"udp": {"port": "5100"}})",
        R"({"session": {"registration_burst": 0}})",
        R"({"session": {"registrations_per_minute": -5}})",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_THROW(TSessionConfig::FromJson(nlohmann::json::parse(text)), ESessionConfig);
    }
}

} // namespace
} // namespace ravix
