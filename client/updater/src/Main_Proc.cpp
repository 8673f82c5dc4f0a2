// RunUpdate(interactive): writes "Controller stopping...", waits for the client, finishes what a
// killed update left in the client folder (under the client-folder lock), takes the update
// kind of an unattended run from /UPDATEKIND, picks the share folder from the effective kind
// (1: the Path setting; 4: /UPDATESHAREPATH, else in interactive runs the first reachable folder
// of ExPathes), runs the share engine for a folder and the server engine otherwise, then reports
// success in interactive runs and restarts the client in unattended ones. Any failure is reported
// once (boot log and message box); an unattended run then restarts the client and swallows the
// error, an interactive one passes it on.
#include "client/updater/src/Main_Proc.h"

#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <locale>

#include "client/common/BootLog.h"
#include "client/common/FileVersionInfo.h"
#include "client/common/KsComObj.h"
#include "client/common/StrUtils.h"
#include "client/common/Utils.h"
#include "client/serverconn/ClientIniParams.h"
#include "client/serverconn/NError.h"
#include "client/serverconn/NServerMain.h"
#include "client/ui/MainThread.h"
#include "client/updater/src/ClientUpdateClasses.h"
#include "client/updater/src/ClientUpdateUtils.h"
#include "client/updater/src/KsParamStr.h"
#include "client/updater/src/ProgForm.h"
#include "client/updater/src/Updater_Params.h"
#include "client/updater/src/VarsInit.h"
#include "platform/Exception.h"
#include "platform/FileSystem.h"
#include "platform/Folders.h"
#include "platform/Names.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/TextCase.h"

