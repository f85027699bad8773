/*
 * Tests the password stores. TFileSecretStore keeps a scrambled password under a section's key in
 * an INI file and sets the file to mode 0600 when it writes a password or reads one out.
 * TPasswordStore tries a desktop store first; when that accepts, the file's key is left empty. It
 * falls back to the file when the desktop store fails or is absent. On lookup, a non-empty file
 * key wins over the desktop store. TLibSecretStore::Connect must return null for a missing,
 * unreachable, silent or service-less session bus. A last test stores and removes through a real
 * Secret Service where one exists.
 */
#include "platform/SecretStore.h"

#include "core/Encrypt.h"
#include "core/UniqueFd.h"
#include "platform/PlatformTestSupport.h"
#include "platform/TextCodec.h"
#include "support/ChildProcess.h"

#include <array>
#include <chrono>
#include <cstring>
#include <map>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

namespace ravix {
namespace {

namespace fs = std::filesystem;
using test::ModeOf;
using test::ReadBytes;
using test::TEnvGuard;
using test::WriteBytes;

class SecretFileTest : public ::testing::Test {
protected:
    // Each reference names the "Password" key of one section in the temporary Proxy.ini.
    TSecretRef Ref(std::string section) const { return TSecretRef{path_, std::move(section), "Password"}; }

