// ravix-get --share through the binary: the real ravixd logs it in and names
// a group-1 server that this test stands for with a UDP client of its own,
// which receives the announcement and accepts it.

#include "core/CmdConstUnit.h"
#include "core/CmdStreamClass.h"
#include "core/SHA1.h"
#include "integration/RavixGetSandbox.h"
#include "net/UDPClientClass.h"
#include "support/NetPorts.h"
#include "support/RavixdServer.h"
#include "support/WaitUntil.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <netinet/in.h>

namespace ravix::test {
namespace {

using namespace std::chrono_literals;

// An empty subclass, so these tests run on the sandbox fixture that supplies root_, Launch, Run,
// WaitExit and the child's log.
class RavixGetShareTest : public TRavixGetSandbox {};

TEST_F(RavixGetShareTest, AFileIsHashedAnnouncedAndServedUntilInterrupted) {
    struct TReceived {
        std::uint32_t Ip = 0;
        std::uint16_t Port = 0;
        std::vector<std::byte> Bytes;
    };
    TUDPClient shareServer;
    const std::uint16_t sharePort = FreeUdpPort();
    std::mutex mutex;
    std::vector<TReceived> received;
    shareServer.SetUserID(7);
    shareServer.SetDefaultPort(sharePort);
    // The read callback runs on the UDP client's own work thread while the test polls received, so
    // every access to received goes through mutex. Each datagram is copied with its sender's
    // address and port so the reply can go back to that address.
    shareServer.OnUDPClientRead = [&](TUDPWorkThread&, TRecvData& data) {
        const std::lock_guard lock(mutex);
        received.push_back({data.PeerIP, data.PeerPort, {data.Data, data.Data + data.DataLength}});
    };
    shareServer.SetActive(true);

    TRavixdServer service;
    service.Config().UdpPort = FreeUdpPort();
    const std::string self = "127.0.0.1:" + std::to_string(service.Config().UdpPort);
    service.Config().ExtraJson = R"({"session": {"registration_version": 1, "server_list_version": 1, )"
                                 R"("servers": ["0:)" +
                                 self + R"(", "1:127.0.0.1:)" + std::to_string(sharePort) + R"("]}})";
    ASSERT_TRUE(service.Start());

    const std::string content = "a file for the peers";
    const std::filesystem::path file = root_ / "shared.txt";
    std::ofstream(file) << content;
    auto child = Launch({"--service", self, "--share", file.string()}, "share.log");
    const std::string hex = DigestToHex(SHA1String(content));
    // The digest is computed here from the same content that was written. Matching it in the log
    // shows the child hashed the file's full bytes before the datagram is examined.
    ASSERT_TRUE(
        WaitUntil([&] { return child->LogText().find(": hashed, SHA-1 " + hex) != std::string::npos; }, 60s))
        << child->LogText();
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::lock_guard lock(mutex);
            return !received.empty();
        },
        60s))
        << child->LogText() << service.Diagnostics();
    TReceived announcement;
    {
        const std::lock_guard lock(mutex);
        // Only the first datagram is parsed. It is copied out under the lock because the callback
        // may still be appending.
        announcement = received.front();
    }
    TCmdStream stream;
    stream.InitRead(announcement.Bytes);
    // The announcement is read by fixed offsets: the command word at 0, the request cardinal at 8
    // and the 20-byte SHA-1 from 17. Seek skips the bytes between them unread.
    ASSERT_EQ(stream.ReadWord(), CMD_ANNOUNCE_HASHES);
    stream.Seek(8, TCmdStream::soBeginning);
    const std::uint32_t request = stream.ReadCardinal();
    stream.Seek(17, TCmdStream::soBeginning);
    TSHA1Digest digest{};
    ASSERT_TRUE(stream.ReadBuffer(digest.data(), 20));
    EXPECT_EQ(digest, SHA1String(content));

    // The reply fills its 13-byte buffer exactly: word + word + cardinal + byte + cardinal =
    // 2+2+4+1+4. The echoed request cardinal ties it to the announcement, and the final cardinal 1
    // is the count the child then logs as "1 owner".
    std::vector<std::byte> answer(13);
    TCmdStream out;
    out.InitWrite(answer);
    out.WriteWord(CMD_ANNOUNCE_RESULT);
    out.WriteWord(0);
    out.WriteCardinal(request);
    out.WriteByte(1);
    out.WriteCardinal(1);
    ASSERT_TRUE(shareServer.Send(announcement.Ip, announcement.Port, answer));
    ASSERT_TRUE(
        WaitUntil([&] { return child->LogText().find(": announced, 1 owner") != std::string::npos; }, 60s))
        << child->LogText();
    // Sharing keeps the child running after the announcement is accepted. Only the SIGINT below
    // ends it, and it is expected to exit with status 130.
    ASSERT_TRUE(child->IsRunning()) << child->LogText();

    ::kill(child->Pid(), SIGINT);
    EXPECT_EQ(WaitExit(*child, 60s), "exited with status 130") << child->LogText();
    shareServer.SetActive(false);
}

// A path that does not exist is rejected as a usage error (status 2) with "not a file" in the
// output.
TEST_F(RavixGetShareTest, SomethingThatIsNotAFileIsRefused) {
    std::string output;
    EXPECT_EQ(Run({"--share", (root_ / "missing.txt").string()}, "missing.log", &output),
              "exited with status 2")
        << output;
    EXPECT_NE(output.find("not a file"), std::string::npos) << output;
}

} // namespace
} // namespace ravix::test
