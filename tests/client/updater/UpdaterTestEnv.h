// A private world for one updater test: the settings store, the boot log and the lock folder
// live in a temporary folder, and the updater's folder is a client folder inside it. Message
// boxes are collected instead of shown.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "client/common/BootLog.h"
#include "client/serverconn/ClientIniParams.h"
#include "client/updater/src/KsParamStr.h"
#include "client/updater/src/Main_Proc.h"
#include "client/updater/src/VarsInit.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "tests/support/TempDir.h"

namespace velm::test {

class UpdaterTestEnv {
  public:
    explicit UpdaterTestEnv(std::vector<std::string> switches = {}) {
        SetEnvironmentValue("XDG_CONFIG_HOME", temp_ / "config");
        SetEnvironmentValue("XDG_DATA_HOME", temp_ / "data");
        SetEnvironmentValue("XDG_RUNTIME_DIR", temp_ / "run");
        std::filesystem::create_directories(temp_ / "run");
        std::filesystem::create_directories(Client());
        InitVars();
        InitBootLogFolder();
        ResetClientParams();
        InitSwitches(std::move(switches));
        SetUpdaterFolder(Client());
        SetMessageBoxHandler([this](const std::string& text, TMsgBoxKind kind) {
            boxes.push_back({text, kind});
        });
    }
    ~UpdaterTestEnv() {
        DoneProcess();
        SetMessageBoxHandler(nullptr);
        SetUpdaterFolder({});
    }

    std::string Client() const { return temp_ / "client"; }
    std::string Share() const { return temp_ / "share"; }
    const TempDir& Temp() const { return temp_; }
    std::string BootLog() const {
        return FileExists(BootLogFileName()) ? ReadFileToString(BootLogFileName()) : std::string();
    }

    struct Box {
        std::string text;
        TMsgBoxKind kind;
    };
    std::vector<Box> boxes;

  private:
    TempDir temp_;
};

// Every regular file below a folder, relative name → content; the lock file that updaters keep
// in a client folder is not part of its contents.
inline std::map<std::string, std::string> FolderContents(const std::string& root) {
    std::map<std::string, std::string> files;
    if (!std::filesystem::exists(root)) {
        return files;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && entry.path().filename() != "VelmUpdate.~lck") {
            files[std::filesystem::relative(entry.path(), root).string()] =
                ReadFileToString(entry.path().string());
        }
    }
    return files;
}

}  // namespace velm::test
