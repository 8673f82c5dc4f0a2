/*
 * Builds the status dialog: a caption, a wrapping info label and a gauge, above a row with the
 * "Скрыть" and "Отмена" buttons. The anonymous adapter owns one form and forwards each IStatusForm
 * call to it, converting strings between UTF-8 and wx and clamping progress values. The form
 * switches between a gauge that shows a position and a marquee that its own timer pulses.
 * Pseudo-modal mode blocks visible top-level windows through the application object, remembers
 * them, and later releases exactly those.
 */
#include "client/ui/wx/StatusFormWx.h"

#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <algorithm>

#include "client/ui/Dialogs.h"
#include "client/ui/wx/TextLayout.h"
#include "client/ui/wx/WxApp.h"

namespace velm {

namespace {

// How often the running marquee moves.
constexpr int kMarqueeMs = 100;

class TStatusFormAdapter : public IStatusForm {
  public:
    explicit TStatusFormAdapter(int flags) : FForm(new TStatusForm(flags)) {}
    // Close first ends a modal loop or hides the form. Modal mode is then undone before Destroy,
    // so the windows it blocked are released before the form goes.
    ~TStatusFormAdapter() override {
        Close();
        FForm->UnsetModalMode();
        FForm->Destroy();
    }

    std::string GetCaption() const override { return FromWx(FForm->labCaption->GetLabel()); }
    void SetCaption(const std::string& value) override { FForm->labCaption->SetLabel(ToWx(value)); }
    std::string GetInfo() const override { return FromWx(FForm->Info()); }
    void SetInfo(const std::string& value) override { FForm->SetInfo(ToWx(value)); }
    bool GetProgressMode() const override { return FForm->ProgressMode(); }
    void SetProgressMode(bool value) override { FForm->SetProgressMode(value); }
    int GetMax() const override { return FForm->ProgressBar->GetRange(); }
    // A negative maximum becomes 0.
    void SetMax(int value) override { FForm->ProgressBar->SetRange(std::max(value, 0)); }
    int GetPosition() const override { return FForm->ProgressBar->GetValue(); }
    void SetPosition(int value) override {
        // The position is kept inside the gauge's range: with range 100, a value of 150 gives 100
        // and -5 gives 0.
        FForm->ProgressBar->SetValue(std::clamp(value, 0, FForm->ProgressBar->GetRange()));
    }
    int ShowModal() override { return FForm->ShowModal(); }
    void Show() override { FForm->Show(); }
    void Hide() override { FForm->Hide(); }
    void Close() override { FForm->CloseWith(mrClose); }
    void setModal() override { FForm->SetModalMode(); }
    // Only a pseudo-modal form is closed here, and only after it has released the blocked windows.
    // A form shown with a plain Show stays on screen.
    void unsetModal() override {
        if (!FForm->PseudoModal()) {
            return;
        }
        FForm->UnsetModalMode();
        Close();
    }

  private:
    TStatusForm* FForm;  // owned: destroyed with the adapter
};

}  // namespace

TStatusForm::TStatusForm(int flags)
    : wxDialog(nullptr, wxID_ANY, ToWx("Статус"), wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX),
      FMarquee(this) {
    SetUpWindowFrame(*this);
    auto* pabInfo = new wxPanel(this);
    labCaption = new wxStaticText(pabInfo, wxID_ANY, ToWx("Выполнение..."), wxDefaultPosition,
                                  wxDefaultSize, wxST_NO_AUTORESIZE);
    labCaption->SetMinSize(wxSize(-1, FromDIP(19)));
    // The design text is cleared when the form is made.
    labInfo = new TInfoLabel(pabInfo);
    ProgressBar = new wxGauge(pabInfo, wxID_ANY, 100, wxDefaultPosition, wxDefaultSize,
                              wxGA_HORIZONTAL | wxGA_SMOOTH);
    ProgressBar->SetMinSize(wxSize(-1, FromDIP(16)));
    auto* infoSizer = new wxBoxSizer(wxVERTICAL);
    infoSizer->Add(labCaption, 0, wxEXPAND);
    infoSizer->Add(labInfo, 1, wxEXPAND);
    infoSizer->Add(ProgressBar, 0, wxEXPAND);
    auto* border = new wxBoxSizer(wxVERTICAL);
    border->Add(infoSizer, 1, wxEXPAND | wxALL, FromDIP(8));
    pabInfo->SetSizer(border);

    auto* panButtons = new wxPanel(this);
    btnBackground = new wxButton(panButtons, wxID_ANY, ToWx("Скрыть"));
    btnCancel = new wxButton(panButtons, wxID_ANY, ToWx("Отмена"));
    for (auto* button : {btnBackground, btnCancel}) {
        // Each button is at least 80 DIP wide, and at least 20 DIP high or its best height when
        // that is larger.
        button->SetMinSize(wxSize(FromDIP(80), std::max(FromDIP(20), button->GetBestSize().y)));
    }
    // Bit 0 of the flags shows Cancel and bit 1 shows Hide: flags 3 shows both buttons, and 0
    // shows neither.
    btnCancel->Show((flags & 1) != 0);
    btnBackground->Show((flags & 2) != 0);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->AddStretchSpacer();
    buttons->Add(btnBackground, 0, wxRIGHT, FromDIP(6));
    buttons->Add(btnCancel, 0, wxRIGHT, FromDIP(6));
    auto* row = new wxBoxSizer(wxVERTICAL);
    row->Add(buttons, 1, wxEXPAND | wxTOP | wxBOTTOM, FromDIP(4));
    panButtons->SetSizer(row);
    panButtons->SetMinSize(wxSize(-1, std::max(FromDIP(30), row->GetMinSize().y)));

    auto* main = new wxBoxSizer(wxVERTICAL);
    main->Add(pabInfo, 1, wxEXPAND);
    main->Add(panButtons, 0, wxEXPAND);
    SetSizer(main);
    SetClientSize(FromDIP(wxSize(471, 141)));
    Layout();
    CentreOnScreen();

    // Hide answers mrOk and Cancel answers mrCancel. Both go through CloseWith, so a form that is
    // not modal only hides.
    btnBackground->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { CloseWith(mrOk); });
    btnCancel->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { CloseWith(mrCancel); });
    Bind(wxEVT_CLOSE_WINDOW, &TStatusForm::OnClose, this);
    Bind(wxEVT_CHAR_HOOK, &TStatusForm::OnCharHook, this);
    Bind(wxEVT_TIMER, [this](wxTimerEvent&) { ProgressBar->Pulse(); });
}

