#include "client/ui/wx/MsgDlg.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/dcclient.h>
#include <wx/display.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/statbmp.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/utils.h>

#include <algorithm>

#include "client/ui/wx/TextLayout.h"
#include "client/ui/wx/WxApp.h"
#include "platform/Process.h"

namespace velm {

namespace {

// How often a shown message looks whether the session is ending.
constexpr int kShutdownPollMs = 200;
// The design lengths of the form, at 96 dots per inch.
constexpr int kClientWidth = 429;
constexpr int kTopHeight = 60;
constexpr int kIconWidth = 42;
constexpr int kMsgMargin = 4;
constexpr int kButtonRowHeight = 27;
// Room in a title bar beside the caption's text: the close box and the bar's margins.
constexpr int kCaptionButtonsWidth = 96;

struct TButtonKind {
    TMsgDlgBtn kind;
    const char* caption;
    int result;
};

// In the order of the set. "ОK" begins with the Cyrillic capital O.
constexpr TButtonKind kButtonKinds[] = {
    {mbYes, "Да", mrYes},
    {mbNo, "Нет", mrNo},
    {mbOK, "\xD0\x9EK", mrOk},
    {mbCancel, "Отмена", mrCancel},
    {mbAbort, "Прервать", mrAbort},
    {mbRetry, "Повторить", mrRetry},
    {mbIgnore, "Пропустить", mrIgnore},
    {mbAll, "Все", mrAll},
    {mbNoToAll, "Нет для всех", mrNoToAll},
    {mbYesToAll, "Да для всех", mrYesToAll},
    {mbHelp, "Справка", mrNone},
    {mbClose, "Закрыть", mrClose},
};

wxArtID IconOf(TMsgDlgType type) {
    switch (type) {
        case TMsgDlgType::mtWarning:
            return wxART_WARNING;
        case TMsgDlgType::mtError:
            return wxART_ERROR;
        case TMsgDlgType::mtInformation:
            return wxART_INFORMATION;
        case TMsgDlgType::mtConfirmation:
            return wxART_QUESTION;
        case TMsgDlgType::mtCustom:
            break;
    }
    return {};
}

}  // namespace

int CaptionWidth(const wxTopLevelWindow& window) {
    wxClientDC dc(const_cast<wxTopLevelWindow*>(&window));
    dc.SetFont(window.GetFont().Bold());
    return dc.GetTextExtent(window.GetTitle()).x + window.FromDIP(kCaptionButtonsWidth);
}

TMsgDlg::TMsgDlg(TMsgDlgType type, const std::string& message, const std::string& details,
                 TMsgDlgButtons buttons, TText textKind)
    : wxDialog(nullptr, wxID_ANY, AppTitle(), wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX),
      FDlgType(type),
      FText(textKind),
      FMsg(ToWx(message)),
      FInfo(ToWx(details)),
      FBtns(buttons) {
    SetUpWindowFrame(*this);
    SetUp();
    Bind(wxEVT_CHAR_HOOK, &TMsgDlg::OnCharHook, this);
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { EndModal(mrCancel); });
}

