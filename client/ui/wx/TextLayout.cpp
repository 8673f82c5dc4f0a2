/*
 * Wraps text to a pixel width and draws it in a label. WrapLines splits at line breaks and then at
 * single blanks, measuring each candidate line in the window's font. ShownLines wraps the label's
 * text to its client width, keeps as many lines as the height holds, and ends cut lines with an
 * ellipsis. TextTop and OnPaint both use that same list, to centre the lines and to draw them.
 */
#include "client/ui/wx/TextLayout.h"

#include <wx/dcclient.h>
#include <wx/tokenzr.h>

#include <algorithm>

namespace velm {

namespace {

const wxString kEllipsis = wxString::FromUTF8("…");

// The line cut from its end until it fits with the ellipsis.
wxString Ellipsized(wxString line, const wxWindow& window, int width) {
    // Trailing blanks are trimmed after each removed character, so the ellipsis never follows a
    // blank. A line that fits nothing becomes the ellipsis alone.
    line.Trim(true);
    while (!line.empty() && window.GetTextExtent(line + kEllipsis).x > width) {
        line.RemoveLast();
        line.Trim(true);
    }
    return line + kEllipsis;
}

}  // namespace

std::vector<wxString> WrapLines(const wxString& text, const wxWindow& window, int width) {
    std::vector<wxString> lines;
    // Empty tokens are kept: "a\n\nb" gives three lines, the middle one empty.
    wxStringTokenizer paragraphs(text, "\n", wxTOKEN_RET_EMPTY_ALL);
    while (paragraphs.HasMoreTokens()) {
        const wxString paragraph = paragraphs.GetNextToken();
        wxString line;
        wxStringTokenizer words(paragraph, " ", wxTOKEN_RET_EMPTY_ALL);
        while (words.HasMoreTokens()) {
            const wxString word = words.GetNextToken();
            const wxString candidate = line.empty() ? word : line + " " + word;
            // The first word of a line is always taken, so a word wider than the width stands
            // alone.
            if (!line.empty() && window.GetTextExtent(candidate).x > width) {
                lines.push_back(line);
                line = word;
            } else {
                line = candidate;
            }
        }
        lines.push_back(line);
    }
    return lines;
}

TInfoLabel::TInfoLabel(wxWindow* parent) : wxWindow(parent, wxID_ANY) {
    Bind(wxEVT_PAINT, &TInfoLabel::OnPaint, this);
    // The wrapping depends on the size, so every resize repaints.
    Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        event.Skip();
        Refresh();
    });
}

void TInfoLabel::SetText(const wxString& text) {
    text_ = text;
    // CRLF is replaced first, so "a\r\nb" gives one break, not two.
    text_.Replace("\r\n", "\n");
    text_.Replace("\r", "\n");
    Refresh();
}

std::vector<wxString> TInfoLabel::ShownLines() const {
    const wxSize size = GetClientSize();
    if (text_.empty() || size.x <= 0) {
        return {};
    }
    std::vector<wxString> lines = WrapLines(text_, *this, size.x);
    // At least one line is always shown: a height of 50 with a character height of 16 holds 3
    // lines.
    const auto fits = static_cast<size_t>(std::max(1, size.y / GetCharHeight()));
    const bool cut = lines.size() > fits;
    if (cut) {
        lines.resize(fits);
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        const bool last = i + 1 == lines.size();
        if ((cut && last) || GetTextExtent(lines[i]).x > size.x) {
            lines[i] = Ellipsized(lines[i], *this, size.x);
        }
    }
    return lines;
}

int TInfoLabel::TextTop() const {
    const int height = static_cast<int>(ShownLines().size()) * GetCharHeight();
    // With a height of 100 and 3 lines of 16, the top is (100-48)/2 = 26. It is 0 when the text is
    // taller than the label.
    return std::max(0, (GetClientSize().y - height) / 2);
}

void TInfoLabel::OnPaint(wxPaintEvent&) {
    wxPaintDC dc(this);
    dc.SetFont(GetFont());
    dc.SetTextForeground(GetForegroundColour());
    int top = TextTop();
    for (const wxString& line : ShownLines()) {
        dc.DrawText(line, 0, top);
        top += GetCharHeight();
    }
}

}  // namespace velm