    test::TTempDir dir_;
    fs::path path_ = dir_ / "Proxy.ini";
};

class FileSecretStoreTest : public SecretFileTest {
protected:
    TFileSecretStore store_;
};

TEST_F(FileSecretStoreTest, KeepsTheScrambledPasswordInItsKeyInAPrivateFile) {
    // Non-ASCII text, spaces and the INI-significant '=', ';' and '#' must all round-trip through
    // the scrambled form.
    const std::array<std::string_view, 4> secrets{"secret", "密码 with space", "p@ss=word;#", "x"};
    for (const auto secret : secrets) {
        SCOPED_TRACE(std::string(secret));
        ASSERT_TRUE(store_.Store(Ref("MyProxy"), secret));
        // The file must hold exactly one section and one key, whose value is the ScrambleText
        // output, and nothing else.
        EXPECT_EQ(ReadBytes(path_), "[MyProxy]\nPassword=" + ScrambleText(secret) + "\n");
        EXPECT_EQ(ModeOf(path_), 0600U);
        EXPECT_EQ(store_.Lookup(Ref("MyProxy")), std::string(secret));
        EXPECT_EQ(store_.Lookup(Ref("myproxy")), std::string(secret)); // sections match without case
    }
}

TEST_F(FileSecretStoreTest, AnOpenFileBecomesPrivateBeforeThePasswordReachesIt) {
    // The file uses the Utf8ToAnsi encoding. The store must still find the section named with the
    // same characters, keep every other line byte for byte, and append Password to that section.
    const std::string before =
        Utf8ToAnsi("[ProxySet]\nOption=2\nHttpConn=代理\n\n[代理]\nProxyIP=10.0.0.1\n");
    WriteBytes(path_, before);
    // The file starts readable by group and others, so the switch to 0600 can be seen.
    fs::permissions(path_, fs::perms(0644));
    ASSERT_TRUE(store_.Store(Ref("代理"), "pw"));
    EXPECT_EQ(ModeOf(path_), 0600U);
    EXPECT_EQ(ReadBytes(path_),
              Utf8ToAnsi("[ProxySet]\nOption=2\nHttpConn=代理\n\n[代理]\nProxyIP=10.0.0.1\nPassword=") +
                  ScrambleText("pw") + "\n");
}

// A password written by other code, or a file copied in, gets the same protection when read.
TEST_F(FileSecretStoreTest, ReadingAPasswordFromAnOpenFileMakesItPrivate) {
    // Section Q has a key whose value is empty.
    WriteBytes(path_, "[P]\nPassword=" + ScrambleText("pw") + "\n[Q]\nPassword=\n");
    fs::permissions(path_, fs::perms(0664));
    EXPECT_FALSE(store_.Lookup(Ref("Q")));
    EXPECT_EQ(ModeOf(path_), 0664U); // no password read, nothing changed
    // Reading a real password is what tightens the mode, from 0664 to 0600.
    EXPECT_EQ(store_.Lookup(Ref("P")), "pw");
    EXPECT_EQ(ModeOf(path_), 0600U);
}

TEST_F(FileSecretStoreTest, MissingOrEmptyKeysHoldNoPassword) {
    EXPECT_FALSE(store_.Lookup(Ref("P")));
    // Removing from a file that does not exist still reports success.
    EXPECT_TRUE(store_.Remove(Ref("P")));
    EXPECT_FALSE(fs::exists(path_)); // nothing to remove writes nothing

    // A key that is present but empty, and a section that is absent, both give no password.
    WriteBytes(path_, "[P]\nUserName=u\nPassword=\n");
    EXPECT_FALSE(store_.Lookup(Ref("P")));
    EXPECT_FALSE(store_.Lookup(Ref("Other")));
}

TEST_F(FileSecretStoreTest, RemoveEmptiesTheKeyAndKeepsIt) {
    ASSERT_TRUE(store_.Store(Ref("P"), "pw"));
    ASSERT_TRUE(store_.Remove(Ref("P")));
    // Remove keeps the section and the key and only empties the value.
    EXPECT_EQ(ReadBytes(path_), "[P]\nPassword=\n");
    EXPECT_FALSE(store_.Lookup(Ref("P")));
}

TEST_F(FileSecretStoreTest, AFileThatCannotBeMadeFails) {
    // The parent folder does not exist, so Store fails without creating anything.
    const TSecretRef ref{dir_ / "missing" / "Proxy.ini", "P", "Password"};
    EXPECT_FALSE(store_.Store(ref, "pw"));
    EXPECT_FALSE(fs::exists(ref.File));
}

// A desktop store kept in memory: only the choice between it and the file is under test.
class TMemoryStore final : public TSecretStore {
public:
    // Entries are keyed by file, section and key exactly as given, case included.
    std::optional<std::string> Lookup(const TSecretRef& ref) override {
        const auto it = Kept.find(Name(ref));
        return it == Kept.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    bool Store(const TSecretRef& ref, std::string_view secret) override {
        // Failing makes Store refuse without keeping anything, which sends TPasswordStore down its
        // file fallback.
        if (Failing) {
            return false;
        }
        Kept[Name(ref)] = std::string(secret);
        return true;
    }
    bool Remove(const TSecretRef& ref) override {
        // The entry is erased even while Failing is set, but the call still reports failure.
        Kept.erase(Name(ref));
        return !Failing;
    }

    std::map<std::string, std::string> Kept;
    bool Failing = false;

private:
    // Joins the three parts with '|' into one map key.
    static std::string Name(const TSecretRef& ref) {
        return ref.File.string() + "|" + ref.Section + "|" + ref.Key;
    }
};

class PasswordStoreTest : public SecretFileTest {
protected:
    // Ownership of the memory store passes to TPasswordStore, and desktop_ stays a raw view of it.
    // The view is valid only while passwords_ lives.
    PasswordStoreTest() {
        auto desktop = std::make_unique<TMemoryStore>();
        desktop_ = desktop.get();
        passwords_ = std::make_unique<TPasswordStore>(std::move(desktop));
    }

