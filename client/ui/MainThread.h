// The main (user-interface) thread and the calls brought to it from background threads.
//
// Two kinds of calls exist: `RunOnMainThread` runs a function on the main thread while the
// calling thread waits for it (its exception is raised again in the caller), and
// `QueueToMainThread` leaves a function to run the next time the main thread serves its queue.
// Whatever event loop the program runs serves both: the headless loops here call
// `ProcessMainThreadQueue`, and a graphical loop calls `ServeMainThreadCalls` when
// `SetMainThreadWakeUp`'s hook tells it that work is waiting.
//
// A main thread that waits for a background task must keep serving the waiting calls
// (`WaitOnMainThread`), otherwise a background task that needs the main thread would never end.
// With a graphical loop installed (`SetMainThreadPump`) such a wait also keeps the windows alive:
// it pumps the loop's events instead of sleeping.
// All functions are thread-safe.
#pragma once

#include <functional>

namespace velm {

// The thread that started the process is the main thread; a test may name another one.
void SetMainThread();
bool IsMainThread();

// Runs the function on the main thread and waits for it; runs it directly on the main thread.
void RunOnMainThread(const std::function<void()>& call);
// Leaves the function for the main thread and returns at once.
void QueueToMainThread(std::function<void()> call);
// On the main thread: runs the waiting calls of both kinds, in their order. Returns how many ran.
// An exception of a queued call reaches the caller after the calls before it have run.
int ProcessMainThreadQueue();
// On the main thread: waits until `done` returns true, serving RunOnMainThread calls (and, with
// `serveQueue`, queued calls) meanwhile. `done` is checked after each call and whenever
// `WakeMainThread` is called. Elsewhere: waits for `done` alone.
void WaitOnMainThread(const std::function<bool()>& done, bool serveQueue = false);
// Tells a waiting main thread to check its condition again.
void WakeMainThread();
// A graphical event loop installs a hook that makes it call ProcessMainThreadQueue soon; the
// hook is called from the thread that adds the work.
void SetMainThreadWakeUp(std::function<void()> hook);
// Installed by a graphical loop: `pump(waitMs)` handles the pending events of the loop, waiting at
// most waitMs for one when none is pending. An empty pump restores the sleeping waits.
void SetMainThreadPump(std::function<void(int waitMs)> pump);
// On the main thread: handles the pending events of the graphical loop, if one is installed.
// The message pumps of long work call it so that windows repaint and buttons answer.
void PumpPendingEvents();
// For the graphical loop's handler of the wake-up: runs the synchronous calls, and the queued
// calls too unless the main thread is inside a wait that does not serve them (as in
// `WaitOnMainThread` without `serveQueue`). Returns how many ran.
int ServeMainThreadCalls();

}  // namespace velm
