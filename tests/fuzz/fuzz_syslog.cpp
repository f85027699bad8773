// SysLog.dat comes from disk and may be cut, damaged or foreign: the loader
// must stay inside it, keep only loadable records, and every record it keeps
// must encode to bytes that read back to the same bytes.

#include "share/DBFileManagerClass.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ravix;
    const std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data), size);
    std::vector<TShareRecord> records;
    const bool magic = ParseSysLog(in, records, 64);
    if ((!magic && !records.empty()) || records.size() > 64) {
        std::abort();
    }
    for (const TShareRecord& record : records) {
        if (!IsLoadableShareRecord(record)) {
            std::abort();
        }
        std::vector<std::byte> first(kShareRecordSize);
        std::vector<std::byte> second(kShareRecordSize);
        EncodeShareRecord(record, std::span<std::byte, kShareRecordSize>(first));
        EncodeShareRecord(DecodeShareRecord(std::span<const std::byte, kShareRecordSize>(first)),
                          std::span<std::byte, kShareRecordSize>(second));
        if (first != second) {
            std::abort();
        }
    }
    std::vector<TShareRecord> again;
    const std::vector<std::byte> image = BuildSysLog(records);
    if (!ParseSysLog(image, again, 64) || again.size() > records.size() ||
        image.size() != kSysLogMagic.size() + (records.size() * kShareRecordSize)) {
        std::abort();
    }
    return 0;
}
