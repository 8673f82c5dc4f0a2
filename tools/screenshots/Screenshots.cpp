// screenshots FOLDER: shows each window of the updater in a typical state on the current display
// and writes it as FOLDER/<name>.png. Run by scripts/screenshots.sh on a private Xvfb display;
// the settings store and the boot log go to the temporary folders the script names.
#include <wx/app.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/evtloop.h>
#include <wx/gauge.h>
#include <wx/image.h>
#include <wx/notebook.h>
#include <wx/toplevel.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "client/common/BootLog.h"
#include "client/ui/StatusForm.h"
#include "client/ui/wx/GraphicalUI.h"
#include "client/ui/wx/MsgDlg.h"
#include "client/ui/wx/NErrorDlg.h"
#include "client/ui/wx/StatusFormWx.h"
#include "client/updater/src/Main_Proc.h"
#include "client/updater/src/Updater_Params.h"
#include "client/updater/src/VarsInit.h"
#include "client/updater/wx/Main_FormWx.h"
#include "client/updater/wx/ProgFormWx.h"
#include "data/Icons.h"

namespace {

using namespace velm;

// Runs the event loop for about 400 ms in 20 ms slices. Each slice dispatches events and handles
// pending and idle work, so layout and painting can finish before the capture.
void Settle() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    // Waiting in the loop (not only handling what is pending) also sends the requests to the X
    // server and gives the windows their expose events.
    while (std::chrono::steady_clock::now() < until) {
        wxEventLoopBase::GetActive()->DispatchTimeout(20);
        wxTheApp->ProcessPendingEvents();
        wxTheApp->ProcessIdle();
    }
}

// Copies the window as the screen shows it.
bool Capture(wxWindow& window, const std::string& file) {
    // The capture reads the root window, so the target must be shown and on top, or whatever
    // overlaps it would be copied.
    window.Show();
    window.Raise();
    Settle();
    // The X server's own picture of the screen: the toolkit's screen device gives back what it
    // read first.
    const wxRect rect = window.GetScreenRect();
    // The root window is cropped to the window's screen rectangle, e.g. 400x300 at (10,20) gives
    // "-crop 400x300+10+20". The "+repage" option drops that offset from the written image.
    const std::string command = "import -window root -crop " + std::to_string(rect.width) + "x" +
                                std::to_string(rect.height) + "+" + std::to_string(rect.x) + "+" +
                                std::to_string(rect.y) + " +repage '" + file + "'";
    // A nonzero status from the command counts as a failure. main carries on with the other
    // windows but exits with 1.
    const bool saved = std::system(command.c_str()) == 0;
    std::cout << (saved ? "wrote " : "failed ") << file << std::endl;
    return saved;
}

}  // namespace

