// The client's built-in reactions to server errors, installed into the handler registry at
// start: the default handler offers to ignore an ignorable error and repeat the job, code 8
// closes the application's main window, and a lost connection (E_ABORT) offers to repeat the
// request. Main thread only.
#pragma once

#include "client/serverconn/NServerIntf.h"

namespace velm {

// Installs the built-in handlers (again, replacing whatever the slots held).
void InstallNServerHandlers();

// The server error dialog for the error: mrYes, mrYesToAll or mrCancel.
int ShowNErrorDlg(const INServerError& error);

inline constexpr const char* kNoServerConnection = "Нет соединения с сервером приложений.";
inline constexpr const char* kTryToRestore = "Попробовать восстановить?";

}  // namespace velm
