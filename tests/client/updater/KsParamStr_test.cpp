/*
 * Tests the command-line switch store: each InitSwitches call replaces the stored argument list,
 * so every test and case starts from its own list. HasSwitch and GetSwitchValue ignore case in
 * names, and RemoveSwitch and GetCommandLineText work on that same list.
 */
#include "client/updater/src/KsParamStr.h"

#include <gtest/gtest.h>

namespace velm {
namespace {

TEST(KsParamStrTest, NamesAndValuesIgnoreCaseAndKeepEverythingAfterTheFirstColon) {
    // The drive colon in the first argument shows the value is everything after the first colon,
    // and "plain" shows a name need not start with a slash.
    InitSwitches({"/ini:C:\\dir\\Velm2Clnt.ini", "/UPDATEMODE", "/PREFIX:", "plain"});
    EXPECT_TRUE(HasSwitch("/INI"));
    EXPECT_EQ(GetSwitchValue("/INI", "x"), "C:\\dir\\Velm2Clnt.ini");
    EXPECT_TRUE(HasSwitch("/updatemode"));
    EXPECT_EQ(GetSwitchValue("/UPDATEMODE", "default"), "");
    EXPECT_EQ(GetSwitchValue("/PREFIX", "default"), "");
    EXPECT_TRUE(HasSwitch("PLAIN"));
    EXPECT_FALSE(HasSwitch("/CACHE"));
    EXPECT_EQ(GetSwitchValue("/CACHE", "default"), "default");
}

// A switch given both bare and with a value takes the value wherever the bare form stands.
TEST(KsParamStrTest, TheFirstValueWinsOverABareForm) {
    struct Case {
        std::vector<std::string> args;
        std::string name;
        std::string value;
    };
    const Case cases[] = {
        {{"/INI", "/INI:x.ini"}, "/INI", "x.ini"},
        {{"/ROOTPROCESS", "/ROOTPROCESS:123"}, "/ROOTPROCESS", "123"},
        {{"/prefix:A", "/PREFIX", "/PREFIX:B"}, "/PREFIX", "A"},
        {{"/INI"}, "/INI", ""},
        {{"/INI:"}, "/INI", ""},
        {{"/INI", "/INI:"}, "/INI", ""},
        {{"/CACHE"}, "/INI", "default"},
    };
    for (const Case& c : cases) {
        InitSwitches(c.args);
        EXPECT_EQ(GetSwitchValue(c.name, "default"), c.value) << c.args.front() << " " << c.name;
    }
}

TEST(KsParamStrTest, RemoveSwitchDeletesOnlyTheFirstWholeMatch) {
    // "/UPDATEMODE:1" carries a value, so it is not a whole match; "/updatemode" is the first one,
    // ignoring case.
    InitSwitches({"/UPDATEMODE:1", "/a", "/updatemode", "/UPDATEMODE"});
    RemoveSwitch("/UPDATEMODE");
    EXPECT_EQ(Switches(), (std::vector<std::string>{"/UPDATEMODE:1", "/a", "/UPDATEMODE"}));
    RemoveSwitch("/missing");
    EXPECT_EQ(Switches().size(), 3u);
}

TEST(KsParamStrTest, CommandLineTextQuotesWhatNeedsIt) {
    struct Case {
        std::vector<std::string> args;
        std::string text;
    };
    // An argument with a space or tab is quoted and its quotes doubled, while an empty argument is
    // quoted only when it is the sole one.
    const Case cases[] = {
        {{}, ""},
        {{""}, "\"\""},
        {{"/a", "/b:c"}, "/a /b:c"},
        {{"/INI:C:\\Program Files\\x.ini", "/a"}, "\"/INI:C:\\Program Files\\x.ini\" /a"},
        {{"say \"hi\""}, "\"say \"\"hi\"\"\""},
        {{"tab\there"}, "\"tab\there\""},
        {{"/a", ""}, "/a "},
        {{"", ""}, " "},
        {{"/a", "", "/b"}, "/a  /b"},
    };
    for (const Case& c : cases) {
        InitSwitches(c.args);
        EXPECT_EQ(GetCommandLineText(), c.text);
    }
}

}  // namespace
}  // namespace velm
