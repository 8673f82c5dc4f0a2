#include "client/ui/wx/GraphicalUI.h"

#include <wx/bmpbndl.h>
#include <wx/button.h>
#include <wx/evtloop.h>
#include <wx/iconbndl.h>
#include <wx/init.h>
#include <wx/toplevel.h>
#include <wx/utils.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

#include "client/common/TopLevel.h"
#include "client/ui/Dialogs.h"
#include "client/ui/MainThread.h"
#include "client/ui/wx/WxApp.h"

namespace velm {

std::shared_ptr<IDialogProvider> CreateWxDialogs();
void LimitTitleBarFunctions(wxTopLevelWindow& window);

namespace {

struct TGraphicalState {
    bool active = false;
    wxString title;
    wxIconBundle icons;
    // Active whenever no other loop runs, so that waits outside any loop can pump events.
    std::unique_ptr<wxGUIEventLoop> idleLoop;
};

TGraphicalState& State() {
    static TGraphicalState state;
    return state;
}

bool DisplayNamed() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

void ServeFromLoop() {
    try {
        ServeMainThreadCalls();
    } catch (...) {
        HandleException(std::current_exception());
    }
}

void Pump(int waitMs) {
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    if (loop == nullptr) {
        loop = State().idleLoop.get();
        wxEventLoopBase::SetActive(loop);
    }
    wxTheApp->ProcessPendingEvents();
    bool handled = false;
    while (loop->Pending()) {
        loop->Dispatch();
        handled = true;
    }
    if (!handled && waitMs > 0) {
        loop->DispatchTimeout(static_cast<unsigned long>(waitMs));
    }
    wxTheApp->ProcessPendingEvents();
    // Idle time is when the windows bring their controls up to date (enabled states).
    wxTheApp->ProcessIdle();
}

}  // namespace

// The toolkit and the desktop libraries under it keep caches for the life of the process (fonts,
// themes, the session bus) and free them never; the leak checker of the sanitizer builds is told
// so here, in the one place that starts the toolkit. Other builds never call it.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libgtk-3.so\n"
           "leak:libgdk-3.so\n"
           "leak:libgdk_pixbuf\n"
           "leak:libglib-2.0.so\n"
           "leak:libgobject-2.0.so\n"
           "leak:libgio-2.0.so\n"
           "leak:libfontconfig.so\n"
           "leak:libpango\n"
           "leak:libcairo.so\n"
           "leak:libharfbuzz.so\n"
           "leak:libdbus-1.so\n"
           "leak:libatk\n"
           "leak:libX11.so\n"
           "leak:libwx_gtk3u_core\n"
           "leak:libwx_baseu\n";
}

wxString AppTitle() {
    return State().title;
}

const wxIconBundle& AppIcons() {
    return State().icons;
}

void SetUpWindowFrame(wxTopLevelWindow& window) {
    if (!State().icons.IsEmpty()) {
        window.SetIcons(State().icons);
    }
    LimitTitleBarFunctions(window);
}

void SetApplicationIcon(std::string_view svg) {
    const std::string text(svg);
    const wxBitmapBundle picture = wxBitmapBundle::FromSVG(text.c_str(), wxSize(64, 64));
    wxIconBundle icons;
    if (picture.IsOk()) {
        for (const int size : {16, 24, 32, 48, 64, 128}) {
            wxIcon icon;
            icon.CopyFromBitmap(picture.GetBitmap(wxSize(size, size)));
            icons.AddIcon(icon);
        }
    }
    State().icons = icons;
}

TVelmApp& VelmApp() {
    return static_cast<TVelmApp&>(*wxTheApp);
}

bool TVelmApp::OnExceptionInMainLoop() {
    HandleException(std::current_exception());
    return true;
}

void TVelmApp::OnUnhandledException() {
    HandleException(std::current_exception());
}

int TVelmApp::FilterEvent(wxEvent& event) {
    const wxEventType type = event.GetEventType();
    if (type == wxEVT_CHAR_HOOK && PressFocusedButton(static_cast<wxKeyEvent&>(event))) {
        return Event_Processed;
    }
    if (blocked_.empty()) {
        return Event_Skip;
    }
    auto* window = dynamic_cast<wxWindow*>(event.GetEventObject());
    if (window == nullptr || !IsBlocked(window)) {
        return Event_Skip;
    }
    if (type == wxEVT_LEFT_DOWN || type == wxEVT_RIGHT_DOWN || type == wxEVT_MIDDLE_DOWN ||
        type == wxEVT_LEFT_DCLICK) {
        RefuseClick();
        return Event_Processed;
    }
    if (type == wxEVT_LEFT_UP || type == wxEVT_RIGHT_UP || type == wxEVT_MIDDLE_UP ||
        type == wxEVT_KEY_DOWN || type == wxEVT_KEY_UP || type == wxEVT_CHAR ||
        type == wxEVT_CHAR_HOOK || type == wxEVT_BUTTON || type == wxEVT_MOUSEWHEEL) {
        return Event_Processed;
    }
    if (type == wxEVT_CLOSE_WINDOW) {
        auto& close = static_cast<wxCloseEvent&>(event);
        if (close.CanVeto()) {
            close.Veto();
            return Event_Processed;
        }
    }
    return Event_Skip;
}

