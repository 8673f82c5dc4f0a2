/*
 * Tests the updater's settings layer: the typed registry wrapper TKsRegistry, the parameter set
 * TUpdaterParams with its listeners and stored values, the resource description, and the merge of
 * connection INI text. Each test gets a fresh UpdaterTestEnv, so the settings store sits in a
 * temporary folder and starts empty. TUpdaterParams::Init must run before GlobalUpdaterParams is
 * used. Direct TRegistry reads under RegistryRoot + "Updater" check what the parameter set really
 * wrote.
 */
#include "client/updater/src/Updater_Params.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/common/NXMLUtils.h"
#include "client/serverconn/ClientIniParams.h"
#include "client/updater/src/KsRegistry.h"
#include "client/updater/src/VarsInit.h"
#include "platform/Registry.h"
#include "tests/client/updater/UpdaterTestEnv.h"

namespace velm {
namespace {

using ::testing::ElementsAre;

// The fixture member is built before and destroyed after each test body, so no stored value or
// listener carries over between tests.
class SettingsTest : public ::testing::Test {
  protected:
    test::UpdaterTestEnv env;
};

// The root section gains a trailing backslash, and the full path is prefixed with
// HKEY_CURRENT_USER.
TEST_F(SettingsTest, KsRegistryTypedFamily) {
    TKsRegistry reg;
    reg.SetRootSection("\\Software\\QARN");
    EXPECT_EQ(reg.RootSection(), "\\Software\\QARN\\");
    reg.SetSection("Test");
    EXPECT_EQ(reg.FullPath(), "HKEY_CURRENT_USER\\Software\\QARN\\Test");

    reg.WriteInteger("I", 42);
    reg.WriteBool("B", true);
    reg.WriteString("S", "text");
    reg.WriteExpandString("E", "%X%");
    reg.WriteFloat("F", 2.5);
    reg.WriteDateTime("D", 45000.25);
    reg.WriteCurrency("C", 123456);
    const unsigned char bytes[] = {9, 8, 7};
    reg.WriteBinaryData("Bin", bytes, 3);

    // Values written as "I", "B" and so on are read back as "i", "b", so value names are matched
    // without regard to case.
    EXPECT_EQ(reg.ReadInteger("i"), 42);
    EXPECT_TRUE(reg.ReadBool("b"));
    EXPECT_EQ(reg.ReadString("s"), "text");
    EXPECT_EQ(reg.ReadString("e"), "%X%");
    EXPECT_EQ(reg.ReadFloat("f"), 2.5);
    EXPECT_EQ(reg.ReadDateTime("d"), 45000.25);
    EXPECT_EQ(reg.ReadCurrency("c"), 123456);
    unsigned char out[8] = {};
    EXPECT_EQ(reg.ReadBinaryData("bin", out, sizeof(out)), 3);
    EXPECT_EQ(out[2], 7);

    // A missing value gives the default when one is passed; without a default the read throws,
    // naming the value and the full path.
    EXPECT_EQ(reg.ReadInteger("missing", 5), 5);
    EXPECT_EQ(reg.ReadString("missing", "d"), "d");
    EXPECT_EQ(reg.ReadFloat("missing", 1.5), 1.5);
    try {
        reg.ReadInteger("missing");
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(),
                     "Parameter missing not found in the registry, the path: "
                     "HKEY_CURRENT_USER\\Software\\QARN\\Test");
    }
    // Reading a value as another type throws ERegistryException, even when a default is passed.
    EXPECT_THROW(reg.ReadFloat("I"), ERegistryException);
    EXPECT_THROW(reg.ReadInteger("S", 0), ERegistryException);

