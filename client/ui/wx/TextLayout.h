// Text laid out by the windows themselves: lines broken at blanks to a width, and a label that
// shows as much of a long text as fits, vertically centred, ending in an ellipsis when the rest
// does not fit.
//
// Main thread only.
#pragma once

#include <wx/string.h>
#include <wx/window.h>

#include <vector>

namespace velm {

// Breaks the text into lines no wider than `width` in the window's font, at blanks (a word wider
// than that stands on its own line), keeping the text's own line breaks.
std::vector<wxString> WrapLines(const wxString& text, const wxWindow& window, int width);

class TInfoLabel : public wxWindow {
  public:
    explicit TInfoLabel(wxWindow* parent);

    void SetText(const wxString& text);
    const wxString& Text() const { return text_; }
    // The lines shown at the current size: the text wrapped to the width, as many lines as the
    // height holds; a line that had to be cut (the last one shown, or a word wider than the
    // label) ends in "…".
    std::vector<wxString> ShownLines() const;
    // Where the first line is drawn: the lines sit in the vertical middle.
    int TextTop() const;

  private:
    void OnPaint(wxPaintEvent& event);

    wxString text_;
};

}  // namespace velm
