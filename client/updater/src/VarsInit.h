// The process-wide values of the updater. `AppName`, `BootLogSuffix` (client/common/BootLog.h)
// and `IniFileName` (client/serverconn/ClientIniParams.h) live with their readers; the rest live
// here. `InitVars` gives all of them their initial values at start-up; start-up (Main_Proc)
// fills them in. Main thread only.
#pragma once

#include <string>

namespace velm {

class TProgForm;

// The client program, started again after an update ("Pavane" here).
extern std::string ClientExeName;
// The settings key of the updater below the user's root key, ending with a backslash.
extern std::string RegistryRoot;
extern std::string InstancePrefix;
extern std::string RegName;
extern std::string CacheName;
// Whether the update strategies may show the progress window.
extern bool ShowProgress;
// The progress window a strategy is showing; not owned.
extern TProgForm* GlobalProgForm;

// The date and number formats of the process, fixed at start (InitAppSettings).
struct TFormatSettings {
    char DateSeparator = '.';
    std::string ShortDateFormat = "dd/mm/yyyy";
    char TimeSeparator = ':';
    std::string LongTimeFormat = "hh:mm:ss";
    char DecimalSeparator = '.';
    char ThousandSeparator = ' ';
};
extern TFormatSettings FormatSettings;

// The initial values: AppName "ClientUpdater", IniFileName "Velm2Clnt.ini", RegistryRoot
// "\Software\QARN\ClientUpdater\", the others empty or off.
void InitVars();

// The folder of the updater's program file, without a trailing delimiter. It is the folder of
// the running program unless start-up (or a test) names another one.
std::string UpdaterFolder();
void SetUpdaterFolder(std::string folder);

}  // namespace velm
