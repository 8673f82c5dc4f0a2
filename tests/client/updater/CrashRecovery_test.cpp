// The updater run as its own process over a realistic client folder: end to end, and killed with
// SIGKILL at every step of its transaction, each time followed by a restart that must leave the
// folder exactly as it was before (or, past the commit point, exactly as the update makes it).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "client/updater/src/ClientUpdateClasses.h"
#include "platform/FileSystem.h"
#include "platform/Names.h"
#include "platform/Process.h"
#include "tests/client/updater/UpdaterTestEnv.h"
#include "tests/support/AppServerProcess.h"

namespace velm {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

constexpr std::int64_t kTime = 1600000000;

// What a run leaves that is not part of the folder's contents: staged files may stay.
Files Contents(const std::string& root) {
    Files files;
    for (const auto& [name, content] : test::FolderContents(root)) {
        if (name.size() < 5 || name.substr(name.size() - 5) != ".~new") {
            files[name] = content;
        }
    }
    return files;
}

bool HasLeftovers(const std::string& root) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".~del") || name == kJournalFileName ||
            IsAtomicWriteTemporary(name, kJournalFileName)) {
            return true;
        }
    }
    return false;
}

void Put(const std::string& root, const std::string& name, const std::string& content,
         std::int64_t time = kTime,
         fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    const std::string path = root + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
    fs::permissions(path, perms);
    const timespec times[2] = {{time, 0}, {time, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

void CopyTree(const std::string& from, const std::string& to) {
    fs::remove_all(to);
    fs::create_directories(to);
    for (const auto& entry : fs::recursive_directory_iterator(from)) {
        const std::string target = to + "/" + fs::relative(entry.path(), from).string();
        if (entry.is_directory()) {
            fs::create_directories(target);
        } else {
            CopyFileKeepingTime(entry.path().string(), target);
        }
    }
}

class CrashRecoveryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string share = env.Share();
        const std::string pristine = Pristine();
        // Share: the published client folder.
        Put(share, LibraryFileName("corvo"), "marker");
        Put(share, "PAVANE", "client 2.40", kTime, fs::perms::owner_all);
        Put(share, "core.bpl", "core 2.40");
        Put(share, "Plugin One.bpl", "plugin with a blank");
        Put(share, "ОТЧЁТ.bpl", "report module 2.40");
        Put(share, "ro.ocx", "read-only control 2.40", kTime, fs::perms::owner_read);
        Put(share, "Отчёты/Баланс.fr3", "balance form");
        Put(share, "Lib/x64/engine.so", "engine 2.40");
        Put(share, "readme.txt", "not a resource");
        // Client: an older installation.
        Put(pristine, "Pavane", "client 2.39", kTime - 100, fs::perms::owner_all);
        Put(pristine, "core.bpl", "core 2.39", kTime - 100);
        Put(pristine, "отчёт.bpl", "report module 2.39", kTime - 100);
        Put(pristine, "ro.ocx", "read-only control 2.39", kTime - 100, fs::perms::owner_read);
        Put(pristine, "Отчёты/old.fr3", "dropped form");
        Put(pristine, "Lib/x64/engine.so", "engine 2.39", kTime - 100);
        Put(pristine, "keep.txt", "user data");
        // Left by an earlier failed run: equal to the share's file, so it is reused.
        Put(pristine, "core.bpl.~new", "core 2.40");
        // The masks match "core.bpl" twice ("*.BPL" and "*.bpl").
        resources = env.Temp().Write(
            "resources.xml",
            "<RESOURCELIST><RESOURCE><RESOURCE NAME='CLIENT' REQUIRED='1'><ITEM>"
            "<ITEM PATH='PAVANE'/><ITEM PATH='*.BPL'/><ITEM PATH='*.bpl'/><ITEM PATH='*.OCX'/>"
            "<ITEM PATH='Отчёты\\*.fr3'/><ITEM PATH='Lib\\*\\*.so'/></ITEM></RESOURCE>"
            "</RESOURCE></RESOURCELIST>");
        expected = {{"Pavane", "client 2.40"},
                    {"core.bpl", "core 2.40"},
                    {"Plugin One.bpl", "plugin with a blank"},
                    {"отчёт.bpl", "report module 2.40"},
                    {"ro.ocx", "read-only control 2.40"},
                    {"Отчёты/Баланс.fr3", "balance form"},
                    {"Lib/x64/engine.so", "engine 2.40"},
                    {"keep.txt", "user data"}};
    }

    std::string Pristine() const { return env.Temp() / "pristine"; }

    // Runs the driver; the raw wait status.
    int Drive(const std::string& mode, int killAt) {
        SetEnvironmentValue("VELM_RESOURCES", resources);
        SetEnvironmentValue("VELM_KILL_AT", killAt > 0
                                                ? std::optional<std::string>(std::to_string(killAt))
                                                : std::nullopt);
        const int pid = StartProgram(VELM_UPDATE_DRIVER, {env.Client(), mode, "/UPDATEKIND:4",
                                                          "/UPDATESHAREPATH:" + env.Share()});
        SetEnvironmentValue("VELM_KILL_AT", std::nullopt);
        EXPECT_GT(pid, 0);
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        return status;
    }

    test::UpdaterTestEnv env;
    std::string resources;
    Files expected;
};

TEST_F(CrashRecoveryTest, RealisticShareUpdateEndToEnd) {
    CopyTree(Pristine(), env.Client());
    const int status = Drive("update", 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(test::FolderContents(env.Client()), expected);
    EXPECT_FALSE(HasLeftovers(env.Client()));
    // Read-only and executable files keep their permissions.
    EXPECT_EQ(fs::status(env.Client() + "/ro.ocx").permissions() & fs::perms::owner_write,
              fs::perms::none);
    EXPECT_NE(fs::status(env.Client() + "/Pavane").permissions() & fs::perms::owner_exec,
              fs::perms::none);
    // The staged copy left by the earlier run was committed, not copied again.
    EXPECT_THAT(env.BootLog(), ::testing::HasSubstr("Копируется файл: core.bpl"));
}

TEST_F(CrashRecoveryTest, KilledAtAnyStepTheNextStartRestoresTheFolder) {
    const Files before = Contents(Pristine());
    int restoredOld = 0;
    int completed = 0;
    int step = 1;
    for (; step < 200; ++step) {
        CopyTree(Pristine(), env.Client());
        const int status = Drive("update", step);
        if (WIFEXITED(status)) {
            ASSERT_EQ(WEXITSTATUS(status), 0);
            break;  // the run has fewer steps than this
        }
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        const int recovered = Drive("recover", 0);
        ASSERT_TRUE(WIFEXITED(recovered) && WEXITSTATUS(recovered) == 0) << "step " << step;
        const Files after = Contents(env.Client());
        if (after == before) {
            ++restoredOld;
        } else {
            ASSERT_EQ(after, expected) << "step " << step;
            ++completed;
        }
        ASSERT_FALSE(HasLeftovers(env.Client())) << "step " << step;
        // Whatever the kill left, the next update brings the folder up to date.
        const int again = Drive("update", 0);
        ASSERT_TRUE(WIFEXITED(again) && WEXITSTATUS(again) == 0) << "step " << step;
        ASSERT_EQ(test::FolderContents(env.Client()), expected) << "step " << step;
    }
    RecordProperty("steps", step - 1);
    RecordProperty("restored", restoredOld);
    RecordProperty("completed", completed);
    EXPECT_LT(step, 200);
    EXPECT_GT(restoredOld, 5);
    EXPECT_GT(completed, 0);
}

// The server update killed at every step: at every kill the client program is there (or, inside
// the commit, parked with a journal that brings it back), and after the next start it is there
// and runs. Parts of downloads never outlive the recovery.
class ServerCrashRecoveryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string pub = Pub();
        const std::string pristine = env.Temp() / "pristine";
        fs::create_directories(pub);
        fs::create_directories(pristine);
        CopyFileKeepingTime(VELM_FAKE_CLIENT_2_40, pub + "/Pavane");
        Put(pub, "core.bpl", std::string(250000, 'n'));
        Put(pub, "new.bpl", "new module");
        Put(pub, "data/x.txt", "data 2.40");
        CopyFileKeepingTime(VELM_FAKE_CLIENT_2_0, pristine + "/Pavane");
        Put(pristine, "core.bpl", "core 2.39");
        Put(pristine, "stale.bpl", "dropped module");
        Put(pristine, "data/x.txt", "data 2.39");
        const std::string description = env.Temp().Write(
            "description.xml",
            "<RESOURCELIST><RESOURCE><RESOURCE NAME='CLIENT' REQUIRED='1'><ITEM>"
            "<ITEM PATH='PAVANE'/><ITEM PATH='*.bpl'/><ITEM PATH='data\\*.*'/></ITEM>"
            "</RESOURCE></RESOURCE></RESOURCELIST>");
        const std::string config = env.Temp().Write(
            "server.ini", "[CLIENTUPDATE]\nclient_resource_description_file=" + description + "\n");
        server.Start({"--config", config, "--publish", pub});
        Put(pristine, "Velm2Clnt.ini",
            "[SERVER]\nServerMode=HTTP\n[HTTP]\nURL=" + server.Url() + "\n");
        SetEnvironmentValue("VELM_RESOURCES", std::nullopt);
    }

    std::string Pub() const { return env.Temp() / "pub"; }
    std::string Pristine() const { return env.Temp() / "pristine"; }

    int Drive(const std::string& mode, int killAt) {
        SetEnvironmentValue("VELM_KILL_AT", killAt > 0
                                                ? std::optional<std::string>(std::to_string(killAt))
                                                : std::nullopt);
        const int pid = StartProgram(VELM_UPDATE_DRIVER, {env.Client(), mode, "/UPDATEKIND:2"});
        SetEnvironmentValue("VELM_KILL_AT", std::nullopt);
        EXPECT_GT(pid, 0);
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        return status;
    }

    // Starts the client program as a user would and waits for its trace.
    bool ClientRuns() {
        const std::string trace = env.Client() + "/restarted.txt";
        fs::remove(trace);
        const int pid = StartProgram(env.Client() + "/Pavane", {"/AFTERUPDATE"});
        int status = 0;
        if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) {
            return false;
        }
        const bool ran = WIFEXITED(status) && WEXITSTATUS(status) == 0 && fs::exists(trace);
        fs::remove(trace);
        return ran;
    }

    test::UpdaterTestEnv env;
    test::AppServerProcess server;
};

