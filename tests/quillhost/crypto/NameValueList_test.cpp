/*
 * Checks how SplitNameValueList cuts a parameter string and how NameValueOf finds a value in the
 * result. Splitting cuts at each semicolon outside double quotes and keeps blanks and empty items,
 * so ";" gives two empty items. An item that starts with a quote loses its quotes, a doubled quote
 * inside stands for one, and the closing quote ends the item, so "ab"cd gives two items.
 */
#include "quillhost/crypto/NameValueList.h"

#include <gtest/gtest.h>

namespace velm {
namespace {

struct SplitCase {
    const char* text;
    TNameValueList items;
};

TEST(NameValueListTest, SplitsAtSemicolonsOnly) {
    const SplitCase cases[] = {
        {"", {}},
        {"A=1", {"A=1"}},
        {"A=1;B=2", {"A=1", "B=2"}},
        {" A = 1 ; B", {" A = 1 ", " B"}},
        {"A=1;", {"A=1", ""}},
        {";", {"", ""}},
        {"A=1;;B=2", {"A=1", "", "B=2"}},
        {"\"CN=a;b\";O=x", {"CN=a;b", "O=x"}},
        {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
        {"\"ab\"cd;e", {"ab", "cd", "e"}},
        {"\"open;x", {"open;x"}},
        {"A=\"q\";B", {"A=\"q\"", "B"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SplitNameValueList(c.text), c.items) << c.text;
}

// The name is the text before the first "=", untrimmed and matched in any letter case; the value
// is everything after it, so E gives "a=b", and of the two HASH_ALG_ID items the first wins.
TEST(NameValueListTest, LooksUpFirstNameWithoutRegardToCase) {
    TNameValueList list = SplitNameValueList("x;hash_alg_id=1.2;HASH_ALG_ID=9;E=a=b; P=1");
    EXPECT_EQ(NameValueOf(list, "HASH_ALG_ID"), "1.2");
    EXPECT_EQ(NameValueOf(list, "e"), "a=b");
    EXPECT_EQ(NameValueOf(list, "P"), "");  // the name is " P"
    EXPECT_EQ(NameValueOf(list, " P"), "1");
    EXPECT_EQ(NameValueOf(list, "x"), "");  // an item without "=" has no name
    EXPECT_EQ(NameValueOf(list, "missing"), "");
}

}  // namespace
}  // namespace velm
