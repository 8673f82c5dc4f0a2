#include "client/ui/MainThread.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace velm {

namespace {

struct TSyncCall {
    std::function<void()> call;
    bool done = false;
    std::exception_ptr error;
};

struct TMainThreadState {
    std::mutex mutex;
    std::condition_variable changed;
    std::thread::id mainThread = std::this_thread::get_id();
    std::deque<std::shared_ptr<TSyncCall>> syncCalls;  // guarded by mutex
    std::deque<std::function<void()>> queuedCalls;     // guarded by mutex
    std::function<void()> wakeUp;                      // guarded by mutex
    unsigned long long wakeCount = 0;                  // guarded by mutex
};

TMainThreadState& State() {
    static TMainThreadState state;
    return state;
}

// Created during static initialisation, which runs on the thread that starts the process.
[[maybe_unused]] const bool kMainThreadNoted = (State(), true);

void CallWakeUpHook(std::unique_lock<std::mutex>& lock) {
    auto hook = State().wakeUp;
    lock.unlock();
    if (hook) {
        hook();
    }
}

// Runs the waiting synchronous calls; the lock is released around each call.
bool RunSyncCalls(std::unique_lock<std::mutex>& lock) {
    auto& state = State();
    bool ran = false;
    while (!state.syncCalls.empty()) {
        auto item = state.syncCalls.front();
        state.syncCalls.pop_front();
        lock.unlock();
        try {
            item->call();
        } catch (...) {
            item->error = std::current_exception();
        }
        lock.lock();
        item->done = true;
        state.changed.notify_all();
        ran = true;
    }
    return ran;
}

}  // namespace

void SetMainThread() {
    std::lock_guard lock(State().mutex);
    State().mainThread = std::this_thread::get_id();
}

bool IsMainThread() {
    std::lock_guard lock(State().mutex);
    return State().mainThread == std::this_thread::get_id();
}

void RunOnMainThread(const std::function<void()>& call) {
    if (IsMainThread()) {
        call();
        return;
    }
    auto& state = State();
    auto item = std::make_shared<TSyncCall>();
    item->call = call;
    std::unique_lock lock(state.mutex);
    state.syncCalls.push_back(item);
    state.changed.notify_all();
    CallWakeUpHook(lock);
    lock.lock();
    state.changed.wait(lock, [&] { return item->done; });
    if (item->error) {
        std::rethrow_exception(item->error);
    }
}

void QueueToMainThread(std::function<void()> call) {
    auto& state = State();
    std::unique_lock lock(state.mutex);
    state.queuedCalls.push_back(std::move(call));
    state.changed.notify_all();
    CallWakeUpHook(lock);
}

int ProcessMainThreadQueue() {
    auto& state = State();
    int count = 0;
    std::unique_lock lock(state.mutex);
    for (;;) {
        if (RunSyncCalls(lock)) {
            ++count;
            continue;
        }
        if (state.queuedCalls.empty()) {
            break;
        }
        auto call = std::move(state.queuedCalls.front());
        state.queuedCalls.pop_front();
        lock.unlock();
        ++count;
        call();  // an exception leaves the rest of the queue for the next round
        lock.lock();
    }
    return count;
}

void WaitOnMainThread(const std::function<bool()>& done, bool serveQueue) {
    auto& state = State();
    const bool onMain = IsMainThread();
    std::unique_lock lock(state.mutex);
    for (;;) {
        if (onMain) {
            RunSyncCalls(lock);
            if (serveQueue && !state.queuedCalls.empty()) {
                lock.unlock();
                ProcessMainThreadQueue();
                lock.lock();
                continue;
            }
        }
        const auto seen = state.wakeCount;
        lock.unlock();
        if (done()) {
            return;
        }
        lock.lock();
        state.changed.wait(lock, [&] {
            return state.wakeCount != seen ||
                   (onMain &&
                    (!state.syncCalls.empty() || (serveQueue && !state.queuedCalls.empty())));
        });
    }
}

void WakeMainThread() {
    auto& state = State();
    std::lock_guard lock(state.mutex);
    ++state.wakeCount;
    state.changed.notify_all();
}

void SetMainThreadWakeUp(std::function<void()> hook) {
    std::lock_guard lock(State().mutex);
    State().wakeUp = std::move(hook);
}

}  // namespace velm