TStatusForm::~TStatusForm() {
    FMarquee.Stop();
    UnsetModalMode();
}

// True shows the gauge's position and false runs the marquee. Setting the current mode again does
// nothing, so the timer is never started twice.
void TStatusForm::SetProgressMode(bool value) {
    if (value == FProgressMode) {
        return;
    }
    FProgressMode = value;
    if (value) {
        FMarquee.Stop();
        ProgressBar->SetValue(ProgressBar->GetValue());
    } else {
        ProgressBar->Pulse();
        // The gauge pulses once at once, and after that every 100 ms from the timer.
        FMarquee.Start(kMarqueeMs);
    }
}

void TStatusForm::SetInfo(const wxString& text) {
    FInfo = text;
    labInfo->SetText(text);
}

void TStatusForm::CloseWith(int result) {
    if (IsModal()) {
        EndModal(result);
    } else {
        Hide();
    }
}

void TStatusForm::OnClose(wxCloseEvent& event) {
    // The close box answers like "Отмена"; a window that cannot refuse goes away.
    if (IsModal()) {
        EndModal(mrCancel);
        return;
    }
    // A close that can be refused only hides the form, which stays alive for whoever holds it.
    if (event.CanVeto()) {
        Hide();
        event.Veto();
        return;
    }
    // A close that cannot be refused goes on to the default handling.
    event.Skip();
}

void TStatusForm::OnCharHook(wxKeyEvent& event) {
    if (event.GetKeyCode() == WXK_ESCAPE) {
        CloseWith(mrCancel);
        return;
    }
    event.Skip();
}

// Each visible top-level window other than this form gets one Block and is recorded.
// UnsetModalMode then releases the same windows, even if some were hidden or shown in the
// meantime.
void TStatusForm::SetModalMode() {
    auto& app = VelmApp();
    std::vector<wxTopLevelWindow*> blocked;
    for (wxWindow* window : wxTopLevelWindows) {
        auto* top = dynamic_cast<wxTopLevelWindow*>(window);
        if (top != nullptr && top != this && top->IsShown()) {
            blocked.push_back(top);
        }
    }
    for (auto* top : blocked) {
        app.Block(top);
        FWindowList.push_back(top);
    }
    // The form registers as a blocker before it is shown, so a click into a blocked window flashes
    // it.
    FPseudoModal = true;
    app.AddBlocker(this);
    Show();
    Raise();
}

void TStatusForm::UnsetModalMode() {
    // The flag makes every call after the first do nothing. This matters because the adapter's
    // unsetModal, the adapter's destructor and the form's destructor may all call it.
    if (!FPseudoModal) {
        return;
    }
    auto& app = VelmApp();
    // Only the count is touched, so a window that has gone meanwhile is safe to name here.
    for (auto* top : FWindowList) {
        app.Unblock(top);
    }
    FWindowList.clear();
    FPseudoModal = false;
    app.RemoveBlocker(this);
}

std::shared_ptr<IStatusForm> CreateWxStatusForm(int flags) {
    // Each call makes a new form, which lives as long as the returned pointer or its copies.
    return std::make_shared<TStatusFormAdapter>(flags);
}

}  // namespace velm
