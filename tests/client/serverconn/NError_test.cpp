/*
 * Checks how ENError splits a composite server message at the <ALTERMSG> and <EXINFO> markers into
 * main text, alternative text and parameters. It also checks the source constructor, the
 * ignore-parameter list, and which code marks a lost server connection.
 */
#include "client/serverconn/NError.h"

#include <gtest/gtest.h>

namespace velm {
namespace {

TEST(ENErrorTest, SplitsCompositeMessages) {
    struct Case {
        std::string message;
        std::string msg, info, params;
    };
    const Case cases[] = {
        {"Main<ALTERMSG>Alt<EXINFO>P1;P2", "Main", "Alt", "P1;P2"},
        {"Main<EXINFO>Params", "Main", "", "Params"},
        {"Main<ALTERMSG>Alt", "Main", "Alt", ""},
        {"Plain failure", "Plain failure", "", ""},
        // An empty main text falls back to the whole message.
        {"<ALTERMSG>Alt", "<ALTERMSG>Alt", "Alt", ""},
    };
    for (const Case& c : cases) {
        const ENError error(c.message, -1);
        // what() keeps the whole message unchanged, whatever the split yields.
        EXPECT_STREQ(error.what(), c.message.c_str());
        EXPECT_EQ(error.Msg(), c.msg) << c.message;
        EXPECT_EQ(error.Info(), c.info) << c.message;
        // AlterMsg is checked against the same expected column as Info, so the two give the same
        // text in every case.
        EXPECT_EQ(error.AlterMsg(), c.info) << c.message;
        EXPECT_EQ(error.Params(), c.params) << c.message;
        EXPECT_EQ(error.Code(), -1);
    }
}

TEST(ENErrorTest, SourceConstructorAndIgnoreParams) {
    ENError error("Source", "Message", "Information", 8);
    EXPECT_STREQ(error.what(), "Source");
    EXPECT_EQ(error.Msg(), "Message");
    EXPECT_EQ(error.Info(), "Information");
    EXPECT_TRUE(error.IgnoreParams().empty());
    error.AddIgnoreParam("VELM-1", "a");
    error.AddIgnoreParam("VELM-2", "b");
    ASSERT_EQ(error.IgnoreParams().size(), 2u);
    // The list keeps insertion order, so the second pair added sits at index 1.
    EXPECT_EQ(error.IgnoreParams()[1].Code, "VELM-2");
    EXPECT_EQ(error.IgnoreParams()[1].Param, "b");
}

TEST(ENErrorTest, LostConnectionCode) {
    // The constant is 0x80004004 read as a signed 32-bit value (2147500036 - 4294967296); an own
    // code such as -1 does not count as a lost connection.
    EXPECT_EQ(E_ABORT, -2147467260);
    EXPECT_TRUE(ENError("gone", E_ABORT).IsServerConnectionInvalid());
    EXPECT_FALSE(ENError("own", -1).IsServerConnectionInvalid());
}

}  // namespace
}  // namespace velm
