/*
 * Runs one server request as a job: the request document is stamped and sent, and when the answer
 * is "job started:" with an id, a task on a small thread pool polls the job's status with growing
 * waits and then fetches the answer. The job and its task share the result text, status callback
 * and task pointer under the job's mutex, and the task's cancel token and atomic job id. Control
 * goes from Execute to RunLoop to Start. A waiting start blocks until the task finishes. An
 * asynchronous start gets Complete queued to the main thread, where the result callback may ask
 * for a retry.
 */
#include "client/serverconn/NServerJobs.h"

#include <deque>
#include <functional>
#include <set>
#include <thread>
#include <utility>

#include "client/common/KsComObj.h"
#include "client/common/NXMLUtils.h"
#include "client/common/StrUtils.h"
#include "client/serverconn/HTTPClient.h"
#include "client/serverconn/NError.h"
#include "client/serverconn/NServerMain.h"
#include "client/ui/MainThread.h"

namespace velm {

namespace {

// The answer prefix that carries a server job id: "job started: 42" gives 42 after trimming.
constexpr std::string_view kJobStarted = "job started:";

// Waits in milliseconds, picked by PollWait. The first status request is followed by 200, the
// tenth by 1250, and every request from the 26th on by the last entry, 10000.
const int kPollSchedule[] = {200,  300,  400,  500,  600,  700,  800,  900,  1000,
                             1250, 1500, 1750, 2000, 2500, 3000, 3500, 4000, 4500,
                             5000, 5500, 6000, 6500, 7000, 7500, 8000, 10000};

// Sleeping on the token lets a Cancel end a poll wait at once instead of after the full delay.
class TRealClock : public ITaskClock {
  public:
    void Sleep(std::chrono::milliseconds wait, TCancelToken& token) override {
        token.SleepFor(wait);
    }
};

std::mutex gClockMutex;
std::shared_ptr<ITaskClock> gClock;  // guarded by gClockMutex

// Makes the real clock lazily, also after SetTaskClock(nullptr) cleared it. Handing out a
// shared_ptr copy keeps a running task's clock alive if a test swaps the clock meanwhile.
std::shared_ptr<ITaskClock> Clock() {
    std::lock_guard lock(gClockMutex);
    if (!gClock) {
        gClock = std::make_shared<TRealClock>();
    }
    return gClock;
}

// The small pool the background tasks run on.
class TTaskPool {
  public:
    TTaskPool() {
        // Between 2 and 4 workers. hardware_concurrency may report 0, which std::min keeps at 0
        // and std::max raises to 2; eight cores give 4.
        const unsigned count = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
        for (unsigned i = 0; i < count; ++i) {
            FWorkers.emplace_back([this] { Work(); });
        }
    }
    // The pool is a function-local static, so this runs at process exit.
    ~TTaskPool() {
        {
            std::lock_guard lock(FMutex);
            FStopping = true;
            // Jobs still polling at process end stop at their next wait.
            for (TCancelToken* token : FTokens) {
                token->Cancel();
            }
        }
        FChanged.notify_all();
        // A worker returns only once the queue is empty, so work queued before stopping still runs
        // before join returns.
        for (auto& worker : FWorkers) {
            worker.join();
        }
    }
    void Run(std::function<void()> work) {
        {
            std::lock_guard lock(FMutex);
            FQueue.push_back(std::move(work));
        }
        FChanged.notify_one();
    }
    // A running task's token, cancelled when the pool ends.
    void Register(TCancelToken* token) {
        std::lock_guard lock(FMutex);
        FTokens.insert(token);
    }
    void Unregister(TCancelToken* token) {
        std::lock_guard lock(FMutex);
        FTokens.erase(token);
    }

  private:
    void Work() {
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock lock(FMutex);
                // The predicate absorbs spurious wakeups; once stopping is set, the wait ends but
                // the queued items are drained first.
                FChanged.wait(lock, [this] { return FStopping || !FQueue.empty(); });
                if (FQueue.empty()) {
                    return;
                }
                work = std::move(FQueue.front());
                FQueue.pop_front();
            }
            // Runs outside the lock so other workers can take items and Run can queue meanwhile.
            work();
        }
    }