int main(int argc, char** argv) {
    // Exactly one argument, the output folder, is accepted.
    if (argc != 2) {
        std::cerr << "usage: screenshots FOLDER\n";
        return 2;
    }
    const std::string folder = argv[1];
    // The variables, the display, the image handler, the icon, the settings root and the updater
    // parameters are all set up before the first window is made.
    InitVars();
    if (!InitGraphicalUI(ApplicationTitle)) {
        std::cerr << "screenshots: no display (run it through scripts/screenshots.sh)\n";
        return 1;
    }
    wxImage::AddHandler(new wxPNGHandler);
    SetApplicationIcon(kUpdaterIconSvg);
    InitRegistryRoot(UpdaterFolder() + "/" + ClientExeName);
    TUpdaterParams::Init();
    bool ok = true;

    {
        // Each window lives in its own block, so it is destroyed before the next one is shown.
        TWxProgForm progress;
        progress.SetCaption("Обновление файлов программы");
        progress.SetMax(10);
        progress.Show();
        for (int i = 0; i < 4; ++i) {
            progress.SetStatus("Копируется файл: Pavane");
        }
        ok &= Capture(*progress.Window(), folder + "/progress.png");
    }
    {
        // The same window is captured twice: with one short line, and with a sentence repeated 8
        // times.
        TStatusForm status(3);
        status.SetInfo(wxString::FromUTF8("Формирование отчёта о расходах за квартал"));
        status.ProgressBar->SetRange(50);
        status.ProgressBar->SetValue(20);
        ok &= Capture(status, folder + "/status.png");
        std::string longInfo;
        for (int i = 0; i < 8; ++i) {
            longInfo += "Загрузка справочника организаций и лицевых счетов бюджетных учреждений. ";
        }
        status.SetInfo(wxString::FromUTF8(longInfo.c_str()));
        ok &= Capture(status, folder + "/status-long.png");
        status.Hide();
    }
    {
        TMsgDlg dialog(TMsgDlgType::mtWarning, "Срок действия сертификата истекает через 5 дней",
                       {}, Btn(mbOK));
        ok &= Capture(dialog, folder + "/message-short.png");
    }
    {
        std::string text;
        for (int i = 0; i < 12; ++i) {
            text +=
                "Документ не может быть проведён: остаток лимитов бюджетных обязательств по "
                "коду бюджетной классификации недостаточен для исполнения. ";
        }
        // Twelve repetitions of the sentence make the long-text case.
        TMsgDlg dialog(TMsgDlgType::mtInformation, text, {}, Btn(mbOK));
        ok &= Capture(dialog, folder + "/message-long.png");
    }
    {
        std::string text;
        for (int i = 0; i < 60; ++i) {
            text += "Сервер приложений сообщает о состоянии данных организации. ";
        }
        // The longest text, 60 repetitions, for the scrolling case.
        TMsgDlg dialog(TMsgDlgType::mtWarning, text, {}, Btn(mbOK));
        ok &= Capture(dialog, folder + "/message-scrolls.png");
    }
    {
        // The message box of the update's end: the text as given, the caption whole.
        TMsgDlg dialog(TMsgDlgType::mtInformation, "Процесс обновления завершен", {}, Btn(mbOK),
                       TMsgDlg::TText::AsGiven);
        ok &= Capture(dialog, folder + "/message-box.png");
    }
    {
        ::setenv("developer", "1", 1);
        TNErrorDlg dialog;
        dialog.Init(
            "<ERROR><ERROR-LIST>"
            "<E flags=\"1\"><MESSAGE><![CDATA[Сумма документа превышает остаток "
            "лимитов на 1 250,00 руб.]]></MESSAGE></E>"
            "<E><MESSAGE><![CDATA[Дата документа позже даты закрытия периода.\r"
            "Документ будет проведён следующим днём.]]></MESSAGE></E>"
            "</ERROR-LIST></ERROR>",
            "Сумма документа превышает остаток лимитов",
            "Проверка выполнена по данным на 13.12.2026.", true, true);
        ok &= Capture(dialog, folder + "/error-dialog.png");
        // The details view and then the notebook page with index 2 are captured from the same
        // dialog. ChangeSelection switches pages without sending page-change events.
        dialog.ShowDetails();
        ok &= Capture(dialog, folder + "/error-dialog-details.png");
        dialog.pgsData->ChangeSelection(2);
        ok &= Capture(dialog, folder + "/error-dialog-response.png");
        dialog.Hide();
    }
    {
        // The resource list goes into the updater parameters before the main form window is
        // created.
        GlobalUpdaterParams->SetResData(
            "<RESOURCELIST><RESOURCE>"
            "<RESOURCE NAME=\"CLIENT\" CAPTION=\"Клиентское приложение\" REQUIRED=\"1\"/>"
            "<RESOURCE NAME=\"REPORTS\" CAPTION=\"Печатные формы отчётов\" REQUIRED=\"0\"/>"
            "<RESOURCE NAME=\"HELP\" CAPTION=\"Справочная система\" REQUIRED=\"0\"/>"
            "</RESOURCE></RESOURCELIST>");
        TMainFormWindow form;
        ok &= Capture(form, folder + "/main-form.png");
    }
    // Both teardown calls run after every window's block has ended.
    DoneProcess();
    DoneGraphicalUI();
    return ok ? 0 : 1;
}