bool TVelmApp::PressFocusedButton(const wxKeyEvent& event) {
    const int key = event.GetKeyCode();
    if ((key != WXK_RETURN && key != WXK_NUMPAD_ENTER) || event.HasAnyModifiers()) {
        return false;
    }
    // Enter presses the button that has the focus, in every window of the program; on any other
    // control the window's own handler presses its default button.
    auto* button = dynamic_cast<wxButton*>(wxWindow::FindFocus());
    if (button == nullptr || !button->IsEnabled() || !button->IsShownOnScreen() ||
        IsBlocked(button)) {
        return false;
    }
    wxCommandEvent press(wxEVT_BUTTON, button->GetId());
    press.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(press);
    return true;
}

void TVelmApp::Block(wxTopLevelWindow* window) {
    ++blocked_[window];
}

void TVelmApp::Unblock(wxTopLevelWindow* window) {
    auto found = blocked_.find(window);
    if (found != blocked_.end() && --found->second <= 0) {
        blocked_.erase(found);
    }
}

bool TVelmApp::IsBlocked(const wxWindow* window) const {
    return window != nullptr && BlockCount(wxGetTopLevelParent(const_cast<wxWindow*>(window))) > 0;
}

int TVelmApp::BlockCount(const wxWindow* window) const {
    auto found = blocked_.find(window);
    return found == blocked_.end() ? 0 : found->second;
}

void TVelmApp::AddBlocker(wxTopLevelWindow* window) {
    blockers_.push_back(window);
}

void TVelmApp::RemoveBlocker(wxTopLevelWindow* window) {
    std::erase(blockers_, window);
}

void TVelmApp::RefuseClick() {
    ++refusedClicks_;
    if (!blockers_.empty()) {
        // The toolkit's own way of flashing a caption for attention.
        blockers_.back()->RequestUserAttention(wxUSER_ATTENTION_INFO);
        blockers_.back()->Raise();
    }
    wxBell();
}

bool InitGraphicalUI(const std::string& title) {
    auto& state = State();
    if (state.active) {
        return true;
    }
    if (!DisplayNamed()) {
        return false;
    }
    wxApp::SetInstance(new TVelmApp);
    // The program's own arguments are not the toolkit's: it gets the program name only.
    static char name[] = "velm";
    static char* argv[] = {name, nullptr};
    int argc = 1;
    if (!wxEntryStart(argc, argv)) {
        return false;  // the toolkit has removed its application object again
    }
    if (!wxTheApp->CallOnInit()) {
        wxEntryCleanup();
        return false;
    }
    state.active = true;
    state.title = ToWx(title);
    wxTheApp->SetAppDisplayName(state.title);
    state.idleLoop = std::make_unique<wxGUIEventLoop>();
    wxEventLoopBase::SetActive(state.idleLoop.get());
    SetDialogProvider(CreateWxDialogs());
    SetMainThreadWakeUp([] {
        if (wxTheApp != nullptr) {
            wxTheApp->CallAfter([] { ServeFromLoop(); });
        }
    });
    SetMainThreadPump(Pump);
    return true;
}

bool GraphicalUIActive() {
    return State().active;
}

void SetApplicationTitle(const std::string& title) {
    State().title = ToWx(title);
    if (State().active) {
        wxTheApp->SetAppDisplayName(State().title);
    }
}

void DoneGraphicalUI() {
    auto& state = State();
    if (!state.active) {
        return;
    }
    SetMainThreadPump(nullptr);
    SetMainThreadWakeUp(nullptr);
    SetDialogProvider(nullptr);
    // Windows destroyed on the way out are deleted at idle time; give them that time.
    std::vector<wxWindow*> windows(wxTopLevelWindows.begin(), wxTopLevelWindows.end());
    for (wxWindow* window : windows) {
        window->Destroy();
    }
    wxTheApp->ProcessPendingEvents();
    wxTheApp->ProcessIdle();
    if (wxEventLoopBase::GetActive() == state.idleLoop.get()) {
        wxEventLoopBase::SetActive(nullptr);
    }
    state.idleLoop.reset();
    state.icons = wxIconBundle();
    state.active = false;
    wxEntryCleanup();
}

}  // namespace velm
