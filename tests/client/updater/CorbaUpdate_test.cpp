// The updater program over the CORBA connection kind: the corvo stand-in in the client folder
// carries the requests to the reference server, which serves both kinds with the same provider.
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/client/updater/ServerUpdateFixture.h"

namespace velm::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class CorbaUpdateTest : public ServerUpdateTest {
  protected:
    void UseCorba(const std::string& corbaSection) {
        WriteFile(Client() + "/Velm2Clnt.ini",
                  "[SERVER]\nServerMode=CORBA\n[CORBA]\n" + corbaSection);
    }
    std::string Server() const { return "127.0.0.1:" + std::to_string(server_.Port()); }
    void PutCorvo() { fs::copy_file(VELM_CORVO, Client() + "/corvo.so"); }
    bool CopyLeft() const { return fs::exists(temp_ / "run/velm/corvo.so.!!!"); }
};

TEST_F(CorbaUpdateTest, FirstInstallationAndIncrementalUpdateAsOverHttp) {
    PublishSample();
    WriteFile(Pub() + "/corvo.so", "new library");
    StartServer();
    UseCorba("Server=" + Server() + "\n");
    PutCorvo();
    const std::string loaded = Client() + "/../loaded.txt";
    setenv("CORVO_LOADED_FILE", loaded.c_str(), 1);
    ASSERT_EQ(Update(), 0) << BootLog();
    unsetenv("CORVO_LOADED_FILE");
    // Every object came from the private copy, never from the file in the client folder.
    std::istringstream paths(Read(loaded));
    int objects = 0;
    for (std::string path; std::getline(paths, path); ++objects) {
        EXPECT_THAT(path, ::testing::EndsWith("/run/velm/corvo.so.!!!"));
    }
    EXPECT_EQ(objects, 4);
    for (const char* name : {"Pavane", "exact.BPL", "empty.BPL", "multi.bpl", "data/readme.txt",
                             "data/with blanks/a b.txt"}) {
        EXPECT_TRUE(SameFile(Client() + "/" + name, Pub() + "/" + name)) << name;
    }
    // The library in use is staged aside while the updater runs from its private copy.
    EXPECT_TRUE(SameFile(Client() + "/corvo.so", VELM_CORVO));
    EXPECT_TRUE(SameFile(Client() + "/_CORVO.SO", Pub() + "/corvo.so"));
    EXPECT_FALSE(CopyLeft());

    WriteFile(Pub() + "/new.bpl", "new");
    fs::remove(Pub() + "/data/readme.txt");
    ASSERT_EQ(Update(), 0) << BootLog();
    EXPECT_TRUE(SameFile(Client() + "/new.bpl", Pub() + "/new.bpl"));
    EXPECT_FALSE(fs::exists(Client() + "/data/readme.txt"));
    EXPECT_FALSE(CopyLeft());
    const std::string log = BootLog();
    EXPECT_THAT(log, HasSubstr("Updater finished\r\n"));
    EXPECT_THAT(log, HasSubstr("Connection close: ok\r\n"));
}

// A library copied from a Windows share may be spelt "CORVO.SO": it is found in any letter case,
// and its private copy serves the connection as for "corvo.so".
TEST_F(CorbaUpdateTest, TheLibraryIsFoundInAnyLetterCase) {
    PublishSample();
    fs::copy_file(VELM_CORVO, Pub() + "/corvo.so");
    StartServer();
    UseCorba("Server=" + Server() + "\n");
    fs::copy_file(VELM_CORVO, Client() + "/CORVO.SO");
    const std::string loaded = Client() + "/../loaded.txt";
    setenv("CORVO_LOADED_FILE", loaded.c_str(), 1);
    ASSERT_EQ(Update(), 0) << BootLog();
    unsetenv("CORVO_LOADED_FILE");
    EXPECT_THAT(BootLog(), HasSubstr("Updater finished\r\n"));
    EXPECT_THAT(Read(loaded), HasSubstr("/run/velm/corvo.so.!!!\n"));
    EXPECT_THAT(Read(loaded), Not(HasSubstr("CORVO.SO")));
    for (const char* name : {"Pavane", "multi.bpl", "data/readme.txt"}) {
        EXPECT_TRUE(SameFile(Client() + "/" + name, Pub() + "/" + name)) << name;
    }
    EXPECT_TRUE(SameFile(Client() + "/CORVO.SO", VELM_CORVO));
    EXPECT_FALSE(fs::exists(Client() + "/corvo.so"));
    EXPECT_FALSE(CopyLeft());
}

TEST_F(CorbaUpdateTest, MissingLibraryOrLocationsFailWithTheirTexts) {
    PublishSample();
    StartServer();
    UseCorba("Server=" + Server() + "\n");
    Update();
    EXPECT_THAT(BootLog(), HasSubstr("Необходимая библиотека \"corvo.so\" не найдена!"));

    PutCorvo();
    UseCorba("UseSSL=FALSE\n");
    Update();
    EXPECT_THAT(BootLog(), HasSubstr("' не найдены параметры соединения к серверу"));
    EXPECT_FALSE(CopyLeft());
}

TEST_F(CorbaUpdateTest, LostServerFailsTheStartAndLeavesNoCopy) {
    PublishSample();
    StartServer();
    UseCorba("Server=" + Server() + "\n");
    PutCorvo();
    server_.Stop();
    Update();
    EXPECT_THAT(BootLog(), HasSubstr("Не удалось подключиться к серверу приложения."));
    EXPECT_THAT(BootLog(), HasSubstr("Нет соединения с сервером приложений."));
    EXPECT_FALSE(CopyLeft());
}

}  // namespace
}  // namespace velm::test
