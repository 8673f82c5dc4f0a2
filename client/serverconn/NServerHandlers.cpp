/*
 * Supplies the client's reactions to server errors and the error dialog they use;
 * InstallNServerHandlers puts them into TNServerErrorHandlers. A handler marks the error handled
 * and may set redo so the job runs again. The two session handlers find the session through the
 * job, falling back to GlobalServer when there is none. They act only while holding the session's
 * interactive lock; when the lock cannot be taken they return and leave the error unhandled.
 */
#include "client/serverconn/NServerHandlers.h"

#include "client/serverconn/NError.h"
#include "client/serverconn/NServerMain.h"
#include "client/serverconn/NServerResult.h"
#include "client/ui/Dialogs.h"
#include "client/ui/Dlgs.h"

namespace velm {

namespace {

TNServer* SessionOf(const INServerJobPtr& job) {
    TNServer* server = job ? job->GetServer() : nullptr;
    return server ? server : GlobalServer;
}

// Runs the call while holding the session's interactive lock; false when the lock is taken.
template <typename Call>
bool WithInteractiveLock(TNServer& server, Call&& call) {
    if (!server.AcquireInteractive()) {
        return false;
    }
    try {
        call();
    } catch (...) {
        // The lock is given back on an exception too, so a failing dialog does not leave the
        // session locked.
        server.EnableInteractive();
        throw;
    }
    server.EnableInteractive();
    return true;
}

void DefaultHandler(const INServerJobPtr& job, const INServerErrorPtr& error, bool& redo) {
    // A non-ignorable error returns unhandled, so the caller's raise still applies to it.
    if (!error->GetIgnorable()) {
        return;
    }
    const int answer = ShowNErrorDlg(*error);
    if (answer != mrCancel && job) {
        error->AssignIgnoreParams(*job, answer == mrYesToAll);
        redo = true;
    }
    // Marked handled even on cancel, so Handle raises the silent abort rather than the ENError.
    error->SetHandled(true);
}

void CloseApplicationHandler(const INServerJobPtr& job, const INServerErrorPtr& error, bool&) {
    TNServer* server = SessionOf(job);
    if (!server) {
        return;
    }
    WithInteractiveLock(*server, [&] {
        Dialogs()->CloseMainWindow();
        error->SetHandled(true);
    });
}

void LostConnectionHandler(const INServerJobPtr& job, const INServerErrorPtr& error, bool& redo) {
    TNServer* server = SessionOf(job);
    if (!server || !server->Active()) {
        return;
    }
    WithInteractiveLock(*server, [&] {
        // Marked handled before the question is asked, so refusing the repeat also ends in the
        // silent abort.
        error->SetHandled(true);
        if (TDlg::Confirm(std::string(kNoServerConnection) + "\r\r" + kTryToRestore, false)) {
            redo = true;
        }
    });
}

}  // namespace

int ShowNErrorDlg(const INServerError& error) {
    TNErrorDlgData data;
    data.ResponseData = error.GetResponseData();
    data.Message = error.GetMessage();
    data.ExInfo = error.GetExInfo();
    data.CanIgnore = error.GetIgnorable();
    // Ignore all is offered only when the error carries ignore parameters.
    data.CanIgnoreAll = error.HasIgnoreParams();
    return Dialogs()->ShowNErrorDlg(data);
}

void InstallNServerHandlers() {
    TNServerErrorHandlers::SetDefaultHandler(DefaultHandler);
    TNServerErrorHandlers::RegisterHandler(8, CloseApplicationHandler);
    TNServerErrorHandlers::RegisterHandler(E_ABORT, LostConnectionHandler);
}

}  // namespace velm
