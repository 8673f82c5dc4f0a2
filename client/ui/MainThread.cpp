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
    std::function<void(int)> pump;                     // guarded by mutex
    unsigned long long wakeCount = 0;                  // guarded by mutex
    // Waits in progress on the main thread that hold the queued calls back; main thread only.
    int queueHeld = 0;
};

// How long a pumping wait sleeps in the loop at most before it looks at its condition again,
// in case a wake-up got lost between the check and the sleep.
constexpr int kPumpWaitMs = 50;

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

// Keeps the count of waits that hold the queued calls back; a wait that serves them lets them
// through again for its duration.
class TQueueHold {
  public:
    TQueueHold(bool onMain, bool serveQueue) : onMain_(onMain), saved_(State().queueHeld) {
        if (onMain_) {
            State().queueHeld = serveQueue ? 0 : saved_ + 1;
        }
    }
    ~TQueueHold() {
        if (onMain_) {
            State().queueHeld = saved_;
        }
    }
    TQueueHold(const TQueueHold&) = delete;
    TQueueHold& operator=(const TQueueHold&) = delete;

  private:
    bool onMain_;
    int saved_;
};

void WaitOnMainThread(const std::function<bool()>& done, bool serveQueue) {
    auto& state = State();
    const bool onMain = IsMainThread();
    TQueueHold hold(onMain, serveQueue);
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
        auto pump = onMain ? state.pump : std::function<void(int)>();
        lock.unlock();
        if (done()) {
            return;
        }
        if (pump) {
            // The loop's wake-up handler serves the calls; this wait only keeps events flowing.
            pump(kPumpWaitMs);
            lock.lock();
            continue;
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
    std::unique_lock lock(state.mutex);
    ++state.wakeCount;
    state.changed.notify_all();
    if (state.pump) {
        // A pumping wait sleeps in the graphical loop, which only the loop's own wake-up ends.
        CallWakeUpHook(lock);
    }
}

void SetMainThreadWakeUp(std::function<void()> hook) {
    std::lock_guard lock(State().mutex);
    State().wakeUp = std::move(hook);
}

void SetMainThreadPump(std::function<void(int waitMs)> pump) {
    std::lock_guard lock(State().mutex);
    State().pump = std::move(pump);
}

void PumpPendingEvents() {
    std::unique_lock lock(State().mutex);
    auto pump = State().pump;
    lock.unlock();
    if (pump && IsMainThread()) {
        pump(0);
    }
}

int ServeMainThreadCalls() {
    auto& state = State();
    if (state.queueHeld == 0) {
        return ProcessMainThreadQueue();
    }
    std::unique_lock lock(state.mutex);
    return RunSyncCalls(lock) ? 1 : 0;
}

}  // namespace velm
