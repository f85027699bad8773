// The first peer-list query of a link added before the session knows the
// service's servers: it goes out once the session knows the server of the
// group, instead of counting as sent and waiting for an answer that cannot come.

#include "core/CmdConstUnit.h"
#include "core/SHA1.h"
#include "engine/TaskManager.h"
#include "integration/EngineFixture.h"
#include "support/WaitUntil.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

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
    manager_->OnHasPeerService = [](TTaskManager&) { return true; };
    manager_->OnGetCmdAddr = [&](TTaskManager&, std::uint32_t, std::uint16_t, std::uint32_t& ip,
                                 std::uint16_t& port) {
        ip = 0x0100007F;
        port = 9;
        return known.load();
    };
    std::mutex sentMutex;
    std::vector<std::uint16_t> sent;
    manager_->OnUDPSendBuffer = [&](TTaskManager&, std::uint32_t, std::uint16_t,
                                    std::span<const std::byte> buffer, bool) {
        if (buffer.size() >= 2) {
            const std::lock_guard lock(sentMutex);
            sent.push_back(static_cast<std::uint16_t>(std::to_integer<unsigned>(buffer[0]) |
                                                      (std::to_integer<unsigned>(buffer[1]) << 8)));
        }
        return true;
    };
    const auto queries = [&] {
        const std::lock_guard lock(sentMutex);
        return std::count(sent.begin(), sent.end(), CMD_PEER_LIST_QUERY);
    };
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
