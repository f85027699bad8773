/*
 * Tests the address book that keeps up to 21 server entries in each of 21 groups, saves them as a
 * fixed-size file and picks a server by key. Each test builds a TServerAddrManager on a file in a
 * fresh temporary folder. TListMessage encodes "group:host:port" strings the way UpdateList reads
 * them, and FileContents parses the saved image back through ParseImage. The tests pin down the
 * 3702-byte layout, what loading does with missing, empty or malformed files, selection by key
 * modulo the group's count, and which updates are written back to disk.
 */
#include "session/ServerAddrManager.h"

#include "core/CmdStreamClass.h"
#include "session/NetUtilsEx.h"
#include "support/PatternFile.h"
#include "support/TempDir.h"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ravix {
namespace {

// Converts dotted text to the address value the manager stores. value() throws if the text does
// not parse, so only well-formed literals belong here.
std::uint32_t IP(std::string_view text) {
    return TextToIP(text).value();
}

// A server list as the registration server sends it: length-prefixed strings.
class TListMessage {
public:
    // Writes each entry into a 16384-byte buffer and trims the buffer to the bytes actually
    // written. It then reopens the same buffer for reading, so Stream() starts at the first
    // string.
    explicit TListMessage(const std::vector<std::string>& entries) : bytes_(16384) {
        TCmdStream writer;
        writer.InitWrite(bytes_);
        for (const auto& entry : entries) {
            writer.WriteAnsiString(entry);
        }
        bytes_.resize(static_cast<std::size_t>(writer.Size()));
        stream_.InitRead(bytes_);
    }
    TCmdStream& Stream() { return stream_; }

private:
    std::vector<std::byte> bytes_;
    TCmdStream stream_;
};

class ServerAddrManagerTest : public ::testing::Test {
protected:
    std::filesystem::path File() const { return dir_ / "bootstap.dat"; }

    // Reads back the file's list version and table.
    std::pair<std::uint16_t, TServerAddrManager::TTable> FileContents() const {
        const auto bytes = test::ReadFileBytes(File());
        const auto parsed = TServerAddrManager::ParseImage(bytes);
        // On a parse failure the test is marked failed but goes on with version 0 and an empty
        // table, so the caller's checks report the mismatch instead of stopping.
        EXPECT_TRUE(parsed.has_value()) << "file of " << bytes.size() << " bytes";
        return parsed.value_or(std::make_pair(std::uint16_t{0}, TServerAddrManager::TTable{}));
    }

    test::TTempDir dir_;
};

// The inner scope ends the manager before the file is read back. A missing file gives version 1
// and an empty table, and the image is then on disk.
TEST_F(ServerAddrManagerTest, MissingFileResetsToVersionOneAndWritesTheImage) {
    {
        TServerAddrManager book(File());
        EXPECT_EQ(book.ListVersion(), 1);
        EXPECT_EQ(book.GetServerCount(0), 0);
    }
    const auto bytes = test::ReadFileBytes(File());
    // 3702 is 6 header bytes plus 21 group records of 176 bytes. The size word 0x0E76 = 3702 is
    // stored little-endian, so its low byte 0x76 comes first.
    ASSERT_EQ(bytes.size(), 3702U);
    // Size word, then the version.
    EXPECT_EQ(bytes[0], std::byte{0x76});
    EXPECT_EQ(bytes[1], std::byte{0x0E});
    EXPECT_EQ(bytes[2], std::byte{0});
    EXPECT_EQ(bytes[4], std::byte{1});
    EXPECT_EQ(bytes[5], std::byte{0});
}

TEST_F(ServerAddrManagerTest, ListRoundTripsThroughTheFileByteForByte) {
    {
        TServerAddrManager book(File());
        TListMessage list({"0:10.0.0.1:5100", "0:10.0.0.2:5101", "1:192.168.1.9:7000", "20:1.2.3.4:65535"});
        // UpdateList takes the new version, the number of strings to read and the stream holding
        // them.
        book.UpdateList(0x1234, 4, list.Stream());
    }
    const auto bytes = test::ReadFileBytes(File());
    ASSERT_EQ(bytes.size(), 3702U);
    // Version 0x1234 little-endian at offset 4.
    EXPECT_EQ(bytes[4], std::byte{0x34});
    EXPECT_EQ(bytes[5], std::byte{0x12});
    // Group 1's record starts at 6 + 176: group 1, reserved 0, count 1, then
    // the entry: group (2), address in network order (4), port (2).
    const std::size_t record = 6 + 176;
    // Each record is an 8-byte header (group 2, reserved 2, count 4) followed by 21 entries of 8
    // bytes, so 8 + 21 × 8 = 176. Port 7000 = 0x1B58 appears as 0x58, 0x1B.
    const std::array<std::uint8_t, 16> expected{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 192, 168, 1, 9, 0x58, 0x1B};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(bytes[record + i], std::byte{expected[i]}) << "byte " << i << " of group 1's record";
    }

