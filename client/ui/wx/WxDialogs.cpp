// The dialog provider of the windows: the message dialog, the toolkit's standard message dialog
// for TDlg, the system message box, the server error dialog, the text prompt and the status
// window.
#include <wx/button.h>
#include <wx/textdlg.h>
#include <wx/toplevel.h>

#include <memory>

#include "client/ui/Dialogs.h"
#include "client/ui/wx/GraphicalUI.h"
#include "client/ui/wx/MsgDlg.h"
#include "client/ui/wx/NErrorDlg.h"
#include "client/ui/wx/StatusFormWx.h"
#include "client/ui/wx/WxApp.h"

namespace velm {

namespace {

// The standard dialogs are the kit's message dialog with the button set: the toolkit's native
// message dialog runs a loop of its own that neither the main-thread bridge nor a test can reach.
// Esc and the close box answer Cancel, or No where no Cancel button is offered.
int StdDialog(TMsgDlgType type, const std::string& message, TMsgDlgButtons buttons) {
    const int result = TMsgDlg::ShowDlg(type, message, {}, buttons, TMsgDlg::TText::AsGiven);
    if (result == mrCancel && !(buttons & Btn(mbCancel)) && (buttons & Btn(mbNo))) {
        return mrNo;
    }
    return result;
}

class TWxDialogs : public IDialogProvider {
  public:
    int ShowMsgDlg(TMsgDlgType type, const std::string& message, const std::string& details,
                   TMsgDlgButtons buttons) override {
        return TMsgDlg::ShowDlg(type, message, details, buttons);
    }
    int StdMessageDlg(TMsgDlgType type, const std::string& message,
                      TMsgDlgButtons buttons) override {
        return StdDialog(type, message, buttons);
    }
    int AppMessageBox(const std::string& text, const std::string& caption,
                      unsigned style) override {
        TMsgDlgType type = TMsgDlgType::mtCustom;
        switch (style & 0xF0) {
            case MB_ICONERROR:
                type = TMsgDlgType::mtError;
                break;
            case MB_ICONQUESTION:
                type = TMsgDlgType::mtConfirmation;
                break;
            case MB_ICONWARNING:
                type = TMsgDlgType::mtWarning;
                break;
            case MB_ICONINFORMATION:
                type = TMsgDlgType::mtInformation;
                break;
            default:
                break;
        }
        TMsgDlgButtons buttons = Btn(mbOK);
        if ((style & 0xF) == MB_YESNO) {
            buttons = Btn(mbYes) | Btn(mbNo);
        } else if ((style & 0xF) == MB_OKCANCEL) {
            buttons = Btn(mbOK) | Btn(mbCancel);
        }
        // The box's own caption for this one window.
        const wxString title = AppTitle();
        if (!caption.empty()) {
            SetApplicationTitle(caption);
        }
        int result = mrCancel;
        try {
            result = StdDialog(type, text, buttons);
        } catch (...) {
            SetApplicationTitle(FromWx(title));
            throw;
        }
        SetApplicationTitle(FromWx(title));
        switch (result) {
            case mrYes:
                return IDYES;
            case mrNo:
                return IDNO;
            case mrOk:
                return IDOK;
            default:
                return IDCANCEL;
        }
    }
    int ShowNErrorDlg(const TNErrorDlgData& data) override { return TNErrorDlg::ShowDlg(data); }
    bool InputQuery(const std::string& caption, const std::string& prompt, bool masked,
                    std::string& value) override {
        const long style = wxOK | wxCANCEL | wxCENTRE | (masked ? wxTE_PASSWORD : 0);
        wxTextEntryDialog dialog(nullptr, ToWx(prompt), ToWx(caption), ToWx(value), style);
        SetUpWindowFrame(dialog);
        // The toolkit's captions follow the process's locale; ours are Russian.
        if (wxWindow* cancel = dialog.FindWindow(wxID_CANCEL)) {
            cancel->SetLabel(ToWx("Отмена"));
        }
        if (dialog.ShowModal() != wxID_OK) {
            return false;
        }
        value = FromWx(dialog.GetValue());
        return true;
    }
    std::shared_ptr<IStatusForm> CreateStatusForm(int flags) override {
        return CreateWxStatusForm(flags);
    }
    void CloseMainWindow() override {
        // Forced: the close handler of the main window may not refuse. Without a main window
        // (an unattended run) there is nothing to close.
        if (wxWindow* main = VelmApp().MainWindow()) {
            main->Close(true);
        }
    }
};

}  // namespace

std::shared_ptr<IDialogProvider> CreateWxDialogs() {
    return std::make_shared<TWxDialogs>();
}

}  // namespace velm
