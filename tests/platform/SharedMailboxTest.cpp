#include "platform/SharedMailbox.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ravix::test {
namespace {

// Exit codes of the child that runs as another user.
constexpr int kChildOpened = 0;
constexpr int kChildNotOpened = 1;
constexpr int kChildNoUser = 2;
constexpr int kChildNoRequest = 3;

TEST(BrowserMailboxName, CarriesTheUserIdInDecimal) {
    EXPECT_EQ(BrowserMailboxName(0), "/RavixMappingFile-0");
    EXPECT_EQ(BrowserMailboxName(1000), "/RavixMappingFile-1000");
    EXPECT_EQ(BrowserMailboxName(4294967294UL), "/RavixMappingFile-4294967294");
    EXPECT_EQ(BrowserMailboxName(), BrowserMailboxName(static_cast<unsigned long>(geteuid())));
    EXPECT_EQ(TSharedMailbox().Name(), BrowserMailboxName());
}

// Whether a shared memory object of that name exists now.
bool MailboxExists(const std::string& name) {
    const int fd = shm_open(name.c_str(), O_RDONLY, 0);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

// The first user's program holds its mailbox; a second user, a real process
// running under another uid, still gets a mailbox of its own and a request
// written there reaches it.
TEST(SharedMailboxUsers, OneUsersMailboxDoesNotLockAnotherOut) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a child as another user";
    }
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr || nobody->pw_uid == 0) {
        GTEST_SKIP() << "no unprivileged user 'nobody'";
    }
    const uid_t otherUid = nobody->pw_uid;
    const gid_t otherGid = nobody->pw_gid;

    const std::string ownName = BrowserMailboxName();
    const bool existedBefore = MailboxExists(ownName);
    TSharedMailbox own;
    ASSERT_TRUE(own.Open());

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(otherGid) != 0 || setuid(otherUid) != 0) {
            _exit(kChildNoUser);
        }
        int code = kChildOpened;
        {
            TSharedMailbox theirs;
            if (!theirs.Open()) {
                code = kChildNotOpened;
            } else {
                // The add-on's side: a kind byte and an empty payload.
                theirs.Bytes()[4] = std::byte{1};
                if (!theirs.Take(7).has_value() || theirs.HasRequest()) {
                    code = kChildNoRequest;
                }
                theirs.Unlink();
            }
        }
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kChildOpened);
    // The other user's mailbox is not this one, and this one is still ours.
    EXPECT_NE(BrowserMailboxName(otherUid), ownName);
    EXPECT_TRUE(own.Open());
    if (!existedBefore) {
        own.Unlink();
    }
}

} // namespace
} // namespace ravix::test
