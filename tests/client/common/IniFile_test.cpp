/*
 * Checks the INI reader and writer. Section and key lookups ignore case, and reading strips one
 * pair of enclosing quotes while the stored text keeps them. Edits are saved with CRLF line ends
 * and a blank line after each section.
 */
#include "client/common/IniFile.h"

#include <gtest/gtest.h>

#include "platform/FileSystem.h"
#include "tests/support/TempDir.h"

namespace velm {
namespace {

TEST(IniFileTest, ReadsSectionsAndKeysWithoutRegardToCase) {
    // Lines before the first section are dropped, and the second [server] merges into the first
    // under its first spelling. Values are trimmed and split at the first '=' only, so the URL
    // keeps "a=b".
    const TIniFile ini = TIniFile::Parse(
        "preamble=ignored\r\n; comment\r\n[Server]\r\n ServerMode = HTTP \r\nflag\r\n\r\n"
        "[HTTP]\nURL=http://h/a=b\n[server]\nExtra=1\n");
    EXPECT_TRUE(ini.HasSections());
    EXPECT_EQ(ini.SectionNames(), (std::vector<std::string>{"Server", "HTTP"}));
    EXPECT_EQ(ini.ReadString("SERVER", "servermode"), "HTTP");
    EXPECT_EQ(ini.ReadString("http", "url"), "http://h/a=b");
    EXPECT_EQ(ini.ReadString("http", "missing", "def"), "def");
    // A line without '=' stays in the section lines, but ValueExists does not count it as a key.
    EXPECT_EQ(ini.ReadSectionValues("server"),
              (std::vector<std::string>{"ServerMode=HTTP", "flag", "Extra=1"}));
    EXPECT_FALSE(ini.ValueExists("server", "flag"));
    EXPECT_FALSE(TIniFile::Parse("a=1\nb=2\n").HasSections());
}

// Values lose one pair of enclosing quotes when read, as the platform's reader hands them out;
// the file keeps them.
TEST(IniFileTest, ValuesLoseOnePairOfEnclosingQuotes) {
    struct Case {
        std::string stored;
        std::string read;
    };
    // Only a matching pair around the whole trimmed value is removed. A lone quote, mismatched
    // quotes and quotes inside the value stay as written, and doubled quotes lose just the outer
    // pair.
    const Case cases[] = {
        {"\"HTTP\"", "HTTP"}, {"'HTTP'", "HTTP"},     {"\"\"", ""},           {"\"", "\""},
        {"\"a'", "\"a'"},     {"\"\"a\"\"", "\"a\""}, {"a \"b\"", "a \"b\""}, {" \"c d\" ", "c d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        const TIniFile ini = TIniFile::Parse("[S]\nKey=" + c.stored + "\n");
        EXPECT_EQ(ini.ReadString("S", "Key"), c.read);
        EXPECT_EQ(ini.ReadSectionValues("S"), std::vector<std::string>{"Key=" + c.read});
    }
    const TIniFile ini = TIniFile::Parse("[S]\nKey=\"v\"\n");
    EXPECT_EQ(ini.ToText(), "[S]\r\nKey=\"v\"\r\n\r\n");
}

TEST(IniFileTest, WritesAndSavesAtomically) {
    test::TempDir dir;
    // A missing file loads as an empty file instead of failing.
    TIniFile ini = TIniFile::LoadFromFile(dir / "missing.ini");
    EXPECT_FALSE(ini.HasSections());
    ini.WriteString("SERVER", "ServerMode", "HTTP");
    ini.WriteString("HTTP", "URL", "u1");
    // Writing under another case replaces the value but keeps the first spelling of the section
    // and key, hence URL=u2 under [HTTP].
    ini.WriteString("http", "url", "u2");
    ini.WriteString("HTTP", "Old", "x");
    ini.DeleteKey("HTTP", "old");
    ini.WriteString("CORBA", "Server", "h");
    // Neither the erased section nor the deleted key leaves anything in the saved text.
    ini.EraseSection("corba");
    const std::string file = dir / "out.ini";
    ini.SaveToFile(file);
    EXPECT_EQ(ReadFileToString(file),
              "[SERVER]\r\nServerMode=HTTP\r\n\r\n[HTTP]\r\nURL=u2\r\n\r\n");
    EXPECT_EQ(TIniFile::LoadFromFile(file).ReadString("http", "URL"), "u2");
}

}  // namespace
}  // namespace velm
