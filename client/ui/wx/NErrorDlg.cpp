/*
 * Shows a list of errors from a server's reply with a choice to ignore them. `TErrorList` is a
 * virtual list box that draws each error as an icon and word-wrapped text, and measures each row
 * from its wrapped line count; a click on a row opens a read-only text over that row so the
 * message can be copied. `TNErrorDlg` holds a title with an icon and a body, and the body shows
 * either the list alone or a notebook with error, details and server-response pages. Below them
 * sit the Details, Yes, Yes to all and No buttons. `Init` resets the state, chooses which buttons
 * show, fills the list and the details text, and `Show` fits the height to the list before the
 * first showing.
 */
#include "client/ui/wx/NErrorDlg.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/dc.h>
#include <wx/display.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tokenzr.h>

#include <algorithm>

#include "client/common/NXMLUtils.h"
#include "client/common/StrUtils.h"
#include "client/common/XMLNode.h"
#include "client/ui/wx/WxApp.h"

namespace velm {

namespace {

// The side of a list icon in DIP, which is also the least height of a row.
constexpr int kIconSize = 24;
// Space around icons and text in a row, in DIP.
constexpr int kLinePadding = 6;

// The whole geometry of the display the window is on, used for the starting size and the expanded
// height.
wxRect ScreenOf(const wxWindow* window) {
    return wxDisplay(window).GetGeometry();
}

}  // namespace

// ---- TErrorList ----

TErrorList::TErrorList(wxWindow* parent, const wxImageList& icons)
    : wxVListBox(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE), icons_(icons) {
    // The click goes on to the list so its own handling, such as selecting the row, runs first;
    // the editor then opens from `CallAfter`. A click below the last row hits no row and opens
    // nothing.
    Bind(wxEVT_LEFT_DOWN, [this](wxMouseEvent& event) {
        event.Skip();
        const int line = VirtualHitTest(event.GetPosition().y);
        if (line != wxNOT_FOUND) {
            CallAfter([this, line] { OpenEditor(line); });
        }
    });
    // Row heights depend on the wrapping width, so every size change measures the rows again.
    Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        event.Skip();
        Remeasure();
    });
}

void TErrorList::AddErrorNode(const wxString& text, std::int32_t flags) {
    nodes_.push_back({text, flags});
    // Raising the item count makes the new row appear in the list.
    SetItemCount(nodes_.size());
}

// Wraps greedily: words join the line while its extent fits `width`, and a word wider than `width`
// stays alone on its line, unbroken. Empty tokens are kept, so blank lines and repeated blanks
// survive. For example, if "a bb" fits but "a bb cc" does not, "a bb cc" becomes "a bb\ncc". No
// line break follows the last paragraph.
wxString TErrorList::Wrapped(const wxString& text, int width) const {
    wxString out;
    wxStringTokenizer paragraphs(text, "\n", wxTOKEN_RET_EMPTY_ALL);
    while (paragraphs.HasMoreTokens()) {
        wxString line;
        wxStringTokenizer words(paragraphs.GetNextToken(), " ", wxTOKEN_RET_EMPTY_ALL);
        while (words.HasMoreTokens()) {
            const wxString word = words.GetNextToken();
            const wxString candidate = line.empty() ? word : line + " " + word;
            if (!line.empty() && GetTextExtent(candidate).x > width) {
                out += line + "\n";
                line = word;
            } else {
                line = candidate;
            }
        }
        out += line + (paragraphs.HasMoreTokens() ? "\n" : "");
    }
    return out;
}

