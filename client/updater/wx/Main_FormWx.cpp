#include "client/updater/wx/Main_FormWx.h"

#include <wx/button.h>
#include <wx/checklst.h>
#include <wx/evtloop.h>
#include <wx/radiobut.h>
#include <wx/renderer.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/utils.h>

#include <algorithm>
#include <vector>

#include "client/ui/wx/WxApp.h"
#include "client/updater/src/Main_Form.h"
#include "client/updater/src/Main_Proc.h"
#include "client/updater/src/Updater_Params.h"

namespace velm {

namespace {

// How often the form looks for the end of the user's session while it waits for the user.
constexpr int kSessionCheckMs = 250;
// Room in a row of the component list beside the check box and the text (GTK's row padding).
constexpr int kListEntryMargins = 24;

}  // namespace

TMainFormWindow::TMainFormWindow()
    : wxDialog(nullptr, wxID_ANY, ToWx("Обновление клиентской части"), wxDefaultPosition,
               wxDefaultSize, wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX) {
    SetUpWindowFrame(*this);
    // Made in the tab order: the kind group with its fields, the list, OK, Cancel.
    auto* typeSizer = new wxStaticBoxSizer(wxVERTICAL, this, ToWx("Тип обновления"));
    grpType = typeSizer->GetStaticBox();
    // A radio group always has one button on; this hidden one stands for "none selected".
    auto* none = new wxRadioButton(grpType, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                   wxRB_GROUP);
    none->Hide();
    cmbShare = new wxRadioButton(grpType, wxID_ANY, ToWx("Общая папка"));
    lblPath = new wxStaticText(grpType, wxID_ANY, ToWx("Полный путь"));
    edtPath = new wxTextCtrl(grpType, wxID_ANY);
    cmbCORBA = new wxRadioButton(grpType, wxID_ANY, ToWx("Удаленное соединение"));
    cmbExPathes = new wxRadioButton(grpType, wxID_ANY, ToWx("Расширенный список"));
    lblExPathes = new wxStaticText(grpType, wxID_ANY, ToWx("Список путей"));
    edtExPathes = new wxTextCtrl(grpType, wxID_ANY);
    const int indent = FromDIP(18);
    typeSizer->Add(cmbShare, 0, wxALL, FromDIP(4));
    typeSizer->Add(lblPath, 0, wxLEFT, indent);
    typeSizer->Add(edtPath, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(4));
    typeSizer->Add(cmbCORBA, 0, wxALL, FromDIP(4));
    typeSizer->Add(cmbExPathes, 0, wxALL, FromDIP(4));
    typeSizer->Add(lblExPathes, 0, wxLEFT, indent);
    typeSizer->Add(edtExPathes, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(4));
    typeSizer->GetItem(edtPath)->SetBorder(FromDIP(4));
    typeSizer->SetMinSize(FromDIP(wxSize(292, 168)));

    auto* listSizer = new wxStaticBoxSizer(wxVERTICAL, this, ToWx("Компоненты"));
    grpList = listSizer->GetStaticBox();
    lstList = new wxCheckListBox(grpList, wxID_ANY);
    listSizer->Add(lstList, 1, wxEXPAND | wxALL, FromDIP(4));
    listSizer->SetMinSize(FromDIP(wxSize(201, 168)));

    btnOK = new wxButton(this, wxID_OK, "OK");
    btnOK->SetToolTip(ToWx("Принять изменения"));
    btnCancel = new wxButton(this, wxID_CANCEL, ToWx("Отмена"));
    btnOK->SetDefault();
    SetEscapeId(wxID_CANCEL);
    SetAffirmativeId(wxID_NONE);  // OK runs its own action, it does not end the form by itself

    auto* groups = new wxBoxSizer(wxHORIZONTAL);
    groups->Add(typeSizer, 0, wxEXPAND | wxALL, FromDIP(6));
    groups->Add(listSizer, 1, wxEXPAND | wxTOP | wxRIGHT | wxBOTTOM, FromDIP(6));
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->AddStretchSpacer();
    buttons->Add(btnOK, 0, wxRIGHT, FromDIP(6));
    buttons->Add(btnCancel, 0, wxRIGHT, FromDIP(6));
    auto* main = new wxBoxSizer(wxVERTICAL);
    main->Add(groups, 1, wxEXPAND);
    main->Add(buttons, 0, wxEXPAND | wxBOTTOM, FromDIP(6));
    SetSizer(main);

    btnOK->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OkActionExecute(); });
    btnCancel->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { CancelActionExecute(); });
    lstList->Bind(wxEVT_CHECKLISTBOX,
                  [this](wxCommandEvent& event) { lstListClickCheck(event.GetInt()); });
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& event) {
        // A forced close (the server's code 8) does not ask; the form goes once OK's work, if it
        // runs, has returned.
        if (!event.CanVeto()) {
            CloseForm();
            return;
        }
        CancelActionExecute();
    });
    // Enter on a control that is not a button presses the default button, as on the platform's
    // dialogs (the toolkit would let a focused radio button take it instead); a focused button
    // takes Enter itself (the application's event filter).
    Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) {
        const int key = event.GetKeyCode();
        if ((key == WXK_RETURN || key == WXK_NUMPAD_ENTER) && !event.HasAnyModifiers()) {
            if (btnOK->IsEnabled()) {
                OkActionExecute();
            }
            return;
        }
        event.Skip();
    });
    Bind(wxEVT_IDLE, [this](wxIdleEvent& event) {
        event.Skip();
        aclPropertyUpdate();
    });
    // The list is filled before the form takes its size, so that the size fits the entries: at
    // least the designed size, wider where the desktop's fonts need it, so that no caption or
    // entry is cut.
    FormCreate();
    lstList->SetMinSize(wxSize(ListWidthForEntries(), -1));
    const wxSize design = FromDIP(wxSize(507, 206));
    const wxSize needed = main->GetMinSize();
    SetClientSize(std::max({design.x, needed.x, CaptionWidth(*this)}),
                  std::max(design.y, needed.y));
    Layout();
    CentreOnScreen();
}

