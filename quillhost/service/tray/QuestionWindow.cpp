/*
 * Builds and runs the modal window that asks the user to approve one key use, showing the
 * question's texts and collecting its password or PIN. The constructor lays out one named line per
 * fact, the secret fields and the check boxes the question calls for, and binds Enter and the OK
 * button to OnAccept. OnAccept checks or verifies the secret, fills FAnswer and ends the modal
 * loop with wxID_OK or wxID_ABORT. AskModal turns any other ending into a cancelled answer. After
 * a wrong try, FRetryTimer holds the input disabled.
 */
#include "quillhost/service/tray/QuestionWindow.h"

#include <openssl/crypto.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include <algorithm>

namespace velm {

namespace {

constexpr char kCaption[] = "Сервис ЭП VELM";

wxString Utf8(const std::string& text) {
    return wxString::FromUTF8(text);
}

// Texts from a request are shown as they are, but no line break or other control character may
// change what the window appears to say.
std::string Plain(std::string text) {
    // Only single bytes below 0x20 and 0x7f are replaced, so the multi-byte UTF-8 sequences of
    // Cyrillic text, whose bytes are all 0x80 or above, pass through unchanged.
    std::replace_if(
        text.begin(), text.end(),
        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, '?');
    return text;
}

// "документ", "документа" or "документов" for a count.
const char* DocumentsWord(std::size_t count) {
    // The teens take the plural form whatever the last digit: 12 gives "документов", 21 gives
    // "документ", 3 gives "документа" and 25 gives "документов".
    const std::size_t lastTwo = count % 100;
    const std::size_t last = count % 10;
    if (lastTwo >= 11 && lastTwo <= 14) {
        return "документов";
    }
    if (last == 1) {
        return "документ";
    }
    if (last >= 2 && last <= 4) {
        return "документа";
    }
    return "документов";
}

// Returns the label so that callers can change its text later, as done for the status and message
// lines.
wxStaticText* AddLine(wxWindow* parent, wxSizer* sizer, const std::string& name,
                      const std::string& text) {
    auto* label = new wxStaticText(parent, wxID_ANY, Utf8(text), wxDefaultPosition, wxDefaultSize,
                                   0, Utf8(name));
    sizer->Add(label, 0, wxLEFT | wxRIGHT | wxTOP, 8);
    return label;
}

}  // namespace

std::string TKeyQuestionDialog::OriginText(const std::string& origin) {
    // An empty origin is shown as a local program; any other origin is passed through Plain.
    return "Запрос от: " + (origin.empty() ? std::string("локальная программа") : Plain(origin));
}

std::string TKeyQuestionDialog::ActionText(const TUserQuestion& question) {
    if (question.Action == TQuestionAction::CreateKey) {
        return "Действие: создать ключ и запрос на сертификат";
    }
    return "Действие: подписать " + std::to_string(question.DocumentCount) + " " +
           DocumentsWord(question.DocumentCount);
}

TKeyQuestionDialog::TKeyQuestionDialog(const TUserQuestion& question,
                                       std::chrono::milliseconds retryDelay)
    : wxDialog(nullptr, wxID_ANY, Utf8(kCaption), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxSTAY_ON_TOP),
      FQuestion(question),
      FRetryDelay(retryDelay) {
    // Closing the window by any means other than OnAccept therefore leaves a cancelled answer.
    FAnswer.Kind = TAnswerKind::Cancelled;
    auto* top = new wxBoxSizer(wxVERTICAL);
    AddLine(this, top, "origin", OriginText(question.Origin));
    AddLine(this, top, "action", ActionText(question));
    if (question.Action == TQuestionAction::CreateKey) {
        AddLine(this, top, "certificate", "Владелец: " + Plain(question.Subject));
    } else {
        AddLine(this, top, "certificate", "Сертификат: " + Plain(question.Subject));
    }
    if (!question.Organisation.empty()) {
        AddLine(this, top, "organisation", "Организация: " + Plain(question.Organisation));
    }
    if (!question.ValidUntil.empty()) {
        AddLine(this, top, "validUntil", "Действителен до: " + Plain(question.ValidUntil));
    }
    if (question.Secret != TSecretKind::None) {
        std::string label = "Пароль контейнера:";
        if (question.Secret == TSecretKind::NewPassword) {
            label = "Новый пароль контейнера:";
        } else if (question.Secret == TSecretKind::Pin) {
            label = "PIN-код токена «" + Plain(question.SecretLabel) + "»:";
        }
        AddLine(this, top, "secretLabel", label);
        // Enter in either secret field runs the same check as the OK button.
        FSecret = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(280, -1),
                                 wxTE_PASSWORD | wxTE_PROCESS_ENTER, wxDefaultValidator, "secret");
        top->Add(FSecret, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 8);
        FSecret->Bind(wxEVT_TEXT_ENTER, [this](wxCommandEvent&) { OnAccept(); });
        if (question.Secret == TSecretKind::NewPassword) {
            AddLine(this, top, "secret2Label", "Повторите пароль:");
            FSecret2 =
                new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(280, -1),
                               wxTE_PASSWORD | wxTE_PROCESS_ENTER, wxDefaultValidator, "secret2");
            top->Add(FSecret2, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 8);
            FSecret2->Bind(wxEVT_TEXT_ENTER, [this](wxCommandEvent&) { OnAccept(); });
        }
        if (question.Secret == TSecretKind::Pin) {
            // The status line exists only for a PIN, so OnAccept updates it only when FStatus is
            // set.
            FStatus = AddLine(this, top, "status", Plain(question.SecretStatus));
        }
    }
    // The message line starts empty, and ShowMessage refits the window when it gets text.
    FMessage = AddLine(this, top, "message", "");
    FMessage->SetForegroundColour(*wxRED);
    if (question.OfferRememberSite) {
        FRememberSite = new wxCheckBox(
            this, wxID_ANY, Utf8("Не спрашивать для этого сайта до выхода из программы"),
            wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "rememberSite");
        top->Add(FRememberSite, 0, wxLEFT | wxRIGHT | wxTOP, 8);
    }
    // Remembering is offered only for an existing secret that is checked, never for a new password
    // being set.
    if (question.OfferRememberSecret && FSecret != nullptr &&
        question.Secret != TSecretKind::NewPassword) {
        FRememberSecret =
            new wxCheckBox(this, wxID_ANY, Utf8("Запомнить пароль до выхода"), wxDefaultPosition,
                           wxDefaultSize, 0, wxDefaultValidator, "rememberSecret");
        top->Add(FRememberSecret, 0, wxLEFT | wxRIGHT | wxTOP, 8);
    }
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    FOk =
        new wxButton(this, wxID_OK,
                     Utf8(question.Action == TQuestionAction::CreateKey ? "Создать" : "Подписать"));
    auto* cancel = new wxButton(this, wxID_CANCEL, Utf8("Отмена"));
    buttons->Add(FOk, 0, wxRIGHT, 8);
    buttons->Add(cancel);
    top->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 8);
    SetSizerAndFit(top);
    // Escape gives wxID_CANCEL, which AskModal maps to a cancelled answer.
    SetEscapeId(wxID_CANCEL);
    FOk->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnAccept(); });
    // The timer fires once per wrong try and only re-enables input; it never answers.
    FRetryTimer.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { EnableInput(true); });
    CentreOnScreen();
}