wxCoord TErrorList::OnMeasureItem(size_t n) const {
    // The same width as `OnDrawItem` uses, the client width less the icon and three paddings but
    // at least 40, so each row is measured as it is drawn.
    const int textWidth = std::max(GetClientSize().x - FromDIP(kIconSize + 3 * kLinePadding), 40);
    wxString text = nodes_[n].Msg;
    text.Replace("\r\n", "\n");
    text.Replace("\r", "\n");
    int width = 0;
    int height = 0;
    GetTextExtent(Wrapped(text, textWidth), &width, &height);
    // A multi-line extent is not what GetTextExtent gives; count the lines instead.
    const int lines = static_cast<int>(Wrapped(text, textWidth).Freq('\n')) + 1;
    // For example, a wrapped text with two line breaks and a character height of 15 gives 45; with
    // 6 padding at 96 dpi the row is 51, above the 24 least.
    height = lines * GetCharHeight();
    return std::max(FromDIP(kIconSize), height + FromDIP(kLinePadding));
}

void TErrorList::OnDrawItem(wxDC& dc, const wxRect& rect, size_t n) const {
    const TNodeData& node = nodes_[n];
    // Bit 0 of the flags picks image 1 (the warning), otherwise image 0 (the error); the check
    // allows an image list with fewer images.
    const int picture = (node.Flags & 1) ? 1 : 0;
    if (picture < icons_.GetImageCount()) {
        dc.DrawBitmap(icons_.GetBitmap(picture), rect.x + FromDIP(kLinePadding) / 2,
                      rect.y + (rect.height - FromDIP(kIconSize)) / 2, true);
    }
    const int left = rect.x + FromDIP(kIconSize + kLinePadding);
    wxString text = node.Msg;
    text.Replace("\r\n", "\n");
    text.Replace("\r", "\n");
    const int textWidth = std::max(GetClientSize().x - FromDIP(kIconSize + 3 * kLinePadding), 40);
    dc.SetFont(GetFont());
    // Selected rows use the highlight text colour, so the text stays readable on the selection.
    dc.SetTextForeground(IsSelected(n) ? wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHTTEXT)
                                       : GetForegroundColour());
    // The wrapped text's line breaks are drawn as separate lines, matching the measured line
    // count.
    dc.DrawText(Wrapped(text, textWidth), left, rect.y + FromDIP(kLinePadding) / 2);
}

// The sum of all measured rows, which `FitHeight` compares with the list's visible height.
int TErrorList::TotalHeight() const {
    int total = 0;
    for (size_t i = 0; i < nodes_.size(); ++i) {
        total += OnMeasureItem(i);
    }
    return total;
}

// Resetting the item count makes the list ask `OnMeasureItem` again for every row at the current
// width.
void TErrorList::Remeasure() {
    RefreshAll();
    SetItemCount(nodes_.size());
}

void TErrorList::OpenEditor(int line) {
    // Only one editor exists at a time, so an earlier one is destroyed first; a line out of range
    // only closes it.
    if (editor_ != nullptr) {
        editor_->Destroy();
        editor_ = nullptr;
    }
    if (line < 0 || static_cast<size_t>(line) >= nodes_.size()) {
        return;
    }
    // The text can be selected and copied; what is typed into it is dropped with the editor.
    wxRect rect = GetItemRect(line);
    // The editor covers the text part of the row, to the right of the icon.
    rect.x += FromDIP(kIconSize + kLinePadding);
    rect.width -= FromDIP(kIconSize + kLinePadding);
    wxString text = nodes_[line].Msg;
    text.Replace("\r\n", "\n");
    text.Replace("\r", "\n");
    editor_ = new wxTextCtrl(this, wxID_ANY, text, rect.GetPosition(), rect.GetSize(),
                             wxTE_MULTILINE | wxTE_READONLY | wxBORDER_SIMPLE);
    editor_->SetFocus();
    editor_->SelectAll();
    editor_->Bind(wxEVT_KILL_FOCUS, [this](wxFocusEvent& event) {
        event.Skip();
        // The destruction is deferred, so the control is not destroyed inside its own focus
        // handler.
        CallAfter([this] {
            if (editor_ != nullptr) {
                editor_->Destroy();
                editor_ = nullptr;
            }
        });
    });
}

// ---- TNErrorDlg ----

