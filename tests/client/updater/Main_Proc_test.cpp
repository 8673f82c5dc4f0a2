/*
 * Tests the updater's process shell: start-up from switches (registry key, instance name, INI
 * path, settings migration, library registration), the named locks, waiting on a root process,
 * shutdown signals, restarting the client, and RunUpdate in unattended and interactive runs. Each
 * test builds a test::UpdaterTestEnv that holds the switches and a client folder. InstallClient
 * puts a fake client program there so InitProcess finds a version, and RestartedWith reads back
 * the arguments that program was started with. RunUpdateTest prepares a share before InitProcess;
 * each test then sets switches or stored parameters and checks the client folder, message boxes,
 * registry and boot log.
 */
#include "client/updater/src/Main_Proc.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "client/common/KsComObj.h"
#include "client/serverconn/ClientIniParams.h"
#include "client/serverconn/NError.h"
#include "client/updater/src/ClientUpdateUtils.h"
#include "client/updater/src/ProgForm.h"
#include "client/updater/src/Updater_Params.h"
#include "platform/Names.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "tests/client/updater/UpdaterTestEnv.h"

namespace velm {
namespace {

using test::FolderContents;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// The path InitProcess receives; the INI it looks for by default is in this same folder.
std::string ClientPath(const test::UpdaterTestEnv& env) {
    return env.Client() + "/" + ClientExeName;
}

void InstallClient(const test::UpdaterTestEnv& env, const char* program) {
    // Overwriting lets the copy succeed whatever already sits at the client program's path.
    fs::copy_file(program, ClientPath(env), fs::copy_options::overwrite_existing);
}

// The arguments the fake client was restarted with; waits for it to write them.
std::vector<std::string> RestartedWith(const test::UpdaterTestEnv& env) {
    const std::string file = env.Client() + "/restarted.txt";
    // Polls at most 1000 times, 10 ms apart, about ten seconds. If the file never appears, the
    // read below yields an empty vector, so the ElementsAre checks fail instead of hanging.
    for (int i = 0; i < 1000 && !FileExists(file); ++i) {
        SleepMilliseconds(10);
    }
    std::vector<std::string> args;
    std::ifstream in(file);
    // One argument per line, in the order the client received them.
    for (std::string line; std::getline(in, line);) {
        args.push_back(line);
    }
    return args;
}

// ---- Switch-driven start-up ----

// The top-level error box shows the updater's own message alone; a text from the system or a
// library follows a Russian sentence saying that the update stopped. No class name is shown.
TEST(TopLevelErrorTextTest, OwnMessagesAloneOthersAfterASentence) {
    const std::string missing = "Не найден файл параметров \"/opt/client/Velm2Clnt.ini\"";
    // An ENError carries the updater's own message, shown unchanged.
    EXPECT_EQ(TopLevelErrorText("ENError", missing), missing);
    const std::string system = "System Error.  Code: 5.\r\nPermission denied";
    // Any other class gets the sentence, then "\r\r", then its own text.
    EXPECT_EQ(TopLevelErrorText("EOSError", system),
              "Программа обновления остановлена из-за ошибки.\r\r" + system);
    // npos means the class name appears nowhere in the text.
    EXPECT_EQ(TopLevelErrorText("Exception", "std::bad_alloc").find("Exception"),
              std::string::npos);
}

TEST(InitProcessTest, NoArgumentsGiveThePlainKeyAndTheIniBesideTheUpdater) {
    test::UpdaterTestEnv env;
    InitProcess(ClientPath(env));  // no client program: no version record
    EXPECT_EQ(IniFileName, env.Client() + "/Velm2Clnt.ini");
    // The root keeps its delimiter and gets another one; the store reads "\\" as one.
    EXPECT_EQ(RegistryRoot, "\\Software\\QARN\\ClientUpdater\\\\");
    EXPECT_EQ(GetInstanceName(), "QARN Soft Mutex: ClientUpdater_");
    ASSERT_NE(GlobalUpdaterParams, nullptr);
    // 3 is the kind when nothing is stored.
    EXPECT_EQ(GlobalUpdaterParams->UpdateKind(), 3);
    // Without /PREFIX the boot log name gets no suffix.
    EXPECT_EQ(BootLogSuffix, "");
}

TEST(InitProcessTest, PrefixRegNameAndVersionNameTheKey) {
    test::UpdaterTestEnv env({"/PREFIX:A", "/REGNAME:B", "/CACHE:C", "/ini:/etc/x.ini"});
    InstallClient(env, VELM_FAKE_CLIENT_2_40);
    InitProcess(ClientPath(env));
    // JoinName joins prefix and name with "_", as in "A" and "B" giving "A_B"; /CACHE follows the
    // same rule.
    EXPECT_EQ(RegName, "A_B");
    EXPECT_EQ(CacheName, "A_C");
    EXPECT_EQ(InstancePrefix, "A");
    EXPECT_EQ(BootLogSuffix, "A");
    // The fake client's version 2.40 and RegName make up the key "2.40_A_B".
    EXPECT_EQ(RegistryRoot, "\\Software\\QARN\\ClientUpdater\\2.40_A_B\\");
    EXPECT_EQ(GetInstanceName(), "QARN Soft Mutex: ClientUpdater_A");
    // The switch name is given in lower case here and is still recognised.
    EXPECT_EQ(IniFileName, "/etc/x.ini");
}

// Both 2.38 and 2.39 hold settings; the 2.40 start must take the nearer one.
TEST(InitProcessTest, NewMinorVersionStartsFromACopyOfThePreviousSettings) {
    test::UpdaterTestEnv env;
    InstallClient(env, VELM_FAKE_CLIENT_2_40);
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("\\Software\\QARN\\ClientUpdater\\2.38\\Updater", true));
    reg.WriteString("Path", "/from/2.38");
    ASSERT_TRUE(reg.OpenKey("\\Software\\QARN\\ClientUpdater\\2.39\\Updater", true));
    reg.WriteString("Path", "/from/2.39");
    reg.WriteInteger("UpdateKind", 1);
    InitProcess(ClientPath(env));
    EXPECT_EQ(GlobalUpdaterParams->Path(), "/from/2.39");
    EXPECT_EQ(GlobalUpdaterParams->UpdateKind(), 1);
    // The source key stays after the copy.
    EXPECT_TRUE(reg.KeyExists("\\Software\\QARN\\ClientUpdater\\2.39\\Updater"));