TUserAnswer TKeyQuestionDialog::AskModal() {
    if (FSecret != nullptr) {
        FSecret->SetFocus();
    } else {
        FOk->SetFocus();
    }
    const int result = ShowModal();
    FRetryTimer.Stop();
    // wxID_OK and wxID_ABORT are the two ids that OnAccept gives EndModal, and it fills FAnswer
    // before each. Any other id resets FAnswer to a bare cancellation.
    if (result != wxID_OK && result != wxID_ABORT) {
        FAnswer = TUserAnswer{};
        FAnswer.Kind = TAnswerKind::Cancelled;
    }
    // FAnswer is moved out, so its secret leaves the dialog with the answer.
    return std::move(FAnswer);
}

void TKeyQuestionDialog::ShowMessage(const std::string& text) {
    FMessage->SetLabel(Utf8(text));
    Layout();
    Fit();
}

TSecret TKeyQuestionDialog::TakeSecret(wxTextCtrl* field) {
    if (field == nullptr) {
        return {};
    }
    wxString value = field->GetValue();
    // The field is emptied before the value is copied, so a rejected secret has to be typed again.
    field->Clear();
    wxCharBuffer utf8 = value.utf8_str();
    TSecret secret(std::string_view(utf8.data(), utf8.length()));
    // The temporary UTF-8 copy and the wxString characters are overwritten once TSecret holds the
    // value.
    OPENSSL_cleanse(utf8.data(), utf8.length());
    for (auto it = value.begin(); it != value.end(); ++it) {
        *it = ' ';
    }
    return secret;
}

