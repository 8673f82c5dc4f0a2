// Runs one update the way the updater does, in its own process, so that tests can kill it at a
// chosen step and start it again.
//
//   update_driver <client folder> update|server|recover [switches...]
//
// "update" runs InitProcess and RunUpdate(false); "server" first connects to the application
// server of the client INI and loads its parameters, as the updater does; "recover" takes the
// client-folder lock and undoes what a killed run left. With VELM_KILL_AT=N in the environment the
// process kills itself with SIGKILL at the N-th step of the transaction. With VELM_RESOURCES naming
// a file, its text is the resource description in force, as if the server had supplied it. Exit
// status 0 on success, 1 on an error.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/common/BootLog.h"
#include "client/serverconn/NServerMain.h"
#include "client/updater/src/ClientUpdateClasses.h"
#include "client/updater/src/ClientUpdateUtils.h"
#include "client/updater/src/KsParamStr.h"
#include "client/updater/src/Main_Proc.h"
#include "client/updater/src/Updater_Params.h"
#include "client/updater/src/VarsInit.h"
#include "platform/FileSystem.h"

int main(int argc, char** argv) {
    using namespace velm;
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: update_driver <client folder> update|server|recover [switches]\n");
        return 2;
    }
    const std::string client = argv[1];
    const std::string mode = argv[2];
    if (const char* killAt = std::getenv("VELM_KILL_AT")) {
        const int target = std::atoi(killAt);
        SetFaultHook([target, count = 0](std::string_view) mutable {
            if (++count == target) {
                ::raise(SIGKILL);
            }
        });
    }
    try {
        InitVars();
        InitBootLogFolder();
        InitSwitches(std::vector<std::string>(argv + 3, argv + argc));
        SetUpdaterFolder(client);
        InitProcess(client + "/" + ClientExeName);
        if (mode == "server") {
            GlobalServer->Init(static_cast<const TIniFile*>(nullptr));
            GlobalServer->OpenNoBody();
            TUpdateEngine::LoadParamsFromServer();
        }
        if (mode == "update" || mode == "server") {
            if (const char* resources = std::getenv("VELM_RESOURCES")) {
                GlobalUpdaterParams->SetResData(ReadFileToString(resources));
            }
            RunUpdate(false);
        } else {
            RecoverClientFolder();
        }
        if (mode == "server") {
            GlobalServer->Done();
        }
        DoneProcess();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
