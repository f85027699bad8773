// Arbitrary bytes drive a TCmdStream: byte 0 gives the length of an operation
// script that follows it, the rest is the attached payload. Every read, seek
// and write must stay inside its buffer, whatever the counts and offsets.

#include "core/CmdStreamClass.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

namespace {

using ravix::TCmdStream;

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Checked after every operation on both streams. Position, size and capacity stay non-negative,
// and size and capacity never exceed the attached buffer. Position stays within the larger of size
// and capacity, and the Bytes() view is exactly Size() long.
void CheckInvariants(const TCmdStream& stream, std::size_t attached) {
    Check(stream.Position() >= 0 && stream.Size() >= 0 && stream.Capacity() >= 0);
    Check(static_cast<std::size_t>(stream.Size()) <= attached);
    Check(static_cast<std::size_t>(stream.Capacity()) <= attached);
    Check(stream.Position() <= std::max(stream.Size(), stream.Capacity()));
    Check(stream.Bytes().size() == static_cast<std::size_t>(stream.Size()));
}

// Counts are mostly small, sometimes anything at all (negative, huge).
std::int32_t PickCount(FuzzedDataProvider& script) {
    // Half the time this is any 32-bit value. Otherwise it is a small range whose low end, -2 to
    // 0, tests the handling of negative and empty counts.
    if (script.ConsumeBool()) {
        return script.ConsumeIntegral<std::int32_t>();
    }
    return script.ConsumeIntegralInRange<std::int32_t>(-2, 300);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte caps the script length, clamped to what follows it. A 10-byte input whose
    // first byte is 200 gets a 9-byte script and an empty payload.
    const std::size_t scriptLength = std::min<std::size_t>(data[0], size - 1);
    FuzzedDataProvider script(data + 1, scriptLength);
    // Exact-size heap copies, so that a stray access is caught by the sanitizer.
    std::vector<std::byte> payload(size - 1 - scriptLength);
    std::transform(data + 1 + scriptLength, data + size, payload.begin(),
                   [](std::uint8_t b) { return static_cast<std::byte>(b); });
    // The writer's buffer size, from 0 to 2048, is drawn once before the loop and stays fixed for
    // the whole run.
    std::vector<std::byte> out(script.ConsumeIntegralInRange<std::size_t>(0, 2048));

    TCmdStream reader;
    reader.InitRead(payload.data(), static_cast<std::int32_t>(payload.size()));
    TCmdStream writer;
    writer.InitWrite(out);

    while (script.remaining_bytes() > 0) {
        const int op = script.ConsumeIntegralInRange(0, 19);
        const bool overwrite = script.ConsumeBool();
        switch (op) {
        case 0:
            reader.ReadByte();
            break;
        case 1:
            reader.ReadWord();
            break;
        case 2:
            reader.ReadInteger();
            break;
        case 3:
            reader.ReadCardinal();
            break;
        case 4:
            reader.ReadInt64();
            break;
        case 5: {
            const std::int32_t count = PickCount(script);
            // A read can only succeed when the count is non-negative and fits in the payload.
            // Otherwise dest gets one byte, so that data() points at real memory and any write
            // through it would be caught.
            const bool possible = count >= 0 && static_cast<std::size_t>(count) <= payload.size();
            std::vector<std::byte> dest(possible ? static_cast<std::size_t>(count) : 1);
            const bool ok = reader.ReadBuffer(dest.data(), count);
            // A read that reports success for an impossible count aborts.
            Check(!ok || possible);
            break;
        }
        case 6: {
            std::string s;
            reader.ReadString(s);
            break;
        }
        case 7: {
            std::string s;
            reader.ReadRawString(s);
            Check(s.size() <= payload.size());
            break;
        }
        case 8: {
            const std::int32_t offset = PickCount(script);
            const int origin = script.ConsumeIntegralInRange(-1, 3);
            // Seek must return the position it leaves the stream at. The origin is drawn from -1
            // to 3, so values on either side of the usual origins reach it as well.
            Check(reader.Seek(offset, origin) == reader.Position());
            break;
        }
        case 9:
            reader.ResetRead(script.ConsumeIntegral<std::int32_t>());
            break;
        case 10:
            // Re-attaching the payload with a length from -1 up to its full size tests negative
            // lengths and shorter views of the same memory.
            reader.InitRead(payload.data(), script.ConsumeIntegralInRange<std::int32_t>(
                                                -1, static_cast<std::int32_t>(payload.size())));
            break;
        case 11:
            writer.WriteByte(script.ConsumeIntegral<std::uint8_t>(), overwrite);
            break;
        case 12:
            writer.WriteWord(script.ConsumeIntegral<std::uint16_t>(), overwrite);
            break;
        case 13:
            writer.WriteInteger(script.ConsumeIntegral<std::int32_t>(), overwrite);
            break;
        case 14:
            writer.WriteInt64(script.ConsumeIntegral<std::int64_t>(), overwrite);
            break;
        case 15:
        case 16: {
            // The source really holds `count` bytes whenever the count is positive.
            std::int32_t count = PickCount(script);
            // Negative and zero counts are passed on unchanged, so the writer's own rejection of
            // them is exercised.
            if (count > 0) {
                count = std::min(count, static_cast<std::int32_t>(payload.size()));
            }
            if (op == 15) {
                writer.WriteBuffer(payload.data(), count);
            } else {
                writer.WriteString(payload.data(), count);
            }
            break;
        }
        case 17: {
            // At most 400 payload bytes go in, and these may include zero bytes.
            const auto length = std::min(payload.size(), script.ConsumeIntegralInRange<std::size_t>(0, 400));
            writer.WriteAnsiString(std::string(reinterpret_cast<const char*>(payload.data()), length));
            break;
        }
        case 18:
            writer.Seek(PickCount(script), script.ConsumeIntegralInRange(-1, 3));
            break;
        default: {
            // Parse what was built, in the same buffer, as a reply would be.
            writer.InitRead(writer.Bytes());
            std::string s;
            writer.ReadString(s);
            writer.ReadInteger();
            writer.ResetRead(script.ConsumeIntegral<std::int32_t>());
            break;
        }
        }
        // Both streams are checked against their own buffer sizes after each operation, not just
        // at the end.
        CheckInvariants(reader, payload.size());
        CheckInvariants(writer, out.size());
    }
    return 0;
}
