// The toolkit's application object and the helpers the window implementations share. Only the
// files of the windows include it.
//
// Main thread only.
#pragma once

#include <wx/app.h>
#include <wx/string.h>

#include <map>
#include <string>
#include <vector>

class wxWindow;
class wxTopLevelWindow;
class wxKeyEvent;
class wxTextCtrl;
class wxIconBundle;

namespace velm {

// UTF-8 text to the toolkit's strings and back.
inline wxString ToWx(const std::string& text) {
    return wxString::FromUTF8(text.data(), text.size());
}
inline std::string FromWx(const wxString& text) {
    const wxScopedCharBuffer utf8 = text.utf8_str();
    return std::string(utf8.data(), utf8.length());
}

// The application's title (caption of dialogs and message boxes).
wxString AppTitle();

// The program's icon in the sizes a desktop asks for (empty until `SetApplicationIcon`).
const wxIconBundle& AppIcons();
// What every window of the program does when it is made: it shows the program's icon, and its
// title bar offers only what its style names (close box, minimise, maximise, resizing): the
// toolkit leaves the window manager to offer them all.
void SetUpWindowFrame(wxTopLevelWindow& window);

// How wide a window must be so that the desktop does not cut its caption.
int CaptionWidth(const wxTopLevelWindow& window);

// A multi-line text whose lines do not fit keeps its vertical scroll bar on screen (the desktop's
// overlay bars appear only under the pointer, so the text would seem to just stop).
void KeepVerticalScrollBar(wxTextCtrl& text);
// Whether the text's vertical scroll bar is on screen now.
bool VerticalScrollBarShown(const wxTextCtrl& text);

class TVelmApp : public wxApp {
  public:
    bool OnInit() override { return true; }
    // An exception of an event handler is reported like any other at the top level and the loop
    // goes on, as the platform's application object does.
    bool OnExceptionInMainLoop() override;
    void OnUnhandledException() override;
    // Keeps the windows blocked by pseudo-modal status windows from getting input.
    int FilterEvent(wxEvent& event) override;

    // Pseudo-modal blocking, counted per window so that nested blocks end in any order.
    void Block(wxTopLevelWindow* window);
    void Unblock(wxTopLevelWindow* window);
    // True when the window's top-level window is blocked.
    bool IsBlocked(const wxWindow* window) const;
    int BlockCount(const wxWindow* window) const;
    // The windows that block others; a click into a blocked window makes the last of them flash
    // its caption and beep.
    void AddBlocker(wxTopLevelWindow* window);
    void RemoveBlocker(wxTopLevelWindow* window);
    // How many clicks into blocked windows were refused (for the tests).
    int RefusedClicks() const { return refusedClicks_; }
    // The application's main window while one is shown (none: nothing to close).
    void SetMainWindow(wxWindow* window) { mainWindow_ = window; }
    wxWindow* MainWindow() const { return mainWindow_; }

  private:
    void RefuseClick();
    // Enter on a focused button presses that button; true when it did.
    bool PressFocusedButton(const wxKeyEvent& event);

    std::map<const wxWindow*, int> blocked_;
    std::vector<wxTopLevelWindow*> blockers_;
    int refusedClicks_ = 0;
    wxWindow* mainWindow_ = nullptr;
};

TVelmApp& VelmApp();

}  // namespace velm
