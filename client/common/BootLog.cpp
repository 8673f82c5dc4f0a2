#include "client/common/BootLog.h"

#include <cstdio>
#include <ctime>

#include "platform/Exception.h"
#include "platform/FileSystem.h"
#include "platform/Folders.h"

namespace velm {

std::string AppName = "VELM2";
std::string BootLogSuffix;
std::string BootLogFolder;

namespace {

// Evaluated when the module initialises, so that early writes already have a folder.
const bool kInitialised = [] {
    try {
        InitBootLogFolder();
    } catch (...) {
        // No application-data folder: the log stays off until the updater sets it up again.
    }
    return true;
}();

}  // namespace

void InitBootLogFolder() {
    BootLogFolder = UserDataFolder() + "/" + AppName + "/ClientLog/";
    try {
        ForceDirectories(BootLogFolder.substr(0, BootLogFolder.size() - 1));
    } catch (const EOSError&) {
        // The log is best effort; writes into a missing folder are swallowed.
    }
}

std::string BootLogFileName() {
    return BootLogFolder + (BootLogSuffix.empty() ? std::string("VelmBoot.log")
                                                  : "VelmBoot_" + BootLogSuffix + ".log");
}

void WriteBootLog(std::string_view text) {
    try {
        const std::string name = BootLogFileName();
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        ::localtime_r(&now, &local);
        char stamp[64];
        std::snprintf(stamp, sizeof(stamp), "%02d.%02d.%04d %02d:%02d:%02d ", local.tm_mday,
                      local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min,
                      local.tm_sec);
        std::string line = stamp;
        line += text;
        line += "\r\n";
        AppendToFile(name, line);
    } catch (...) {
        // The log never disturbs its caller.
    }
}

void WriteBootLogError(const std::exception& error) {
    const auto* own = dynamic_cast<const Exception*>(&error);
    std::string text = own != nullptr ? own->ClassName() : "Exception";
    text += ": ";
    text += error.what();
    WriteBootLog(text);
}

}  // namespace velm
