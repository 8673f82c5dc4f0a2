// Start, in order: boot log folder; the updater lock (a second updater ends at once); title and
// InitProcess; "Updater is starting.."; the client INI check ("Не найден файл параметров",
// exit status 1); the connection from the client INI, closed at the end whatever happens; the
// anonymous session and the server parameters (a failure is shown and makes the run
// interactive); then the unattended update, or the form, and the closing lines.
//
// The temporary copy of the server-interface library that the CORBA connection loads is not
// made here: the HTTP connection loads no library.
#include "client/updater/src/Main_Form.h"

#include <algorithm>

#include "client/common/BootLog.h"
#include "client/common/KsComObj.h"
#include "client/serverconn/ClientIniParams.h"
#include "client/serverconn/NError.h"
#include "client/serverconn/NServerMain.h"
#include "client/updater/src/ClientUpdateUtils.h"
#include "client/updater/src/KsParamStr.h"
#include "client/updater/src/Main_Proc.h"
#include "client/updater/src/Updater_Params.h"
#include "client/updater/src/VarsInit.h"
#include "platform/Exception.h"
#include "platform/FileSystem.h"
#include "platform/Folders.h"
#include "platform/Names.h"

namespace velm {

namespace {

// The private copy of the server-interface library: made and registered in the class table at
// start, so that the file in the client folder is never loaded and can be replaced by the
// update; unloaded and deleted when the start-up sequence ends, on every path out of it. The
// copy lives in the user's private runtime folder (closed to other users), not in a shared
// temporary folder where another user could plant or swap the file that gets loaded.
class TCorvoCopy {
  public:
    TCorvoCopy() {
        // In any letter case, as every name of the client folder.
        const std::string library =
            ResolveCaseInsensitive(UpdaterFolder(), LibraryFileName("corvo"));
        if (!FileExists(library)) {
            return;
        }
        try {
            const std::string copy = UserRuntimeFolder() + "/" + LibraryFileName("corvo") + ".!!!";
            DeleteFile(copy);
            CopyFileKeepingTime(library, copy);
            FCopy = copy;
            RegisterTypeLib(copy);
        } catch (const std::exception& error) {
            // A damaged library in the client folder must not stop the update that repairs it;
            // a CORBA connection then reports the missing library itself.
            WriteBootLogError(error);
            Remove();
        }
    }
    ~TCorvoCopy() { Remove(); }
    TCorvoCopy(const TCorvoCopy&) = delete;
    TCorvoCopy& operator=(const TCorvoCopy&) = delete;

  private:
    void Remove() noexcept {
        if (FCopy.empty()) {
            return;
        }
        UnloadComLibrary(FCopy);
        try {
            DeleteFile(FCopy);
        } catch (const std::exception&) {
            // A copy that cannot be deleted is replaced at the next start.
        }
        FCopy.clear();
    }

    std::string FCopy;
};

TMainFormShower& Shower() {
    static TMainFormShower shower;
    return shower;
}

void ShowMainForm() {
    if (Shower()) {
        Shower()();
        return;
    }
    // The only trace an unattended run leaves must say why nothing happened.
    WriteBootLog(
        "No display: the form is cancelled at once; nothing is updated and the client is not "
        "restarted.");
}

// Closes the connection when Start ends, also through an error.
struct TConnectionCloser {
    ~TConnectionCloser() {
        WriteBootLog("Connection closing...");
        try {
            GlobalServer->Done();
        } catch (...) {
            // Done swallows the errors of the session; nothing else is expected here.
        }
        WriteBootLog("Connection close: ok");
    }
};

// A settings file holds text; bytes such as NUL or other control characters mean it is damaged
// (a disk error, a copy cut short). Read as an INI file it would look empty, and its defaults
// would name a connection the user never chose, with an error about that connection instead of
// about the file.
void CheckClientIni() {
    std::string text;
    try {
        text = ReadFileToString(IniFileName);
    } catch (const Exception& e) {
        throw ENError(
            "Не удалось прочитать файл параметров \"" + IniFileName + "\"\r\r" + e.Message(), -1);
    }
    const auto binary = std::find_if(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\x1a';
    });
    if (binary != text.end()) {
        throw ENError("Файл параметров \"" + IniFileName +
                          "\" повреждён: он содержит двоичные данные (байт " +
                          std::to_string(static_cast<unsigned char>(*binary)) + " в позиции " +
                          std::to_string(binary - text.begin()) + ")",
                      -1);
    }
}

}  // namespace

