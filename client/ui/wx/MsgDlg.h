// The message dialog of the connection layer (`TMsgDlg`): one message with the type's icon, the
// application's title as caption and a row of buttons, sized to the text. A short text gets a
// narrow window with the text centred; a long one wraps at half the screen width and scrolls
// beyond a third of the work area.
//
// Main thread only; each `ShowDlg` makes, shows and destroys its own window.
#pragma once

#include <wx/dialog.h>

#include <string>
#include <vector>

#include "client/ui/Dialogs.h"

class wxPanel;
class wxStaticBitmap;
class wxTextCtrl;
class wxButton;

namespace velm {

class TMsgDlg : public wxDialog {
  public:
    // How the message is put into the window: the message dialog ends a sentence that has no
    // closing mark with a full stop; the standard dialogs and message boxes show it as given.
    enum class TText { Sentence, AsGiven };
    // Makes the window and runs the set-up; `ShowModal` then shows it.
    TMsgDlg(TMsgDlgType type, const std::string& message, const std::string& details,
            TMsgDlgButtons buttons, TText text = TText::Sentence);
    // Shows the dialog modally and returns its result (1 for "ОK", 2 for Esc or the close box).
    static int ShowDlg(TMsgDlgType type, const std::string& message, const std::string& details,
                       TMsgDlgButtons buttons, TText text = TText::Sentence);

    // What the set-up decided, for the tests.
    wxTextCtrl* Message() const { return memMsg_; }
    bool Scrolls() const { return scrolls_; }
    const std::vector<wxButton*>& Buttons() const { return buttons_; }
    // The text Ctrl+C puts on the clipboard.
    wxString CopyText() const;

  private:
    void SetUp();
    void LayoutButtons();
    int ButtonWidth(const wxButton& button) const;
    // The buttons side by side with their gaps.
    int ButtonRowWidth() const;
    void OnCharHook(wxKeyEvent& event);
    void OnButton(wxCommandEvent& event);

    TMsgDlgType FDlgType;
    TText FText;
    wxString FMsg;
    wxString FInfo;
    TMsgDlgButtons FBtns;
    wxPanel* pnlTop_ = nullptr;
    wxPanel* pnlIcon_ = nullptr;
    wxStaticBitmap* imgIcon_ = nullptr;
    wxPanel* pnlMsg_ = nullptr;
    wxTextCtrl* memMsg_ = nullptr;
    wxPanel* pnlButtons_ = nullptr;
    std::vector<wxButton*> buttons_;
    bool scrolls_ = false;
};

}  // namespace velm
