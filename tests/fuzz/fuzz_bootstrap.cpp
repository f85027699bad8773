// bootstap.dat images and the session replies the client parses, on arbitrary bytes.

#include "session/ServerAddrManager.h"
#include "session/SessionMessages.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);

    if (const auto parsed = ravix::TServerAddrManager::ParseImage(bytes)) {
        // Whatever was accepted writes back as an image that reads the same
        // (reserved words are written as 0, so compare the rewritten images).
        const auto image = ravix::TServerAddrManager::MakeImage(parsed->first, parsed->second);
        const auto again = ravix::TServerAddrManager::ParseImage(image);
        if (!again || ravix::TServerAddrManager::MakeImage(again->first, again->second) != image) {
            std::abort();
        }
        for (const auto& group : parsed->second) {
            if (group.Count > ravix::TServerAddrManager::kMaxEntries) {
                std::abort();
            }
        }
    }

    (void)ravix::ParseRegisterReply(bytes);
    (void)ravix::ParseLoginReply(bytes);
    (void)ravix::ParseKeepAliveReply(bytes);
    (void)ravix::ParseServerNotice(bytes);
    (void)ravix::ParseServerPing(bytes);
    if (const auto list = ravix::ParseServerListReply(bytes)) {
        if (list->Entries.size() > list->Count) {
            std::abort();
        }
    }
    (void)ravix::ParseRegisterRequest(bytes);
    (void)ravix::ParseLoginRequest(bytes);
    (void)ravix::ParseKeepAliveRequest(bytes);
    return 0;
}