    // Once the key exists nothing is copied again.
    ASSERT_TRUE(reg.OpenKey("\\Software\\QARN\\ClientUpdater\\2.39\\Updater", false));
    // Changes the source after the first migration; the second start must still read the value
    // copied into 2.40.
    reg.WriteString("Path", "/changed");
    DoneProcess();
    // DoneProcess and InitVars clear the globals so InitProcess runs as in a fresh process.
    InitVars();
    InitProcess(ClientPath(env));
    EXPECT_EQ(GlobalUpdaterParams->Path(), "/from/2.39");
}

// 2.39 is absent, so the search steps back past it to 2.38.
TEST(InitProcessTest, MigrationFallsBackTwoMinorVersions) {
    test::UpdaterTestEnv env;
    InstallClient(env, VELM_FAKE_CLIENT_2_40);
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("\\Software\\QARN\\ClientUpdater\\2.38\\Updater", true));
    reg.WriteString("Path", "/from/2.38");
    InitProcess(ClientPath(env));
    EXPECT_EQ(GlobalUpdaterParams->Path(), "/from/2.38");
}

TEST(InitProcessTest, TheMigrationIsLoggedInTheInstancesOwnBootLog) {
    // The prefix P makes the key suffix "_P", and the migration looks only at keys with that same
    // suffix.
    test::UpdaterTestEnv env({"/PREFIX:P"});
    InstallClient(env, VELM_FAKE_CLIENT_2_40);
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("\\Software\\QARN\\ClientUpdater\\2.39_P\\Updater", true));
    reg.WriteString("Path", "/from/2.39");
    const std::string defaultLog = BootLogFileName();
    InitProcess(ClientPath(env));
    ASSERT_NE(BootLogFileName(), defaultLog);
    EXPECT_THAT(env.BootLog(),
                HasSubstr("Settings copied from \\Software\\QARN\\ClientUpdater\\2.39_P\\"));
    // The prefixed instance writes to its own log, and the default log is never created.
    EXPECT_FALSE(FileExists(defaultLog));
}

