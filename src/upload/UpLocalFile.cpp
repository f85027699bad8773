/*
 * Reads the local file once from offset zero in blocks of 1 MiB, up to the largest end among the
 * requests, and gives each SHA-1 context only the bytes of each block that lie before its own end.
 * The stop flag is checked before every read.
 */
#include "upload/UpLocalFile.h"

#include <algorithm>

namespace ravix {

bool HashLocal(const TLocalFile& file, std::span<const THashUpTo> hashes, const std::atomic<bool>& stop) {
    std::int64_t end = 0;
    for (const THashUpTo& each : hashes) {
        end = std::max(end, each.End);
    }
    std::vector<char> buffer(std::size_t{1} << 20);
    for (std::int64_t at = 0; at < end;) {
        if (stop.load(std::memory_order_acquire)) {
            return false;
        }
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), end - at));
        const std::int64_t got = file.ReadAt(buffer.data(), want, at);
        // A zero result means the file ended before the largest end was reached, so every shorter
        // digest is left unfinished as well.
        if (got <= 0) {
            return false;
        }
        for (const THashUpTo& each : hashes) {
            if (each.End > at) {
                each.Context->Update(buffer.data(), static_cast<std::size_t>(std::min(got, each.End - at)));
            }
        }
        at += got;
    }
    return true;
}

} // namespace ravix