namespace velm {

std::string ApplicationTitle = "Обновление клиентской части";
bool ApplicationTerminated = false;

namespace {

constexpr std::string_view kMutexPrefix = "QARN Soft Mutex: ";

TMessageBoxHandler& MessageBoxHandler() {
    static TMessageBoxHandler handler;
    return handler;
}

TShutdownCallback& ShutdownCallback() {
    static TShutdownCallback callback;
    return callback;
}

TServerEngineMaker& ServerEngineMaker() {
    static TServerEngineMaker maker;
    return maker;
}

std::unique_ptr<TNamedLock>& UpdaterLock() {
    static std::unique_ptr<TNamedLock> lock;
    return lock;
}

std::unique_ptr<TFolderLock>& ClientFolderLock() {
    static std::unique_ptr<TFolderLock> lock;
    return lock;
}

// Whether this process has already finished what a killed run left in the client folder.
bool& ClientFolderRecovered() {
    static bool recovered = false;
    return recovered;
}

// Whether this process has already waited for the client (successfully or not).
bool& RootProcessWaited() {
    static bool waited = false;
    return waited;
}

std::shared_ptr<IUpdateEngine> MakeServerEngine() {
    if (!ServerEngineMaker()) {
        return std::make_shared<TUpdateFromServer>();
    }
    return ServerEngineMaker()();
}

}  // namespace

void ShowMessageBox(const std::string& text, TMsgBoxKind kind) {
    if (MessageBoxHandler()) {
        MessageBoxHandler()(text, kind);
        return;
    }
    const std::string line = ApplicationTitle + ": " + text + "\n";
    [[maybe_unused]] const auto n = ::write(2, line.data(), line.size());
}

std::string TopLevelErrorText(const std::string& className, const std::string& message) {
    if (className == "ENError") {
        return message;
    }
    return "Программа обновления остановлена из-за ошибки.\r\r" + message;
}

void SetMessageBoxHandler(TMessageBoxHandler handler) {
    MessageBoxHandler() = std::move(handler);
}

void ProcessMessages() {
    PumpPendingEvents();
    while (TakeShutdownSignal()) {
        WriteBootLog("System shutdown signal received.");
        if (ShutdownCallback()) {
            ShutdownCallback()();
        }
        WriteBootLog(AppName + " Client " + TFileVersionInfo::GetExeVerStr(true) +
                     " successfully quitted.");
        ApplicationTerminated = true;
    }
}

bool LockUpdater() {
    if (UpdaterLock()) {
        return false;  // held already: a second take fails as a second mutex would
    }
    UpdaterLock() = TNamedLock::TryAcquire(std::string(kMutexPrefix) + "updater");
    return static_cast<bool>(UpdaterLock());
}

void UnlockUpdater() {
    UpdaterLock().reset();
}

bool LockClientFolder() {
    if (!ClientFolderLock()) {
        ClientFolderLock() = TFolderLock::TryAcquire(UpdaterFolder(), kFolderLockFileName);
    }
    return static_cast<bool>(ClientFolderLock());
}

void UnlockClientFolder() {
    ClientFolderLock().reset();
    ClientFolderRecovered() = false;
    RootProcessWaited() = false;
}

void RecoverClientFolder() {
    if (ClientFolderRecovered()) {
        return;
    }
    // Another updater's live journal is not a killed run's: only its holder may touch it.
    if (!LockClientFolder()) {
        throw ENError(ClientFolderBusyText(), -1);
    }
    RecoverInterruptedUpdate(UpdaterFolder());
    ClientFolderRecovered() = true;
}

void RecoverWithoutUpdate() {
    if (ClientFolderRecovered() || RootProcessWaited()) {
        return;
    }
    try {
        RootProcessWaited() = true;
        WaitForRootProcess();
        RecoverClientFolder();
    } catch (const std::exception& error) {
        WriteBootLog("Ошибка восстановления папки клиента: " + GetErrorMessage(error));
    }
}

std::string ClientFolderBusyText() {
    return "Папка клиента " + UpdaterFolder() + " обновляется другой программой обновления";
}

std::string GetInstanceName() {
    std::string name = AppName + "_" + InstancePrefix;
    std::replace(name.begin(), name.end(), '\\', '_');
    return std::string(kMutexPrefix) + name;
}

bool IsInstanceRunning() {
    if (HasSwitch("/INSTANCE")) {
        return false;
    }
    try {
        return TNamedLock::IsHeld(GetInstanceName());
    } catch (const EOSError&) {
        return false;  // no lock folder: nobody can hold the lock
    }
}

void SetShutdownCallback(TShutdownCallback callback) {
    ShutdownCallback() = std::move(callback);
}

void InitShutdownHandler() {
    InstallShutdownSignals();
}

void DoneShutdownHandler() {
    RestoreShutdownSignals();
}

void WaitForRootProcess(std::chrono::milliseconds step) {
    const int pid = StrToInt(GetSwitchValue("/ROOTPROCESS", "0"));
    if (pid == 0) {
        return;
    }
    const std::unique_ptr<TProcessWaiter> waiter = TProcessWaiter::Open(pid);
    if (!waiter) {
        return;
    }
    const std::string status = "Ожидание завершения клиента";
    const std::unique_ptr<TProgForm> form = CreateProgForm();
    form->SetCaption("Обновление файлов программы");
    form->SetStatusLabel(status);
    form->Show();
    bool ended;
    do {
        ended = waiter->Wait(step);
        form->SetStatus(status);
    } while (!ended && form->Position() < 100);
    if (!ended) {
        throw Exception("Не дождались завершения родительского процесса");
    }
}

void RestartClient() {
    for (int i = 0; i < 10; ++i) {
        ProcessMessages();
        if (!IsInstanceRunning()) {
            break;
        }
        SleepMilliseconds(1000);
        for (int k = 0; k < 101; ++k) {
            ProcessMessages();
        }
    }
    if (ApplicationTerminated) {
        WriteBootLog("Client not restarted: the session is ending.");
        return;
    }
    RemoveSwitch("/UPDATEMODE");
    std::vector<std::string> arguments = Switches();
    arguments.emplace_back("/AFTERUPDATE");
    StartProgram(UpdaterFolder() + "/" + ClientExeName, arguments);
}

std::string JoinName(std::string_view a, std::string_view b) {
    if (b.empty()) {
        return std::string(a);
    }
    if (a.empty()) {
        return std::string(b);
    }
    return std::string(a) + "_" + std::string(b);
}

void InitIniFileName() {
    IniFileName = GetSwitchValue("/INI", UpdaterFolder() + "/" + IniFileName);
}

void InitRegistryRoot(const std::string& clientExePath) {
    InstancePrefix = GetSwitchValue("/PREFIX", "");
    CacheName = JoinName(InstancePrefix, GetSwitchValue("/CACHE", ""));
    RegName = JoinName(InstancePrefix, GetSwitchValue("/REGNAME", ""));
    // The suffix is known now: the lines of the settings migration, and of a failure to reach
    // the settings, go to this instance's log.
    BootLogSuffix = InstancePrefix;
    TFileVersionInfo version;
    version.Init(NormalizePath(clientExePath));
    TFixedFileInfo fixed;
    if (version.IsEmpty() || !version.GetFixedInfo(fixed)) {
        RegistryRoot = JoinName(RegistryRoot, RegName) + "\\";
    } else {
        const unsigned major = fixed.dwFileVersionMS >> 16;
        const unsigned minor = fixed.dwFileVersionMS & 0xFFFF;
        const std::string base = RegistryRoot;
        const auto keyOf = [&](unsigned minorPart) {
            return JoinName(base + std::to_string(major) + "." + std::to_string(minorPart),
                            RegName) +
                   "\\";
        };
        RegistryRoot = keyOf(minor);
        TRegistry reg(TRootKey::CurrentUser);
        if (minor != 0 && !reg.KeyExists(RegistryRoot)) {
            std::string old = keyOf(minor - 1);
            if (!reg.KeyExists(old) && minor > 1) {
                old = keyOf(minor - 2);
            }
            // The store checks both keys again inside the copy's own transaction.
            if (reg.CopyKey(old, RegistryRoot)) {
                WriteBootLog("Settings copied from " + old);
            }
        }
    }
}

void InitAppSettings() {
    FormatSettings = TFormatSettings{};
    // Conversions of numbers follow the fixed formats, not the user's locale.
    std::setlocale(LC_NUMERIC, "C");
    std::locale::global(std::locale::classic());
}

std::vector<std::string> SplitLibPath(std::string_view text) {
    std::vector<std::string> entries;
    std::string entry;
    bool quoted = false;
    bool any = false;
    for (const char c : Trim(text)) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (!quoted && (c == ';' || c == ' ' || c == '\t')) {
            if (any) {
                entries.push_back(entry);
            }
            entry.clear();
            any = false;
        } else {
            entry += c;
            any = true;
        }
    }
    if (any) {
        entries.push_back(entry);
    }
    std::erase(entries, std::string());
    return entries;
}

