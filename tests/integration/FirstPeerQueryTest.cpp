// The first peer-list query of a link added before the session knows the
// service's servers: it goes out once the session knows the server of the
// group, instead of counting as sent and waiting for an answer that cannot come.

#include "core/CmdConstUnit.h"
#include "core/SHA1.h"
#include "engine/TaskManager.h"
#include "integration/EngineFixture.h"
#include "support/WaitUntil.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace ravix::test {
namespace {

using namespace std::chrono_literals;
using TFirstPeerQueryTest = TEngineFixture;

TEST_F(TFirstPeerQueryTest, ALinkAddedBeforeTheSessionKnowsItsServerIsAskedForOnceItDoes) {
    // An unanswered query is asked again only after ten minutes: only a query
    // really sent once the server is known reaches it in time.
    manager_->Tuning.IndexAnswerWait = 600000;
    manager_->Tuning.StallInterval = 600000;
    std::atomic<bool> known{false};
    FakeSession(known);
    const auto queries = [&] { return SentCount(CMD_PEER_LIST_QUERY); };
    TDownTaskParam link;
    link.FileHash = SHA1String("nobody has it yet");
    link.SourceUrl = "ravix://|file|later.bin|5000|" + DigestToHex(link.FileHash) + "|/";
    link.FileName = "later.bin";
    link.FileSize = 5000;
    link.DestFileName = (target_ / "later.bin").string();
    manager_->SetActive(true);
    TDownTask* task = manager_->AddDownTask(link);
    ASSERT_NE(task, nullptr);
    // Many engine passes while no server is known: nothing goes out, nothing fails.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(queries(), 0);

    known = true;
    EXPECT_TRUE(WaitUntil([&] { return queries() >= 1; }, 30s)) << TaskStateText(task->State());
    // Once sent, it waits for its answer: no second query meanwhile.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(queries(), 1);
    EXPECT_NE(task->State(), TTaskState::Failed) << task->FailReason();
}

} // namespace
} // namespace ravix::test
