/*
 * Turns the session's request and reply structs into command messages and back again. Every
 * builder uses TBuilder, which writes a 4-byte head (the code word, then a zero word) into a fixed
 * buffer, appends the body fields in order and trims the buffer to what was written. Every parser
 * uses TReader, which rejects a message shorter than the struct's size constant and starts reading
 * after the head. The log-in and keep-alive requests share WriteLoginBody and ReadLoginBody, so
 * their layouts change together. Each builder and its parser must list the same fields in the same
 * order and widths.
 */
#include "session/SessionMessages.h"

#include "core/CmdConstUnit.h"
#include "core/CmdStreamClass.h"

namespace ravix {

namespace {

// Capacity of each built message unless the caller passes its own, as BuildServerListReply does
// with maxSize.
constexpr std::size_t kBuildBufferSize = 1400;

class TBuilder {
public:
    // The buffer gets its full size before InitWrite, so the stream can write up to that capacity;
    // Take shrinks it afterwards.
    explicit TBuilder(std::uint16_t code, std::size_t capacity = kBuildBufferSize) : bytes_(capacity) {
        stream_.InitWrite(bytes_);
        // The head is this code word followed by a zero word, 4 bytes in all, before any body
        // field.
        stream_.WriteWord(code);
        stream_.WriteWord(0);
    }
    TCmdStream& Stream() { return stream_; }
    // The address is copied byte for byte as it lies in memory, so an address held in network
    // order is sent in network order, unlike the WriteCardinal fields.
    void IP(std::uint32_t ip) { stream_.WriteBuffer(&ip, 4); }
    void Digest(const TSHA1Digest& digest) {
        stream_.WriteBuffer(digest.data(), static_cast<std::int32_t>(digest.size()));
    }
    // Cuts the buffer down to the size the stream reports and moves it out, which leaves the
    // builder empty, so Take is called only once.
    std::vector<std::byte> Take() {
        bytes_.resize(static_cast<std::size_t>(stream_.Size()));
        return std::move(bytes_);
    }

private:
    std::vector<std::byte> bytes_;
    TCmdStream stream_;
};

// A reader over a message that is known to hold at least `minSize` bytes.
class TReader {
public:
    // ok_ only records whether the length reaches minSize; the stream is set up either way, so
    // callers check Ok before reading.
    TReader(std::span<const std::byte> message, std::size_t minSize) : ok_(message.size() >= minSize) {
        stream_.InitRead(message);
        // Skips the head so the first read returns the first body field.
        stream_.Seek(static_cast<std::int32_t>(kCmdMessageHeadSize), TCmdStream::soBeginning);
    }
    [[nodiscard]] bool Ok() const { return ok_; }
    TCmdStream& Stream() { return stream_; }
    std::uint32_t IP() {
        std::uint32_t ip = 0;
        stream_.ReadBuffer(&ip, 4);
        return ip;
    }
    TSHA1Digest Digest() {
        TSHA1Digest digest{};
        stream_.ReadBuffer(digest.data(), static_cast<std::int32_t>(digest.size()));
        return digest;
    }

private:
    bool ok_;
    TCmdStream stream_;
};

// Body shared by log-in and keep-alive: 4+4+2+4+1+2+4+1+20 bytes after the 4-byte head gives the
// 46 of TLoginRequest::kSize.
void WriteLoginBody(TBuilder& b, const TLoginRequest& r) {
    auto& s = b.Stream();
    s.WriteCardinal(r.UserID);
    b.IP(r.LocalIP);
    s.WriteWord(r.LocalPort);
    b.IP(r.Netmask);
    s.WriteByte(r.NATType);
    s.WriteWord(r.Build);
    s.WriteCardinal(r.PID);
    // A zero byte sits between PID and the machine id, and ReadLoginBody skips it, so both
    // functions must keep it.
    s.WriteByte(0);
    b.Digest(r.MachineID);
}

TLoginRequest ReadLoginBody(TReader& r) {
    auto& s = r.Stream();
    TLoginRequest q;
    q.UserID = s.ReadCardinal();
    q.LocalIP = r.IP();
    q.LocalPort = s.ReadWord();
    q.Netmask = r.IP();
    q.NATType = s.ReadByte();
    q.Build = s.ReadWord();
    q.PID = s.ReadCardinal();
    // Skips the zero byte that WriteLoginBody puts before the machine id.
    s.ReadByte();
    q.MachineID = r.Digest();
    return q;
}

} // namespace

// Head 4 + build 2 + PID 4 + zero byte 1 + digest 20 = 31, the TRegisterRequest::kSize that
// ParseRegisterRequest requires.
std::vector<std::byte> BuildRegisterRequest(const TRegisterRequest& request) {
    TBuilder b(CMD_REGISTER);
    b.Stream().WriteWord(request.Build);
    b.Stream().WriteCardinal(request.PID);
    b.Stream().WriteByte(0);
    b.Digest(request.MachineID);
    return b.Take();
}

std::vector<std::byte> BuildLoginRequest(const TLoginRequest& request) {
    TBuilder b(CMD_LOGIN);
    WriteLoginBody(b, request);
    return b.Take();
}

std::vector<std::byte> BuildKeepAliveRequest(const TLoginRequest& request) {
    TBuilder b(CMD_KEEP_ALIVE);
    WriteLoginBody(b, request);
    // The session key follows the shared body and brings the length from 46 to 50, which is
    // kKeepAliveSize.
    b.Stream().WriteCardinal(request.SessionKey);
    return b.Take();
}

std::vector<std::byte> BuildLogout(const TLogoutMessage& message) {
    TBuilder b(CMD_LOGOUT);
    b.Stream().WriteCardinal(message.UserID);
    b.Stream().WriteCardinal(message.SessionKey);
    return b.Take();
}

std::vector<std::byte> BuildServerListRequest(const TServerListRequest& request) {
    TBuilder b(CMD_SERVER_LIST);
    b.Stream().WriteCardinal(request.UserID);
    b.Stream().WriteWord(request.ListVersion);
    return b.Take();
}

std::vector<std::byte> BuildServerNotice(const TServerNotice& notice) {
    TBuilder b(CMD_SERVER_NOTICE);
    b.Stream().WriteCardinal(notice.UserID);
    b.IP(notice.SeenIP);
    b.Stream().WriteWord(notice.SeenPort);
    b.Stream().WriteByte(notice.NATType);
    return b.Take();
}

std::vector<std::byte> BuildServerPing(const TServerPing& ping) {
    TBuilder b(CMD_SERVER_PING);
    b.Stream().WriteCardinal(ping.Token);
    return b.Take();
}

// Echoes the token as a cardinal after the head, 8 bytes in all, the length that ParsePingReply
// requires.
std::vector<std::byte> BuildPingReply(std::uint32_t token) {
    TBuilder b(CMD_PING_REPLY);
    b.Stream().WriteCardinal(token);
    return b.Take();
}

// The reply carries the same command code as the request. Its body is 1+4+2 bytes after the head,
// which gives 11, kMinSize.
std::vector<std::byte> BuildRegisterReply(const TRegisterReply& reply) {
    TBuilder b(CMD_REGISTER);
    b.Stream().WriteByte(reply.Status);
    b.Stream().WriteCardinal(reply.UserID);
    b.Stream().WriteWord(reply.RegVersion);
    return b.Take();
}

// 4+1+4+2+8+4+2+2 = 27 bytes, which is TLoginReply::kMinSize.
std::vector<std::byte> BuildLoginReply(const TLoginReply& reply) {
    TBuilder b(CMD_LOGIN);
    auto& s = b.Stream();
    s.WriteByte(reply.Status);
    b.IP(reply.ExternalIP);
    s.WriteWord(reply.ExternalPort);
    s.WriteInt64(reply.ServerTime);
    s.WriteCardinal(reply.SessionKey);
    s.WriteWord(reply.ListVersion);
    s.WriteWord(reply.RegVersion);
    return b.Take();
}

// The fixed part is 4+1+4+2+8+1+2+2+2+2 bytes plus the zero word, 30 bytes (kMinSize). The two
// strings follow and are outside that minimum.
std::vector<std::byte> BuildKeepAliveReply(const TKeepAliveReply& reply) {
    TBuilder b(CMD_KEEP_ALIVE);
    auto& s = b.Stream();
    s.WriteByte(reply.Status);
    b.IP(reply.ExternalIP);
    s.WriteWord(reply.ExternalPort);
    s.WriteInt64(reply.ServerTime);
    s.WriteByte(reply.Reannounce);
    s.WriteWord(reply.ListVersion);
    s.WriteWord(reply.RegVersion);
    s.WriteWord(reply.LatestVersion);
    s.WriteWord(reply.ForcedUpdateVersion);
    s.WriteWord(0);
    s.WriteAnsiString(reply.UpdateURL);
    s.WriteAnsiString(reply.LatestVersionText);
    return b.Take();
}

// The buffer holds only maxSize bytes, so the stream itself limits the message length.
std::vector<std::byte> BuildServerListReply(const TServerListReply& reply, std::size_t maxSize) {
    TBuilder b(CMD_SERVER_LIST, maxSize);
    auto& s = b.Stream();
    s.WriteByte(reply.Status);
    s.WriteWord(reply.ListVersion);
    // Remembers where the count word goes. The word is written as 0 now and patched once the
    // number of entries that fit is known.
    const std::int32_t countAt = s.Position();
    s.WriteWord(0);
    std::uint16_t count = 0;
    for (const std::string& entry : reply.Entries) {
        const std::int32_t before = s.Size();
        s.WriteAnsiString(entry);
        // An entry that leaves the size unchanged was not written, so it and every later entry are
        // dropped. The 0xFFFF check keeps the count within its 16-bit word.
        if (s.Size() == before || count == 0xFFFF) {
            break; // the rest does not fit
        }
        ++count;
    }
    const std::int32_t end = s.Position();
    // Goes back to patch the count, then returns to the end so the position again matches the
    // written length.
    s.Seek(countAt, TCmdStream::soBeginning);
    s.WriteWord(count, true);
    s.Seek(end, TCmdStream::soBeginning);
    return b.Take();
}

// Reads the code from the first two bytes, low byte first, without setting up a TReader.
std::optional<std::uint16_t> MessageCode(std::span<const std::byte> message) {
    if (message.size() < kCmdMessageHeadSize) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(std::to_integer<std::uint16_t>(message[0]) |
                                      (std::to_integer<std::uint16_t>(message[1]) << 8U));
}

std::optional<TRegisterRequest> ParseRegisterRequest(std::span<const std::byte> message) {
    TReader r(message, TRegisterRequest::kSize);
    if (!r.Ok()) {
        return std::nullopt;
    }
    TRegisterRequest q;
    q.Build = r.Stream().ReadWord();
    q.PID = r.Stream().ReadCardinal();
    r.Stream().ReadByte();
    q.MachineID = r.Digest();
    return q;
}

std::optional<TLoginRequest> ParseLoginRequest(std::span<const std::byte> message) {
    TReader r(message, TLoginRequest::kSize);
    if (!r.Ok()) {
        return std::nullopt;
    }
    return ReadLoginBody(r);
}

std::optional<TLoginRequest> ParseKeepAliveRequest(std::span<const std::byte> message) {
    TReader r(message, TLoginRequest::kKeepAliveSize);
    if (!r.Ok()) {
        return std::nullopt;
    }
    TLoginRequest q = ReadLoginBody(r);
    q.SessionKey = r.Stream().ReadCardinal();
    return q;
}

std::optional<TLogoutMessage> ParseLogout(std::span<const std::byte> message) {
    TReader r(message, TLogoutMessage::kSize);
    if (!r.Ok()) {
        return std::nullopt;
    }
    TLogoutMessage m;
    m.UserID = r.Stream().ReadCardinal();
    m.SessionKey = r.Stream().ReadCardinal();
    return m;
}

std::optional<TServerListRequest> ParseServerListRequest(std::span<const std::byte> message) {
    TReader r(message, TServerListRequest::kSize);
    if (!r.Ok()) {
        return std::nullopt;
    }
    TServerListRequest q;
    q.UserID = r.Stream().ReadCardinal();
    q.ListVersion = r.Stream().ReadWord();
    return q;
}

std::optional<std::uint32_t> ParsePingReply(std::span<const std::byte> message) {
    // 8 is the 4-byte head plus the 4-byte token.
    TReader r(message, 8);
    if (!r.Ok()) {
        return std::nullopt;
    }
    return r.Stream().ReadCardinal();
}

std::optional<TRegisterReply> ParseRegisterReply(std::span<const std::byte> message) {
    TReader r(message, TRegisterReply::kMinSize);
    if (!r.Ok()) {
        return std::nullopt;
    }
    TRegisterReply p;
    p.Status = r.Stream().ReadByte();
    p.UserID = r.Stream().ReadCardinal();
    p.RegVersion = r.Stream().ReadWord();
    return p;
}

std::optional<TLoginReply> ParseLoginReply(std::span<const std::byte> message) {
    TReader r(message, TLoginReply::kMinSize);
    if (!r.Ok()) {
        return std::nullopt;
    }
    auto& s = r.Stream();
    TLoginReply p;
    p.Status = s.ReadByte();
    p.ExternalIP = r.IP();
    p.ExternalPort = s.ReadWord();
    p.ServerTime = s.ReadInt64();
    p.SessionKey = s.ReadCardinal();
    p.ListVersion = s.ReadWord();
    p.RegVersion = s.ReadWord();
    return p;
}

std::optional<TKeepAliveReply> ParseKeepAliveReply(std::span<const std::byte> message) {
    TReader r(message, TKeepAliveReply::kMinSize);
    if (!r.Ok()) {
        return std::nullopt;
    }
    auto& s = r.Stream();
    TKeepAliveReply p;
    p.Status = s.ReadByte();
    p.ExternalIP = r.IP();
    p.ExternalPort = s.ReadWord();
    p.ServerTime = s.ReadInt64();
    p.Reannounce = s.ReadByte();
    p.ListVersion = s.ReadWord();
    p.RegVersion = s.ReadWord();
    p.LatestVersion = s.ReadWord();
    p.ForcedUpdateVersion = s.ReadWord();
    // Skips the zero word that BuildKeepAliveReply writes before the strings.
    s.ReadWord();
    s.ReadString(p.UpdateURL);
    s.ReadString(p.LatestVersionText);
    return p;
}

std::optional<TServerListReply> ParseServerListReply(std::span<const std::byte> message) {
    TReader r(message, TServerListReply::kMinSize);
    if (!r.Ok()) {
        return std::nullopt;
    }
    auto& s = r.Stream();
    TServerListReply p;
    p.Status = s.ReadByte();
    p.ListVersion = s.ReadWord();
    p.Count = s.ReadWord();
    // The loop stops once fewer than 2 bytes remain, as well as at Count. With Count 5 and three
    // entries present, Entries holds three while Count stays 5.
    for (std::uint16_t i = 0; i < p.Count && s.Position() + 2 <= s.Size(); ++i) {
        std::string entry;
        s.ReadRawString(entry);
        p.Entries.push_back(std::move(entry));
    }
    return p;
}

std::optional<TServerNotice> ParseServerNotice(std::span<const std::byte> message) {
    TReader r(message, TServerNotice::kMinSize);
    if (!r.Ok()) {
        return std::nullopt;
    }
    TServerNotice n;
    n.UserID = r.Stream().ReadCardinal();
    n.SeenIP = r.IP();
    n.SeenPort = r.Stream().ReadWord();
    n.NATType = r.Stream().ReadByte();
    return n;
}

std::optional<TServerPing> ParseServerPing(std::span<const std::byte> message) {
    TReader r(message, TServerPing::kMinSize);
    if (!r.Ok()) {
        return std::nullopt;
    }
    TServerPing p;
    p.Token = r.Stream().ReadCardinal();
    return p;
}

} // namespace ravix
