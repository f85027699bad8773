// Server groups 1 to 5 of ravixd in process: every command from hand-built
// bytes, clients logged in through group 0 of the same service.

#include "server/IndexService.h"

#include "core/CmdConstUnit.h"
#include "server/SessionService.h"
#include "server/SqliteStateStore.h"
#include "session/SessionMessages.h"
#include "support/NetPorts.h"
#include "support/TempDir.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ravix {
namespace {

using TBytes = std::vector<std::byte>;

constexpr std::uint32_t kIP = 0x0100007F; // 127.0.0.1 in network order

// Little-endian message bytes, as a client builds them.
class TMessage {
public:
    explicit TMessage(std::uint16_t code) {
        Int<std::uint16_t>(code);
        Int<std::uint16_t>(0);
    }
    template <typename T>
    TMessage& Int(T value) {
        const auto bits = static_cast<std::make_unsigned_t<T>>(value);
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            bytes_.push_back(static_cast<std::byte>((bits >> (8 * i)) & 0xFF));
        }
        return *this;
    }
    TMessage& Digest(const TSHA1Digest& digest) {
        for (const auto b : digest) {
            bytes_.push_back(static_cast<std::byte>(b));
        }
        return *this;
    }
    TMessage& Text(const std::string& text) {
        Int<std::uint16_t>(static_cast<std::uint16_t>(text.size()));
        for (const char c : text) {
            bytes_.push_back(static_cast<std::byte>(c));
        }
        return *this;
    }
    TMessage& Zeros(std::size_t count) {
        bytes_.insert(bytes_.end(), count, std::byte{0});
        return *this;
    }
    [[nodiscard]] TBytes Bytes() const { return bytes_; }

private:
    TBytes bytes_;
};

template <typename T>
T At(const TBytes& bytes, std::size_t offset) {
    std::make_unsigned_t<T> value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value = static_cast<std::make_unsigned_t<T>>(
            value | (static_cast<std::make_unsigned_t<T>>(std::to_integer<std::uint8_t>(bytes[offset + i]))
                     << (8 * i)));
    }
    return static_cast<T>(value);
}

TSHA1Digest DigestAt(const TBytes& bytes, std::size_t offset) {
    TSHA1Digest digest{};
    std::memcpy(digest.data(), bytes.data() + offset, digest.size());
    return digest;
}

struct TClient {
    std::uint32_t UserID = 0;
    std::uint32_t SessionKey = 0;
    std::uint16_t Port = 0;    // the address the service sees
    std::uint32_t LocalIP = 0; // the one the client claims
    std::uint16_t LocalPort = 0;
};

class IndexServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        TSessionConfig config;
        config.Port = test::FreeUdpPort();
        config.RegistrationBurst = 1000;
        config.RegistrationsPerMinute = 100000;
        service_ =
            std::make_unique<TSessionService>(config, std::make_shared<TSqliteStateStore>(dir_ / "s.sqlite"));
        index_ = std::make_unique<TIndexService>(*service_);
        service_->Start();
    }

    // The UDP client calls into the index service: it stops first.
    void TearDown() override { service_->Stop(); }

    TClient LogIn(const std::string& machine, std::uint16_t port) {
        TClient client;
        client.Port = port;
        client.LocalIP = 0x0200000A; // 10.0.0.2
        client.LocalPort = static_cast<std::uint16_t>(port + 1);
        TRegisterRequest registration;
        registration.Build = 1135;
        registration.MachineID = SHA1String(machine);
        const auto registered =
            ParseRegisterReply(service_->Answer(BuildRegisterRequest(registration), true, kIP, port));
        EXPECT_TRUE(registered.has_value());
        TLoginRequest login;
        login.UserID = registered->UserID;
        login.LocalIP = client.LocalIP;
        login.LocalPort = client.LocalPort;
        login.NATType = 2;
        login.Build = 1135;
        login.MachineID = registration.MachineID;
        const auto reply = ParseLoginReply(service_->Answer(BuildLoginRequest(login), true, kIP, port));
        EXPECT_TRUE(reply.has_value() && reply->Status == kStatusAccepted);
        client.UserID = registered->UserID;
        client.SessionKey = reply->SessionKey;
        return client;
    }

    static TBytes Announcement(const TClient& client, std::uint32_t request, std::uint8_t flag,
                               const std::vector<TSHA1Digest>& files) {
        TMessage message(CMD_ANNOUNCE_HASHES);
        message.Int(client.UserID).Int(request).Int(flag).Int(client.SessionKey);
        for (const auto& file : files) {
            message.Digest(file);
        }
        return message.Bytes();
    }

    static TBytes PeerQuery(std::uint32_t userID, const TSHA1Digest& file) {
        return TMessage(CMD_PEER_LIST_QUERY)
            .Int(userID)
            .Int<std::uint8_t>(0)
            .Digest(file)
            .Int<std::uint32_t>(0)
            .Bytes();
    }

    std::vector<TIndexService::TOutgoing> Send(const TBytes& message, std::uint16_t fromPort) {
        return index_->Answer(message, kIP, fromPort);
    }

    test::TTempDir dir_;
    std::unique_ptr<TSessionService> service_;
    std::unique_ptr<TIndexService> index_;
};

