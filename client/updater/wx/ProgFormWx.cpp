/*
 * Implements TProgForm on a wxDialog that the object creates in its constructor and destroys in
 * its destructor. A stock picture sits beside the status line, which sits above a gauge whose
 * range starts at 100. SetStatus moves the gauge one step, capped at the range, and then calls
 * ProcessMessages; SetStatusLabel only changes the text. SetMax turns a negative range into zero
 * and pulls the position down into the new range.
 */
#include "client/updater/wx/ProgFormWx.h"

#include <wx/artprov.h>
#include <wx/dialog.h>
#include <wx/gauge.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include <algorithm>
#include <string>

#include "client/ui/wx/WxApp.h"
#include "client/updater/src/Main_Proc.h"

namespace velm {

namespace {

// The explicit length lets a string_view that is not zero-terminated be passed; the text is taken
// as UTF-8.
wxString ToWxView(std::string_view text) {
    return wxString::FromUTF8(text.data(), text.size());
}

}  // namespace

TWxProgForm::TWxProgForm()
    : form_(new wxDialog(nullptr, wxID_ANY, AppTitle(), wxDefaultPosition, wxDefaultSize,
                         wxCAPTION | wxSTAY_ON_TOP)) {
    SetUpWindowFrame(*form_);
    auto* picture =
        new wxStaticBitmap(form_, wxID_ANY,
                           wxArtProvider::GetBitmapBundle(wxART_GO_DOWN, wxART_MESSAGE_BOX,
                                                          form_->FromDIP(wxSize(32, 32))));
    // The label keeps its size and cuts long text in the middle, so a long status does not resize
    // the window.
    StatusLabel_ = new wxStaticText(form_, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                    wxST_NO_AUTORESIZE | wxST_ELLIPSIZE_MIDDLE);
    ProgressBar_ = new wxGauge(form_, wxID_ANY, 100, wxDefaultPosition, wxDefaultSize,
                               wxGA_HORIZONTAL | wxGA_SMOOTH);
    auto* right = new wxBoxSizer(wxVERTICAL);
    right->Add(StatusLabel_, 0, wxEXPAND | wxBOTTOM, form_->FromDIP(8));
    right->Add(ProgressBar_, 0, wxEXPAND);
    auto* main = new wxBoxSizer(wxHORIZONTAL);
    main->Add(picture, 0, wxALIGN_CENTER_VERTICAL | wxALL, form_->FromDIP(10));
    main->Add(right, 1, wxALIGN_CENTER_VERTICAL | wxTOP | wxBOTTOM | wxRIGHT, form_->FromDIP(10));
    form_->SetSizer(main);
    form_->SetClientSize(form_->FromDIP(wxSize(400, 80)));
    form_->Layout();
    form_->CentreOnScreen();
    // No title-bar buttons: the window cannot be closed by the user while the work runs.
    form_->Bind(wxEVT_CLOSE_WINDOW, [](wxCloseEvent& event) {
        // A vetoable close request is refused; one that cannot be vetoed goes ahead.
        if (event.CanVeto()) {
            event.Veto();
        } else {
            event.Skip();
        }
    });
}

TWxProgForm::~TWxProgForm() {
    // Hiding first makes the window disappear at once, because Destroy on a top-level window only
    // schedules its deletion.
    form_->Hide();
    form_->Destroy();
}

void TWxProgForm::SetCaption(std::string_view caption) {
    form_->SetTitle(ToWxView(caption));
}

void TWxProgForm::Show() {
    form_->Show();
    form_->Raise();
    form_->Update();
}

void TWxProgForm::SetStatus(std::string_view text) {
    // Example: at position 100 with range 100, a further call leaves the bar at 100 and only
    // changes the text.
    ProgressBar_->SetValue(std::min(ProgressBar_->GetValue() + 1, ProgressBar_->GetRange()));
    StatusLabel_->SetLabel(ToWxView(text));
    ProcessMessages();
}

void TWxProgForm::SetStatusLabel(std::string_view text) {
    StatusLabel_->SetLabel(ToWxView(text));
}

void TWxProgForm::SetMax(int max) {
    // Example: SetMax(-5) gives range 0 and position 0; SetMax(10) at position 40 gives 10 of 10.
    ProgressBar_->SetRange(std::max(max, 0));
    if (ProgressBar_->GetValue() > ProgressBar_->GetRange()) {
        ProgressBar_->SetValue(ProgressBar_->GetRange());
    }
}

int TWxProgForm::Position() const {
    return ProgressBar_->GetValue();
}

int TWxProgForm::Max() const {
    return ProgressBar_->GetRange();
}

}  // namespace velm
