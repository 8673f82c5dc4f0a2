/*
 * Replaces the updater's headless hooks with windowed ones: the application title, a maker of
 * TWxProgForm progress windows, a message box that shows the error icon for Error and the
 * information icon for every other kind, and a shower for the main form.
 */
#include "client/updater/wx/UpdaterWindows.h"

#include <memory>

#include "client/ui/Dialogs.h"
#include "client/ui/wx/GraphicalUI.h"
#include "client/updater/src/Main_Form.h"
#include "client/updater/src/Main_Proc.h"
#include "client/updater/src/ProgForm.h"
#include "client/updater/wx/Main_FormWx.h"
#include "client/updater/wx/ProgFormWx.h"

namespace velm {

void InstallUpdaterWindows() {
    SetApplicationTitle(ApplicationTitle);
    SetProgFormMaker([] { return std::make_unique<TWxProgForm>(); });
    SetMessageBoxHandler([](const std::string& text, TMsgBoxKind kind) {
        Dialogs()->AppMessageBox(
            text, ApplicationTitle,
            MB_OK | (kind == TMsgBoxKind::Error ? MB_ICONERROR : MB_ICONINFORMATION));
    });
    SetMainFormShower([] {
        // Destroyed with the dialog object: it lives on the stack of the shower.
        TMainFormWindow form;
        // The shower returns only after the form has closed, since RunUntilClosed keeps running
        // event loops until then.
        form.RunUntilClosed();
    });
}

}  // namespace velm