// With minor version 0 there is no earlier minor version to step back to, so the 1.65535 key is
// ignored and Path stays empty.
TEST(InitProcessTest, MinorVersionZeroDoesNotMigrate) {
    test::UpdaterTestEnv env;
    InstallClient(env, VELM_FAKE_CLIENT_2_0);
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("\\Software\\QARN\\ClientUpdater\\1.65535\\Updater", true));
    reg.WriteString("Path", "/old");
    InitProcess(ClientPath(env));
    EXPECT_EQ(RegistryRoot, "\\Software\\QARN\\ClientUpdater\\2.0\\");
    EXPECT_EQ(GlobalUpdaterParams->Path(), "");
}

TEST(InitProcessTest, LibPathEntriesSplitAtSemicolonsAndBlanksOutsideQuotes) {
    // Quotes keep the blank in "my libs"; the empty entry from ";;" is dropped; a tab separates
    // entries like a blank.
    EXPECT_THAT(SplitLibPath("  a.ocx;\"my libs/b.ocx\" c.ocx ;;\td.ocx "),
                ElementsAre("a.ocx", "my libs/b.ocx", "c.ocx", "d.ocx"));
    EXPECT_THAT(SplitLibPath("   "), ElementsAre());
}

// The client's libraries are recorded in the class table: the LibPath entries from the
// updater's folder, else every *.ocx beside the updater; never without the client INI.
TEST(InitProcessTest, RegisterComLibrariesFollowsLibPath) {
    test::UpdaterTestEnv env;
    // The class id the test looks up in the class table; both copied libraries are the same file.
    const com::TGUID orb = {
        0xDD4EDEFA, 0x9DFF, 0x4A53, {0x99, 0x3D, 0x81, 0xDF, 0x64, 0xC1, 0xEB, 0xA9}};
    fs::create_directories(env.Client() + "/sub dir");
    fs::copy_file(VELM_CORVO, env.Client() + "/sub dir/x.OCX");
    fs::copy_file(VELM_CORVO, env.Client() + "/y.ocx");
    std::string library;

    IniFileName = env.Client() + "/Velm2Clnt.ini";
    RegisterComLibraries();  // no INI: nothing
    // Checks only that no registration points into the client folder.
    EXPECT_FALSE(FindClassLibrary(orb, library) && library.starts_with(env.Client()));

    // The INI reader drops quotes around the whole value, so a quoted entry comes first.
    std::ofstream(IniFileName) << "[COMMON]\nLibPath=\"sub dir/*.ocx\";missing*.ocx\n";
    // Reset so RegisterComLibraries reads the rewritten INI.
    ResetClientParams();
    RegisterComLibraries();
    ASSERT_TRUE(FindClassLibrary(orb, library));
    // The pattern matches the upper-case ".OCX" file. "missing*.ocx" matches nothing and adds
    // nothing.
    EXPECT_EQ(library, env.Client() + "/sub dir/x.OCX");

    // An empty LibPath falls back to the *.ocx files directly beside the updater: y.ocx, not the
    // one in "sub dir".
    std::ofstream(IniFileName) << "[COMMON]\nLibPath=\n";
    ResetClientParams();
    RegisterComLibraries();
    ASSERT_TRUE(FindClassLibrary(orb, library));
    EXPECT_EQ(library, env.Client() + "/y.ocx");
}

TEST(InitProcessTest, JoinName) {
    EXPECT_EQ(JoinName("a", ""), "a");
    EXPECT_EQ(JoinName("", "b"), "b");
    EXPECT_EQ(JoinName("a", "b"), "a_b");
}

// ---- Locks and the client process ----

TEST(ProcessShellTest, UpdaterLockIsExclusive) {
    test::UpdaterTestEnv env;
    ASSERT_TRUE(LockUpdater());
    // The lock is exclusive even within the process that holds it.
    EXPECT_FALSE(LockUpdater());
    EXPECT_TRUE(TNamedLock::IsHeld("QARN Soft Mutex: updater"));
    // While the lock is held, any further acquire returns null.
    EXPECT_EQ(TNamedLock::TryAcquire("QARN Soft Mutex: updater"), nullptr);
    UnlockUpdater();
    EXPECT_FALSE(TNamedLock::IsHeld("QARN Soft Mutex: updater"));
    EXPECT_TRUE(LockUpdater());
}