    std::mutex FMutex;
    std::condition_variable FChanged;
    std::deque<std::function<void()>> FQueue;  // guarded by FMutex
    std::set<TCancelToken*> FTokens;           // guarded by FMutex
    bool FStopping = false;                    // guarded by FMutex
    std::vector<std::thread> FWorkers;
};

TTaskPool& Pool() {
    static TTaskPool pool;
    return pool;
}

}  // namespace

void TCancelToken::Cancel() {
    {
        std::lock_guard lock(FMutex);
        FCancelled = true;
    }
    FChanged.notify_all();
}

bool TCancelToken::Cancelled() const {
    std::lock_guard lock(FMutex);
    return FCancelled;
}

bool TCancelToken::SleepFor(std::chrono::milliseconds wait) {
    std::unique_lock lock(FMutex);
    // wait_for with a predicate returns true when cancelled, at once if already so, and false on
    // timeout; the negation gives true only after a full uncancelled sleep.
    return !FChanged.wait_for(lock, wait, [this] { return FCancelled; });
}

std::shared_ptr<ITaskClock> SetTaskClock(std::shared_ptr<ITaskClock> clock) {
    std::lock_guard lock(gClockMutex);
    auto previous = std::move(gClock);
    gClock = std::move(clock);
    return previous;
}

std::chrono::milliseconds PollWait(int statusRequest) {
    constexpr int count = static_cast<int>(std::size(kPollSchedule));
    // Clamping maps 0 or less to the first wait and anything past 26 to the last: PollWait(0) and
    // PollWait(1) give 200 ms, PollWait(40) gives 10000 ms.
    const int index = std::clamp(statusRequest, 1, count) - 1;
    return std::chrono::milliseconds(kPollSchedule[index]);
}

std::string ExceptionResultText(const std::exception_ptr& error) {
    std::string message;
    std::optional<std::int32_t> code;
    try {
        std::rethrow_exception(error);
    } catch (const ENError& e) {
        message = e.what();
        code = e.Code();
    } catch (const EOleSysError& e) {
        message = e.what();
        code = e.ErrorCode();
    } catch (const EOleException& e) {
        message = e.what();
        code = e.ErrorCode();
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
        message = "Unknown exception";
    }
    // Text already starting with "VELM-" passes through unchanged, without the ERROR wrapper.
    if (message.starts_with("VELM-")) {
        return message;
    }
    const TXMLNode root = NewXMLRoot("ERROR");
    if (code) {
        root.SetAttr("code", std::to_string(*code));
    }
    SetChildCData(root, "MESSAGE", message);
    // For an ENError with message "bad" and code 7, the result is "exception:" followed by an
    // ERROR element with code "7" and a MESSAGE child holding "bad".
    return "exception:" + root.Xml();
}

TNServerJob::TNServerJob(TNServer* server, TXMLNode taskDoc, int flags)
    : FServer(server), FTaskDoc(std::move(taskDoc)), FFlags(flags) {}

std::shared_ptr<TNServerJob> TNServerJob::Create(TNServer* server, TXMLNode taskDoc, int flags) {
    // The constructor is private, so every job is owned by a shared_ptr; shared_from_this in
    // Start, RunLoop and Complete depends on that.
    return std::shared_ptr<TNServerJob>(new TNServerJob(server, std::move(taskDoc), flags));
}

bool TNServerJob::IsRunning() const {
    return ThreadTask() != nullptr;
}

std::string TNServerJob::GetResultData() const {
    std::lock_guard lock(FMutex);
    return FResultData;
}

void TNServerJob::SetResultData(std::string data) {
    std::lock_guard lock(FMutex);
    FResultData = std::move(data);
}

std::string TNServerJob::TakeResultData() {
    std::lock_guard lock(FMutex);
    return std::exchange(FResultData, std::string());
}

