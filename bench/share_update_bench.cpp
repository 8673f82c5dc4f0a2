// Times one share update step over real folders, for bench/share_update.sh.
//
//   bench_share_update check <share> <client>   IsUpdateNeeded (expects identical trees)
//   bench_share_update update <share> <client>  UpdateResources of every file of the tree
//
// The settings store, the boot log and the locks go to the folder named by VELM_BENCH_STATE (kept
// between runs), else to a temporary folder. Prints the elapsed seconds of the step alone.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "client/common/BootLog.h"
#include "client/updater/src/ClientUpdateUtils.h"
#include "client/updater/src/KsParamStr.h"
#include "client/updater/src/Updater_Params.h"
#include "client/updater/src/VarsInit.h"
#include "platform/Environment.h"

int main(int argc, char** argv) {
    using namespace velm;
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_share_update check|update <share> <client>\n");
        return 2;
    }
    const std::string mode = argv[1];
    char scratch[] = "/tmp/velm-bench-XXXXXX";
    const auto kept = GetEnvironmentValue("VELM_BENCH_STATE");
    if (!kept && ::mkdtemp(scratch) == nullptr) {
        return 1;
    }
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
        SetEnvironmentValue(name, kept ? *kept : std::string(scratch));
    }
    int status = 0;
    try {
        InitVars();
        InitBootLogFolder();
        InitSwitches(std::vector<std::string>{});
        SetUpdaterFolder(argv[3]);
        TUpdaterParams::Init();
        // Every file of a tree up to two folders deep.
        GlobalUpdaterParams->SetResData(
            "<RESOURCELIST><RESOURCE><RESOURCE NAME='TREE' REQUIRED='1'><ITEM>"
            "<ITEM PATH='*\\*\\*.*'/></ITEM></RESOURCE></RESOURCE></RESOURCELIST>");
        TUpdateFromShare engine(argv[2], false);
        const auto start = std::chrono::steady_clock::now();
        if (mode == "check") {
            if (engine.IsUpdateNeeded()) {
                std::fprintf(stderr, "the trees differ\n");
                status = 1;
            }
        } else {
            engine.UpdateResources({"TREE"});
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        std::printf("%.3f\n", elapsed.count());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        status = 1;
    }
    if (!kept) {
        std::filesystem::remove_all(scratch);
    }
    return status;
}
