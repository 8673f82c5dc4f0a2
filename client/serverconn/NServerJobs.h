// Jobs: one execution of a request. A job stamps the request envelope, sends the request, and
// when the server answers "job started:" follows the server job from a background task that
// polls its status on a schedule and then fetches the answer.
//
// Threads: a job is created and executed on the main thread. Its background task runs on a
// small pool; it calls the session's ProcessJob, GetJobStatus and FetchJob, brings status
// callbacks to the main thread with RunOnMainThread (waiting for them), and queues the
// completion of an asynchronous execution to the main thread. The poll waits come from the
// task clock, which tests replace so that no test sleeps.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/serverconn/NServerIntf.h"

namespace velm {

// Cancellation of a background task; a cancelled task's sleeps end at once.
class TCancelToken {
  public:
    void Cancel();
    bool Cancelled() const;
    // Sleeps for the time unless cancelled meanwhile; false when cancelled.
    bool SleepFor(std::chrono::milliseconds wait);

  private:
    mutable std::mutex FMutex;
    std::condition_variable FChanged;
    bool FCancelled = false;  // guarded by FMutex
};

// The time source of the poll schedule.
class ITaskClock {
  public:
    virtual ~ITaskClock() = default;
    // Called on the background thread between two status requests.
    virtual void Sleep(std::chrono::milliseconds wait, TCancelToken& token) = 0;
};
// Replaces the clock (nullptr: the real one); returns the previous one.
std::shared_ptr<ITaskClock> SetTaskClock(std::shared_ptr<ITaskClock> clock);

// The wait after the n-th status request of one server job (n counts from 1).
std::chrono::milliseconds PollWait(int statusRequest);

// The answer text made on the client for a failed call: the message itself when it begins with
// "VELM-", else "exception:" and an ERROR element (code for server and COM errors, MESSAGE).
std::string ExceptionResultText(const std::exception_ptr& error);

class TNServerJobThreadTask;

class TNServerJob : public INServerJob, public std::enable_shared_from_this<TNServerJob> {
  public:
    // Flag bit 1: send the request on the calling thread first.
    static std::shared_ptr<TNServerJob> Create(TNServer* server, TXMLNode taskDoc, int flags);

    TNServer* GetServer() const override { return FServer; }
    TXMLNode GetTaskDoc() const override { return FTaskDoc; }
    void SetTaskDoc(TXMLNode doc) override { FTaskDoc = std::move(doc); }
    bool IsRunning() const override;
    std::string GetResultData() const override;
    void SetResultData(std::string data) override;
    std::string TakeResultData() override;
    TNServerJobStatusProc GetStatusProc() const override;
    void SetStatusProc(TNServerJobStatusProc proc) override;
    std::vector<INServerErrorPtr>& GetErrorList() override { return FErrorList; }
    void Execute(bool wait, TNServerJobResultProc resultProc) override;
    void Wait() override;
    void Cancel() override;
    std::int32_t GetJobID() const override;
    int Flags() const { return FFlags; }
    // The outcome of a sending made ahead (TNServer::SendAhead) takes the place of the first
    // sending of the next execution.
    void SetSentAhead(std::string outcome) { FSentAhead = std::move(outcome); }

    // The body of the background task.
    void DoRun(TNServerJobThreadTask& task);
    // The completion of an asynchronous execution, on the main thread.
    void Complete();

  private:
    TNServerJob(TNServer* server, TXMLNode taskDoc, int flags);
    void RunLoop(bool wait);
    void Start(bool wait);
    // Sends the request; the server job id of a "job started:" answer, else -1.
    std::int32_t Send(const std::string& request);
    std::shared_ptr<TNServerJobThreadTask> ThreadTask() const;

  public:
    // The background task is over; the job no longer runs.
    void ForgetThreadTask();

  private:
    TNServer* FServer;
    TXMLNode FTaskDoc;
    mutable std::mutex FMutex;
    std::string FResultData;                             // guarded by FMutex
    TNServerJobStatusProc FStatusProc;                   // guarded by FMutex
    TNServerJobResultProc FResultProc;                   // main thread
    std::shared_ptr<TNServerJobThreadTask> FThreadTask;  // guarded by FMutex
    int FFlags;
    std::vector<INServerErrorPtr> FErrorList;  // main thread
    std::string FRequest;                      // the text being sent
    std::optional<std::string> FSentAhead;     // main thread
};

// The background task of one job start.
class TNServerJobThreadTask : public std::enable_shared_from_this<TNServerJobThreadTask> {
  public:
    TNServerJobThreadTask(std::shared_ptr<TNServerJob> job, std::int32_t jobID, bool wait)
        : FJob_ID(jobID), FJob(std::move(job)), FWait(wait) {}
    void Start();
    bool Finished() const { return FFinished; }
    // The exception that escaped the body (a failing status callback, for example).
    std::exception_ptr Error() const;

    std::atomic<std::int32_t> FJob_ID;
    TCancelToken FToken;

  private:
    void Run();
    void ProcessCompleteEvents();

    std::shared_ptr<TNServerJob> FJob;  // dropped after the completion events
    const bool FWait;
    std::atomic<bool> FFinished{false};
    mutable std::mutex FMutex;
    std::exception_ptr FError;  // guarded by FMutex
};

}  // namespace velm
