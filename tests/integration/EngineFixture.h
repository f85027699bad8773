#pragma once

// A task manager on a private data folder, with the intervals shortened so
// that the recovery paths run in seconds, not minutes; it records the files
// it finished and every state change.

#include "engine/DownList.h"
#include "engine/TaskManager.h"
#include "support/PatternFile.h"
#include "support/TempDir.h"
#include "support/UrlTaskParam.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace ravix::test {

inline constexpr std::int64_t kSegment = 256 * 1024; // segment size of files up to 128 MiB

inline bool Finished(TDownTask* task) {
    return task->State() == TTaskState::Completed && task->DoneFlag();
}

class TEngineFixture : public ::testing::Test {
protected:
    void SetUp() override {
        data_ = dir_ / "data";
        target_ = dir_ / "down";
        std::filesystem::create_directories(target_);
        NewManager();
    }
    void TearDown() override { manager_.reset(); }

    // A manager on the data folder (a second one loads what the first left).
    void NewManager() {
        manager_.reset();
        {
            const std::lock_guard lock(mutex_);
            finished_.clear();
            transitions_.clear();
        }
        manager_ = std::make_unique<TTaskManager>();
        manager_->SetDownListFileName((data_ / "downlist.dat").string());
        manager_->SetMaxDownTaskCount(10);
        manager_->Tuning.ResolveRetryInterval = 50;
        manager_->Tuning.StallInterval = 3000;
        manager_->OnDownFinish = [this](TTaskManager&, TDownTask& task) {
            const std::lock_guard lock(mutex_);
            finished_.push_back(task.Param().DestFileName);
        };
        manager_->OnTaskStateChange = [this](TTaskManager&, TDownTask&, TTaskState from, TTaskState to) {
            const std::lock_guard lock(mutex_);
            transitions_.emplace_back(from, to);
        };
    }

    TDownTask* Add(const std::string& url, const std::string& name) {
        TDownTaskParam param = UrlTaskParam(url, name, target_);
        TDownTask* task = manager_->AddDownTask(param);
        EXPECT_NE(task, nullptr) << url;
        return task;
    }

    // The finished file is the source, and nothing of the download is left.
    void ExpectDelivered(TDownTask* task, const std::vector<std::byte>& source) {
        const TDownTaskParam param = task->Param();
        EXPECT_TRUE(ReadFileBytes(param.DestFileName) == source) << param.DestFileName;
        EXPECT_FALSE(std::filesystem::exists(param.TempFileName)) << param.TempFileName;
        EXPECT_FALSE(std::filesystem::exists(param.CfgFileName)) << param.CfgFileName;
        const auto lines = ReadDownList(data_ / "downlist.dat");
        EXPECT_EQ(std::count(lines.begin(), lines.end(), param.CfgFileName), 0);
    }

    // A session that knows its server once `known` says so, and a record of the
    // command of every datagram the engine sends.
    void FakeSession(const std::atomic<bool>& known) {
        manager_->OnHasPeerService = [](TTaskManager&) { return true; };
        manager_->OnGetCmdAddr = [&known](TTaskManager&, std::uint32_t, std::uint16_t, std::uint32_t& ip,
                                          std::uint16_t& port) {
            ip = 0x0100007F;
            port = 9;
            return known.load();
        };
        manager_->OnUDPSendBuffer = [this](TTaskManager&, std::uint32_t, std::uint16_t,
                                           std::span<const std::byte> buffer, bool) {
            if (buffer.size() >= 2) {
                const std::lock_guard lock(mutex_);
                sent_.push_back(static_cast<std::uint16_t>(std::to_integer<unsigned>(buffer[0]) |
                                                           (std::to_integer<unsigned>(buffer[1]) << 8)));
            }
            return true;
        };
    }
    std::ptrdiff_t SentCount(std::uint16_t command) {
        const std::lock_guard lock(mutex_);
        return std::count(sent_.begin(), sent_.end(), command);
    }

    bool Reached(TTaskState state) {
        const std::lock_guard lock(mutex_);
        return std::any_of(transitions_.begin(), transitions_.end(),
                           [state](const auto& t) { return t.second == state; });
    }
    std::size_t FinishCount() {
        const std::lock_guard lock(mutex_);
        return finished_.size();
    }

    TTempDir dir_;
    std::filesystem::path data_;
    std::filesystem::path target_;
    std::unique_ptr<TTaskManager> manager_;
    std::mutex mutex_;
    std::vector<std::string> finished_;
    std::vector<std::pair<TTaskState, TTaskState>> transitions_;
    std::vector<std::uint16_t> sent_;
};

} // namespace ravix::test