TNErrorDlg::TNErrorDlg()
    : wxDialog(nullptr, wxID_ANY, AppTitle(), wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxMAXIMIZE_BOX | wxRESIZE_BORDER | wxCLOSE_BOX),
      imgIcons(FromDIP(kIconSize), FromDIP(kIconSize), true, 2) {
    SetUpWindowFrame(*this);
    SetFont(wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT));
    const wxSize iconSize = FromDIP(wxSize(kIconSize, kIconSize));
    // The order matters: index 0 is the error picture and index 1 the warning, as `OnDrawItem`
    // chooses by flag bit 0.
    imgIcons.Add(wxArtProvider::GetBitmap(wxART_ERROR, wxART_LIST, iconSize));
    imgIcons.Add(wxArtProvider::GetBitmap(wxART_WARNING, wxART_LIST, iconSize));

    auto* panTitle = new wxPanel(this);
    imgIcon = new wxStaticBitmap(panTitle, wxID_ANY, wxNullBitmap, wxDefaultPosition,
                                 FromDIP(wxSize(40, 36)));
    panTitleMsg = new wxStaticText(panTitle, wxID_ANY, wxString());
    auto* titleSizer = new wxBoxSizer(wxHORIZONTAL);
    titleSizer->Add(imgIcon, 0, wxALIGN_CENTER_VERTICAL);
    titleSizer->Add(panTitleMsg, 1, wxALIGN_CENTER_VERTICAL | wxLEFT, FromDIP(12));
    panTitle->SetSizer(titleSizer);
    panTitle->SetMinSize(wxSize(-1, FromDIP(44)));

    // The collapsed state shows the list alone, without tab headers; the expanded state moves it
    // into the first page of the notebook.
    auto* body = new wxPanel(this);
    pgsData = new wxNotebook(body, wxID_ANY);
    tabError = new wxPanel(pgsData);
    tabError->SetSizer(new wxBoxSizer(wxVERTICAL));
    tabDetails = new wxPanel(pgsData);
    edtAltMsg = new wxTextCtrl(tabDetails, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                               wxTE_MULTILINE | wxTE_READONLY | wxHSCROLL | wxBORDER_NONE);
    tabDetails->SetSizer(new wxBoxSizer(wxVERTICAL));
    tabDetails->GetSizer()->Add(edtAltMsg, 1, wxEXPAND);
    tabResponse = new wxPanel(pgsData);
    edtResponse =
        new wxTextCtrl(tabResponse, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                       wxTE_MULTILINE | wxTE_READONLY | wxHSCROLL | wxBORDER_NONE);
    tabResponse->SetSizer(new wxBoxSizer(wxVERTICAL));
    tabResponse->GetSizer()->Add(edtResponse, 1, wxEXPAND);
    // Both pages start hidden; `SetPages` shows them only when it adds them.
    tabDetails->Hide();
    tabResponse->Hide();
    // The list starts as a direct child of the body, placed before the notebook, which is the
    // collapsed state.
    trvData = new TErrorList(body, imgIcons);
    auto* bodySizer = new wxBoxSizer(wxVERTICAL);
    bodySizer->Add(trvData, 1, wxEXPAND);
    bodySizer->Add(pgsData, 1, wxEXPAND);
    body->SetSizer(bodySizer);

    auto* panButons = new wxPanel(this);
    btnDetails = new wxButton(panButons, wxID_ANY, "<<");
    btnYes = new wxButton(panButons, wxID_ANY, ToWx("Да"));
    btnYesToAll = new wxButton(panButons, wxID_ANY, ToWx("Да для всех"));
    btnCancel = new wxButton(panButons, wxID_ANY, ToWx("Нет"));
    btnDetails->SetMinSize(wxSize(FromDIP(59), -1));
    for (auto* button : {btnYes, btnYesToAll, btnCancel}) {
        button->SetMinSize(wxSize(FromDIP(90), -1));
    }
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->Add(btnDetails, 0, wxALL, FromDIP(6));
    buttons->AddStretchSpacer();
    for (auto* button : {btnYes, btnYesToAll, btnCancel}) {
        buttons->Add(button, 0, wxRIGHT | wxTOP | wxBOTTOM, FromDIP(6));
    }
    panButons->SetSizer(buttons);
    // Yes is the default button, though `OnCharHook` handles Enter itself.
    btnYes->SetDefault();

    auto* main = new wxBoxSizer(wxVERTICAL);
    main->Add(panTitle, 0, wxEXPAND);
    main->Add(body, 1, wxEXPAND | wxLEFT | wxTOP | wxRIGHT, FromDIP(4));
    main->Add(panButons, 0, wxEXPAND);
    SetSizer(main);

    const wxRect screen = ScreenOf(this);
    SetMinSize(FromDIP(wxSize(400, 240)));
    // The starting size is a third of the screen each way; `FitHeight` may shrink the height
    // before the window is shown.
    SetSize(screen.width / 3, screen.height / 3);

    btnYes->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { EndModal(mrYes); });
    btnYesToAll->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { EndModal(mrYesToAll); });
    btnCancel->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { EndModal(mrCancel); });
    btnDetails->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        if (Expanded()) {
            HideDetails();
        } else {
            ShowDetails();
        }
    });
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { EndModal(mrCancel); });
    Bind(wxEVT_CHAR_HOOK, &TNErrorDlg::OnCharHook, this);
    // Every size change keeps the window in the middle of the screen: the fitting and the details
    // change it, and so does the window manager once it tells the size of its frame (only then is
    // the whole window's height known).
    Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        event.Skip();
        if (IsShown()) {
            CentreOnScreen();
        }
    });
    // Leaves the dialog collapsed with no errors, so it can be shown even without `Init`.
    InitEmpty();
}

