/*
 * Tests the registry emulation: per-user data in a database file under the config folder, typed
 * values read back with names matched without regard to case, and copying and deleting keys. The
 * fixture points XDG_CONFIG_HOME at a new temporary folder for each test, so every test starts
 * with no database.
 */
#include "platform/Registry.h"

#include <gtest/gtest.h>

#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "tests/support/TempDir.h"

namespace velm {
namespace {

class RegistryTest : public ::testing::Test {
  protected:
    RegistryTest() { SetEnvironmentValue("XDG_CONFIG_HOME", temp.Path()); }
    ~RegistryTest() override { SetEnvironmentValue("XDG_CONFIG_HOME", std::nullopt); }
    test::TempDir temp;
};

TEST_F(RegistryTest, UserStoreLivesInTheConfigFolder) {
    // The database path is known before any key is opened. The file is checked only after the
    // first OpenKey that may create a key.
    EXPECT_EQ(RegistryDatabasePath(TRootKey::CurrentUser), temp / "velm/registry.db");
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("\\Software", true));
    EXPECT_TRUE(FileExists(temp / "velm/registry.db"));
    TRegistry machine(TRootKey::LocalMachine);
    // In this setup the machine root cannot create keys, so OpenKey with create set returns false.
    EXPECT_FALSE(machine.OpenKey("\\Software\\Nothing", true));
}

TEST_F(RegistryTest, StoreKeepsTypesAndIgnoresCaseOfNames) {
    TRegistry reg;
    // Opening without create fails for a key that has not been made yet.
    ASSERT_FALSE(reg.OpenKey("\\Software\\Test", false));
    ASSERT_TRUE(reg.OpenKey("\\Software\\Test\\Ключ", true));
    reg.WriteInteger("Count", -7);
    reg.WriteString("Name", "Иван");
    reg.WriteExpandString("Home", "%HOME%\\x");
    reg.WriteBinary("Blob", {1, 2, 3});
    reg.WriteString("Empty", "");

    TRegistry other;
    // Key paths match without regard to case, including Cyrillic, with no leading backslash and
    // with a trailing one.
    ASSERT_TRUE(other.OpenKey("software\\TEST\\ключ\\", false));
    EXPECT_EQ(other.ReadInteger("COUNT"), -7);
    EXPECT_EQ(other.ReadString("name"), "Иван");
    EXPECT_EQ(other.GetDataType("home"), TRegDataType::ExpandString);
    EXPECT_EQ(other.ReadString("home"), "%HOME%\\x");
    EXPECT_EQ(other.ReadBinary("blob"), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(other.ReadString("Empty"), "");
    EXPECT_TRUE(other.KeyExists("\\Software\\test"));
    try {
        other.ReadInteger("Name");
        FAIL();
    } catch (const ERegistryException& e) {
        // Reading a value as the wrong type throws ERegistryException whose text quotes the name
        // as it was stored.
        EXPECT_STREQ(e.what(), "Invalid data type for 'Name'");
    }
    EXPECT_THROW(other.ReadString("Count"), ERegistryException);
    EXPECT_TRUE(other.DeleteValue("count"));
    EXPECT_FALSE(other.ValueExists("Count"));
}

TEST_F(RegistryTest, KeyCopyTakesSubkeysAndValuesAndNeedsAFreeTarget) {
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("\\A\\2.39\\Updater", true));
    reg.WriteInteger("UpdateKind", 4);
    ASSERT_TRUE(reg.OpenKey("\\A\\2.39", true));
    reg.WriteString("Top", "t");
    // "2.390" shares the text prefix of "2.39", so copying and deleting "2.39" must stop at whole
    // key boundaries and leave it untouched.
    ASSERT_TRUE(reg.OpenKey("\\A\\2.390", true));  // a sibling sharing the prefix
    reg.WriteString("Other", "o");

    // Trailing backslashes are accepted. Subkeys and values are copied, and the source key
    // remains.
    EXPECT_TRUE(reg.CopyKey("\\A\\2.39\\", "\\A\\2.40\\"));
    ASSERT_TRUE(reg.OpenKey("\\A\\2.40\\updater", false));
    EXPECT_EQ(reg.ReadInteger("updatekind"), 4);
    ASSERT_TRUE(reg.OpenKey("\\A\\2.40", false));
    EXPECT_EQ(reg.ReadString("Top"), "t");
    EXPECT_FALSE(reg.ValueExists("Other"));
    EXPECT_TRUE(reg.KeyExists("\\A\\2.39\\Updater"));  // the old key stays

    // CopyKey returns false when the target already exists or the source is missing.
    EXPECT_FALSE(reg.CopyKey("\\A\\2.39", "\\A\\2.40"));  // target exists
    EXPECT_FALSE(reg.CopyKey("\\A\\1.00", "\\A\\9.99"));  // source missing
    EXPECT_TRUE(reg.DeleteKey("\\A\\2.39"));
    EXPECT_FALSE(reg.KeyExists("\\A\\2.39\\Updater"));
    EXPECT_TRUE(reg.KeyExists("\\A\\2.390"));
}

}  // namespace
}  // namespace velm
