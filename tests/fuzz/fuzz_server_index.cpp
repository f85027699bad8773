// ravixd's server groups 1 to 5: one received message after another on one
// service, with a logged-in client whose user id and session key a record can
// put into the message (random bytes would never guess them). Whatever comes
// in, an answer goes to the sender, except a relayed file query, which goes to
// the logged-in client; nothing crashes and nothing grows without bound.

#include "FuzzRecords.h"
#include "core/CmdConstUnit.h"
#include "server/IndexService.h"
#include "server/SessionConfig.h"
#include "server/SessionService.h"
#include "server/SqliteStateStore.h"
#include "session/SessionMessages.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

using namespace ravix;

constexpr std::uint16_t kClientPort = 40001;
constexpr std::uint16_t kSenderPort = 40002;

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

struct TTarget {
    TTarget() {
        TSessionConfig config;
        config.Port = 0;
        service = std::make_unique<TSessionService>(config, std::make_shared<TSqliteStateStore>(":memory:"));
        index = std::make_unique<TIndexService>(*service);
        TRegisterRequest registration;
        registration.Build = 1135;
        registration.MachineID = SHA1String("fuzz machine");
        const auto ip = htonl(INADDR_LOOPBACK);
        const auto registered =
            ParseRegisterReply(service->Answer(BuildRegisterRequest(registration), true, ip, kClientPort));
        Check(registered.has_value());
        TLoginRequest login;
        login.UserID = registered->UserID;
        login.Build = 1135;
        login.MachineID = registration.MachineID;
        const auto reply = ParseLoginReply(service->Answer(BuildLoginRequest(login), true, ip, kClientPort));
        Check(reply.has_value() && reply->Status == kStatusAccepted);
        userID = login.UserID;
        sessionKey = reply->SessionKey;
    }

    std::unique_ptr<TSessionService> service;
    std::unique_ptr<TIndexService> index;
    std::uint32_t userID = 0;
    std::uint32_t sessionKey = 0;
};

TTarget& Target() {
    static TTarget target;
    return target;
}

void PutLong(std::vector<std::byte>& message, std::size_t offset, std::uint32_t value) {
    if (message.size() >= offset + 4) {
        std::memcpy(message.data() + offset, &value, 4); // little-endian host
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TTarget& target = Target();
    std::span<const std::uint8_t> input(data, size);
    std::uint8_t control = 0;
    std::vector<std::byte> message;
    while (ravix::test::NextFuzzRecord(input, control, message)) {
        // Bit 0: the client's user id goes to offset 4 (its session key to 13, as in an
        // announcement); bit 1: the same at offset 4 only (the client named in a file query);
        // bit 2: the waiting announcements are written.
        if ((control & 0x01U) != 0) {
            PutLong(message, 4, target.userID);
            PutLong(message, 13, target.sessionKey);
        } else if ((control & 0x02U) != 0) {
            PutLong(message, 4, target.userID);
        }
        const auto ip = htonl(0x7F000002U);
        const auto code = MessageCode(message);
        for (const auto& out : target.index->Answer(message, ip, kSenderPort)) {
            Check(out.Message.size() <= kMaxMessageSize);
            const bool toSender = out.IP == ip && out.Port == kSenderPort;
            const bool relayed = code == CMD_FILE_QUERY_EX && out.Port == kClientPort;
            Check(toSender || relayed);
        }
        if ((control & 0x04U) != 0) {
            target.index->Flush();
        }
    }
    return 0;
}