void TNErrorDlg::InitEmpty() {
    FCanIgnore = true;
    FCanIgnoreAll = false;
    SetTitle(AppTitle());
    UpdateTitle();
    // `HideDetails` records the current height as the expanded height, so the next two assignments
    // must follow it to set the starting values: collapsed height unknown, expanded height a third
    // of the screen.
    HideDetails();
    FDetails_H[0] = 0;
    FDetails_H[1] = ScreenOf(this).height / 3;
}

void TNErrorDlg::Init(const std::string& responseData, const std::string& message,
                      const std::string& exInfo, bool canIgnore, bool canIgnoreAll) {
    // Starts from the empty state, so the list and the details are filled fresh and the dialog
    // begins collapsed; the flags are set before the title and buttons are updated from them.
    InitEmpty();
    FCanIgnore = canIgnore;
    FCanIgnoreAll = canIgnoreAll;
    UpdateTitle();
    UpdateButtons();
    LoadErrorList(responseData, message);
    edtAltMsg->SetValue(ToWx(exInfo));
}

// The list is filled in one of three ways. An empty or unreadable reply gives one warning row with
// `message`, and the raw reply goes to the response page. XML without ERROR-LIST gives that same
// row, with the XML serialized on the response page. Otherwise each child element gives one row,
// built from its MESSAGE text and its `flags` attribute.
void TNErrorDlg::LoadErrorList(const std::string& responseData, const std::string& message) {
    TXMLNode root;
    if (!responseData.empty()) {
        try {
            root = GetXMLRoot(responseData);
        } catch (const std::exception&) {
            root = TXMLNode();  // not XML: shown raw below
        }
    }
    if (!root) {
        trvData->AddErrorNode(ToWx(message), 1);
        edtResponse->SetValue(ToWx(responseData));
        return;
    }
    edtResponse->SetValue(ToWx(root.Xml()));
    TXMLNode list;
    if (!FindChildNode(root, "ERROR-LIST", list)) {
        trvData->AddErrorNode(ToWx(message), 1);
        return;
    }
    // Freezing batches the row additions into one redraw.
    trvData->Freeze();
    for (const TXMLNode& child : ChildElements(list)) {
        std::int32_t flags = 0;
        std::string text;
        if (GetAttrStr(child, "flags", text)) {
            try {
                flags = StrToInt(text);
            } catch (const std::exception&) {
                flags = 0;  // a flag the dialog cannot read shows the plain picture
            }
        }
        trvData->AddErrorNode(ToWx(XMLValueToStr(GetChildCData(child, "MESSAGE"))), flags);
    }
    trvData->Thaw();
}

