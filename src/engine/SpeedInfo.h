#pragma once

// Speed and progress records that the main window shows for the sources of a
// download (and, with other meanings of some fields, for upload tasks).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ravix {

struct TSpeedInfo {
    std::uint32_t Reserved = 0;
    std::string FileName;      // upload tasks
    std::int64_t FileSize = 0; // upload tasks
    std::int32_t UserId = 0;
    std::uint8_t NatType = 0; // upload tasks: the requester's
    std::int64_t Bytes = 0;
    std::int32_t Window = 0; // peers: pieces per request
    std::string Url;         // server sources
    std::uint32_t FirstIp = 0;
    std::uint16_t FirstPort = 0;
    std::uint32_t SecondIp = 0;
    std::uint16_t SecondPort = 0;
    std::int32_t AvgSpeed = 0; // bytes/s
    std::int32_t CurSpeed = 0; // bytes/s
    std::int32_t RemainSeconds = 0;
    std::uint8_t State = 0; // upload tasks: the requester's kind
};

inline constexpr std::size_t kMaxSpeedInfos = 50;

struct TDownSpeedInfos {
    std::array<TSpeedInfo, kMaxSpeedInfos> Infos{};
    // Sources the task has; may exceed the entries, of which only the first 50 exist.
    std::int32_t SourceCount = 0;
    std::int32_t TotalSpeed = 0;  // summed current speeds, bytes/s
    std::int32_t AvgSpeedSum = 0; // summed average speeds, bytes/s
    std::uint32_t Reserved = 0;
    // Entries filled, never above kMaxSpeedInfos.
    std::int32_t InfoCount = 0;

    void Clear() { *this = TDownSpeedInfos{}; }
    // The next free entry, or nullptr once all 50 are used: a task with more
    // sources reports the first 50 and never writes past them.
    TSpeedInfo* Next() {
        if (InfoCount >= static_cast<std::int32_t>(kMaxSpeedInfos)) {
            return nullptr;
        }
        TSpeedInfo* info = &Infos[static_cast<std::size_t>(InfoCount)];
        ++InfoCount;
        return info;
    }
};

} // namespace ravix
