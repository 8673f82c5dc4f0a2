/*
 * Runs a task's request element through its session and gives the outcome to the caller in the
 * form each Exec overload asks for. Every overload ends in Run, which wraps the caller's callback
 * in one result callback for the session's ExecJob. That callback either takes the job's error
 * through the caller and the handler registry, or calls a plain job callback. If the job is still
 * running when ExecJob returns and the flags ask for it, Run also shows a status window that the
 * job's status reports update. Both callbacks and Run share one TExecState.
 */
#include "client/serverconn/NServerExec.h"

#include "client/common/NXMLUtils.h"
#include "client/serverconn/NServerMain.h"
#include "client/serverconn/NServerResult.h"
#include "client/ui/Dialogs.h"
#include "client/ui/StatusForm.h"

namespace velm {

namespace {

// What the result callback of one Exec holds: the caller's callback and the status window.
struct TExecState {
    // Used only when JobProc is empty, which is also when the error path runs.
    TNServerTaskResultProc TaskProc;
    TNServerJobResultProc JobProc;
    // Set only while Run shows the window. Both callbacks check it for null because reports and
    // the result can arrive before the window is created or after it is released.
    std::shared_ptr<IStatusForm> StatusForm;
};

void UpdateStatus(IStatusForm& form, const TNServerJobStatus& status) {
    form.SetInfo(status.globalTaskName);
    // A progress bar appears only for more than one unit of work. With globalWorkAmount 1, the
    // window shows just the task name.
    form.SetProgressMode(status.globalWorkAmount > 1);
    if (form.GetProgressMode()) {
        form.SetMax(status.globalWorkAmount);
        form.SetPosition(status.globalCompletionStatus);
    }
}

}  // namespace

TXMLValue TNServerTask::GetAttribute(const std::string& name) const {
    TXMLValue value;
    GetAttr(FDoc, name, value);
    return value;
}

void TNServerTask::SetAttribute(const std::string& name, const std::string& value) {
    FDoc.SetAttr(name, value);
}

TXMLValue TNServerTask::GetChildCData(const std::string& name) const {
    return velm::GetChildCData(FDoc, name);
}

void TNServerTask::SetChildCData(const std::string& name, const std::string& value) {
    velm::SetChildCData(FDoc, name, value);
}

void TNServerTask::Run(bool wait, int flags, INServerJobPtr& job, TNServerTaskResultProc taskProc,
                       TNServerJobResultProc jobProc, std::optional<std::string> sentAhead) {
    auto state = std::make_shared<TExecState>();
    state->TaskProc = std::move(taskProc);
    state->JobProc = std::move(jobProc);
    // An empty JobProc selects the error path. This is why ExecJobResult passes a no-op callback
    // rather than an empty one.
    const bool handleErrors = !state->JobProc;
    // Holds the state weakly only through the job; the state lives as long as the job.
    TNServerJobResultProc resultProc = [state, handleErrors](const INServerJobPtr& finished,
                                                             bool& retry) {
        // Copied first, so Run releasing the window while this callback runs cannot drop it here.
        auto form = state->StatusForm;
        if (form) {
            form->Hide();
        }
        try {
            if (handleErrors) {
                INServerErrorPtr error;
                ExtractJobError(*finished, error);
                if (state->TaskProc) {
                    state->TaskProc(finished, error, retry);
                }
                // If the caller's callback neither handled the error nor chose to retry, the error
                // goes to the handler registry. The registry may set retry, or it may raise.
                if (!retry && error && !error->GetHandled()) {
                    error->Handle(finished, retry, true);
                }
            } else if (state->JobProc) {
                state->JobProc(finished, retry);
            }
        } catch (...) {
            if (form) {
                form->Close();
            }
            throw;
        }
        if (form) {
            // A retry runs the job again, so the window comes back for its progress.
            if (retry) {
                form->Show();
            } else {
                form->Close();
            }
        }
    };
    FServer->ExecJob(FDoc, wait, resultProc, job, std::move(sentAhead));
    // A synchronous job that has already finished has no background task, so it gets no window.
    // The default flags, 0xF0, include both the window bit and the modal bit.
    if (job->IsRunning() && (flags & kExecStatusWindow)) {
        job->SetStatusProc([state](const TNServerJobStatus& status) {
            if (state->StatusForm) {
                UpdateStatus(*state->StatusForm, status);
            }
        });
        // Created after the status proc is set. Reports that arrive before this see a null form
        // and are skipped.
        state->StatusForm = CreateStatusForm(flags >> 6);
        // Returning releases the window, whatever happened while it was shown.
        struct ReleaseWindow {
            TExecState& state;
            ~ReleaseWindow() { state.StatusForm = nullptr; }
        } release{*state};
        if (flags & kExecModalStatus) {
            // A modal window returns only when it is closed. Closing it with cancel cancels the
            // job.
            if (state->StatusForm->ShowModal() == mrCancel) {
                job->Cancel();
            }
        } else {
            state->StatusForm->Show();
        }
    }
}

void TNServerTask::Exec(bool wait, int flags, INServerJobPtr& job,
                        TNServerTaskResultProc resultProc) {
    Run(wait, flags, job, std::move(resultProc), nullptr);
}

void TNServerTask::ExecResultData(bool wait, int flags, INServerJobPtr& job,
                                  TNServerResultDataProc resultProc) {
    Exec(wait, flags, job,
         [resultProc = std::move(resultProc)](const INServerJobPtr& finished,
                                              const INServerErrorPtr& error, bool&) {
             if (resultProc) {
                 resultProc(finished->GetResultData(), error);
             }
         });
}

void TNServerTask::Exec(bool wait, int flags, std::string& data) {
    ExecForText(wait, flags, data, std::nullopt);
}

void TNServerTask::ExecForText(bool wait, int flags, std::string& data,
                               std::optional<std::string> sentAhead) {
    // Shared with the callback because the answer arrives inside Run. If the job is still running
    // when Run returns, data stays empty.
    auto stored = std::make_shared<std::string>();
    INServerJobPtr job;
    Run(
        wait, flags, job,
        // The answer is read once, here: it leaves the job rather than being copied.
        [stored](const INServerJobPtr& finished, const INServerErrorPtr&, bool&) {
            *stored = finished->TakeResultData();
        },
        nullptr, std::move(sentAhead));
    data = std::move(*stored);
}

void TNServerTask::Exec(bool wait, TNServerTaskResultProc resultProc, INServerJobPtr& job) {
    Exec(wait, kExecDefaultFlags, job, std::move(resultProc));
}

void TNServerTask::ExecResultData(bool wait, TNServerResultDataProc resultProc,
                                  INServerJobPtr& job) {
    ExecResultData(wait, kExecDefaultFlags, job, std::move(resultProc));
}

void TNServerTask::ExecResultData(bool wait, TNServerResultDataProc resultProc) {
    INServerJobPtr job;
    ExecResultData(wait, kExecDefaultFlags, job, std::move(resultProc));
}

void TNServerTask::Exec(std::string& data) {
    Exec(true, kExecDefaultFlags, data);
}

TXMLNode TNServerTask::Exec() {
    std::string data;
    Exec(data);
    return GetXMLRoot(data);
}

void TNServerTask::ExecSentAhead(std::string outcome, std::string& data) {
    ExecForText(true, kExecDefaultFlags, data, std::move(outcome));
}

void TNServerTask::ExecJobResult(bool wait, int flags, INServerJobPtr& job,
                                 TNServerJobResultProc resultProc) {
    // An empty callback would send Run down the error path. The no-op keeps errors away from the
    // handler registry.
    if (!resultProc) {
        resultProc = [](const INServerJobPtr&, bool&) {};
    }
    Run(wait, flags, job, nullptr, std::move(resultProc));
}

}  // namespace velm
