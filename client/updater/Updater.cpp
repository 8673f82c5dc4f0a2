// updater: brings the client folder up to date. See docs/updater.md.
//
// Exit status 0 on every path that ends normally (a second updater included), 1 when an error
// leaves the start-up sequence; the error is shown by the top-level handler. With a display the
// windows are shown; without one everything runs headless (see client/ui/wx/GraphicalUI.h).
//
// "--help" or "--version" as the one argument is answered on standard output and nothing else
// happens; every other command line belongs to the updater's own switches, which ignore what
// they do not know and pass it on to the restarted client.
#include <cstdlib>

#include "client/common/TopLevel.h"
#include "client/ui/wx/GraphicalUI.h"
#include "client/updater/src/KsParamStr.h"
#include "client/updater/src/Main_Form.h"
#include "client/updater/src/Main_Proc.h"
#include "client/updater/src/VarsInit.h"
#include "client/updater/wx/UpdaterWindows.h"
#include "data/Icons.h"
#include "tools/common/ToolSwitches.h"

namespace {

constexpr char kHelp[] =
    "updater: brings the folder of the Velm client up to date.\n"
    "\n"
    "usage: updater [/UPDATEMODE] [/UPDATEKIND:N] [/UPDATESHAREPATH:DIR] [/ROOTPROCESS:PID]\n"
    "               [/INI:FILE] [/PREFIX:P] [/REGNAME:R] [/CACHE:C] [/INSTANCE]\n"
    "       updater --help | --version\n"
    "\n"
    "It updates the folder it sits in, from the server of the client INI (Velm2Clnt.ini\n"
    "beside it) or from a share folder. Exit status 0 on every normal end, 1 when start-up\n"
    "fails; the boot log tells why.\n";

}  // namespace

int main(int argc, char** argv) {
    using namespace velm;
    if (argc == 2) {
        if (const auto status = HandleStandardSwitches(argc, argv, "updater", kHelp)) {
            return *status;
        }
    }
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