int TMainFormWindow::ListWidthForEntries() const {
    int widest = 0;
    for (unsigned i = 0; i < lstList->GetCount(); ++i) {
        widest = std::max(widest, lstList->GetTextExtent(lstList->GetString(i)).x);
    }
    // The check box before each entry, the row's margins and room for a scroll bar.
    const int checkBox = wxRendererNative::Get().GetCheckBoxSize(lstList).x;
    const int scrollBar = wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, lstList);
    return std::max(lstList->GetBestSize().x,
                    widest + checkBox + FromDIP(kListEntryMargins) + std::max(scrollBar, 0));
}

void TMainFormWindow::FormCreate() {
    LoadFromParams();
    aclPropertyUpdate();
}

void TMainFormWindow::LoadFromParams() {
    FCountChecked = 0;
    switch (FormUpdateKind()) {
        case 1:
            cmbShare->SetValue(true);
            break;
        case 2:
            cmbCORBA->SetValue(true);
            break;
        case 4:
            cmbExPathes->SetValue(true);
            break;
        default:
            break;  // the hidden button of the group stays on
    }
    edtPath->ChangeValue(ToWx(GlobalUpdaterParams->Path()));
    edtExPathes->ChangeValue(ToWx(GlobalUpdaterParams->ExPathes()));
    lstList->Clear();
    std::vector<bool> required;
    for (const auto& entry : GetComponentList()) {
        const int index = lstList->Append(ToWx(entry.Caption));
        required.push_back(entry.Required);
        if (entry.Required) {
            lstList->Check(index);
            ++FCountChecked;
        }
    }
    // A required entry cannot be unchecked: its click is put back before the form counts it.
    lstList->Bind(wxEVT_CHECKLISTBOX, [this, required](wxCommandEvent& event) {
        const int index = event.GetInt();
        if (index >= 0 && static_cast<size_t>(index) < required.size() && required[index] &&
            !lstList->IsChecked(index)) {
            lstList->Check(index);
            return;  // not passed on: nothing changed
        }
        event.Skip();
    });
}

int TMainFormWindow::SelectedKind() const {
    if (cmbShare->GetValue()) {
        return 1;
    }
    if (cmbCORBA->GetValue()) {
        return 2;
    }
    if (cmbExPathes->GetValue()) {
        return 4;
    }
    return 0;
}

void TMainFormWindow::aclPropertyUpdate() {
    edtPath->Enable(cmbShare->GetValue());
    lblPath->Enable(edtPath->IsEnabled());
    edtExPathes->Enable(cmbExPathes->GetValue());
    lblExPathes->Enable(edtExPathes->IsEnabled());
    // While OK's work runs the button stays off, whatever the rule says.
    btnOK->Enable(!running_ && OkActionUpdate());
}

bool TMainFormWindow::OkActionUpdate() const {
    return OkActionEnabled(SelectedKind(), FromWx(edtPath->GetValue()),
                           FromWx(edtExPathes->GetValue()), FCountChecked);
}

void TMainFormWindow::OkActionExecute() {
    if (running_ || !OkActionUpdate()) {
        return;
    }
    const int kind = SelectedKind();
    SaveToParams(kind, FromWx(edtPath->GetValue()), FromWx(edtExPathes->GetValue()));
    running_ = true;
    btnOK->Disable();
    bool done = false;
    {
        wxBusyCursor hourglass;
        done = OkActionRun(kind);
    }
    running_ = false;
    btnOK->Enable(OkActionUpdate());
    if (done) {
        CloseForm();
    }
}

void TMainFormWindow::CancelActionExecute() {
    if (running_) {
        return;  // the update runs inside OK's action; it is not abandoned half-way
    }
    CloseForm();
}

void TMainFormWindow::lstListClickCheck(int index) {
    if (index < 0 || static_cast<unsigned>(index) >= lstList->GetCount()) {
        return;
    }
    FCountChecked += lstList->IsChecked(index) ? 1 : -1;
}

void TMainFormWindow::CloseForm() {
    closed_ = true;
    Hide();
    if (auto* loop = wxEventLoopBase::GetActive(); loop != nullptr && loop->IsRunning()) {
        loop->ScheduleExit();
    }
}

void TMainFormWindow::RunUntilClosed() {
    wxTheApp->SetTopWindow(this);
    VelmApp().SetMainWindow(this);
    Show();
    Raise();
    wxTimer session;
    session.Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
        ProcessMessages();
        if (ApplicationTerminated && !running_ && !closed_) {
            CloseForm();
        }
    });
    session.Start(kSessionCheckMs);
    while (!closed_) {
        wxGUIEventLoop loop;
        loop.Run();
    }
    session.Stop();
    VelmApp().SetMainWindow(nullptr);
    wxTheApp->SetTopWindow(nullptr);
}

}  // namespace velm
