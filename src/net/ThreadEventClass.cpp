/*
 * Runs one assigned procedure on a thread started on demand and reports its outcome through
 * callbacks. Resume starts the thread once. Run calls OnExecute, turns an escaping exception into
 * a text for OnException, marks the object finished and finally calls OnTerminate. The terminated,
 * stop and finished flags are written under `mutex_` and announced on `wake_`, so SleepFor and
 * WaitFor, which wait on that same condition variable, cannot miss a change. The destructor raises
 * both flags and then joins the thread, or detaches it when it runs on that thread.
 */
#include "net/ThreadEventClass.h"

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>
#include <utility>

#include <cxxabi.h>

namespace ravix {

namespace {

// Falls back to the raw type name when demangling fails.
std::string DemangledName(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

std::string ExceptionText(const std::string& className, const std::string& message) {
    return "\"ThreadExecute\" raised exception class [" + className + "] with message \"" + message + "\"";
}

} // namespace

TThreadEvent::TThreadEvent(TProc onExecute) : OnExecute(std::move(onExecute)) {}

// Joining the thread from itself, which happens when OnTerminate destroys this object, is not
// possible for std::thread, so the thread is detached in that case.
TThreadEvent::~TThreadEvent() {
    Terminate();
    SetStopFlag();
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
}

void TThreadEvent::Resume() {
    std::lock_guard lock(mutex_);
    // The exchange under the lock lets only the first call create the thread.
    if (started_.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    thread_ = std::thread([this] { Run(); });
}

void TThreadEvent::Run() {
    try {
        // A Terminate issued before the thread got going skips OnExecute, but the finish steps and
        // OnTerminate still run.
        if (OnExecute && !Terminated()) {
            OnExecute(*this);
        }
    } catch (const std::exception& e) {
        if (OnException) {
            OnException(*this, ExceptionText(DemangledName(typeid(e)), e.what()));
        }
    } catch (...) {
        if (OnException) {
            OnException(*this, ExceptionText("unknown", ""));
        }
    }
    {
        // The flag is stored under the mutex so that a WaitFor caller between its predicate check
        // and its wait cannot miss the notification.
        std::lock_guard lock(mutex_);
        finished_.store(true, std::memory_order_release);
    }
    wake_.notify_all();
    // A copy: the handler may destroy this object (and OnTerminate with it).
    TProc onTerminate = OnTerminate;
    if (onTerminate) {
        try {
            onTerminate(*this);
        } catch (...) {
            // A termination handler has nowhere to report to; the thread ends either way.
        }
    }
}

void TThreadEvent::Terminate() {
    {
        std::lock_guard lock(mutex_);
        // Storing under the mutex closes the same missed-wakeup gap for SleepFor.
        terminated_.store(true, std::memory_order_release);
    }
    wake_.notify_all();
}

void TThreadEvent::SetStopFlag() {
    {
        std::lock_guard lock(mutex_);
        stopFlag_.store(true, std::memory_order_release);
    }
    wake_.notify_all();
}

bool TThreadEvent::SleepFor(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    // wait_for returns the predicate's value. The function therefore returns true only when the
    // full duration passed with neither flag set.
    return !wake_.wait_for(lock, duration, [this] { return StopFlag() || Terminated(); });
}

bool TThreadEvent::WaitFor(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    if (!Started()) {
        return true;
    }
    return wake_.wait_for(lock, timeout, [this] { return Finished(); });
}

void TThreadEvent::Join() {
    std::thread::id self = std::this_thread::get_id();
    if (thread_.joinable() && thread_.get_id() != self) {
        thread_.join();
    }
}

} // namespace ravix
