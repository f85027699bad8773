/*
 * Tests the client identity pieces: the 28-byte identity block and the 29-byte copy sent to peers,
 * how a machine identity is derived and kept per data folder, how disk serial and adapter text are
 * read from a sysfs-shaped tree, and the helpers that classify and choose local addresses. The
 * ClientMachineID tests check the kept file's text, permission bits and surroundings after each
 * call. The MachineInfoTest fixture builds a fake tree under a temporary folder, so results do not
 * depend on the host, except in the one test that reads the real machine.
 */
#include "platform/MachineInfo.h"
#include "session/NetUtilsEx.h"
#include "session/SysInfoClass.h"
#include "support/TempDir.h"

#include <array>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace ravix {
namespace {

// Converts dotted text to the stored address value. value() throws on malformed text, so only
// valid literals are passed.
std::uint32_t IP(std::string_view text) {
    return TextToIP(text).value();
}

// Turns the packed bytes into plain numbers so that a mismatch prints readable values.
std::vector<std::uint8_t> Octets(std::span<const std::byte> bytes) {
    std::vector<std::uint8_t> octets;
    for (const std::byte b : bytes) {
        octets.push_back(std::to_integer<std::uint8_t>(b));
    }
    return octets;
}

TEST(IdentityBlockTest, PacksTheTwentyEightBytesInTheirPlaces) {
    TIdentityBlock block;
    block.UserID = 0x01020304;
    block.ExternalIP = IP("203.0.113.7");
    block.ExternalPort = 0x1A0B;
    block.LocalIP = IP("192.168.1.20");
    block.LocalPort = 6661; // 0x1A05
    block.Netmask = IP("255.255.255.0");
    block.CmdServerIP = IP("198.51.100.1");
    block.CmdServerPort = 5100; // 0x13EC
    const std::vector<std::uint8_t> expected{
        0x04, 0x03, 0x02, 0x01, // user id, little-endian
        203,  0,    113,  7,    // external address as it travels
        0x0B, 0x1A,             // external port, host order little-endian
        192,  168,  1,    20,   // local address
        0x05, 0x1A,             // local port
        255,  255,  255,  0,    // netmask
        198,  51,   100,  1,    // command server
        0xEC, 0x13,             // its port
        0x6F, 0x04,             // build 1135
    };
    const auto packed = block.Pack();
    EXPECT_EQ(Octets(packed), expected);
    // Unpack must invert Pack exactly, so this comparison covers every field.
    EXPECT_EQ(TIdentityBlock::Unpack(packed), block);
}

TEST(IdentityBlockTest, SelfInfoCarriesTheNATTypeAndFillsAMissingLocalAddress) {
    TSysInfo info;
    info.Update([](TIdentityBlock& block) {
        block.UserID = 42;
        block.ExternalIP = IP("203.0.113.7");
        block.ExternalPort = 4000;
        block.LocalIP = 0;
        block.LocalPort = 6661;
    });
    // SelfInfo appends the NAT type as byte 28, after the 28-byte block.
    info.SetNATType(2);
    const auto self = info.SelfInfo();
    ASSERT_EQ(self.size(), 29U);
    EXPECT_EQ(self[28], std::byte{2});
    const auto block = TIdentityBlock::Unpack(std::span<const std::byte, 28>(self.data(), 28));
    EXPECT_EQ(block.LocalIP, IP("203.0.113.7"));
    EXPECT_EQ(block.LocalPort, 4000);
    // Peers read the build at offset 26 of the copy.
    EXPECT_EQ(self[26], std::byte{0x6F});
    EXPECT_EQ(self[27], std::byte{0x04});
    // The session's own block is left as it was.
    EXPECT_EQ(info.Block().LocalIP, 0U);
}

TEST(MachineIDTest, IsTheDigestOfSerialFollowedByAdapterText) {
    // The digest is taken over the plain concatenation, with no separator. An empty serial leaves
    // the adapter text alone as the input.
    EXPECT_EQ(ComputeMachineID("WD-123", "00-1A-2B-3C-4D-5E"), SHA1String("WD-12300-1A-2B-3C-4D-5E"));
    EXPECT_EQ(DigestToHex(ComputeMachineID("", "00-00-00-00-00-00")),
              DigestToHex(SHA1String("00-00-00-00-00-00")));
}

std::string ReadText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

unsigned ModeOf(const std::filesystem::path& file) {
    struct stat info {};
    // lstat reports a symbolic link's own mode rather than its target's. Only the permission bits
    // are kept, and 0 means the path could not be examined.
    return ::lstat(file.c_str(), &info) == 0 ? info.st_mode & 07777U : 0U;
}

// The identity is drawn once per data folder, kept for the owner alone and read back
// on every later start; it is never what the world-readable facts give.
TEST(ClientMachineIDTest, DrawnOncePerDataFolderAndKeptPrivately) {
    test::TTempDir dir;
    const std::filesystem::path a = dir / "a";
    const std::filesystem::path b = dir / "b";
    // With no kept file and no earlier identity, a new nonzero identity is made and saved as hex
    // text plus a newline, readable and writable by the owner only (0600).
    const TSHA1Digest first = ClientMachineID(a, std::nullopt);
    EXPECT_FALSE(IsZeroDigest(first));
    EXPECT_EQ(ReadText(a / kMachineIdFileName), DigestToHex(first) + "\n");
    EXPECT_EQ(ModeOf(a / kMachineIdFileName), 0600U);
    EXPECT_EQ(ClientMachineID(a, std::nullopt), first);
    // A registered installation's former identity does not replace a kept one.
    EXPECT_EQ(ClientMachineID(a, SHA1String("former")), first);

    // A second folder gets its own identity. Neither folder's identity equals the one
    // InstallationMachineID derives from the local machine ID and the normalized folder path.
    const TSHA1Digest other = ClientMachineID(b, std::nullopt);
    EXPECT_NE(other, first);
    for (const auto& folder : {a, b}) {
        EXPECT_NE(ClientMachineID(folder, std::nullopt),
                  InstallationMachineID(LocalMachineID(), folder.lexically_normal().string()));
    }
    // Nothing but the kept file and no left-over temporary file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(a), std::filesystem::directory_iterator()),
              1);
}