std::vector<TComponentEntry> GetComponentList() {
    std::vector<TComponentEntry> entries;
    TXMLNode data;
    GlobalUpdaterParams->GetResData(data);
    const pugi::xml_node list = data.Raw().child("RESOURCE");
    for (pugi::xml_node resource = list.child("RESOURCE"); resource;
         resource = resource.next_sibling("RESOURCE")) {
        if (std::string_view(resource.attribute("NAME").value()) == "UPDATER") {
            continue;
        }
        entries.push_back({resource.attribute("CAPTION").value(),
                           std::string_view(resource.attribute("REQUIRED").value()) == "1"});
    }
    return entries;
}

std::int32_t FormUpdateKind() {
    const std::int32_t kind = GlobalUpdaterParams->UpdateKind();
    return kind == 1 || kind == 2 || kind == 4 ? kind : 0;
}

bool OkActionEnabled(std::int32_t kind, const std::string& path, const std::string& exPathes,
                     int countChecked) {
    if (countChecked < 1) {
        return false;
    }
    return (kind == 1 && !path.empty()) || kind == 2 || (kind == 4 && !exPathes.empty());
}

void SaveToParams(std::int32_t kind, const std::string& path, const std::string& exPathes) {
    GlobalUpdaterParams->Set_UpdateKind(kind == 1 || kind == 2 || kind == 4 ? kind : 0);
    GlobalUpdaterParams->SetPath(path);
    GlobalUpdaterParams->SetExPathes(exPathes);
}

bool OkActionRun(std::int32_t kind) {
    if (kind == 2 && !GlobalServer->Active()) {
        try {
            GlobalServer->OpenNoBody();
            TUpdateEngine::LoadParamsFromServer();
        } catch (const std::exception& error) {
            const std::string text = (GlobalUpdaterParams->ConnectionIni().empty()
                                          ? "Не удалось подключиться к серверу приложения. "
                                          : "Не удалось подключиться к серверу обновлений.") +
                                     std::string("\r\r") + GetErrorMessage(error);
            WriteBootLog(text);
            ShowMessageBox(text, TMsgBoxKind::Error);
            return false;
        }
    }
    try {
        RunUpdate(true);
    } catch (const std::exception&) {
        return false;  // RunUpdate has shown its own message
    }
    return true;
}

namespace {

void StartSequence() {
    if (!LockUpdater()) {
        return;
    }
    // A second updater in the same client folder (another user, another runtime folder) ends
    // as the second instance does.
    if (!LockClientFolder()) {
        WriteBootLog(ClientFolderBusyText());
        return;
    }
    ApplicationTitle = "Обновление клиентской части";
    InitProcess(UpdaterFolder() + "/" + ClientExeName);
    WriteBootLog("Updater is starting..");
    const bool unattended = HasSwitch("/UPDATEMODE");
    if (!FileExists(IniFileName)) {
        throw ENError("Не найден файл параметров \"" + IniFileName + "\"", -1);
    }
    CheckClientIni();
    const TCorvoCopy corvoCopy;
    TConnectionCloser closer;
    GlobalServer->Init(static_cast<const TIniFile*>(nullptr));
    bool interactive = true;
    try {
        GlobalServer->OpenNoBody();
        TUpdateEngine::LoadParamsFromServer();
        interactive = !unattended;
    } catch (const std::exception& error) {
        const std::string text =
            "Не удалось подключиться к серверу приложения.\r\r" + GetErrorMessage(error);
        WriteBootLog(text);
        ShowMessageBox(text, TMsgBoxKind::Error);
    }
    ShowProgress = true;
    ProcessMessages();
    // The end of the session before the update began: nothing is started any more.
    if (!ApplicationTerminated) {
        if (interactive) {
            ShowMainForm();
        } else {
            try {
                RunUpdate(false);
            } catch (const std::exception&) {
                if (!ApplicationTerminated) {
                    ShowMainForm();
                }
            }
        }
    }
    if (!ApplicationTerminated) {
        RecoverWithoutUpdate();
    }
    WriteBootLog("Updater finished");
}

}  // namespace

void SetMainFormShower(TMainFormShower shower) {
    Shower() = std::move(shower);
}

void TMainForm::Start() {
    InitBootLogFolder();
    try {
        StartSequence();
    } catch (const std::exception& error) {
        // Every start-up failure leaves its cause in the boot log, the only trace of an
        // unattended run; the top-level handler shows it as well.
        WriteBootLogError(error);
        throw;
    }
}

}  // namespace velm