TNServerJobStatusProc TNServerJob::GetStatusProc() const {
    std::lock_guard lock(FMutex);
    return FStatusProc;
}

void TNServerJob::SetStatusProc(TNServerJobStatusProc proc) {
    std::lock_guard lock(FMutex);
    FStatusProc = std::move(proc);
}

std::shared_ptr<TNServerJobThreadTask> TNServerJob::ThreadTask() const {
    std::lock_guard lock(FMutex);
    return FThreadTask;
}

void TNServerJob::ForgetThreadTask() {
    std::lock_guard lock(FMutex);
    FThreadTask = nullptr;
}

std::int32_t TNServerJob::GetJobID() const {
    auto task = ThreadTask();
    // -1 without a task, and also while an asynchronous task has not yet sent the request.
    return task ? task->FJob_ID.load() : -1;
}

void TNServerJob::Execute(bool wait, TNServerJobResultProc resultProc) {
    FResultProc = std::move(resultProc);
    if (FTaskDoc) {
        // Stamping happens once per Execute; an asynchronous execution also gets a timeout of 1000
        // unless the document has one.
        StampRequest(FTaskDoc, !wait, FServer && FServer->ServerCompression());
    }
    RunLoop(wait);
}

void TNServerJob::RunLoop(bool wait) {
    bool retry = false;
    do {
        retry = false;
        if (FTaskDoc) {
            // A repeat goes out with the document as the handlers left it and a fresh code.
            FTaskDoc.SetAttr("TRUST_CODE", ComputeTrustCode(FTaskDoc));
        }
        Start(wait);
        // The result callback is called here only when no task is left after Start: after a
        // waiting start, or when a send on the calling thread gave no job id. A running
        // asynchronous task reports through Complete instead. Setting `retry` repeats the start.
        if (!IsRunning() && FResultProc) {
            FResultProc(shared_from_this(), retry);
        }
    } while (retry);
}

void TNServerJob::Start(bool wait) {
    if (!FServer) {
        throw Exception("Server connection is not initialized");
    }
    FServer->CheckInit();
    FRequest = FTaskDoc ? FTaskDoc.Xml() : std::string();
    std::shared_ptr<TNServerJobThreadTask> task;
    // Flag bit 1 or waiting sends here on the calling thread. An id of -1 means the answer or
    // error text in the result data is final, and no task is made.
    if (wait || (FFlags & 1)) {
        SetResultData({});
        const std::int32_t id = Send(FRequest);
        if (id != -1) {
            task = std::make_shared<TNServerJobThreadTask>(shared_from_this(), id, wait);
        }
    } else {
        // Otherwise the background task sees -1 and sends first.
        task = std::make_shared<TNServerJobThreadTask>(shared_from_this(), -1, wait);
    }
    if (!task) {
        return;
    }
    {
        std::lock_guard lock(FMutex);
        // Stored before the task starts, so IsRunning, Cancel and GetJobID see it even if a worker
        // picks the task up at once.
        FThreadTask = task;
    }
    task->Start();
    if (wait) {
        // Blocks until the completion events set Finished; an exception that escaped the
        // background body is rethrown here on the caller's thread.
        WaitOnMainThread([&] { return task->Finished(); });
        ForgetThreadTask();
        if (auto error = task->Error()) {
            std::rethrow_exception(error);
        }
    }
}

std::int32_t TNServerJob::Send(const std::string& request) {
    std::int32_t id = -1;
    try {
        std::string answer;
        // A sent-ahead outcome stands in for one send only; resetting it makes a retry send for
        // real.
        if (FSentAhead) {
            answer = std::move(*FSentAhead);
            FSentAhead.reset();
        } else {
            FServer->ProcessJob(request, answer);
        }
        if (std::string_view(answer).starts_with(kJobStarted)) {
            id = StrToInt(Trim(std::string_view(answer).substr(kJobStarted.size())));
        }
        SetResultData(std::move(answer));
    } catch (...) {
        SetResultData(ExceptionResultText(std::current_exception()));
        id = -1;
    }
    return id;
}

