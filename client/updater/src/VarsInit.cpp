/*
 * Defines the updater's process-wide values, which InitVars resets to their start-up defaults
 * together with AppName, IniFileName and BootLogSuffix. UpdaterFolder returns the folder stored by
 * SetUpdaterFolder once there is one, and otherwise the directory of the running executable.
 */
#include "client/updater/src/VarsInit.h"

#include "client/common/BootLog.h"
#include "client/common/Utils.h"
#include "client/serverconn/ClientIniParams.h"
#include "platform/Folders.h"
#include "platform/Names.h"

namespace velm {

std::string ClientExeName;
std::string RegistryRoot;
std::string InstancePrefix;
std::string RegName;
std::string CacheName;
bool ShowProgress = false;
TProgForm* GlobalProgForm = nullptr;
TFormatSettings FormatSettings;

namespace {

// A function-local static is built on its first call, so the override exists whenever it is first
// used, whatever order the globals are initialised in.
std::string& FolderOverride() {
    static std::string folder;
    return folder;
}

}  // namespace

void InitVars() {
    AppName = "ClientUpdater";
    ClientExeName = ProgramFileName("Pavane");
    IniFileName = "Velm2Clnt.ini";
    // This is built from AppName, so AppName has to be assigned first.
    RegistryRoot = "\\Software\\QARN\\" + AppName + "\\";
    InstancePrefix.clear();
    RegName.clear();
    CacheName.clear();
    BootLogSuffix.clear();
    ShowProgress = false;
    GlobalProgForm = nullptr;
}

std::string UpdaterFolder() {
    if (!FolderOverride().empty()) {
        return FolderOverride();
    }
    const std::string self = OwnExecutablePath();
    const auto slash = self.find_last_of('/');
    // Example: "/opt/velm/updater" gives "/opt/velm"; "/updater" (slash at 0) and a path with no
    // '/' both give "/".
    return slash == std::string::npos || slash == 0 ? std::string("/") : self.substr(0, slash);
}

void SetUpdaterFolder(std::string folder) {
    // One spelling of the folder, so that the paths built on it and the journal agree.
    FolderOverride() = NormalizePath(folder);
}

}  // namespace velm
