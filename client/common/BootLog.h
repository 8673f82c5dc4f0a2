// The boot log: the only trace an unattended update leaves. One time-stamped line per step and
// per failure, appended to "VelmBoot.log" (or "VelmBoot_<suffix>.log") in the folder of the
// application under the user's application-data folder.
//
// Every write opens, appends and closes the file on its own, so a crash never leaves buffered
// lines behind, and a write never fails. The process-wide values below are set during start-up,
// before the first write, from the main thread; writes may come from any thread.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace velm {

// The application name; "VELM2" until the updater sets "ClientUpdater" at start.
extern std::string AppName;
// Optional suffix of the log file name; empty by default.
extern std::string BootLogSuffix;
// The folder of the log files, ending with a path delimiter.
extern std::string BootLogFolder;

// Sets BootLogFolder to <application data>/<AppName>/ClientLog/ and creates it (a failure to
// create it is ignored).
void InitBootLogFolder();
// The full name of the current log file.
std::string BootLogFileName();
// Appends "dd.mm.yyyy hh:nn:ss <text>" and CR LF. Never fails.
void WriteBootLog(std::string_view text);
// WriteBootLog of "<class name>: <message>" of the exception.
void WriteBootLogError(const std::exception& error);

}  // namespace velm