void TMsgDlg::SetUp() {
    // 1. The system's font for short texts.
    SetFont(wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT));
    // 2. Panels without borders; the details area and the side buttons are not made at all in
    // this system's use (no details are ever passed).
    pnlTop_ = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE);
    pnlIcon_ = new wxPanel(pnlTop_, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE);
    pnlMsg_ = new wxPanel(pnlTop_, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE);
    pnlButtons_ = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE);
    const bool showButtons = FBtns != 0;
    pnlButtons_->Show(showButtons);

    int clientWidth = FromDIP(kClientWidth);
    int topHeight = FromDIP(kTopHeight);
    const int iconWidth = FromDIP(kIconWidth);
    const int margin = FromDIP(kMsgMargin);
    // 4. Buttons, as high as the theme allows at least, so that their captions are never cut.
    for (const auto& kind : kButtonKinds) {
        if (FBtns & Btn(kind.kind)) {
            auto* button =
                new wxButton(pnlButtons_, wxID_HIGHEST + 1 + kind.kind, ToWx(kind.caption));
            buttons_.push_back(button);
        }
    }
    int rowHeight = FromDIP(kButtonRowHeight);
    const int ppi = GetDPI().y > 0 ? GetDPI().y : 96;
    const auto scaled = [ppi](int length) { return length * ppi / 120; };
    for (auto* button : buttons_) {
        rowHeight = std::max(rowHeight, button->GetBestSize().y + scaled(8));
    }
    if (!showButtons) {
        rowHeight = 0;
    }

    // The part of the client width that is not the message text: icon, margins, memo padding.
    const int memoPadding = FromDIP(2);
    const int notMessageWidth = iconWidth + 2 * margin + 2 * memoPadding;
    int msgTop = margin;
    int msgHeight = topHeight - 2 * margin;
    long textStyle = wxTE_MULTILINE | wxTE_READONLY | wxBORDER_NONE | wxTE_NO_VSCROLL;

    // 3. The message text.
    wxString text = FMsg;
    text.Trim(true).Trim(false);
    text.Replace("\r\n", "\n");
    text.Replace("\r", "\n");
    if (!text.empty()) {
        const wxChar last = text.Last();
        if (FText == TText::Sentence && last != '.' && last != '!' && last != '?') {
            text += ".";
        }
        wxWindow& measurer = *this;
        wxCoord w1 = 0;
        wxCoord h1 = 0;
        {
            wxClientDC dc(this);
            dc.SetFont(GetFont());
            dc.GetMultiLineTextExtent(text, &w1, &h1);
        }
        const wxRect screen = wxDisplay(this).GetGeometry();
        const wxRect work = wxDisplay(this).GetClientArea();
        const int nonClientHeight = GetSize().y - GetClientSize().y;
        const int widest = screen.width / 2 - notMessageWidth;
        const int highest = work.height / 3 - rowHeight - nonClientHeight - 10;
        if (w1 < widest && h1 < msgHeight) {
            // d. Short: just wide enough, centred both ways.
            clientWidth = w1 + notMessageWidth;
            msgTop = (topHeight - h1) / 2;
            msgHeight = h1 + memoPadding;
            textStyle |= wxTE_CENTRE;
        } else {
            // e. Long: wrapped at the widest width, scrolling beyond the highest height.
            const std::vector<wxString> lines = WrapLines(text, measurer, widest);
            int w2 = 0;
            for (const auto& line : lines) {
                w2 = std::max(w2, measurer.GetTextExtent(line).x);
            }
            int h2 = static_cast<int>(lines.size()) * measurer.GetCharHeight();
            if (h2 > highest) {
                h2 = highest;
                scrolls_ = true;
                textStyle = (textStyle & ~wxTE_NO_VSCROLL) | wxVSCROLL;
                w2 += wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, this);
            }
            clientWidth = w2 + notMessageWidth + 10;
            if (h2 > msgHeight) {
                topHeight += h2 - msgHeight;
                msgHeight = h2;
            }
        }
    }
    // The window is never narrower than its caption (the desktop draws captions in a bold face,
    // beside the close box) nor than its row of buttons.
    clientWidth = std::max({clientWidth, CaptionWidth(*this), ButtonRowWidth()});
    memMsg_ = new wxTextCtrl(pnlMsg_, wxID_ANY, text, wxDefaultPosition, wxDefaultSize, textStyle);
    memMsg_->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE));
    memMsg_->SetFont(GetFont());
    if (scrolls_) {
        KeepVerticalScrollBar(*memMsg_);
    }

    // Geometry of the panels (the details area is never shown).
    const int buttonTop = topHeight;
    pnlTop_->SetSize(0, 0, clientWidth, topHeight);
    pnlIcon_->SetSize(0, 0, iconWidth, topHeight);
    pnlMsg_->SetSize(iconWidth, 0, clientWidth - iconWidth, topHeight);
    memMsg_->SetSize(margin, msgTop, clientWidth - iconWidth - 2 * margin, msgHeight);
    pnlButtons_->SetSize(0, buttonTop, clientWidth, rowHeight);
    // 6. Height: the button row and the top panel.
    SetClientSize(clientWidth, topHeight + rowHeight);
    LayoutButtons();

    // 7. The type's icon, 32 × 32, centred in its panel and moved right by 5 (scaled).
    const wxArtID icon = IconOf(FDlgType);
    if (!icon.empty()) {
        const wxSize iconSize = FromDIP(wxSize(32, 32));
        imgIcon_ = new wxStaticBitmap(
            pnlIcon_, wxID_ANY, wxArtProvider::GetBitmapBundle(icon, wxART_MESSAGE_BOX, iconSize));
        imgIcon_->SetSize((iconWidth - iconSize.x) / 2 + scaled(5), (topHeight - iconSize.y) / 2,
                          iconSize.x, iconSize.y);
    }
    // 8. Caption (given at creation) and position.
    CentreOnScreen();
    // 9. The type's sound; the desktop has one bell for all of them.
    if (FDlgType != TMsgDlgType::mtCustom) {
        wxBell();
    }
}