TEST(ProcessShellTest, InstanceRunsWhileItsLockIsHeld) {
    test::UpdaterTestEnv env;
    EXPECT_FALSE(IsInstanceRunning());
    auto lock = TNamedLock::TryAcquire(GetInstanceName());
    ASSERT_NE(lock, nullptr);
    EXPECT_TRUE(IsInstanceRunning());
    // With /INSTANCE set, the check reports no running instance even though the lock is held.
    InitSwitches({"/INSTANCE"});
    EXPECT_FALSE(IsInstanceRunning());
}

TEST(ProcessShellTest, WaitForRootProcess) {
    test::UpdaterTestEnv env;
    WaitForRootProcess();  // no switch: no wait

    // A child that ends after 0.2 s; WaitForRootProcess must return once it has ended.
    const int child = StartProgram("/bin/sleep", {"0.2"});
    ASSERT_GT(child, 0);
    InitSwitches({"/ROOTPROCESS:" + std::to_string(child)});
    WaitForRootProcess();
    // waitpid still reaps the child, so WaitForRootProcess waited without reaping it.
    EXPECT_EQ(::waitpid(child, nullptr, 0), child);
    WaitForRootProcess();  // reaped: gone, no window and no wait

    const int stuck = StartProgram("/bin/sleep", {"30"});
    InitSwitches({"/ROOTPROCESS:" + std::to_string(stuck)});
    try {
        // A 1 ms limit against a 30 s sleep forces the time-out; it must raise a plain Exception,
        // not an ENError.
        WaitForRootProcess(std::chrono::milliseconds(1));
        FAIL();
    } catch (const ENError&) {
        FAIL() << "a plain error is expected";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Не дождались завершения родительского процесса");
    }
    ::kill(stuck, SIGKILL);
    ::waitpid(stuck, nullptr, 0);

    InitSwitches({"/ROOTPROCESS"});
    // /ROOTPROCESS with no number fails to convert.
    EXPECT_THROW(WaitForRootProcess(), EConvertError);
}

TEST(ProcessShellTest, ShutdownSignalIsHandledOnTheMainThread) {
    test::UpdaterTestEnv env;
    InitShutdownHandler();
    bool called = false;
    SetShutdownCallback([&] { called = true; });
    ::raise(SIGTERM);
    // The handler only records the signal; nothing runs until the message loop is pumped.
    EXPECT_FALSE(ApplicationTerminated);
    ProcessMessages();
    EXPECT_TRUE(called);
    EXPECT_TRUE(ApplicationTerminated);
    EXPECT_THAT(env.BootLog(), HasSubstr("System shutdown signal received."));
    EXPECT_THAT(env.BootLog(), HasSubstr("ClientUpdater Client 1.0.0.1 successfully quitted."));
    ApplicationTerminated = false;
    SetShutdownCallback(nullptr);
    DoneShutdownHandler();  // transfers of later tests would end at once otherwise
}

TEST(ProcessShellTest, RestartClientPassesArgumentsOnWithoutUpdateMode) {
    // "unknown" is not a switch the updater knows, yet it is still passed on.
    test::UpdaterTestEnv env({"/UPDATEMODE", "/INI:/my folder/x.ini", "unknown"});
    InstallClient(env, VELM_FAKE_CLIENT_2_40);
    RestartClient();
    // /UPDATEMODE is dropped, the rest keep their order, and /AFTERUPDATE is appended.
    EXPECT_THAT(RestartedWith(env),
                ElementsAre("/INI:/my folder/x.ini", "unknown", "/AFTERUPDATE"));
}