    TMemoryStore* desktop_ = nullptr;
    std::unique_ptr<TPasswordStore> passwords_;
};

TEST_F(PasswordStoreTest, WithADesktopStoreTheKeyStaysEmpty) {
    // An older scrambled password is already in the file. After the desktop store accepts the new
    // one, the key is blanked and the other keys stay.
    WriteBytes(path_, "[P]\nProxyIP=h\nPassword=" + ScrambleText("old") + "\n");
    ASSERT_TRUE(passwords_->Store(Ref("P"), "new"));
    EXPECT_EQ(desktop_->Kept.size(), 1U);
    EXPECT_EQ(ReadBytes(path_), "[P]\nProxyIP=h\nPassword=\n");
    EXPECT_EQ(passwords_->Lookup(Ref("P")), "new");
}

TEST_F(PasswordStoreTest, StoringMakesNoSectionForTheKey) {
    ASSERT_TRUE(passwords_->Store(Ref("P"), "pw"));
    // With no file to begin with, a desktop store that accepts leaves no file at all.
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_EQ(passwords_->Lookup(Ref("P")), "pw");
}

TEST_F(PasswordStoreTest, AFailingDesktopStoreLeavesThePasswordInThePrivateFile) {
    desktop_->Failing = true;
    // Store still succeeds, because the password went to the file instead.
    ASSERT_TRUE(passwords_->Store(Ref("P"), "pw"));
    EXPECT_TRUE(desktop_->Kept.empty());
    EXPECT_EQ(ReadBytes(path_), "[P]\nPassword=" + ScrambleText("pw") + "\n");
    EXPECT_EQ(ModeOf(path_), 0600U);
    EXPECT_EQ(passwords_->Lookup(Ref("P")), "pw");
}

// Only the file fallback writes the key, so a non-empty key is the newer password.
TEST_F(PasswordStoreTest, APasswordInTheFileWinsOverTheDesktopStore) {
    ASSERT_TRUE(passwords_->Store(Ref("P"), "in desktop"));
    // The file is written after the desktop store, standing in for a later fallback write.
    WriteBytes(path_, "[P]\nPassword=" + ScrambleText("in file") + "\n");
    EXPECT_EQ(passwords_->Lookup(Ref("P")), "in file");
}

TEST_F(PasswordStoreTest, RemoveForgetsBoth) {
    ASSERT_TRUE(passwords_->Store(Ref("P"), "in desktop"));
    WriteBytes(path_, "[P]\nPassword=" + ScrambleText("in file") + "\n");
    // Both places must be cleared: the desktop entry is erased and the lookup finds no file
    // password either.
    ASSERT_TRUE(passwords_->Remove(Ref("P")));
    EXPECT_TRUE(desktop_->Kept.empty());
    EXPECT_FALSE(passwords_->Lookup(Ref("P")));
}

TEST(PasswordStoreFileOnlyTest, WithoutADesktopStoreThePasswordGoesToTheFile) {
    test::TTempDir dir;
    // A null desktop store makes TPasswordStore use only the file.
    TPasswordStore store(nullptr);
    EXPECT_FALSE(store.HasDesktopStore());
    const TSecretRef ref{dir / "Proxy.ini", "P", "Password"};
    ASSERT_TRUE(store.Store(ref, "pw"));
    EXPECT_EQ(ReadBytes(ref.File), "[P]\nPassword=" + ScrambleText("pw") + "\n");
    EXPECT_EQ(ModeOf(ref.File), 0600U);
    EXPECT_EQ(store.Lookup(ref), "pw");
}

// ---- reaching the desktop store -------------------------------------------------------------

constexpr std::chrono::milliseconds kShortTimeout{300};

TEST(LibSecretStoreTest, NoSessionBusMeansNoDesktopStore) {
    // An unset variable and an empty one must both give no store.
    const TEnvGuard bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    EXPECT_EQ(TLibSecretStore::Connect(kShortTimeout), nullptr);
    const TEnvGuard empty("DBUS_SESSION_BUS_ADDRESS", std::string());
    EXPECT_EQ(TLibSecretStore::Connect(kShortTimeout), nullptr);
}

TEST(LibSecretStoreTest, AnAddressWithoutABusMeansNoDesktopStore) {
    test::TTempDir dir;
    // A socket path that does not exist, a TCP port with nothing listening, and text that is not a
    // bus address at all.
    const std::array<std::string, 3> addresses{
        "unix:path=" + (dir / "no-such-socket").string(),
        "tcp:host=127.0.0.1,port=1",
        "not an address",
    };
    for (const auto& address : addresses) {
        SCOPED_TRACE(address);
        const TEnvGuard bus("DBUS_SESSION_BUS_ADDRESS", address);
        EXPECT_EQ(TLibSecretStore::Connect(kShortTimeout), nullptr);
    }
}

// A socket that takes the connection and never says a word: the probe gives up.
TEST(LibSecretStoreTest, ABusThatNeverAnswersIsGivenUp) {
    test::TTempDir dir;
    const fs::path socketPath = dir / "silent";
    // The socket listens but never accepts or answers. Connect must give up within kShortTimeout
    // and return null.
    TUniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener.Valid());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path has a fixed size, so a longer temporary path would be cut off. The test stops
    // before binding in that case.
    ASSERT_LT(socketPath.string().size(), sizeof(address.sun_path));
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener.Get(), 4), 0);

