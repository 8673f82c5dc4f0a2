// updater: brings the client folder up to date. See docs/updater.md.
//
// Exit status 0 on every path that ends normally (a second updater included), 1 when an error
// leaves the start-up sequence; the error is shown by the top-level handler. With a display the
// windows are shown; without one everything runs headless (see client/ui/wx/GraphicalUI.h).
#include <cstdlib>

#include "client/common/TopLevel.h"
#include "client/ui/wx/GraphicalUI.h"
#include "client/updater/src/KsParamStr.h"
#include "client/updater/src/Main_Form.h"
#include "client/updater/src/Main_Proc.h"
#include "client/updater/src/VarsInit.h"
#include "client/updater/wx/UpdaterWindows.h"
#include "data/Icons.h"

int main() {
    using namespace velm;
    InitVars();
    InitSwitches();
    SetExceptionReporter([](const std::string& className, const std::string& message) {
        ShowMessageBox(TopLevelErrorText(className, message), TMsgBoxKind::Error);
    });
    // The one place that decides between the windows and the headless forms.
    if (InitGraphicalUI(ApplicationTitle)) {
        SetApplicationIcon(kUpdaterIconSvg);
        InstallUpdaterWindows();
    }
    int status = 0;
    try {
        TMainForm::Start();
    } catch (...) {
        HandleException(std::current_exception());
        status = 1;
    }
    DoneProcess();
    DoneGraphicalUI();
    return status;
}