TEST_F(IndexServiceTest, AnnouncementsAreAnsweredAndPeerListsCarryTheAnnouncersAddresses) {
    const auto a = LogIn("machine-a", 40001);
    const auto b = LogIn("machine-b", 40002);
    const auto file = SHA1String("shared file");
    const auto other = SHA1String("another file");

    auto out = Send(Announcement(a, 77, 1, {file, other}), a.Port);
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(out[0].IP, kIP);
    EXPECT_EQ(out[0].Port, a.Port);
    ASSERT_EQ(out[0].Message.size(), 9U + 2 * 4);
    EXPECT_EQ(At<std::uint16_t>(out[0].Message, 0), CMD_ANNOUNCE_RESULT);
    EXPECT_EQ(At<std::uint32_t>(out[0].Message, 4), 77U);
    EXPECT_EQ(std::to_integer<int>(out[0].Message[8]), 1);
    EXPECT_EQ(At<std::uint32_t>(out[0].Message, 9), 1U);
    EXPECT_EQ(At<std::uint32_t>(out[0].Message, 13), 1U);
    // Flag 0 announces without an answer; the owner count grows.
    EXPECT_TRUE(Send(Announcement(b, 5, 0, {file}), b.Port).empty());
    index_->Flush();
    out = Send(Announcement(b, 6, 1, {file}), b.Port);
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(At<std::uint32_t>(out[0].Message, 9), 2U);

    index_->Flush();
    // B asks: A is listed with the address the service saw, the one it claimed, and this server.
    out = Send(PeerQuery(b.UserID, file), 40999);
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(out[0].Port, 40999); // the sender, whatever the body says
    const auto& list = out[0].Message;
    ASSERT_EQ(list.size(), 25U + 29);
    EXPECT_EQ(At<std::uint16_t>(list, 0), CMD_PEER_LIST);
    EXPECT_EQ(DigestAt(list, 4), file);
    EXPECT_EQ(At<std::uint32_t>(list, 25), a.UserID);
    EXPECT_EQ(At<std::uint32_t>(list, 29), kIP);
    EXPECT_EQ(At<std::uint16_t>(list, 33), a.Port);
    EXPECT_EQ(At<std::uint32_t>(list, 35), a.LocalIP);
    EXPECT_EQ(At<std::uint16_t>(list, 39), a.LocalPort);
    EXPECT_EQ(At<std::uint32_t>(list, 45), service_->SelfIP());
    EXPECT_EQ(At<std::uint16_t>(list, 49), service_->Port());
    EXPECT_EQ(std::to_integer<int>(list[53]), 2);

    // A logged-out client is no peer, and the asker is never listed.
    service_->Answer(BuildLogout({a.UserID, a.SessionKey}), false, kIP, a.Port);
    out = Send(PeerQuery(b.UserID, file), b.Port);
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(out[0].Message.size(), 25U);
    out = Send(PeerQuery(a.UserID, file), a.Port);
    ASSERT_EQ(out.size(), 1U);
    ASSERT_EQ(out[0].Message.size(), 25U + 29);
    EXPECT_EQ(At<std::uint32_t>(out[0].Message, 25), b.UserID);
}