void TNErrorDlg::UpdateTitle() {
    // When the errors can be ignored, the title asks a question and shows the question icon;
    // otherwise it shows the error icon.
    if (FCanIgnore) {
        panTitleMsg->SetLabel(ToWx("Ошибки при выполнении операции. Игнорировать?"));
        imgIcon->SetBitmap(wxArtProvider::GetBitmapBundle(wxART_QUESTION, wxART_MESSAGE_BOX,
                                                          FromDIP(wxSize(32, 32))));
    } else {
        panTitleMsg->SetLabel(ToWx("Ошибки при выполнении операции."));
        imgIcon->SetBitmap(wxArtProvider::GetBitmapBundle(wxART_ERROR, wxART_MESSAGE_BOX,
                                                          FromDIP(wxSize(32, 32))));
    }
}

void TNErrorDlg::UpdateButtons() {
    // No always shows; Yes shows only when the errors can be ignored, and Yes to all only when all
    // of them can be.
    btnYes->Show(FCanIgnore);
    btnYesToAll->Show(FCanIgnore && FCanIgnoreAll);
    btnCancel->Show();
    Layout();
}

bool TNErrorDlg::Expanded() const {
    return expanded_;
}

std::vector<wxString> TNErrorDlg::PageCaptions() const {
    std::vector<wxString> captions;
    // The captions are empty while collapsed, because the notebook is hidden then.
    if (expanded_) {
        for (size_t i = 0; i < pgsData->GetPageCount(); ++i) {
            captions.push_back(pgsData->GetPageText(i));
        }
    }
    return captions;
}

void TNErrorDlg::SetPages(bool error, bool details, bool response) {
    // Rebuilds the pages from scratch in the order error, details, response. Removing a page keeps
    // its panel, which is reused.
    while (pgsData->GetPageCount() > 0) {
        pgsData->RemovePage(0);
    }
    tabDetails->Hide();
    tabResponse->Hide();
    if (error) {
        pgsData->AddPage(tabError, ToWx("Ошибка"));
    }
    // The toolkit does not turn to a hidden page.
    if (details) {
        pgsData->AddPage(tabDetails, ToWx("Подробно"));
        tabDetails->Show();
    }
    if (response) {
        pgsData->AddPage(tabResponse, ToWx("Ответ сервера"));
        tabResponse->Show();
    }
}

void TNErrorDlg::HideDetails() {
    // Moves the list back into the body only if it is still inside the error page; it is prepended
    // so it sits above the hidden notebook.
    if (trvData->GetParent() != pgsData->GetParent()) {
        tabError->GetSizer()->Detach(trvData);
        trvData->Reparent(pgsData->GetParent());
        pgsData->GetParent()->GetSizer()->Prepend(trvData, 1, wxEXPAND);
    }
    SetPages(false, false, false);
    pgsData->Hide();
    trvData->Show();
    expanded_ = false;
    btnDetails->SetLabel("<<");
    SetDetailsHeight(0);
    Layout();
}

void TNErrorDlg::ShowDetails() {
    // The details page appears only when there is extra information, and the response page only in
    // developer mode with a non-empty response.
    const bool details = !edtAltMsg->GetValue().empty();
    const bool response = IsDeveloperMode() && !edtResponse->GetValue().empty();
    // The list is expected in the body here, as the Details button only calls this from the
    // collapsed state.
    pgsData->GetParent()->GetSizer()->Detach(trvData);
    trvData->Reparent(tabError);
    tabError->GetSizer()->Add(trvData, 1, wxEXPAND);
    SetPages(true, details, response);
    pgsData->Show();
    expanded_ = true;
    // Index 1 is the details page when present, because the error page always comes first.
    pgsData->ChangeSelection(details ? 1 : 0);
    btnDetails->SetLabel(">>");
    SetDetailsHeight(1);
    Layout();
    tabError->Layout();
    if (details) {
        edtAltMsg->SetFocus();
    } else {
        trvData->SetFocus();
    }
}

