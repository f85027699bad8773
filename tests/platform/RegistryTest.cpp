/*
 * Exercises TRegistry, which keeps key paths and typed values in an INI file, one section per key
 * path. Integers are written as "dword:" with eight lowercase hex digits, and strings as "sz:"
 * followed by the text. Values are written through one instance and read back through a fresh one
 * on the same file. The tests cover key spellings that differ in case or backslashes, deletes
 * confined to a key and its subkeys, and reads that never create the file.
 */
#include "platform/Registry.h"

#include "platform/AppPaths.h"
#include "platform/PlatformTestSupport.h"

#include <array>
#include <optional>

#include <gtest/gtest.h>

namespace ravix {
namespace {

namespace fs = std::filesystem;

// path_ is declared before registry_, so it is already set when the registry's initialiser reads
// it.
class RegistryTest : public ::testing::Test {
protected:
    test::TTempDir dir_;
    fs::path path_ = dir_ / "Registry.ini";
    TRegistry registry_{path_};
};

TEST_F(RegistryTest, KeepsTheIdentityValuesInOneSectionPerKey) {
    // Worked number: 1497538 is 0x16d9c2, stored zero-padded to eight digits as dword:0016d9c2.
    ASSERT_TRUE(registry_.WriteIntegerAt("SoftWare\\Ravix\\UID", 1497538));
    ASSERT_TRUE(registry_.WriteIntegerAt("SoftWare\\Ravix\\UVer", 0xFFFF));
    ASSERT_TRUE(registry_.WriteIntegerAt("SoftWare\\Ravix\\PID", 0xFFFFFFFFU));
    ASSERT_TRUE(registry_.WriteStringAt("SoftWare\\Ravix\\Ver", "1.1.27.75"));
    // A leading backslash and a different case still land in the existing [SoftWare\Ravix]
    // section, which keeps its first spelling.
    ASSERT_TRUE(registry_.WriteStringAt("\\Software\\Ravix\\AppPath", "/opt/ravix/bin/ravix"));

    EXPECT_EQ(test::ReadBytes(path_), "[SoftWare\\Ravix]\n"
                                      "UID=dword:0016d9c2\n"
                                      "UVer=dword:0000ffff\n"
                                      "PID=dword:ffffffff\n"
                                      "Ver=sz:1.1.27.75\n"
                                      "AppPath=sz:/opt/ravix/bin/ravix\n");
    // A second instance reads only what reached the file, so this proves the values were saved to
    // disk.
    const TRegistry again(path_);
    EXPECT_EQ(again.ReadIntegerAt("SoftWare\\Ravix\\UID"), 1497538U);
    EXPECT_EQ(again.ReadIntegerAt("software\\ravix\\uver"), 0xFFFFU);
    EXPECT_EQ(again.ReadIntegerAt("SoftWare\\Ravix\\PID"), 0xFFFFFFFFU);
    EXPECT_EQ(again.ReadStringAt("SoftWare\\Ravix\\Ver"), "1.1.27.75");
    EXPECT_EQ(again.ReadStringAt("\\Software\\Ravix\\AppPath"), "/opt/ravix/bin/ravix");
}

TEST_F(RegistryTest, MissingValuesGiveTheDefault) {
    EXPECT_EQ(registry_.ReadIntegerAt("SoftWare\\Ravix\\UID"), 0U);
    EXPECT_EQ(registry_.ReadIntegerAt("SoftWare\\Ravix\\UID", 7), 7U);
    EXPECT_EQ(registry_.ReadStringAt("SoftWare\\Ravix\\Ver", "none"), "none");
    // The At forms fall back to a default (0 if none is given), while ReadInteger returns an empty
    // optional.
    EXPECT_FALSE(registry_.ReadInteger("SoftWare\\Ravix", "UID"));
    // Reading missing values must not create the file.
    EXPECT_FALSE(fs::exists(path_));
}

struct TStoredCase {
    const char* Name;
    std::string_view Stored;
    std::optional<std::uint32_t> AsInteger;
    std::optional<std::string_view> AsString;
};

// A value of another type than the one asked for counts as missing.
TEST_F(RegistryTest, ValuesKeepTheirType) {
    // Hex digits parse without regard to case, and a dword needs one to eight of them. 100000000
    // is nine digits, does not fit 32 bits, and is rejected rather than cut down. The "sz:" prefix
    // decides the type even when the text looks like a dword. A value without a prefix is neither
    // type, yet it still exists.
    const std::array cases{
        TStoredCase{"dword", "dword:0000001f", 31, std::nullopt},
        TStoredCase{"short dword", "dword:1", 1, std::nullopt},
        TStoredCase{"largest dword", "dword:FFFFFFFF", 0xFFFFFFFFU, std::nullopt},
        TStoredCase{"nine digits", "dword:100000000", std::nullopt, std::nullopt},
        TStoredCase{"no digits", "dword:", std::nullopt, std::nullopt},
        TStoredCase{"not hexadecimal", "dword:12g4", std::nullopt, std::nullopt},
        TStoredCase{"string", "sz:5", std::nullopt, "5"},
        TStoredCase{"empty string", "sz:", std::nullopt, ""},
        TStoredCase{"string that looks like a dword", "sz:dword:1", std::nullopt, "dword:1"},
        TStoredCase{"untyped", "5", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The whole file is replaced each round, and the same registry_ must return each round's
        // own values.
        test::WriteBytes(path_, "[SoftWare\\Ravix]\nV=" + std::string(c.Stored) + "\n");
        EXPECT_EQ(registry_.ReadInteger("SoftWare\\Ravix", "V"), c.AsInteger);
        EXPECT_EQ(registry_.ReadString("SoftWare\\Ravix", "V"), c.AsString);
        EXPECT_TRUE(registry_.ValueExists("SoftWare\\Ravix", "V"));
    }
}

TEST_F(RegistryTest, StringsReadBackExactly) {
    // Surrounding spaces, quotes, non-ASCII text and the '=' and ';' characters must all come back
    // unchanged.
    for (const std::string_view text : {"", " padded ", "\"quoted\"", "中文路径", "a=b;c"}) {
        SCOPED_TRACE(std::string(text));
        ASSERT_TRUE(registry_.WriteString("SoftWare\\Ravix", "S", text));
        EXPECT_EQ(registry_.ReadString("SoftWare\\Ravix", "S"), text);
    }
    // Text with a line break is refused instead of being written.
    EXPECT_FALSE(registry_.WriteString("SoftWare\\Ravix", "S", "two\nlines"));
}

TEST_F(RegistryTest, KeyPathsMatchWhateverTheirSpellingOfCaseAndBackslashes) {
    ASSERT_TRUE(registry_.WriteInteger("SoftWare\\Ravix", "UID", 5));
    for (const std::string_view key :
         {"SoftWare\\Ravix", "\\Software\\Ravix", "SOFTWARE\\\\RAVIX\\", "software\\ravix"}) {
        SCOPED_TRACE(std::string(key));
        EXPECT_EQ(registry_.ReadInteger(key, "uid"), 5U);
        EXPECT_TRUE(registry_.KeyExists(key));
    }
    // Writing through another spelling updates the same value rather than adding a second section.
    ASSERT_TRUE(registry_.WriteInteger("\\Software\\Ravix\\", "UID", 6));
    EXPECT_EQ(registry_.ReadInteger("SoftWare\\Ravix", "UID"), 6U);
    EXPECT_EQ(registry_.FileName(), path_);
}

TEST_F(RegistryTest, DefaultValueAndDeletions) {
    // The empty value name is the key's default value. A path ending in a backslash addresses it.
    ASSERT_TRUE(registry_.WriteString("Menu\\Entry", "", "page.htm"));
    ASSERT_TRUE(registry_.WriteInteger("Menu\\Entry", "Contexts", 34));
    EXPECT_EQ(registry_.ReadString("Menu\\Entry", ""), "page.htm");
    EXPECT_EQ(registry_.ReadStringAt("Menu\\Entry\\"), "page.htm");

    ASSERT_TRUE(registry_.DeleteValueAt("Menu\\Entry\\Contexts"));
    EXPECT_FALSE(registry_.ValueExists("Menu\\Entry", "Contexts"));
    EXPECT_TRUE(registry_.ValueExists("Menu\\Entry", ""));
}

TEST_F(RegistryTest, DeleteKeyTakesItsSubkeysAndNothingElse) {
    ASSERT_TRUE(registry_.WriteInteger("A\\B", "v", 1));
    ASSERT_TRUE(registry_.WriteInteger("A\\B\\C", "v", 2));
    ASSERT_TRUE(registry_.WriteInteger("A\\Bx", "v", 3));
    // A parent key counts as existing when only its subkeys hold values.
    EXPECT_TRUE(registry_.KeyExists("a"));
    EXPECT_TRUE(registry_.KeyExists("A\\B"));
    EXPECT_FALSE(registry_.KeyExists("A\\C"));

    // Keys are matched by whole path segments: A\B takes A\B\C along but leaves A\Bx, which merely
    // shares the prefix text.
    ASSERT_TRUE(registry_.DeleteKey("a\\b"));
    EXPECT_FALSE(registry_.KeyExists("A\\B"));
    EXPECT_FALSE(registry_.KeyExists("A\\B\\C"));
    EXPECT_EQ(registry_.ReadInteger("A\\Bx", "v"), 3U);
}

TEST_F(RegistryTest, TheRootHoldsNoValues) {
    // A path without a backslash names a value at the root, and the write is refused. Nothing is
    // written, so the file never appears.
    EXPECT_FALSE(registry_.WriteIntegerAt("UID", 1));
    EXPECT_FALSE(registry_.WriteInteger("\\", "UID", 1));
    EXPECT_EQ(registry_.ReadIntegerAt("UID", 9), 9U);
    EXPECT_FALSE(registry_.DeleteKey(""));
    EXPECT_FALSE(fs::exists(path_));
}

TEST(RegistryInDataFolder, LivesInTheDataFolder) {
    test::TTempDir dir;
    // RAVIX_HOME points the data folder into the temporary folder. A default-constructed registry
    // then places Registry.ini there.
    const test::TEnvGuard home("RAVIX_HOME", (dir / "data").string());
    TRegistry registry;
    EXPECT_EQ(registry.FileName(), dir / "data" / "Registry.ini");
    ASSERT_TRUE(registry.WriteIntegerAt("SoftWare\\Ravix\\UID", 42));
    EXPECT_EQ(TRegistry(dir / "data" / "Registry.ini").ReadIntegerAt("SoftWare\\Ravix\\UID"), 42U);
}

} // namespace
} // namespace ravix