TEST_F(IndexServiceTest, PeerListsIncludeAnnouncementsStillWaitingForTheStore) {
    const auto a = LogIn("machine-a", 40001);
    const auto b = LogIn("machine-b", 40002);
    const auto file = SHA1String("fresh file");
    const auto listed = [&] {
        const auto out = Send(PeerQuery(b.UserID, file), b.Port);
        std::vector<std::uint32_t> owners;
        if (out.size() == 1) {
            for (std::size_t at = 25; at + 29 <= out[0].Message.size(); at += 29) {
                owners.push_back(At<std::uint32_t>(out[0].Message, at));
            }
        }
        return owners;
    };
    // Not yet in the store: listed all the same, at once.
    EXPECT_TRUE(Send(Announcement(a, 1, 0, {file}), a.Port).empty());
    EXPECT_EQ(listed(), std::vector<std::uint32_t>{a.UserID});
    // Announced again while waiting, written, and again: one record still.
    Send(Announcement(a, 2, 0, {file}), a.Port);
    index_->Flush();
    EXPECT_EQ(listed(), std::vector<std::uint32_t>{a.UserID});
    Send(Announcement(a, 3, 1, {file}), a.Port);
    EXPECT_EQ(listed(), std::vector<std::uint32_t>{a.UserID});
    index_->Flush();
    EXPECT_EQ(listed(), std::vector<std::uint32_t>{a.UserID});
    // A newcomer after the list was first asked for comes first.
    const auto c = LogIn("machine-c", 40003);
    Send(Announcement(c, 1, 0, {file}), c.Port);
    EXPECT_EQ(listed(), (std::vector<std::uint32_t>{c.UserID, a.UserID}));
    index_->Flush();
    EXPECT_EQ(listed(), (std::vector<std::uint32_t>{c.UserID, a.UserID}));
}

TEST_F(IndexServiceTest, AnnouncementsNeedTheSessionKey) {
    const auto a = LogIn("machine-a", 40001);
    auto forged = a;
    forged.SessionKey ^= 1;
    const auto file = SHA1String("f");
    EXPECT_TRUE(Send(Announcement(forged, 1, 1, {file}), 40001).empty());
    TClient stranger{424242, 1, 40003, 0, 0};
    EXPECT_TRUE(Send(Announcement(stranger, 1, 1, {file}), 40003).empty());
    const auto list = Send(PeerQuery(1, file), 40004);
    ASSERT_EQ(list.size(), 1U);
    EXPECT_EQ(list[0].Message.size(), 25U);
}

TEST_F(IndexServiceTest, AFullPeerListHoldsSixtyOfTheLatestAndNeverTheAsker) {
    const auto file = SHA1String("popular");
    std::vector<TClient> clients;
    for (int i = 0; i < 70; ++i) {
        clients.push_back(LogIn("machine-" + std::to_string(i), static_cast<std::uint16_t>(41000 + i)));
        Send(Announcement(clients.back(), 1, 0, {file}), clients.back().Port);
    }
    index_->Flush();
    const auto out = Send(PeerQuery(clients[5].UserID, file), clients[5].Port);
    ASSERT_EQ(out.size(), 1U);
    const auto& list = out[0].Message;
    ASSERT_EQ(list.size(), 25U + 29 * TIndexService::kMaxPeers);
    for (std::size_t i = 0; i < TIndexService::kMaxPeers; ++i) {
        EXPECT_NE(At<std::uint32_t>(list, 25 + 29 * i), clients[5].UserID);
        EXPECT_NE(At<std::uint32_t>(list, 25 + 29 * i), 0U);
    }
}

TEST_F(IndexServiceTest, FileQueriesAreRelayedToTheNamedClientWithTheSendersAddress) {
    const auto a = LogIn("machine-a", 40001);
    TMessage query(CMD_FILE_QUERY_EX);
    query.Int(a.UserID)
        .Int<std::uint32_t>(555)
        .Int<std::uint32_t>(0x09080706)
        .Int<std::uint16_t>(7)
        .Int<std::uint16_t>(1135);
    query.Int<std::uint8_t>(3)
        .Int<std::uint8_t>(0)
        .Digest(SHA1String("f"))
        .Int<std::int64_t>(123)
        .Int<std::uint8_t>(0);
    query.Zeros(256);
    const auto bytes = query.Bytes();
    ASSERT_EQ(bytes.size(), 307U);
    const auto out = Send(bytes, 45000);
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(out[0].IP, kIP);
    EXPECT_EQ(out[0].Port, a.Port);
    ASSERT_EQ(out[0].Message.size(), 307U);
    // The answer address is the one the query came from, not the one in the body.
    EXPECT_EQ(At<std::uint32_t>(out[0].Message, 12), kIP);
    EXPECT_EQ(At<std::uint16_t>(out[0].Message, 16), 45000);
    EXPECT_TRUE(std::equal(bytes.begin() + 18, bytes.end(), out[0].Message.begin() + 18));
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 12, out[0].Message.begin()));

    // Nobody to relay to: an unknown or logged-out client.
    auto unknown = bytes;
    unknown[4] = std::byte{0x01};
    EXPECT_TRUE(Send(unknown, 45000).empty());
    service_->Answer(BuildLogout({a.UserID, a.SessionKey}), false, kIP, a.Port);
    EXPECT_TRUE(Send(bytes, 45000).empty());
}