TEST(ProcessShellTest, RestartClientWaitsUntilTheClientInstanceHasEnded) {
    test::UpdaterTestEnv env({"/UPDATEMODE"});
    InstallClient(env, VELM_FAKE_CLIENT_2_40);
    // An old client instance that still holds its lock for a moment.
    int ready[2];
    // The pipe tells the parent when the child holds the lock, so the check below cannot run too
    // early.
    ASSERT_EQ(::pipe(ready), 0);
    const int pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child keeps the instance lock for 300 ms; _exit then ends the process that holds it.
        auto lock = TNamedLock::TryAcquire(GetInstanceName());
        [[maybe_unused]] const auto n = ::write(ready[1], "x", 1);
        SleepMilliseconds(300);
        ::_exit(0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_TRUE(IsInstanceRunning());
    // RestartClient returns only after the old instance's lock is gone.
    RestartClient();
    EXPECT_FALSE(IsInstanceRunning());
    EXPECT_THAT(RestartedWith(env), ElementsAre("/AFTERUPDATE"));
    ::waitpid(pid, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

// ---- RunUpdate ----

class RunUpdateTest : public ::testing::Test {
  protected:
    void Put(const std::string& root, const std::string& name, const std::string& content) {
        const std::string path = root + "/" + name;
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << content;
        // Every file gets the same fixed access and modification time, so no result depends on
        // when a file was written.
        const timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
    void Start(std::vector<std::string> switches) {
        env = std::make_unique<test::UpdaterTestEnv>(std::move(switches));
        InstallClient(*env, VELM_FAKE_CLIENT_2_40);
        // The share carries the same client program, or the update would remove it.
        fs::create_directories(env->Share());
        CopyFileKeepingTime(ClientPath(*env), env->Share() + "/" + ClientExeName);
        Put(env->Share(), LibraryFileName("corvo"), "corvo");
        // InitProcess runs last, once the client and share are in place.
        InitProcess(ClientPath(*env));
    }
    std::unique_ptr<test::UpdaterTestEnv> env;
};

TEST_F(RunUpdateTest, UnattendedShareUpdateRestartsTheClient) {
    Start({});
    // InitSwitches replaces the switches given to the environment.
    InitSwitches({"/UPDATEMODE", "/UPDATEKIND:4", "/UPDATESHAREPATH:" + env->Share()});
    Put(env->Share(), "new.bpl", "new");
    // A file named UPDATER in the share must not be copied into the client folder.
    Put(env->Share(), "UPDATER", "the updater itself is not updated here");
    RunUpdate(false);
    EXPECT_EQ(FolderContents(env->Client())["new.bpl"], "new");
    EXPECT_FALSE(FileExists(env->Client() + "/UPDATER"));
    // The restart keeps the update switches without /UPDATEMODE.
    EXPECT_THAT(RestartedWith(*env),
                ElementsAre("/UPDATEKIND:4", "/UPDATESHAREPATH:" + env->Share(), "/AFTERUPDATE"));
    EXPECT_EQ(GlobalUpdaterParams->_UpdateKind(), 4);
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey(RegistryRoot + "Updater", false));
    // The kind from the switch is also written to the registry.
    EXPECT_EQ(reg.ReadInteger("UpdateKind"), 4);
    const std::string log = env->BootLog();
    EXPECT_THAT(log, HasSubstr("Controller stopping..."));
    EXPECT_THAT(log, HasSubstr("Update kind: 4"));
    // An unattended success shows no message box.
    EXPECT_TRUE(env->boxes.empty());
}

// A shutdown signal that arrives while the changes are staged: nothing is committed, the client
// is not started into the ending session, and the log says so.
TEST_F(RunUpdateTest, AShutdownSignalStopsTheUpdateBeforeItsCommit) {
    Start({});
    InitSwitches({"/UPDATEMODE", "/UPDATEKIND:4", "/UPDATESHAREPATH:" + env->Share()});
    Put(env->Share(), "new.bpl", "new");
    ::raise(SIGTERM);
    RunUpdate(false);
    EXPECT_FALSE(FileExists(env->Client() + "/new.bpl"));
    // A staged copy together with a journal would mean the commit could still be completed later.
    EXPECT_FALSE(FileExists(env->Client() + "/new.bpl.~new") &&
                 FileExists(env->Client() + "/VelmUpdate.~jnl"));
    EXPECT_FALSE(FileExists(env->Client() + "/restarted.txt"));
    const std::string log = env->BootLog();
    EXPECT_THAT(log, HasSubstr("System shutdown signal received."));
    EXPECT_THAT(log,
                HasSubstr("Update stopped by the shutdown signal, nothing committed: "
                          "Operation aborted\r\rОбновление прервано сигналом завершения работы"));
    EXPECT_THAT(log, Not(HasSubstr("Ошибка в процессе обновления.")));
    EXPECT_TRUE(env->boxes.empty());
    // Clears the flag and handler so later tests run uninterrupted.
    ApplicationTerminated = false;
    DoneShutdownHandler();
}

TEST_F(RunUpdateTest, InteractiveRunUsesThePathSettingAndReportsSuccess) {
    Start({"/UPDATEKIND:2"});  // ignored in interactive runs
    GlobalUpdaterParams->Set_UpdateKind(1);
    GlobalUpdaterParams->SetPath(env->Share());
    Put(env->Share(), "a.ocx", "a");
    // Interactive: the stored kind 1 and Path select the share, and success ends in one
    // information box with no restart.
    RunUpdate(true);
    EXPECT_EQ(FolderContents(env->Client())["a.ocx"], "a");
    ASSERT_EQ(env->boxes.size(), 1u);
    EXPECT_EQ(env->boxes[0].text, "Процесс обновления завершен");
    EXPECT_EQ(env->boxes[0].kind, TMsgBoxKind::Information);
    EXPECT_FALSE(FileExists(env->Client() + "/restarted.txt"));
}

TEST_F(RunUpdateTest, Kind4InteractiveLooksUpTheFolderList) {
    Start({});
    GlobalUpdaterParams->Set_UpdateKind(4);
    // The first folder in the list does not exist; the share after it is used.
    GlobalUpdaterParams->SetExPathes("/not/there;" + env->Share());
    Put(env->Share(), "a.ocx", "a");
    RunUpdate(true);
    EXPECT_EQ(FolderContents(env->Client())["a.ocx"], "a");
}

TEST_F(RunUpdateTest, WithoutAShareFolderTheServerEngineIsUsed) {
    Start({});
    struct Probe : TUpdateEngine {
        // The probe reports no update needed and records the resources it is asked to update and
        // whether EndUpdate ran.
        bool IsUpdateNeeded() override { return false; }
        void UpdateResources(const std::vector<std::string>& names) override { *seen = names; }
        void EndUpdate() override { *ended = true; }
        std::vector<std::string>* seen;
        bool* ended;
    };
    std::vector<std::string> seen;
    bool ended = false;
    // Each call of the maker returns a new probe that writes into the locals above.
    SetServerEngineMaker([&] {
        auto probe = std::make_shared<Probe>();
        probe->seen = &seen;
        probe->ended = &ended;
        return probe;
    });
    RunUpdate(true);
    // Removes the probe maker so later tests are not affected.
    SetServerEngineMaker(nullptr);
    EXPECT_THAT(seen, ElementsAre("CLIENT"));
    EXPECT_TRUE(ended);
}

TEST_F(RunUpdateTest, InteractiveFailureIsReportedAndPassedOn) {
    Start({});
    GlobalUpdaterParams->Set_UpdateKind(1);
    GlobalUpdaterParams->SetPath(env->Temp() / "missing");
    // The error is shown in a box and then rethrown to the caller.
    EXPECT_THROW(RunUpdate(true), ENError);
    // " \n\r" separates the sentence from the error text; the same text goes to the boot log.
    const std::string text = "Ошибка в процессе обновления. \n\rТекст ошибки: Указанный путь: " +
                             env->Temp() / "missing" + " не доступен. ";
    ASSERT_EQ(env->boxes.size(), 1u);
    EXPECT_EQ(env->boxes[0].text, text);
    EXPECT_EQ(env->boxes[0].kind, TMsgBoxKind::Error);
    EXPECT_THAT(env->BootLog(), HasSubstr(text));
}

TEST_F(RunUpdateTest, UnattendedFailureRestartsTheClientAndEndsQuietly) {
    // "x" is no integer, so the run fails before any update.
    Start({"/UPDATEMODE", "/UPDATEKIND:x", "/PREFIX:P"});
    RunUpdate(false);
    ASSERT_EQ(env->boxes.size(), 1u);
    EXPECT_THAT(env->boxes[0].text, HasSubstr("'x' is not a valid integer value"));
    // Even after the failure the client is restarted with the switches passed on, without
    // /UPDATEMODE.
    EXPECT_THAT(RestartedWith(*env), ElementsAre("/UPDATEKIND:x", "/PREFIX:P", "/AFTERUPDATE"));
    // The failed run stores no kind, so the default 3 remains.
    EXPECT_EQ(GlobalUpdaterParams->_UpdateKind(), 3);  // nothing stored
}

}  // namespace
}  // namespace velm