    TServerAddrManager reloaded(File());
    EXPECT_EQ(reloaded.ListVersion(), 0x1234);
    EXPECT_EQ(reloaded.GetServerCount(0), 2);
    EXPECT_EQ(reloaded.GetServerCount(20), 1);
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    ASSERT_TRUE(reloaded.GetCmdAddr(1, 0, ip, port));
    EXPECT_EQ(ip, IP("10.0.0.2"));
    EXPECT_EQ(port, 5101);
    ASSERT_TRUE(reloaded.GetCmdAddr(0, 20, ip, port));
    EXPECT_EQ(ip, IP("1.2.3.4"));
    EXPECT_EQ(port, 65535);
    // IsGroupServer needs both the address and the port to match an entry of exactly that group.
    EXPECT_TRUE(reloaded.IsGroupServer(0, IP("10.0.0.1"), 5100));
    EXPECT_FALSE(reloaded.IsGroupServer(0, IP("10.0.0.1"), 5101));
    EXPECT_FALSE(reloaded.IsGroupServer(1, IP("10.0.0.1"), 5100));
}

TEST_F(ServerAddrManagerTest, FilesOfAnyOtherShapeAreReplacedByAnEmptyTable) {
    // A valid image with one group-0 entry and version 7, to damage per case.
    TServerAddrManager::TTable table{};
    table[0].Group = 0;
    table[0].Count = 1;
    table[0].Entries[0] = {0, IP("10.1.1.1"), 80};
    const auto good = TServerAddrManager::MakeImage(7, table);
    // Copies the good image, then cuts it or pads it with zeros to the given size.
    const auto image = [&](std::size_t size) {
        std::vector<std::byte> bytes(good.begin(), good.end());
        bytes.resize(size, std::byte{0});
        return bytes;
    };
    struct TCase {
        const char* Name;
        std::vector<std::byte> Bytes;
    };
    auto wrongSizeWord = image(3702);
    wrongSizeWord[0] = std::byte{0x75};
    auto countTooLarge = image(3702);
    // Byte 6 + 4 is the low byte of group 0's count. 22 exceeds the 21 entry slots.
    countTooLarge[6 + 4] = std::byte{22}; // group 0 claims 22 entries
    const std::array cases{
        TCase{"3701 bytes", image(3701)},
        TCase{"3703 bytes", image(3703)},
        TCase{"3 bytes", image(3)},
        TCase{"size word not 3702", wrongSizeWord},
        TCase{"a group of 22 entries", countTooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        test::WriteFileBytes(File(), c.Bytes);
        {
            // Every damaged image is rejected whole: the manager starts at version 1 with no
            // entries and rewrites the file, as FileContents then confirms.
            TServerAddrManager book(File());
            EXPECT_EQ(book.ListVersion(), 1);
            EXPECT_EQ(book.GetServerCount(0), 0);
        }
        const auto [version, saved] = FileContents();
        EXPECT_EQ(version, 1);
        EXPECT_EQ(saved[0].Count, 0U);
    }

    // The undamaged 3702-byte image loads with its version 7 and one entry, so the rejections
    // above come from the damage alone.
    test::WriteFileBytes(File(), image(3702));
    TServerAddrManager book(File());
    EXPECT_EQ(book.ListVersion(), 7);
    EXPECT_EQ(book.GetServerCount(0), 1);
}

// Unlike a missing file, a zero-length file leaves the version at 0 and is not rewritten.
TEST_F(ServerAddrManagerTest, EmptyFileKeepsVersionZeroUntilAListArrives) {
    test::WriteFileBytes(File(), {});
    TServerAddrManager book(File());
    EXPECT_EQ(book.ListVersion(), 0);
    EXPECT_EQ(test::ReadFileBytes(File()).size(), 0U);
}

TEST_F(ServerAddrManagerTest, SelectionByKeyModCount) {
    TServerAddrManager book(File());
    TListMessage list({"0:10.0.0.0:1", "0:10.0.0.1:2", "0:10.0.0.2:3", "5:10.0.5.0:50", "5:10.0.5.1:51"});
    book.UpdateList(2, 5, list.Stream());

    struct TCase {
        std::uint32_t Key;
        std::uint16_t Group;
        std::uint16_t Port; // 0: no server
    };
    // The key acts as signed. 7, 8 and 9 mod 3 give entries 1, 2 and 0 (ports 2, 3, 1). 0x80000000
    // and 0xFFFFFFFF are negative and fall to entry 0. In group 5, 3 mod 2 = 1 and 4 mod 2 = 0.
    const std::array cases{
        TCase{7, 0, 2},          TCase{8, 0, 3},
        TCase{9, 0, 1},          TCase{0x7FFFFFFF, 0, 2}, // 2147483647 mod 3 = 1
        TCase{0x80000000, 0, 1},                          // negative as a signed number: entry 0
        TCase{0xFFFFFFFF, 0, 1}, TCase{3, 5, 51},
        TCase{4, 5, 50},         TCase{1, 1, 0}, // a group that never got entries
        TCase{1, 21, 0},                         // no such group
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("key " + std::to_string(c.Key) + " group " + std::to_string(c.Group));
        std::uint32_t ip = 0;
        std::uint16_t port = 0;
        // GetCmdAddr returns false and leaves port at 0 for an empty or out-of-range group.
        EXPECT_EQ(book.GetCmdAddr(c.Key, c.Group, ip, port), c.Port != 0);
        EXPECT_EQ(port, c.Port);
    }
    EXPECT_EQ(book.GetServerCount(21), 0);
    // Group numbers outside 0..20, including -1, count as empty.
    EXPECT_EQ(book.GetServerCount(-1), 0);
}

TEST_F(ServerAddrManagerTest, SelectionByDigestByteSum) {
    TSHA1Digest digest{};
    digest.fill(0xFF);
    // DigestByteSum adds the 20 bytes as unsigned values: 20 × 255 = 5100, and 3 + 4 = 7.
    EXPECT_EQ(DigestByteSum(digest), 5100U);
    digest.fill(0);
    digest[0] = 3;
    digest[19] = 4;
    EXPECT_EQ(DigestByteSum(digest), 7U);

    TServerAddrManager book(File());
    TListMessage list({"1:10.0.0.0:10", "1:10.0.0.1:11", "1:10.0.0.2:12"});
    book.UpdateList(2, 3, list.Stream());
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    ASSERT_TRUE(book.GetCmdAddr(DigestByteSum(digest), 1, ip, port));
    EXPECT_EQ(port, 11); // 7 mod 3
}

TEST_F(ServerAddrManagerTest, AGroupHoldsTwentyOneEntriesAndIgnoresTheRest) {
    std::vector<std::string> entries;
    // Only the first 21 group-0 entries (ports 1000..1020) are kept. The four extra are dropped
    // without ending the list.
    for (int i = 0; i < 25; ++i) {
        entries.push_back("0:10.0.0." + std::to_string(i) + ":" + std::to_string(1000 + i));
    }
    entries.emplace_back("1:10.0.1.1:2000"); // after the overflow: still taken
    TServerAddrManager book(File());
    TListMessage list(entries);
    book.UpdateList(3, static_cast<int>(entries.size()), list.Stream());

    EXPECT_EQ(book.GetServerCount(0), 21);
    EXPECT_EQ(book.GetServerCount(1), 1);
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    // With 21 entries, key 20 picks port 1020 and key 21 wraps to entry 0, port 1000.
    ASSERT_TRUE(book.GetCmdAddr(20, 0, ip, port));
    EXPECT_EQ(port, 1020);
    ASSERT_TRUE(book.GetCmdAddr(21, 0, ip, port));
    EXPECT_EQ(port, 1000);
    EXPECT_FALSE(book.IsGroupServer(0, IP("10.0.0.21"), 1021));
    // The whole list was read, so it was saved.
    const auto [version, table] = FileContents();
    EXPECT_EQ(version, 3);
    EXPECT_EQ(table[0].Count, 21U);
    EXPECT_EQ(table[1].Count, 1U);
}

TEST_F(ServerAddrManagerTest, ListsThatStopEarlyStayInMemoryOnly) {
    struct TCase {
        const char* Name;
        std::vector<std::string> Entries;
        int Count;
        int Group0; // entries of group 0 in memory afterwards
    };
    // Each case stops reading early: an entry without a port field, a group number of 21, or a
    // stream that runs out before the count. Entries read before the stop stay in memory.
    const std::array cases{
        TCase{"third entry has two fields",
              {"0:10.0.0.1:1", "0:10.0.0.2:2", "0:10.0.0.3", "0:10.0.0.4:4"},
              4,
              2},
        TCase{"group 21 ends the list", {"0:10.0.0.1:1", "21:10.0.0.2:2", "0:10.0.0.3:3"}, 3, 1},
        TCase{"fewer strings than counted", {"0:10.0.0.1:1"}, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::filesystem::remove(File());
        TServerAddrManager book(File()); // version 1, empty, saved
        TListMessage list(c.Entries);
        // The version changes in memory, but the file keeps the version 1 image written when the
        // book was created.
        book.UpdateList(9, c.Count, list.Stream());
        EXPECT_EQ(book.ListVersion(), 9);
        EXPECT_EQ(book.GetServerCount(0), c.Group0);
        const auto [version, table] = FileContents();
        EXPECT_EQ(version, 1) << "the file must not be rewritten";
        EXPECT_EQ(table[0].Count, 0U);
    }
}

TEST_F(ServerAddrManagerTest, EntryFieldsThatAreNotNumbersAndHostNames) {
    TServerAddrManager book(File());
    // The resolver maps host names that are not dotted addresses. Returning 0 marks a name it
    // could not resolve.
    book.SetResolver([](std::string_view host) -> std::uint32_t {
        return host == "cmd.example.test" ? TextToIP("10.9.9.9").value() : 0;
    });
    TListMessage list({"x:10.0.0.1:5", "0:cmd.example.test:abc", "0:nowhere.invalid:7", "0:10.0.0.4:70000"});
    book.UpdateList(4, 4, list.Stream());
    // "x" counts as group 0.
    ASSERT_EQ(book.GetServerCount(0), 4);
    const auto table = book.Table();
    EXPECT_EQ(table[0].Entries[0], (TServerEntry{0, IP("10.0.0.1"), 5}));
    EXPECT_EQ(table[0].Entries[1], (TServerEntry{0, IP("10.9.9.9"), 0}));
    EXPECT_EQ(table[0].Entries[2], (TServerEntry{0, 0, 7}));
    EXPECT_EQ(table[0].Entries[3], (TServerEntry{0, IP("10.0.0.4"), 0}));
}

// A count of zero reads nothing and keeps the earlier version and entries.
TEST_F(ServerAddrManagerTest, ACountOfZeroChangesNothing) {
    TServerAddrManager book(File());
    TListMessage first({"0:10.0.0.1:1"});
    book.UpdateList(5, 1, first.Stream());
    TListMessage second({"0:10.0.0.2:2"});
    book.UpdateList(6, 0, second.Stream());
    EXPECT_EQ(book.ListVersion(), 5);
    EXPECT_TRUE(book.IsGroupServer(0, IP("10.0.0.1"), 1));
}

} // namespace
} // namespace ravix