TBytes Report(const TSHA1Digest& file, std::int64_t size, const std::string& url,
              const std::string& referer) {
    return TMessage(CMD_DOWNLOAD_REPORT)
        .Digest(file)
        .Digest(SHA1String("sample"))
        .Int(size)
        .Digest(SHA1String(url))
        .Int<std::uint8_t>(1)
        .Text(url)
        .Text(referer)
        .Bytes();
}

TEST_F(IndexServiceTest, ReportsFeedUrlLookupsAndSourceListsWithoutCredentials) {
    const auto file = SHA1String("file");
    const std::int64_t size = 5'000'000'000;
    EXPECT_TRUE(
        Send(Report(file, size, "ftp://user:secret@mirror.example/f.iso", "http://ref.example/"), 1).empty());
    EXPECT_TRUE(Send(Report(file, size, "https://b.example/f.iso", ""), 1).empty());
    // Dropped: no http, https or ftp; control characters; a size of 0.
    Send(Report(file, size, "file:///etc/passwd", ""), 1);
    Send(Report(file, size, "http://c.example/\r\nf", ""), 1);
    Send(Report(file, 0, "http://d.example/f", ""), 1);

    auto out =
        Send(TMessage(CMD_URL_LOOKUP).Digest(SHA1String("https://b.example/f.iso")).Int(size).Bytes(), 2);
    ASSERT_EQ(out.size(), 1U);
    const auto& answer = out[0].Message;
    ASSERT_EQ(answer.size(), 73U);
    EXPECT_EQ(At<std::uint16_t>(answer, 0), CMD_URL_LOOKUP_ANSWER);
    EXPECT_EQ(DigestAt(answer, 4), SHA1String("https://b.example/f.iso"));
    EXPECT_EQ(At<std::int64_t>(answer, 24), size);
    EXPECT_EQ(DigestAt(answer, 33), file);
    EXPECT_EQ(DigestAt(answer, 53), SHA1String("sample"));
    EXPECT_TRUE(
        Send(TMessage(CMD_URL_LOOKUP).Digest(SHA1String("http://d.example/f")).Int(size).Bytes(), 2).empty());

    out = Send(TMessage(CMD_SOURCE_LIST_QUERY).Digest(file).Bytes(), 3);
    ASSERT_EQ(out.size(), 1U);
    const auto& list = out[0].Message;
    EXPECT_EQ(At<std::uint16_t>(list, 0), CMD_SOURCE_LIST);
    EXPECT_EQ(DigestAt(list, 4), file);
    ASSERT_EQ(std::to_integer<int>(list[25]), 2);
    std::vector<std::string> texts;
    for (std::size_t offset = 26; offset + 2 <= list.size();) {
        const auto length = At<std::uint16_t>(list, offset);
        texts.emplace_back(reinterpret_cast<const char*>(list.data() + offset + 2), length);
        offset += 2 + length;
    }
    const std::vector<std::string> expected{"https://b.example/f.iso", "", "ftp://mirror.example/f.iso",
                                            "http://ref.example/"};
    EXPECT_EQ(texts, expected);
}

TBytes SegmentReport(const TSHA1Digest& file, std::uint32_t first, std::uint32_t last, std::uint32_t count) {
    TMessage message(CMD_SEGMENT_HASH_REPORT);
    message.Digest(file).Int<std::int64_t>(1 << 30).Int(first).Int(last).Int(count);
    for (std::uint32_t i = first; i <= last; ++i) {
        message.Digest(SHA1String("segment " + std::to_string(i)));
    }
    return message.Bytes();
}