void RegisterComLibraries() {
    if (!FileExists(IniFileName)) {
        return;
    }
    const std::vector<std::string> entries = SplitLibPath(GetClientParam("LibPath"));
    if (entries.empty()) {
        RegisterTypeLibsInFolder(UpdaterFolder(), "*.ocx");
        return;
    }
    // Relative entries are taken from the updater's folder; the folder is joined to them rather
    // than made the current directory, which would change it for every thread of the process.
    for (const std::string& entry : entries) {
        const std::string path = entry.starts_with('/') ? entry : UpdaterFolder() + "/" + entry;
        const auto slash = path.find_last_of('/');
        RegisterTypeLibsInFolder(path.substr(0, slash), path.substr(slash + 1));
    }
}

void InitProcess(const std::string& clientExePath) {
    SetShutdownCallback(nullptr);
    InitIniFileName();
    // Under its own name the updater leaves the client's libraries alone.
    const std::string self = OwnExecutablePath();
    if (FoldCase(self.substr(self.find_last_of('/') + 1)) != ProgramFileName("updater")) {
        RegisterComLibraries();
    }
    InitRegistryRoot(clientExePath);
    InitShutdownHandler();
    TUpdaterParams::Init();
    InitAppSettings();
}

void RunUpdate(bool interactive) {
    try {
        WriteBootLog("Controller stopping...");
        RootProcessWaited() = true;
        WaitForRootProcess();
        // The client has ended and the folder is ours: undo what a killed update left.
        RecoverClientFolder();
        if (!interactive) {
            const std::string kind = GetSwitchValue("/UPDATEKIND", "");
            if (!kind.empty()) {
                GlobalUpdaterParams->Set_UpdateKind(StrToInt(kind));
            }
        }
        const std::int32_t kind = GlobalUpdaterParams->UpdateKind();
        std::string share;
        if (kind == 1) {
            share = GlobalUpdaterParams->Path();
        } else if (kind == 4) {
            share = GetSwitchValue("/UPDATESHAREPATH", "");
            if (share.empty() && !HasSwitch("/UPDATEMODE")) {
                share = TUpdateEngine::LookupPath(GlobalUpdaterParams->ExPathes(), false);
            }
        }
        WriteBootLog("Update kind: " + std::to_string(kind));
        const std::shared_ptr<IUpdateEngine> engine =
            share.empty() ? MakeServerEngine()
                          : std::make_shared<TUpdateFromShare>(share, kind == 4);
        engine->BeginUpdate();
        try {
            std::vector<std::string> names = engine->GetResourceNames();
            const auto updater = std::find(names.begin(), names.end(), "UPDATER");
            if (updater != names.end()) {
                names.erase(updater);
            }
            engine->UpdateResources(names);
        } catch (...) {
            engine->EndUpdate();
            throw;
        }
        engine->EndUpdate();
        if (interactive) {
            ShowMessageBox("Процесс обновления завершен", TMsgBoxKind::Information);
        }
        if (HasSwitch("/UPDATEMODE")) {
            RestartClient();
        }
    } catch (const std::exception& error) {
        // A shutdown signal ended the run (its transfers end at once, and nothing is committed
        // after it): no error box, and no client started into an ending session.
        ProcessMessages();
        if (ApplicationTerminated) {
            WriteBootLog("Update stopped by the shutdown signal, nothing committed: " +
                         GetErrorMessage(error));
            return;
        }
        const std::string text =
            "Ошибка в процессе обновления. \n\rТекст ошибки: " + GetErrorMessage(error);
        WriteBootLog(text);
        // The silent abort follows an answer of the user ("Нет" to a question) or an error that
        // has already been shown: no second box.
        if (dynamic_cast<const EAbort*>(&error) == nullptr) {
            ShowMessageBox(text, TMsgBoxKind::Error);
        }
        if (HasSwitch("/UPDATEMODE")) {
            RestartClient();
            return;
        }
        throw;
    }
}

void DoneProcess() {
    DoneShutdownHandler();
    UnlockClientFolder();
    UnlockUpdater();
    TUpdaterTransaction::GlobalFreeInstance();
    GlobalUpdaterParams.reset();
    InitSwitches(std::vector<std::string>{});
}

void SetServerEngineMaker(TServerEngineMaker maker) {
    ServerEngineMaker() = std::move(maker);
}

}  // namespace velm