int TMsgDlg::ButtonWidth(const wxButton& button) const {
    const int ppi = GetDPI().y > 0 ? GetDPI().y : 96;
    const auto scaled = [ppi](int length) { return length * ppi / 120; };
    return std::max(button.GetTextExtent(button.GetLabel()).x + scaled(10),
                    std::max(scaled(70), button.GetBestSize().x));
}

int TMsgDlg::ButtonRowWidth() const {
    if (buttons_.empty()) {
        return 0;
    }
    const int ppi = GetDPI().y > 0 ? GetDPI().y : 96;
    const int gap = 10 * ppi / 120;
    // The buttons with their gaps, and a gap on either side.
    int total = gap * static_cast<int>(buttons_.size() + 1);
    for (auto* button : buttons_) {
        total += ButtonWidth(*button);
    }
    return total;
}

void TMsgDlg::LayoutButtons() {
    if (buttons_.empty()) {
        return;
    }
    const int ppi = GetDPI().y > 0 ? GetDPI().y : 96;
    const auto scaled = [ppi](int length) { return length * ppi / 120; };
    const int rowHeight = pnlButtons_->GetClientSize().y;
    const int height = rowHeight - scaled(8);
    std::vector<int> widths;
    for (auto* button : buttons_) {
        widths.push_back(ButtonWidth(*button));
    }
    const int total = ButtonRowWidth() - 2 * scaled(10);
    int left = (pnlButtons_->GetClientSize().x - total) / 2;
    wxButton* defaultButton = buttons_.front();
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
        buttons_[i]->SetSize(left, (rowHeight - height) / 2, widths[i], height);
        left += widths[i] + scaled(10);
        buttons_[i]->Bind(wxEVT_BUTTON, &TMsgDlg::OnButton, this);
        const int kind = buttons_[i]->GetId() - wxID_HIGHEST - 1;
        if (kind == static_cast<int>(mbOK) ||
            (kind == static_cast<int>(mbYes) && !(FBtns & Btn(mbOK)))) {
            defaultButton = buttons_[i];
        }
    }
    defaultButton->SetDefault();
    defaultButton->SetFocus();
}

void TMsgDlg::OnButton(wxCommandEvent& event) {
    const int kind = event.GetId() - wxID_HIGHEST - 1;
    for (const auto& known : kButtonKinds) {
        if (static_cast<int>(known.kind) == kind && known.result != mrNone) {
            EndModal(known.result);
        }
    }
}

wxString TMsgDlg::CopyText() const {
    wxString text = GetTitle() + "\r\n" + memMsg_->GetValue() + "\r\n" + FInfo;
    // Blanks and line breaks around the whole go.
    const wxString blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == wxString::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

void TMsgDlg::OnCharHook(wxKeyEvent& event) {
    const int key = event.GetKeyCode();
    if (key == WXK_ESCAPE) {
        EndModal(mrCancel);
        return;
    }
    if (key == WXK_RETURN || key == WXK_NUMPAD_ENTER) {
        // Enter never goes into the read-only text: it presses the default button.
        if (auto* button = dynamic_cast<wxButton*>(GetDefaultItem())) {
            wxCommandEvent press(wxEVT_BUTTON, button->GetId());
            press.SetEventObject(button);
            OnButton(press);
        }
        return;
    }
    if (event.ControlDown() && (key == 'C' || key == 'c')) {
        if (wxTheClipboard->Open()) {
            wxTheClipboard->SetData(new wxTextDataObject(CopyText()));
            wxTheClipboard->Close();
        }
        return;
    }
    event.Skip();
}

int TMsgDlg::ShowDlg(TMsgDlgType type, const std::string& message, const std::string& details,
                     TMsgDlgButtons buttons, TText text) {
    TMsgDlg dialog(type, message, details, buttons, text);
    // The end of the session closes the message as Esc does: its modal loop would otherwise
    // keep the program from ending until somebody answers.
    wxTimer watch;
    watch.Bind(wxEVT_TIMER, [&dialog](wxTimerEvent&) {
        if (ShutdownRequested() && dialog.IsModal()) {
            dialog.EndModal(mrCancel);
        }
    });
    watch.Start(kShutdownPollMs);
    return dialog.ShowModal();
}

}  // namespace velm