// An installation that registered before identities were kept moves its old one over.
TEST(ClientMachineIDTest, AnEarlierIdentityIsMovedOver) {
    test::TTempDir dir;
    const TSHA1Digest earlier = InstallationMachineID(LocalMachineID(), dir.Path().string());
    // When no file is kept, a given earlier identity is saved and returned. Later calls read it
    // back without being given it.
    EXPECT_EQ(ClientMachineID(dir.Path(), earlier), earlier);
    EXPECT_EQ(ReadText(dir / kMachineIdFileName), DigestToHex(earlier) + "\n");
    EXPECT_EQ(ClientMachineID(dir.Path(), std::nullopt), earlier);
}

// What lies at the file's name and is not this user's own identity file is never taken.
TEST(ClientMachineIDTest, PlantedOrBrokenFilesAreNotTaken) {
    // Each case puts something at the identity file's path before ClientMachineID runs. Only the
    // last case, the user's own regular file with loosened permissions, supplies the returned
    // identity.
    const std::string planted = DigestToHex(SHA1String("planted")) + "\n";
    struct TCase {
        const char* Name;
        std::function<void(const std::filesystem::path& file, const std::filesystem::path& outside)> Plant;
        bool KeepsPlanted; // the planted value is the identity
    };
    const std::vector<TCase> cases{
        {"a link to someone's file",
         [&](const std::filesystem::path& file, const std::filesystem::path& outside) {
             std::ofstream(outside) << planted;
             // The link points to a file in the same folder holding valid text. That text is
             // checked afterwards to be unchanged.
             std::filesystem::create_symlink(outside, file);
         },
         false},
        {"a folder",
         [](const std::filesystem::path& file, const std::filesystem::path&) {
             std::filesystem::create_directory(file);
         },
         false},
        {"short text",
         [](const std::filesystem::path& file, const std::filesystem::path&) {
             std::ofstream(file) << "12345";
         },
         false},
        {"not hexadecimal",
         [](const std::filesystem::path& file, const std::filesystem::path&) {
             std::ofstream(file) << std::string(40, 'z');
         },
         false},
        {"all zero",
         [](const std::filesystem::path& file, const std::filesystem::path&) {
             // All-zero text is refused, just like the short and non-hexadecimal texts.
             std::ofstream(file) << std::string(40, '0');
         },
         false},
        {"its own file made readable by others",
         [&](const std::filesystem::path& file, const std::filesystem::path&) {
             std::ofstream(file) << planted;
             // 0644 leaves the file readable by others. Its value is still taken, and the checks
             // below expect its mode back at 0600.
             std::filesystem::permissions(file, std::filesystem::perms(0644));
         },
         true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        test::TTempDir dir;
        const std::filesystem::path file = dir / kMachineIdFileName;
        const std::filesystem::path outside = dir / "outside.txt";
        c.Plant(file, outside);
        const TSHA1Digest id = ClientMachineID(dir.Path(), std::nullopt);
        EXPECT_EQ(id == SHA1String("planted"), c.KeepsPlanted);
        EXPECT_FALSE(IsZeroDigest(id));
        // A folder at that path cannot be replaced, so the identity serves only this run and the
        // file checks do not apply.
        if (std::filesystem::is_directory(file)) {
            continue; // nothing can be kept there; the identity serves this run
        }
        // In every other case the path ends up as a regular file with mode 0600 holding the
        // returned identity, replacing a symlink rather than writing through it.
        EXPECT_EQ(ModeOf(file), 0600U) << "a regular file of the owner's alone";
        EXPECT_EQ(ReadText(file), DigestToHex(id) + "\n");
        if (std::filesystem::exists(outside)) {
            EXPECT_EQ(ReadText(outside), planted) << "the link's target was written";
        }
    }
}

class MachineInfoTest : public ::testing::Test {
protected:
    // Writes text to a path under the fake sys folder, creating its parent folders first.
    void Write(const std::filesystem::path& relative, std::string_view text) {
        const auto path = sys_ / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // Gives a block entry a device folder, which marks it as a disk whose serial is looked up.
    void Disk(const std::string& name) {
        std::filesystem::create_directories(sys_ / "block" / name / "device");
    }

    test::TTempDir dir_;
    std::filesystem::path sys_ = dir_ / "sys";
    std::filesystem::path machineId_ = dir_ / "machine-id";
};

TEST_F(MachineInfoTest, DiskSerialComesFromTheFirstPhysicalDisk) {
    // The loop device and the entry without a device folder are passed over. nvme0n1's serial is
    // expected rather than sdb's, trimmed of surrounding spaces and the newline.
    Write("block/loop0/device/serial", "LOOPSERIAL\n");           // virtual: skipped
    std::filesystem::create_directories(sys_ / "block" / "dm-0"); // no device: skipped
    Disk("sdb");
    Write("block/sdb/device/serial", "SECOND\n");
    Disk("nvme0n1");
    Write("block/nvme0n1/device/serial", "  S4EWNX0N123456      \n");
    // The machine-id file is present but unused, because a disk serial exists.
    std::ofstream(machineId_) << "0123456789abcdef\n";
    EXPECT_EQ(DiskSerialNumber(sys_, machineId_), "S4EWNX0N123456");
}

TEST_F(MachineInfoTest, DiskSerialFromTheUnitSerialPage) {
    Disk("sda");
    // This is a SCSI unit serial page: byte 1 is the page code 0x80, and bytes 2 and 3 hold the
    // big-endian length 10, matching the ten characters that follow. The leading spaces are
    // trimmed.
    const std::string page = std::string("\x00\x80\x00\x0A", 4) + "  ZA1B2C3D";
    Write("block/sda/device/vpd_pg80", page);
    EXPECT_EQ(DiskSerialNumber(sys_, machineId_), "ZA1B2C3D");
}

TEST_F(MachineInfoTest, WithoutADiskSerialTheMachineIdStandsIn) {
    Disk("vda"); // a disk that does not tell its serial
    std::ofstream(machineId_) << "0123456789abcdef0123456789abcdef\n";
    // With no disk serial, the machine-id file's text, trimmed, takes its place. With that file
    // gone too, the result is empty.
    EXPECT_EQ(DiskSerialNumber(sys_, machineId_), "0123456789abcdef0123456789abcdef");
    std::filesystem::remove(machineId_);
    EXPECT_EQ(DiskSerialNumber(sys_, machineId_), "");
}

TEST_F(MachineInfoTest, AdapterTextOfTheFirstNonLoopbackInterface) {
    // The loopback interface and the one with an all-zero address are skipped. enp3s0 is taken
    // before wlp2s0, and its address is upper-cased with dashes.
    Write("class/net/lo/address", "00:00:00:00:00:00\n");
    Write("class/net/lo/flags", "0x9\n");
    Write("class/net/dummy0/address", "00:00:00:00:00:00\n"); // no address: skipped
    Write("class/net/enp3s0/address", "0a:1b:2c:3d:4e:5f\n");
    Write("class/net/enp3s0/flags", "0x1003\n");
    Write("class/net/wlp2s0/address", "aa:bb:cc:dd:ee:ff\n");
    EXPECT_EQ(AdapterAddressText(sys_), "0A-1B-2C-3D-4E-5F");
}

TEST_F(MachineInfoTest, NoAdapterGivesZeroText) {
    Write("class/net/lo/address", "00:00:00:00:00:00\n");
    Write("class/net/tun0/address", "\n"); // no hardware address
    // Interfaces with only zero or empty addresses, or a missing tree, give the zero text rather
    // than an empty string.
    EXPECT_EQ(AdapterAddressText(sys_), "00-00-00-00-00-00");
    EXPECT_EQ(AdapterAddressText(dir_ / "nothing"), "00-00-00-00-00-00");
}

TEST_F(MachineInfoTest, TheRealMachineGivesTheTextForm) {
    const std::string text = AdapterAddressText();
    ASSERT_EQ(text.size(), 17U);
    // Dashes sit at positions 2, 5, 8, 11 and 14 of the 17-character form.
    for (std::size_t i = 2; i < text.size(); i += 3) {
        EXPECT_EQ(text[i], '-');
    }
    // LocalMachineID must come out nonzero on a real host.
    EXPECT_FALSE(IsZeroDigest(LocalMachineID()));
}

TEST(NetUtilsExTest, ClassifyAddress) {
    struct TCase {
        const char* Address;
        int Class;
    };
    const std::array cases{
        TCase{"0.0.0.0", -1},       TCase{"255.255.255.255", -1}, TCase{"127.0.0.1", -1},
        TCase{"169.254.3.4", -1},   TCase{"10.1.2.3", 0},         TCase{"172.16.0.1", 0},
        TCase{"172.31.255.255", 0}, TCase{"192.168.0.1", 0},      TCase{"172.15.0.1", 1},
        TCase{"172.32.0.1", 1},     TCase{"127.0.1.1", 1},        TCase{"8.8.8.8", 1},
        TCase{"192.169.0.1", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Address);
        EXPECT_EQ(ClassifyAddress(IP(c.Address)), c.Class);
    }
}

TEST(NetUtilsExTest, ChooseLocalAddresses) {
    struct TCase {
        const char* Name;
        std::vector<const char*> Addresses;
        const char* Public;
        const char* Private;
        bool NoPublic;
    };
    // With no public address, both fields take the usable private one and NoPublic is set.
    // Link-local entries are passed over in either order, and the two mixed rows show that the
    // result depends on order.
    const std::array cases{
        TCase{"nothing", {}, "0.0.0.0", "0.0.0.0", true},
        TCase{"private only", {"192.168.1.5"}, "192.168.1.5", "192.168.1.5", true},
        TCase{"one public", {"8.8.4.4"}, "8.8.4.4", "8.8.4.4", false},
        TCase{"private then public", {"10.0.0.2", "8.8.4.4"}, "8.8.4.4", "10.0.0.2", false},
        TCase{"public then private", {"8.8.4.4", "10.0.0.2"}, "8.8.4.4", "0.0.0.0", false},
        TCase{"link-local then private", {"169.254.1.1", "10.0.0.2"}, "10.0.0.2", "10.0.0.2", true},
        TCase{"private then link-local", {"10.0.0.2", "169.254.1.1"}, "10.0.0.2", "10.0.0.2", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::uint32_t> addresses;
        for (const char* a : c.Addresses) {
            addresses.push_back(IP(a));
        }
        const auto chosen = ChooseLocalAddresses(addresses);
        EXPECT_EQ(IPToText(chosen.Public), c.Public);
        EXPECT_EQ(IPToText(chosen.Private), c.Private);
        EXPECT_EQ(chosen.NoPublic, c.NoPublic);
    }
}

TEST(NetUtilsExTest, TextForms) {
    // Only the first two octets are shown; the last two become asterisks.
    EXPECT_EQ(MaskedAddressText(IP("203.0.113.7")), "203.0.*.*");
    // ResolveHost gives dotted text for a literal or a resolvable name, and an empty string
    // otherwise.
    EXPECT_EQ(ResolveHost("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(ResolveHost("localhost"), "127.0.0.1");
    EXPECT_EQ(ResolveHost(""), "");
    EXPECT_EQ(ResolveHost("no-such-host.invalid"), "");
    // TextToIP accepts exactly four dotted octets with no trailing text.
    EXPECT_FALSE(TextToIP("1.2.3").has_value());
    EXPECT_FALSE(TextToIP("1.2.3.4 ").has_value());
    EXPECT_FALSE(TextToIP("").has_value());
    EXPECT_NE(GetLocalNetmask(), 0U);
}

} // namespace
} // namespace ravix
