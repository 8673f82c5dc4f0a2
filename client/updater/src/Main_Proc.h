// The process shell and the update controller of the updater: the updater lock and the instance
// check, the reaction to the end of the user's session, the wait for the client program, its
// restart, the ordered start-up initialisation (`InitProcess`) and the update controller
// (`RunUpdate`).
//
// Everything runs on the main thread. Waits sleep and then pump messages (`ProcessMessages`),
// which is also where a shutdown signal is handled.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velm {

class IUpdateEngine;

// ---- Messages and message boxes ----

enum class TMsgBoxKind { Information, Error };
using TMessageBoxHandler = std::function<void(const std::string& text, TMsgBoxKind kind)>;
// The application title; message boxes are captioned with it.
extern std::string ApplicationTitle;
// True once the application has been asked to terminate (the end of the user's session).
extern bool ApplicationTerminated;
// Shows a message box through the installed handler. The default writes the text to standard
// error, as every message box does where no display exists.
void ShowMessageBox(const std::string& text, TMsgBoxKind kind);
// The text of the top-level error box: the message alone for the updater's own errors (their
// texts are written for the user); any other error's text, which comes from the system or a
// library, follows a sentence that says the update stopped.
std::string TopLevelErrorText(const std::string& className, const std::string& message);
// Installs a handler (a window, or a test); an empty one restores the default.
void SetMessageBoxHandler(TMessageBoxHandler handler);
// Handles what is pending for the main thread: a shutdown signal.
void ProcessMessages();

// ---- Locks, instance, shutdown ----

bool LockUpdater();
void UnlockUpdater();
// The exclusive lock on the client folder (the updater's folder), held for the whole run: two
// updaters of different users or runtime folders never work in one client folder at once.
// True when this process holds it (taken now or before); false when another process does.
// Fails with EOSError naming the folder when it cannot be opened.
bool LockClientFolder();
void UnlockClientFolder();
// The text of the error raised when another updater holds the client folder.
std::string ClientFolderBusyText();
// Undoes (or finishes) what a killed update left in the client folder, once per process, under
// the client-folder lock (taken here when it is not held; an ENError when another updater holds
// it). Runs after the client has ended (WaitForRootProcess).
void RecoverClientFolder();
// The same at the end of a run that never reached RunUpdate (the form was cancelled): waits for
// the client first; failures are written to the boot log only.
void RecoverWithoutUpdate();
std::string GetInstanceName();
bool IsInstanceRunning();
using TShutdownCallback = std::function<void()>;
void SetShutdownCallback(TShutdownCallback callback);
void InitShutdownHandler();
// Puts the previous signal handling back (process end).
void DoneShutdownHandler();

// ---- Client process ----

// Waits for the process named by /ROOTPROCESS: at most 100 steps of `step` each. Fails with
// "Не дождались завершения родительского процесса" when it is still running.
void WaitForRootProcess(std::chrono::milliseconds step = std::chrono::milliseconds(1000));
// Starts the client program again with the switches of this run minus /UPDATEMODE plus
// /AFTERUPDATE, once its instance lock is free (at most about 10 seconds of waiting).
void RestartClient();

// ---- Start-up and update controller ----

// "a" when b is empty, "b" when a is empty, else "a_b".
std::string JoinName(std::string_view a, std::string_view b);
void InitIniFileName();
void InitRegistryRoot(const std::string& clientExePath);
void InitAppSettings();
// The entries of the client's "LibPath" setting: split at ";" and blanks, an entry in double
// quotes keeps its blanks.
std::vector<std::string> SplitLibPath(std::string_view text);
// Records the COM classes of the client's libraries in the class table: the files matching each
// "LibPath" entry (relative entries from the updater's folder), or every "*.ocx" of the updater's
// folder when the setting is empty. Nothing when the client INI does not exist.
void RegisterComLibraries();
// The ordered start-up initialisation; `clientExePath` is the client program in the updater's
// folder. It touches nothing in the client folder (the recovery of a killed update runs later,
// in RunUpdate, after the client has ended).
void InitProcess(const std::string& clientExePath);
// Runs one update; see the contract in the module notes of Main_Proc.cpp.
void RunUpdate(bool interactive);
// Process end: signal handling back, lock released, transaction and settings freed.
void DoneProcess();

// The maker of the engine that updates from the application server; without one it is
// TUpdateFromServer. Tests install their own.
using TServerEngineMaker = std::function<std::shared_ptr<IUpdateEngine>()>;
void SetServerEngineMaker(TServerEngineMaker maker);

}  // namespace velm