void TNServerJob::DoRun(TNServerJobThreadTask& task) {
    if (task.FJob_ID == -1) {
        SetResultData({});
        task.FJob_ID = Send(FRequest);
    }
    const std::int32_t id = task.FJob_ID;
    if (id >= 0) {
        auto clock = Clock();
        // Cancellation is checked before each status request; `request` counts from 1 to pick the
        // wait.
        for (int request = 1; !task.FToken.Cancelled(); ++request) {
            TNServerJobStatus status;
            try {
                FServer->GetJobStatus(id, status);
            } catch (...) {
                SetResultData(ExceptionResultText(std::current_exception()));
                break;
            }
            if (auto statusProc = GetStatusProc()) {
                // The callback runs on the main thread and this thread waits for it; an exception
                // it throws is not caught here and ends the task as its error.
                RunOnMainThread([&] { statusProc(status); });
            }
            // Done when completion reaches the work amount: 5 of 5 fetches, 4 of 5 waits, and 0 of
            // 0 counts as done on the first request.
            if (status.globalCompletionStatus >= status.globalWorkAmount) {
                try {
                    std::string data;
                    FServer->FetchJob(id, data);
                    SetResultData(std::move(data));
                } catch (...) {
                    SetResultData(ExceptionResultText(std::current_exception()));
                }
                break;
            }
            clock->Sleep(PollWait(request), task.FToken);
        }
    }
}

void TNServerJob::Complete() {
    // Runs on the main thread from the queued completion; a retry starts a new asynchronous round
    // that reports back here again.
    bool retry = false;
    if (FResultProc) {
        FResultProc(shared_from_this(), retry);
    }
    if (retry) {
        RunLoop(false);
    }
}

void TNServerJob::Wait() {
    auto task = ThreadTask();
    if (!task) {
        return;
    }
    WaitOnMainThread([&] { return task->Finished(); });
    ForgetThreadTask();
}

void TNServerJob::Cancel() {
    auto task = ThreadTask();
    if (!task) {
        return;
    }
    // CancelJob goes out whenever a background task exists, with -1 while the task has not yet
    // learnt the server's id; the task is cancelled even when the server refuses.
    try {
        FServer->CancelJob(task->FJob_ID);
    } catch (...) {
        task->FToken.Cancel();
        throw;
    }
    task->FToken.Cancel();
}

void TNServerJobThreadTask::Start() {
    // The lambda holds a shared_ptr to the task, keeping it alive until Run returns even after the
    // job has forgotten it.
    Pool().Run([self = shared_from_this()] { self->Run(); });
}

std::exception_ptr TNServerJobThreadTask::Error() const {
    std::lock_guard lock(FMutex);
    return FError;
}

void TNServerJobThreadTask::Run() {
    Pool().Register(&FToken);
    try {
        FJob->DoRun(*this);
    } catch (...) {
        std::lock_guard lock(FMutex);
        FError = std::current_exception();
    }
    // Unregistered before the completion events, so the pool keeps no pointer to a token that is
    // freed with the task.
    Pool().Unregister(&FToken);
    ProcessCompleteEvents();
}

void TNServerJobThreadTask::ProcessCompleteEvents() {
    // Moving the job out breaks the cycle of job holding task and task holding job, so both can be
    // freed.
    auto job = std::move(FJob);
    const auto error = Error();
    const bool cancelled = FToken.Cancelled();
    // For a waiting start, Start forgets the task and rethrows. Here the task is forgotten before
    // anything is queued, so IsRunning is false when Complete or the rethrow runs.
    if (!FWait) {
        job->ForgetThreadTask();
        if (error) {
            QueueToMainThread([job, error] { std::rethrow_exception(error); });
        } else if (!cancelled) {
            // A cancelled job has no answer to hand over.
            QueueToMainThread([job] { job->Complete(); });
        }
    }
    // Set last; WakeMainThread lets a WaitOnMainThread loop re-check it.
    FFinished = true;
    WakeMainThread();
}

}  // namespace velm
