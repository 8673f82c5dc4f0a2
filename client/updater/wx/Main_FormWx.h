// The main form of the updater (`TMainForm` on the toolkit): the update kind, the share folders
// and the component list, with OK and Cancel. The rules it applies (what enables OK, what OK
// does) are the toolkit-free functions of Main_Form.h.
//
// Main thread only.
#pragma once

#include <wx/dialog.h>

class wxButton;
class wxCheckListBox;
class wxRadioButton;
class wxStaticBox;
class wxStaticText;
class wxTextCtrl;
class wxUpdateUIEvent;

namespace velm {

class TMainFormWindow : public wxDialog {
  public:
    TMainFormWindow();

    // Shows the form and runs the event loop until it closes.
    void RunUntilClosed();

    wxStaticBox* grpType = nullptr;
    wxRadioButton* cmbShare = nullptr;
    wxStaticText* lblPath = nullptr;
    wxTextCtrl* edtPath = nullptr;
    wxRadioButton* cmbCORBA = nullptr;
    wxRadioButton* cmbExPathes = nullptr;
    wxStaticText* lblExPathes = nullptr;
    wxTextCtrl* edtExPathes = nullptr;
    wxStaticBox* grpList = nullptr;
    wxCheckListBox* lstList = nullptr;
    wxButton* btnOK = nullptr;
    wxButton* btnCancel = nullptr;
    int FCountChecked = 0;

    // The handlers, callable from tests as a click would call them.
    void aclPropertyUpdate();
    bool OkActionUpdate() const;
    void OkActionExecute();
    void CancelActionExecute();
    void lstListClickCheck(int index);
    // The kind of the selected radio button, 0 when none is.
    int SelectedKind() const;
    bool Closed() const { return closed_; }

  private:
    void FormCreate();
    void LoadFromParams();
    void CloseForm();
    // How wide the component list must be to show its longest entry whole.
    int ListWidthForEntries() const;

    bool closed_ = false;
    bool running_ = false;
};

}  // namespace velm