    const TEnvGuard bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socketPath.string());
    EXPECT_EQ(TLibSecretStore::Connect(kShortTimeout), nullptr);
}

// A real bus that answers but has no Secret Service on it and cannot start one.
TEST(LibSecretStoreTest, ABusWithoutASecretServiceMeansNoDesktopStore) {
    const fs::path daemon = "/usr/bin/dbus-daemon";
    if (!fs::exists(daemon)) {
        GTEST_SKIP() << "dbus-daemon is not installed";
    }
    test::TTempDir dir;
    const fs::path socketPath = dir / "bus";
    // A minimal session-bus configuration that listens on a socket in the temporary folder and
    // allows every send and every name.
    WriteBytes(dir / "bus.conf",
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>session</type>\n"
               "  <listen>unix:path=" +
                   socketPath.string() +
                   "</listen>\n"
                   "  <auth>EXTERNAL</auth>\n"
                   "  <policy context=\"default\">\n"
                   "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                   "    <allow eavesdrop=\"true\"/>\n"
                   "    <allow own=\"*\"/>\n"
                   "  </policy>\n"
                   "</busconfig>\n");
    // --nofork keeps the daemon running as this child process, and its output goes to bus.log for
    // Diagnostics.
    test::TChildProcess bus(
        {daemon.string(), "--config-file=" + (dir / "bus.conf").string(), "--nofork", "--nopidfile"},
        dir / "bus.log");
    // Waits until the socket file exists before pointing the session-bus variable at it.
    ASSERT_TRUE(test::WaitForFile(socketPath)) << bus.Diagnostics();

    const TEnvGuard address("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socketPath.string());
    EXPECT_EQ(TLibSecretStore::Connect(), nullptr);
    // The daemon must still be running, so the null result came from the missing service and not
    // from a dead bus.
    EXPECT_TRUE(bus.IsRunning()) << bus.Diagnostics();
}

// Runs only where the session has a Secret Service (a desktop session, not CI). The
// entries are keyed by a temporary file's path, so nothing of the user's is touched.
TEST(LibSecretStoreTest, KeepsPasswordsInTheSessionSecretService) {
    auto store = TLibSecretStore::Connect();
    if (!store) {
        GTEST_SKIP() << "no Secret Service on a session bus";
    }
    test::TTempDir dir;
    const TSecretRef ref{dir / "Proxy.ini", "TestProxy", "Password"};
    ASSERT_TRUE(store->Store(ref, "密码 secret"));
    EXPECT_EQ(store->Lookup(ref), "密码 secret");
    // A section and key in another case still find the entry. A different file path (next line)
    // does not.
    EXPECT_EQ(store->Lookup(TSecretRef{dir / "Proxy.ini", "testproxy", "password"}), "密码 secret");
    EXPECT_FALSE(store->Lookup(TSecretRef{dir / "Other.ini", "TestProxy", "Password"}));
    ASSERT_TRUE(store->Remove(ref));
    EXPECT_FALSE(store->Lookup(ref));
    // Entries in the Secret Service never create the INI file.
    EXPECT_FALSE(fs::exists(ref.File));
}

} // namespace
} // namespace ravix