void TKeyQuestionDialog::EnableInput(bool enable) {
    FOk->Enable(enable);
    for (wxTextCtrl* field : {FSecret, FSecret2}) {
        if (field != nullptr) {
            field->Enable(enable);
        }
    }
    if (enable && FSecret != nullptr) {
        FSecret->SetFocus();
    }
}

void TKeyQuestionDialog::OnAccept() {
    // A disabled OK button marks a running retry delay; presses of Enter in the fields during it
    // are dropped.
    if (!FOk->IsEnabled()) {
        return;  // Enter in a field while a wrong try's delay runs
    }
    TSecret secret = TakeSecret(FSecret);
    if (FQuestion.Secret == TSecretKind::NewPassword) {
        // Both fields are taken, and so cleared, before the checks, so a mismatch makes the user
        // type both again.
        const TSecret again = TakeSecret(FSecret2);
        if (secret.Empty()) {
            ShowMessage("Введите пароль");
            return;
        }
        if (!(secret == again)) {
            ShowMessage("Пароли не совпадают");
            FSecret->SetFocus();
            return;
        }
    } else if (FSecret != nullptr && FQuestion.Verify) {
        // Input is disabled for the whole call to Verify and stays disabled after a failure until
        // FRetryTimer re-enables it.
        EnableInput(false);
        TVerifyResult result;
        {
            wxBusyCursor busy;
            result = FQuestion.Verify(secret);
        }
        if (!result.Accepted) {
            ++FWrongTries;
            if (FStatus != nullptr && !result.Status.empty()) {
                FStatus->SetLabel(Utf8(Plain(result.Status)));
            }
            const std::string message =
                result.Message.empty() ? std::string("Неверный пароль") : result.Message;
            // A MaxTries of zero or less counts as one, so the first failure ends the window.
            // Verify can also end it at once with Final.
            if (result.Final || FWrongTries >= std::max(1, FQuestion.MaxTries)) {
                FAnswer = TUserAnswer{};
                FAnswer.Kind = TAnswerKind::Failed;
                FAnswer.FailMessage = message;
                EndModal(wxID_ABORT);
                return;
            }
            ShowMessage(message);
            // 1, 2, 4, ... times the delay: guessing stays slow even in the window.
            FRetryTimer.StartOnce(static_cast<int>(FRetryDelay.count() << (FWrongTries - 1)));
            return;
        }
    }
    // Both a new password that passes and a secret that Verify accepts reach this point. A
    // question without Verify or without a secret field also reaches it directly.
    FAnswer = TUserAnswer{};
    FAnswer.Kind = TAnswerKind::Accepted;
    FAnswer.Secret = std::move(secret);
    FAnswer.RememberSite = FRememberSite != nullptr && FRememberSite->GetValue();
    FAnswer.RememberSecret = FRememberSecret != nullptr && FRememberSecret->GetValue();
    EndModal(wxID_OK);
}

}  // namespace velm