    reg.WriteInteger("Nonzero", 7);
    // ReadBool takes any nonzero integer as true, here 7.
    EXPECT_TRUE(reg.ReadBool("Nonzero"));
    EXPECT_TRUE(reg.ValueExists("I"));
    EXPECT_TRUE(reg.DeleteValue("I"));
    EXPECT_FALSE(reg.ValueExists("I"));
    // DeleteKey returns true only while the key still exists, so the second call gives false.
    EXPECT_TRUE(reg.DeleteKey());
    EXPECT_FALSE(reg.DeleteKey());
}

// SetSectionWithRules keeps the current section for an empty name, clears it for "eMpTy" in any
// case, and otherwise replaces it. The masks are the Windows KEY_ALL_ACCESS, KEY_READ and
// KEY_WRITE values.
TEST_F(SettingsTest, SectionRulesAndAccessMasks) {
    TKsRegistry reg;
    reg.SetSection("Updater");
    reg.SetSectionWithRules("");
    EXPECT_EQ(reg.Section(), "Updater");
    reg.SetSectionWithRules("eMpTy");
    EXPECT_EQ(reg.Section(), "");
    reg.SetSectionWithRules("Other");
    EXPECT_EQ(reg.Section(), "Other");
    EXPECT_EQ(reg.AccessMask(), 0xF003Fu);
    reg.SetTypeAccess(tKEY_READ);
    EXPECT_EQ(reg.AccessMask(), 0x20019u);
    reg.SetTypeAccess(tKEY_WRITE);
    EXPECT_EQ(reg.AccessMask(), 0x20006u);

    // The machine store is never written, and here it does not exist.
    reg.SetTypeSection(tHKEY_LOCAL_MACHINE);
    reg.SetTypeAccess(tKEY_READ);
    reg.SetSection("Nowhere");
    // The expected text keeps the wrapper's own spacing and the two CR characters before the
    // store's cause.
    try {
        reg.Open();
        FAIL();
    } catch (const Exception& e) {
        // The text, then the store's own cause naming its file.
        EXPECT_THAT(e.what(),
                    ::testing::StartsWith("Impossible to open section in the registry, the path:  "
                                          "HKEY_LOCAL_MACHINE\\Software\\Nowhere\r\rRegistry store "
                                          "cannot be opened: " +
                                          RegistryDatabasePath(TRootKey::LocalMachine)));
    }
}

// ---- TParams / TUpdaterParams ----

int gCalls = 0;
// Listener that adds 1, so a total tells which listeners ran.
void CountCall() {
    ++gCalls;
}
// Adds 2, so it can be told apart from CountCall in the same total.
void CountTwice() {
    gCalls += 2;
}

// Opens the Updater key, creating it if needed; a failure is recorded, but the reference is still
// returned so the caller's check runs.
TRegistry& OpenUpdaterKey(TRegistry& reg) {
    EXPECT_TRUE(reg.OpenKey(RegistryRoot + "Updater", true));
    return reg;
}

// On an empty store, Init gives UpdateKind 3, ServerUpdateKind 1 and CheckUpdate 1, and writes
// none of them back.
TEST_F(SettingsTest, LoadOfAnEmptyKeyGivesDefaultsAndWritesNothing) {
    TUpdaterParams::Init();
    EXPECT_EQ(GlobalUpdaterParams->UpdateKind(), 3);
    EXPECT_EQ(GlobalUpdaterParams->ServerUpdateKind(), 1);
    EXPECT_EQ(GlobalUpdaterParams->CheckUpdate(), 1);
    EXPECT_EQ(GlobalUpdaterParams->Path(), "");
    EXPECT_EQ(GlobalUpdaterParams->ExPathes(), "");
    TRegistry reg;
    for (const char* name : {"UpdateKind", "ServerUpdateKind", "CheckUpdate", "Path", "ExPathes"}) {
        EXPECT_FALSE(OpenUpdaterKey(reg).ValueExists(name)) << name;
    }
}

// Listener names ignore case, and adding the same function twice keeps one entry. Setting Path to
// its current "" calls nothing and writes nothing; "/mnt/share" calls CountCall once and
// CountTwice once, 1 + 2 = 3; after CountTwice is removed, the next change adds 1, giving 4.
TEST_F(SettingsTest, SetValueWritesOnlyChangesAndCallsListenersInOrder) {
    TUpdaterParams::Init();
    TUpdaterParams& p = *GlobalUpdaterParams;
    gCalls = 0;
    p.addListener("path", CountCall);
    p.addListener("PATH", CountCall);  // already there
    p.addListener("Path", CountTwice);
    p.SetPath("");
    EXPECT_EQ(gCalls, 0);
    TRegistry reg;
    EXPECT_FALSE(OpenUpdaterKey(reg).ValueExists("Path"));
    p.SetPath("/mnt/share");
    EXPECT_EQ(gCalls, 3);
    EXPECT_EQ(OpenUpdaterKey(reg).ReadString("Path"), "/mnt/share");
    p.removeListener("Path", CountTwice);
    p.SetPath("/other");
    EXPECT_EQ(gCalls, 4);

    // A value of another variant type that converts to the stored one is no change.
    p.Set_UpdateKind(2);
    // The string "2" and the uint8 2 equal the stored 2, so nothing is rewritten and the store
    // still holds an integer.
    p.SetValue("UpdateKind", std::string("2"));
    p.SetValue("UpdateKind", std::uint8_t{2});
    EXPECT_EQ(OpenUpdaterKey(reg).ReadInteger("UpdateKind"), 2);

    try {
        p.GetValue("Nope");
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Параметр Nope не найден");
    }
    // addListener fails for a name that is not a parameter, like GetValue.
    EXPECT_THROW(p.addListener("Nope", CountCall), Exception);
    try {
        // The type is checked before the name: int64 and uint64 are refused with different
        // messages, while a bool under the new name "Flag" is stored as integer 1.
        p.SetValue("Big", std::int64_t{1});
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Параметр int64 пока не обрабатывается");
    }
    try {
        p.SetValue("Huge", std::uint64_t{1});
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Неверный тип параметра");
    }
    p.SetValue("Flag", true);
    EXPECT_EQ(OpenUpdaterKey(reg).ReadInteger("Flag"), 1);
}

// UpdateKind() follows the server's kind only when the stored kind is 3 and TakedServer is set;
// here 3 with a server kind of 4 gives 4, and a stored 1 is returned as it is.
TEST_F(SettingsTest, EffectiveUpdateKindFollowsTheServerOnlyForKind3) {
    TUpdaterParams::Init();
    TUpdaterParams& p = *GlobalUpdaterParams;
    p.SetServerUpdateKind(4);
    EXPECT_EQ(p.UpdateKind(), 3);
    p.SetTakedServer(true);
    EXPECT_EQ(p.UpdateKind(), 4);
    p.Set_UpdateKind(1);
    EXPECT_EQ(p.UpdateKind(), 1);
}

// The lower-case "path" is found for Path, and an integer parameter stored as a string makes Init
// throw.
TEST_F(SettingsTest, LoadReadsStoredValuesAndFailsOnAWrongType) {
    TRegistry reg;
    OpenUpdaterKey(reg).WriteString("path", "/srv/share");
    reg.WriteInteger("UpdateKind", 1);
    TUpdaterParams::Init();
    EXPECT_EQ(GlobalUpdaterParams->Path(), "/srv/share");
    EXPECT_EQ(GlobalUpdaterParams->UpdateKind(), 1);

    OpenUpdaterKey(reg).WriteString("UpdateKind", "1");
    EXPECT_THROW(TUpdaterParams::Init(), ERegistryException);
}

// Reset restores the defaults in memory only; the store keeps "/x".
TEST_F(SettingsTest, ResetPutsDefaultsBackWithoutWriting) {
    TUpdaterParams::Init();
    GlobalUpdaterParams->SetPath("/x");
    GlobalUpdaterParams->Reset();
    EXPECT_EQ(GlobalUpdaterParams->Path(), "");
    EXPECT_EQ(GlobalUpdaterParams->Mode(), mdNormal);
    TRegistry reg;
    EXPECT_EQ(OpenUpdaterKey(reg).ReadString("Path"), "/x");
}

// ---- Resource description ----

TEST_F(SettingsTest, BuiltInDescriptionNamesAndCaptions) {
    // The built-in description has root RESOURCELIST, its caption, the required names UPDATER then
    // CLIENT, and is held on a single line.
    TUpdaterParams::Init();
    TXMLNode root;
    GlobalUpdaterParams->GetResData(root);
    EXPECT_EQ(root.Name(), "RESOURCELIST");
    EXPECT_EQ(GetAttrDef(root, "CAPTION", ""), "Список ресурсов");
    EXPECT_THAT(TUpdaterParams::GetResNames(root), ElementsAre("UPDATER", "CLIENT"));
    EXPECT_EQ(GlobalUpdaterParams->ResData().find('\n'), std::string::npos);
}

// Names come from elements of any tag, here OTHER, whose REQUIRED is exactly "1", even when nested
// under another element. 'true' or a missing REQUIRED does not count. A required element with no
// NAME throws.
TEST_F(SettingsTest, RequiredMustBeExactlyOneAndNameIsNeeded) {
    const TXMLNode root = GetXMLRoot(
        "<RESOURCELIST><resource><RESOURCE NAME='A' REQUIRED='1'/>"
        "<RESOURCE NAME='B' REQUIRED='true'/><OTHER NAME='C' REQUIRED='1'/>"
        "<RESOURCE NAME='D'/></resource></RESOURCELIST>");
    EXPECT_THAT(TUpdaterParams::GetResNames(root), ElementsAre("A", "C"));
    EXPECT_TRUE(TUpdaterParams::GetResNames(GetXMLRoot("<RESOURCELIST/>")).empty());
    try {
        TUpdaterParams::GetResNames(GetXMLRoot(
            "<RESOURCELIST><RESOURCE><RESOURCE REQUIRED='1'/></RESOURCE></RESOURCELIST>"));
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "XMLPr: XML node \"RESOURCE\" has no attribute \"NAME\"");
    }
}