// Stores the current height as the height of the state being left, then restores the state being
// entered if its height is known. For example, going from collapsed at 300 to expanded stores 300
// and sizes to the third of the screen, say 360; going back stores 360, or whatever the user
// resized to, and returns to 300.
void TNErrorDlg::SetDetailsHeight(int state) {
    FDetails_H[1 - state] = GetSize().y;
    if (FDetails_H[state] > 0) {
        SetSize(GetSize().x, FDetails_H[state]);
    }
    CentreOnScreen();
}

// Only shrinks: if the list has more room than its rows need, with at least three text lines, the
// window loses the difference. For example, a list 400 high with rows of 120 plus 6 padding
// shrinks by 274; a list too short is never grown.
void TNErrorDlg::FitHeight() {
    // The lines are measured at the width the layout gives the list now, not at the one it had
    // when the window was made.
    Layout();
    trvData->Remeasure();
    const int wanted =
        std::max(trvData->TotalHeight() + FromDIP(kLinePadding), 3 * GetTextExtent("W").y);
    const int have = trvData->GetClientSize().y;
    if (have > wanted) {
        const wxSize client = GetClientSize();
        SetClientSize(client.x, client.y - (have - wanted));
        Layout();
    }
    CentreOnScreen();
}

bool TNErrorDlg::Show(bool show) {
    // Fitted before the window manager sees the window: a size set while it maps the window may
    // be overtaken by the one it maps it with.
    if (show && !IsShown()) {
        FitHeight();
    }
    return wxDialog::Show(show);
}

wxString TNErrorDlg::CopyText() const {
    // The title, then each message, then the details, with every part separated by "\r\r".
    wxString text = GetTitle() + "\r\r";
    bool first = true;
    for (const auto& node : trvData->Nodes()) {
        text += (first ? "" : "\r\r") + node.Msg;
        first = false;
    }
    return text + "\r\r" + edtAltMsg->GetValue();
}

void TNErrorDlg::OnCharHook(wxKeyEvent& event) {
    const int key = event.GetKeyCode();
    wxWindow* focus = FindFocus();
    if (key == WXK_ESCAPE) {
        EndModal(mrCancel);
        return;
    }
    // Ctrl+A selects all only in the details and response texts.
    if (event.ControlDown() && (key == 'A' || key == 'a') &&
        (focus == edtAltMsg || focus == edtResponse)) {
        static_cast<wxTextCtrl*>(focus)->SelectAll();
        return;
    }
    // A text with the focus keeps its own copy of what is selected in it.
    const bool inText = dynamic_cast<wxTextCtrl*>(focus) != nullptr;
    if (event.ControlDown() && (key == 'C' || key == 'c') && !inText) {
        if (wxTheClipboard->Open()) {
            wxTheClipboard->SetData(new wxTextDataObject(CopyText()));
            wxTheClipboard->Close();
        }
        return;
    }
    // Enter answers Yes only when Yes is offered and no text has the focus.
    if ((key == WXK_RETURN || key == WXK_NUMPAD_ENTER) && btnYes->IsShown() && !inText) {
        EndModal(mrYes);
        return;
    }
    event.Skip();
}

int TNErrorDlg::ShowDlg(const TNErrorDlgData& data) {
    // A new window for each call, reset by `Init` and destroyed on return.
    TNErrorDlg dialog;
    dialog.Init(data.ResponseData, data.Message, data.ExInfo, data.CanIgnore, data.CanIgnoreAll);
    return dialog.ShowModal();
}

}  // namespace velm
