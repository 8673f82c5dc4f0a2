// The question window before a key is used (see TUserQuestion in quillhost/service/ServUi.h):
// who asks, for what, with which certificate, and the secret field when the key needs one.
//
// The controls carry names, so that tests and accessibility tools find them: "origin", "action",
// "certificate", "organisation", "validUntil", "secretLabel", "secret", "secret2", "status",
// "message", "rememberSite", "rememberSecret"; the buttons are wxID_OK and wxID_CANCEL.
//
// Threads: main thread only.
#pragma once

#include <wx/dialog.h>
#include <wx/timer.h>

#include <chrono>
#include <string>

#include "quillhost/service/ServUi.h"

class wxButton;
class wxCheckBox;
class wxStaticText;
class wxTextCtrl;

namespace velm {

class TKeyQuestionDialog final : public wxDialog {
  public:
    // `retryDelay`: the wait after the first wrong secret; it doubles with each further one.
    TKeyQuestionDialog(const TUserQuestion& question, std::chrono::milliseconds retryDelay);
    // Shows the window modally until it is answered. Closing it with EndModal(wxID_CANCEL) (or
    // any id but wxID_OK and wxID_ABORT) from outside cancels it.
    TUserAnswer AskModal();

    // The texts the window shows for a question, one per line, as the labels hold them.
    static std::string OriginText(const std::string& origin);
    static std::string ActionText(const TUserQuestion& question);

  private:
    void OnAccept();
    void ShowMessage(const std::string& text);
    TSecret TakeSecret(wxTextCtrl* field);
    void EnableInput(bool enable);

    const TUserQuestion& FQuestion;
    const std::chrono::milliseconds FRetryDelay;
    wxTextCtrl* FSecret = nullptr;
    wxTextCtrl* FSecret2 = nullptr;
    wxStaticText* FStatus = nullptr;
    wxStaticText* FMessage = nullptr;
    wxCheckBox* FRememberSite = nullptr;
    wxCheckBox* FRememberSecret = nullptr;
    wxButton* FOk = nullptr;
    wxTimer FRetryTimer;  // without an owner: its own events come to its own handler
    int FWrongTries = 0;
    TUserAnswer FAnswer;
};

}  // namespace velm