// The server's text overrides the client INI key by key: URL is replaced, ProxyServer and SERVER
// stay, and CORBA is added. With no client INI, only the server's sections exist.
TEST_F(SettingsTest, ConnectionIniTakesTheServersOverrides) {
    IniFileName = env.Temp().Write("Velm2Clnt.ini",
                                   "[SERVER]\r\nServerMode=HTTP\r\nClientCompression=FALSE\r\n"
                                   "[HTTP]\r\nURL=http://app\r\nProxyServer=proxy\r\n");
    TUpdaterParams::Init();
    GlobalUpdaterParams->SetConnectionIni("[HTTP]\r\nURL=http://update\r\n[CORBA]\r\nServer=s\r\n");
    const std::unique_ptr<TIniFile> ini = GlobalUpdaterParams->CreateConnectionIniFile();
    EXPECT_EQ(ini->ReadString("HTTP", "URL"), "http://update");
    EXPECT_EQ(ini->ReadString("HTTP", "ProxyServer"), "proxy");
    EXPECT_EQ(ini->ReadString("SERVER", "ServerMode"), "HTTP");
    EXPECT_EQ(ini->ReadString("CORBA", "Server"), "s");

    IniFileName = env.Temp() / "missing.ini";
    const std::unique_ptr<TIniFile> only = GlobalUpdaterParams->CreateConnectionIniFile();
    EXPECT_EQ(only->ReadString("HTTP", "URL"), "http://update");
    EXPECT_FALSE(only->SectionExists("SERVER"));
}

}  // namespace
}  // namespace velm