TEST_F(IndexServiceTest, SegmentHashReportsAnswerQueriesOfExactLength) {
    const auto file = SHA1String("big file");
    Send(SegmentReport(file, 0, 59, 100), 1);
    Send(SegmentReport(file, 60, 99, 100), 1);
    auto query = [&](std::uint32_t first, std::uint32_t last) {
        return Send(TMessage(CMD_SEGMENT_HASH_QUERY)
                        .Digest(file)
                        .Int<std::int64_t>(1 << 30)
                        .Int(first)
                        .Int(last)
                        .Bytes(),
                    9);
    };
    auto out = query(3, 5);
    ASSERT_EQ(out.size(), 1U);
    const auto& answer = out[0].Message;
    ASSERT_EQ(answer.size(), 44U + 60);
    EXPECT_EQ(At<std::uint16_t>(answer, 0), CMD_SEGMENT_HASHES);
    EXPECT_EQ(DigestAt(answer, 4), file);
    EXPECT_EQ(At<std::int64_t>(answer, 24), 1 << 30);
    EXPECT_EQ(At<std::uint32_t>(answer, 32), 3U);
    EXPECT_EQ(At<std::uint32_t>(answer, 36), 5U);
    EXPECT_EQ(At<std::uint32_t>(answer, 40), 100U);
    EXPECT_EQ(DigestAt(answer, 44), SHA1String("segment 3"));
    EXPECT_EQ(DigestAt(answer, 84), SHA1String("segment 5"));
    // A range past the file ends at its last segment.
    out = query(90, 200);
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(At<std::uint32_t>(out[0].Message, 36), 99U);
    EXPECT_EQ(out[0].Message.size(), 44U + 20 * 10);
    EXPECT_TRUE(query(100, 120).empty());
    EXPECT_TRUE(query(6, 5).empty());

    // Reports that do not add up are dropped: a chunk over 60, a length off by one, last beyond the count.
    const auto other = SHA1String("other");
    Send(SegmentReport(other, 0, 60, 100), 1);
    auto cut = SegmentReport(other, 0, 9, 100);
    cut.pop_back();
    Send(cut, 1);
    Send(SegmentReport(other, 0, 9, 9), 1);
    EXPECT_TRUE(
        Send(TMessage(CMD_SEGMENT_HASH_QUERY).Digest(other).Int<std::int64_t>(1 << 30).Int(0).Int(9).Bytes(),
             9)
            .empty());
}

TEST_F(IndexServiceTest, GarbageIsDroppedAndTheServiceGoesOnAnswering) {
    const auto a = LogIn("machine-a", 40001);
    const auto file = SHA1String("f");
    std::mt19937 random(12345);
    const std::vector<std::uint16_t> codes{CMD_ANNOUNCE_HASHES,
                                           CMD_FILE_QUERY_EX,
                                           CMD_PEER_LIST_QUERY,
                                           CMD_SOURCE_LIST_QUERY,
                                           CMD_URL_LOOKUP,
                                           CMD_DOWNLOAD_REPORT,
                                           CMD_SEGMENT_HASH_REPORT,
                                           CMD_SEGMENT_HASH_QUERY,
                                           14,
                                           21,
                                           23,
                                           25,
                                           36,
                                           999};
    for (const auto code : codes) {
        for (const std::size_t size : {std::size_t{0}, std::size_t{2}, std::size_t{4}, std::size_t{16},
                                       std::size_t{31}, std::size_t{72}, std::size_t{306}, std::size_t{1217},
                                       std::size_t{1218}, kMaxMessageSize, kMaxMessageSize + 1}) {
            TBytes bytes(size);
            for (auto& b : bytes) {
                b = static_cast<std::byte>(random());
            }
            if (size >= 2) {
                bytes[0] = static_cast<std::byte>(code & 0xFF);
                bytes[1] = static_cast<std::byte>(code >> 8);
            }
            for (const auto& out : Send(bytes, 40009)) {
                // Whatever is answered goes to the sender; only a relay reaches a session's address.
                EXPECT_TRUE(out.Port == 40009 || (code == CMD_FILE_QUERY_EX && out.Port == a.Port));
            }
        }
    }
    // Announcements of more than 60 files or not in whole digests are dropped.
    EXPECT_TRUE(Send(Announcement(a, 1, 1, std::vector<TSHA1Digest>(61, file)), a.Port).empty());
    auto ragged = Announcement(a, 1, 1, {file});
    ragged.pop_back();
    EXPECT_TRUE(Send(ragged, a.Port).empty());
    EXPECT_EQ(Send(Announcement(a, 2, 1, {file}), a.Port).size(), 1U);
}

TEST(CleanReportedUrlTest, CredentialsGoAndOtherSchemesAreRefused) {
    struct TCase {
        const char* Url;
        const char* Clean;
    };
    const TCase cases[] = {
        {"http://a.example/x", "http://a.example/x"},
        {"ftp://user:pass@a.example:21/x", "ftp://a.example:21/x"},
        {"HTTPS://u@a.example?q=a@b", "HTTPS://a.example?q=a@b"},
        {"http://a.example/p@th", "http://a.example/p@th"},
        {"file:///etc/passwd", ""},
        {"javascript:alert(1)", ""},
        {"http://", ""},
        {"http://a.example/\x01", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CleanReportedUrl(c.Url), c.Clean) << c.Url;
    }
}

} // namespace
} // namespace ravix
