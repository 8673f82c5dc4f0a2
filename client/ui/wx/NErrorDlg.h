// The server error dialog (`TNErrorDlg`): the messages of an ignorable server error as lines with
// an icon each and a height of their own, the answers "Да" (6), "Да для всех" (14) and "Нет"
// (2, also Esc and the close box), and a details button that expands the window to tabs with the
// detailed message and, in developer mode, the server's raw response.
//
// Main thread only; each `ShowDlg` makes, shows and destroys its own window.
#pragma once

#include <wx/dialog.h>
#include <wx/imaglist.h>
#include <wx/vlbox.h>

#include <cstdint>
#include <string>
#include <vector>

#include "client/ui/Dialogs.h"

class wxButton;
class wxNotebook;
class wxPanel;
class wxStaticBitmap;
class wxStaticText;
class wxTextCtrl;

namespace velm {

struct TNodeData {
    wxString Msg;
    std::int32_t Flags = 0;  // bit 0: picture 1 instead of picture 0
};

// The list of error lines: each line as high as its wrapped text (at least its picture).
class TErrorList : public wxVListBox {
  public:
    TErrorList(wxWindow* parent, const wxImageList& icons);
    void AddErrorNode(const wxString& text, std::int32_t flags);
    const std::vector<TNodeData>& Nodes() const { return nodes_; }
    // Sum of the line heights.
    int TotalHeight() const;
    // Re-measures the lines after the width changed.
    void Remeasure();

  protected:
    void OnDrawItem(wxDC& dc, const wxRect& rect, size_t n) const override;
    wxCoord OnMeasureItem(size_t n) const override;

  private:
    wxString Wrapped(const wxString& text, int width) const;
    void OpenEditor(int line);

    const wxImageList& icons_;
    std::vector<TNodeData> nodes_;
    wxTextCtrl* editor_ = nullptr;
};

class TNErrorDlg : public wxDialog {
  public:
    TNErrorDlg();
    // Fills the dialog from one error.
    void Init(const std::string& responseData, const std::string& message,
              const std::string& exInfo, bool canIgnore, bool canIgnoreAll);
    // Shows the dialog for the error and returns 6, 14 or 2.
    static int ShowDlg(const TNErrorDlgData& data);

    // Shows the window fitted to its lines (see FitHeight).
    bool Show(bool show = true) override;
    void ShowDetails();
    void HideDetails();
    bool Expanded() const;
    // The text Ctrl+C puts on the clipboard.
    wxString CopyText() const;

    wxStaticText* panTitleMsg = nullptr;
    wxNotebook* pgsData = nullptr;
    TErrorList* trvData = nullptr;
    wxTextCtrl* edtAltMsg = nullptr;
    wxTextCtrl* edtResponse = nullptr;
    wxButton* btnDetails = nullptr;
    wxButton* btnYes = nullptr;
    wxButton* btnYesToAll = nullptr;
    wxButton* btnCancel = nullptr;
    // Which pages the notebook holds now, by their captions.
    std::vector<wxString> PageCaptions() const;

  private:
    void InitEmpty();
    void UpdateTitle();
    void UpdateButtons();
    void LoadErrorList(const std::string& responseData, const std::string& message);
    void SetDetailsHeight(int state);
    void FitHeight();
    void SetPages(bool error, bool details, bool response);
    void OnCharHook(wxKeyEvent& event);

    bool FCanIgnore = true;
    bool FCanIgnoreAll = false;
    int FDetails_H[2] = {0, 0};
    bool expanded_ = false;
    wxImageList imgIcons;
    wxStaticBitmap* imgIcon = nullptr;
    wxPanel* tabError = nullptr;
    wxPanel* tabDetails = nullptr;
    wxPanel* tabResponse = nullptr;
};

}  // namespace velm