TEST_F(ServerCrashRecoveryTest, KilledAtAnyStepTheClientProgramStaysAndRuns) {
    Files published = Contents(Pub());
    published["Velm2Clnt.ini"] = ReadFileToString(Pristine() + "/Velm2Clnt.ini");
    const Files before = Contents(Pristine());
    int step = 1;
    int parkedInCommit = 0;
    for (; step < 200; ++step) {
        CopyTree(Pristine(), env.Client());
        const int status = Drive("server", step);
        if (WIFEXITED(status)) {
            ASSERT_EQ(WEXITSTATUS(status), 0);
            break;
        }
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        // Killed: the program is there, or parked inside the commit with the journal that
        // brings it back at the next start.
        if (!fs::exists(env.Client() + "/Pavane")) {
            ASSERT_TRUE(fs::exists(env.Client() + "/Pavane.~del")) << "step " << step;
            ASSERT_TRUE(fs::exists(env.Client() + "/" + std::string(kJournalFileName)))
                << "step " << step;
            ++parkedInCommit;
        } else {
            ASSERT_TRUE(ClientRuns()) << "step " << step;
        }
        const int recovered = Drive("recover", 0);
        ASSERT_TRUE(WIFEXITED(recovered) && WEXITSTATUS(recovered) == 0) << "step " << step;
        ASSERT_TRUE(ClientRuns()) << "step " << step;
        const Files after = Contents(env.Client());
        ASSERT_TRUE(after == before || after == published) << "step " << step;
        ASSERT_FALSE(HasLeftovers(env.Client())) << "step " << step;
        // Staged files that stay are whole copies of the server's files, to be reused.
        for (const auto& [name, content] : test::FolderContents(env.Client())) {
            if (name.ends_with(".~new")) {
                ASSERT_EQ(content, published.at(name.substr(0, name.size() - 5)))
                    << "step " << step << " " << name;
            }
        }
        const int again = Drive("server", 0);
        ASSERT_TRUE(WIFEXITED(again) && WEXITSTATUS(again) == 0) << "step " << step;
        ASSERT_EQ(Contents(env.Client()), published) << "step " << step;
    }
    RecordProperty("steps", step - 1);
    RecordProperty("parked_in_commit", parkedInCommit);
    EXPECT_LT(step, 200);
    EXPECT_GT(step, 10);
}

}  // namespace
}  // namespace velm
