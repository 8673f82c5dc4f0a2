// quillhost-launch: what the desktop menu entry of the signing service starts. When the service
// already runs for this user (its named lock is held), a small window says so; otherwise the
// service is started in this process's place (quillhost beside this program, else from PATH).
//
// Exit status: 0 when the window was shown or the service started, 1 when it could not start, 2
// for an argument it does not know ("--help" and "--version" are answered).
#include <unistd.h>
#include <wx/app.h>
#include <wx/bmpbndl.h>
#include <wx/iconbndl.h>
#include <wx/init.h>
#include <wx/msgdlg.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "data/Icons.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "platform/Folders.h"
#include "platform/Process.h"
#include "tools/common/ToolSwitches.h"

namespace velm {

namespace {

constexpr char kMutexName[] = "QuillhostVelmMutex";
constexpr char kCaption[] = "Сервис ЭП VELM";
constexpr char kHelp[] =
    "quillhost-launch: starts the signing service quillhost for this user, or says in a small\n"
    "window that it already runs.\n"
    "\n"
    "usage: quillhost-launch\n"
    "       quillhost-launch --help | --version\n";

class TLaunchApp final : public wxApp {
  public:
    // No command line of its own.
    bool OnInit() override { return true; }
};

bool DisplayNamed() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const auto value = GetEnvironmentValue(name);
        if (value && !value->empty()) {
            return true;
        }
    }
    return false;
}

// Shows the text in a small window with the program's icon, or on standard error without a
// display.
void Tell(const std::string& text, long icon) {
    static int argc = 1;
    static char name[] = "quillhost-launch";
    static char* argv[] = {name, nullptr};
    if (DisplayNamed()) {
        wxApp::SetInstance(new TLaunchApp());
    }
    if (!DisplayNamed() || !wxEntryStart(argc, argv)) {
        std::fprintf(stderr, "quillhost-launch: %s\n", text.c_str());
        return;
    }
    if (!wxTheApp->CallOnInit()) {
        wxEntryCleanup();
        std::fprintf(stderr, "quillhost-launch: %s\n", text.c_str());
        return;
    }
    {
        wxGenericMessageDialog dialog(nullptr, wxString::FromUTF8(text),
                                      wxString::FromUTF8(kCaption), wxOK | icon | wxCENTRE);
        const wxBitmapBundle picture = wxBitmapBundle::FromSVG(kQuillhostIconSvg, wxSize(64, 64));
        wxIconBundle icons;
        for (const int size : {16, 32, 48, 64}) {
            wxIcon one;
            one.CopyFromBitmap(picture.GetBitmap(wxSize(size, size)));
            icons.AddIcon(one);
        }
        dialog.SetIcons(icons);
        dialog.ShowModal();
    }
    wxEntryCleanup();
}

int Launch() {
    bool running = false;
    try {
        running = TNamedLock::IsHeld(kMutexName);
    } catch (const std::exception&) {
        running = false;  // no lock file can be made: the service itself will say what is wrong
    }
    if (running) {
        Tell(
            "Сервис ЭП VELM уже запущен.\n\nЕго значок находится в области уведомлений; "
            "завершить сервис можно пунктом «Выход» меню значка.",
            wxICON_INFORMATION);
        return 0;
    }
    std::string beside;
    try {
        const std::string own = OwnExecutablePath();
        beside = own.substr(0, own.rfind('/') + 1) + "quillhost";
    } catch (const std::exception&) {
        beside.clear();
    }
    if (!beside.empty() && ::access(beside.c_str(), X_OK) == 0) {
        ::execl(beside.c_str(), "quillhost", static_cast<char*>(nullptr));
    } else {
        ::execlp("quillhost", "quillhost", static_cast<char*>(nullptr));
    }
    Tell("Не удалось запустить сервис ЭП VELM.\n\nСообщение системы: " +
             std::string(std::strerror(errno)),
         wxICON_ERROR);
    return 1;
}

}  // namespace

}  // namespace velm

int main(int argc, char** argv) {
    if (const auto status =
            velm::HandleStandardSwitches(argc, argv, "quillhost-launch", velm::kHelp)) {
        return *status;
    }
    if (argc > 1) {
        std::fprintf(stderr,
                     "quillhost-launch: unexpected argument \"%s\" (see quillhost-launch --help)\n",
                     argv[1]);
        return 2;
    }
    return velm::Launch();
}

// The font library under the toolkit keeps its caches for the life of the process and frees them
// never; the leak checker of the sanitizer builds is told so here, where this program starts the
// toolkit. Other builds never call it.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
