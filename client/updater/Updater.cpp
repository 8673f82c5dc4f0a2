// updater: brings the client folder up to date. See docs/updater.md.
//
// Exit status 0 on every path that ends normally (a second updater included), 1 when an error
// leaves the start-up sequence; the error is shown by the top-level handler.
#include <cstdlib>

#include "client/common/TopLevel.h"
#include "client/updater/src/KsParamStr.h"
#include "client/updater/src/Main_Form.h"
#include "client/updater/src/Main_Proc.h"
#include "client/updater/src/VarsInit.h"

int main() {
    using namespace velm;
    InitVars();
    InitSwitches();
    SetExceptionReporter([](const std::string& className, const std::string& message) {
        ShowMessageBox(className + ": " + message, TMsgBoxKind::Error);
    });
    int status = 0;
    try {
        TMainForm::Start();
    } catch (...) {
        HandleException(std::current_exception());
        status = 1;
    }
    DoneProcess();
    return status;
}
