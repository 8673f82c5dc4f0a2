// The status window of a running server job on the toolkit (`TStatusForm`) and the adapter that
// hands it out as `IStatusForm` (`TStatusFormAdapter`), which owns the form and destroys it with
// its last reference.
//
// Pseudo-modal showing (`setModal`) blocks the other visible top-level windows through the
// application object's event filter, counted per window, so that nested blocks may end in either
// order; a click into a blocked window makes the status window flash and beep.
//
// Main thread only.
#pragma once

#include <wx/dialog.h>
#include <wx/timer.h>

#include <memory>
#include <vector>

#include "client/ui/StatusForm.h"

class wxButton;
class wxGauge;
class wxStaticText;
class wxTopLevelWindow;

namespace velm {

class TInfoLabel;

class TStatusForm : public wxDialog {
  public:
    explicit TStatusForm(int flags);
    ~TStatusForm() override;

    wxStaticText* labCaption = nullptr;
    TInfoLabel* labInfo = nullptr;
    wxGauge* ProgressBar = nullptr;
    wxButton* btnBackground = nullptr;
    wxButton* btnCancel = nullptr;

    bool ProgressMode() const { return FProgressMode; }
    void SetProgressMode(bool value);
    void SetInfo(const wxString& text);
    wxString Info() const { return FInfo; }
    // Ends the modal showing with the result, or hides the window when it is not modal.
    void CloseWith(int result);
    void SetModalMode();
    void UnsetModalMode();
    bool PseudoModal() const { return FPseudoModal; }

  private:
    void OnClose(wxCloseEvent& event);
    void OnCharHook(wxKeyEvent& event);

    bool FProgressMode = true;
    bool FPseudoModal = false;
    wxString FInfo;
    wxTimer FMarquee;
    std::vector<wxTopLevelWindow*> FWindowList;
};

// The window of `CreateStatusForm` when the windows are in use.
std::shared_ptr<IStatusForm> CreateWxStatusForm(int flags);

}  // namespace velm
