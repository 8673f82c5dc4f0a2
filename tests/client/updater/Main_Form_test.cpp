// The main form's rules without the toolkit: when OK is enabled, what the component list shows,
// and what SaveToParams stores.
#include <gtest/gtest.h>

#include "client/updater/src/Main_Form.h"
#include "client/updater/src/Updater_Params.h"
#include "tests/client/updater/UpdaterTestEnv.h"

namespace velm::test {
namespace {

TEST(MainFormRules, OkActionEnabled) {
    struct Case {
        int kind;
        const char* path;
        const char* exPathes;
        int checked;
        bool enabled;
    };
    const Case cases[] = {
        {0, "/a", "/b", 1, false},                             // no button selected (stored kind 3)
        {1, "", "", 1, false},                                 // share without a path
        {1, "/srv/share", "", 1, true}, {2, "", "", 1, true},  // the server needs nothing else
        {2, "", "", 0, false},  // nothing checked (only UPDATER required)
        {4, "/a", "", 1, false},        {4, "", "/a;/b", 1, true}, {3, "/a", "/b", 2, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OkActionEnabled(c.kind, c.path, c.exPathes, c.checked), c.enabled)
            << c.kind << " '" << c.path << "' '" << c.exPathes << "' " << c.checked;
    }
}

TEST(MainFormRules, ComponentListLeavesOutUpdaterAndStoresTheKind) {
    UpdaterTestEnv env;
    TUpdaterParams::Init();
    GlobalUpdaterParams->SetResData(
        "<RESOURCELIST><RESOURCE>"
        "<RESOURCE NAME=\"UPDATER\" CAPTION=\"Обновление\" REQUIRED=\"1\"/>"
        "<OTHER NAME=\"X\" CAPTION=\"Не ресурс\" REQUIRED=\"1\"/>"
        "<RESOURCE NAME=\"CLIENT\" CAPTION=\"Клиент\" REQUIRED=\"1\"/>"
        "<RESOURCE NAME=\"HELP\" CAPTION=\"Справка\" REQUIRED=\"true\"/>"
        "</RESOURCE></RESOURCELIST>");
    const auto list = GetComponentList();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].Caption, "Клиент");
    EXPECT_TRUE(list[0].Required);
    EXPECT_EQ(list[1].Caption, "Справка");
    EXPECT_FALSE(list[1].Required);  // only exactly "1" is required

    EXPECT_EQ(FormUpdateKind(), 0);  // stored 3 without a server default selects nothing
    SaveToParams(4, "/srv/a", "/srv/a;/srv/b");
    EXPECT_EQ(GlobalUpdaterParams->_UpdateKind(), 4);
    EXPECT_EQ(GlobalUpdaterParams->ExPathes(), "/srv/a;/srv/b");
    EXPECT_EQ(FormUpdateKind(), 4);
    SaveToParams(0, "", "");
    EXPECT_EQ(GlobalUpdaterParams->_UpdateKind(), 0);
}

}  // namespace
}  // namespace velm::test
