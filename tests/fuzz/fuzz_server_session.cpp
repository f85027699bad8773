// ravixd's registration server and group 0: one received message turned into
// its answer, message after message on one service, so that log-ins, keep-
// alives and log-outs meet the state earlier messages left. A record can
// carry the user id and session key of the last accepted log-in, which random
// bytes would never guess.

#include "FuzzRecords.h"
#include "core/CmdConstUnit.h"
#include "server/SessionConfig.h"
#include "server/SessionService.h"
#include "server/SqliteStateStore.h"
#include "session/SessionMessages.h"

#include <algorithm>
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

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

struct TTarget {
    TTarget() {
        TSessionConfig config;
        config.Port = 0;
        config.Servers = {"0:127.0.0.1:5100", "0:127.0.0.2:5100", "1:127.0.0.1:5101", "5:host.invalid:1"};
        // High bounds, so that the fuzzer keeps reaching the store rather than the refusal.
        config.RegistrationBurst = 60000;
        config.RegistrationsPerMinute = 4'000'000'000U;
        service = std::make_unique<TSessionService>(config, std::make_unique<TSqliteStateStore>(":memory:"));
    }

    std::unique_ptr<TSessionService> service;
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

// What the answer to `code` must look like, whatever the message held.
void CheckAnswer(TTarget& target, std::uint16_t code, bool isRequest, const std::vector<std::byte>& answer,
                 std::uint32_t peerIP, std::uint16_t peerPort) {
    Check(answer.size() <= kMaxMessageSize);
    if (answer.empty()) {
        return;
    }
    Check(isRequest);
    switch (code) {
    case CMD_REGISTER: {
        const auto reply = ParseRegisterReply(answer);
        Check(reply.has_value());
        Check(reply->Status != kStatusAccepted || reply->UserID >= TStateStore::kFirstUserID);
        break;
    }
    case CMD_LOGIN: {
        const auto reply = ParseLoginReply(answer);
        Check(reply.has_value());
        if (reply->Status == kStatusAccepted) {
            Check(reply->SessionKey != 0 && reply->ExternalIP == peerIP && reply->ExternalPort == peerPort);
            target.sessionKey = reply->SessionKey;
        }
        break;
    }
    case CMD_KEEP_ALIVE: {
        const auto reply = ParseKeepAliveReply(answer);
        Check(reply.has_value());
        Check(reply->Status == kStatusAccepted || reply->Status == kStatusOffline);
        break;
    }
    case CMD_SERVER_LIST: {
        const auto reply = ParseServerListReply(answer);
        Check(reply.has_value() && reply->Entries.size() == reply->Count);
        break;
    }
    default:
        // Log-outs, ping replies and everything else are never answered.
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TTarget& target = Target();
    std::span<const std::uint8_t> input(data, size);
    std::uint8_t control = 0;
    std::vector<std::byte> message;
    while (ravix::test::NextFuzzRecord(input, control, message)) {
        // Bit 0: a request; bit 1: a second peer; bit 2: the last log-in's user
        // id and key go into the message.

        const auto code = MessageCode(message);
        if ((control & 0x04U) != 0 && code) {
            PutLong(message, 4, target.userID);
            PutLong(message, *code == CMD_KEEP_ALIVE ? TLoginRequest::kSize : 8, target.sessionKey);
        }
        const bool isRequest = (control & 0x01U) != 0;
        const std::uint32_t peerIP = htonl((control & 0x02U) != 0 ? 0x7F000002U : INADDR_LOOPBACK);
        const std::uint16_t peerPort = (control & 0x02U) != 0 ? 40002 : 40001;
        const std::vector<std::byte> answer = target.service->Answer(message, isRequest, peerIP, peerPort);
        CheckAnswer(target, code.value_or(0), isRequest, answer, peerIP, peerPort);
        if (code == CMD_REGISTER && !answer.empty()) {
            if (const auto reply = ParseRegisterReply(answer); reply && reply->Status == kStatusAccepted) {
                target.userID = reply->UserID;
            }
        }
    }
    return 0;
}
