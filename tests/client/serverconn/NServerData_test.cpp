#include "client/serverconn/NServerData.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velm {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> Texts(const TNVariant& array) {
    std::vector<std::string> texts;
    for (const TNVariant& item : array.Items) {
        texts.push_back(item.Text);
    }
    return texts;
}

TEST(VarArrayTextTest, WritingEscapesAndEmptyForms) {
    EXPECT_EQ(VarArrayToText(TNVariant::Array({"a;b", "c"})), "a\\;b;c");
    EXPECT_EQ(VarArrayToText(TNVariant::Array({"x\ny", "back\\slash", ""})),
              "x\\\ny;back\\\\slash;");
    EXPECT_EQ(VarArrayToText(TNVariant::Array(std::vector<std::string>{})), "emptyArray");
    EXPECT_EQ(VarArrayToText(TNVariant()), "emptyArray");
    EXPECT_EQ(VarArrayToText(TNVariant::Null()), "emptyArray");
    EXPECT_THROW(VarArrayToText(TNVariant::FromText("plain")), EVariantError);
}

TEST(VarArrayTextTest, ReadingTable) {
    struct Case {
        std::string text;
        std::int32_t first, second;
        bool oneDim;
        std::vector<std::string> cells;  // field first
    };
    const std::vector<Case> cases = {
        // Two lines of three values: the first line at second index 0.
        {"a;b;c\nd;e;f\n", 3, 2, false, {"a", "b", "c", "d", "e", "f"}},
        // One-dimensional: each line restarts at index 0, so the last line wins.
        {"a;b;c\nd;e;f\n", 3, 0, true, {"d", "e", "f"}},
        // A backslash before CR: the CR is dropped and the next character taken literally.
        {"a\\\r;b;\n",
         2,
         1,
         false,
         {
             "a;b",
             "",
         }},
        // Escaped separators and CR LF line ends; a value without a terminator is not stored.
        {"x\\;y;z\\\\\r\nlast", 2, 2, false, {"x;y", "z\\", "", ""}},
        // Empty text: every cell stays empty.
        {"", 2, 1, false, {"", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const TNVariant array = TextToVarArray(c.text, c.first, c.second, c.oneDim);
        EXPECT_EQ(Texts(array), c.cells);
    }
    // Round trip of written texts.
    const TNVariant written = TNVariant::Array({"a;b", "c\nd", "e\\"});
    const TNVariant read = TextToVarArray(VarArrayToText(written) + ";", 3, 0, true);
    EXPECT_EQ(Texts(read), Texts(written));
}

TEST(VarArrayTextTest, ReadingOutOfBoundsAndBadCounts) {
    for (const auto& [text, first, second] : std::vector<std::tuple<std::string, int, int>>{
             {"a;b;c;", 2, 1}, {"a\nb\nc\n", 1, 2}, {"", -1, 1}, {"", 1 << 16, 1 << 16}}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(TextToVarArray(text, first, second, false), EVariantError);
    }
}

TEST(FetchAnswerTest, CountersMarkersAndSections) {
    const std::string answer =
        "<DATASETFETCH recordCount=\"7\" fieldCount=\"2\" rowCount=\"2\" headerCount=\"1\" "
        "deletedCount=\"1\" dataVersion=\"12.5\" finished=\"1\">"
        "<HEADER><![CDATA[h;]]></HEADER><DELETED><![CDATA[9;]]></DELETED>"
        "<RESULT><![CDATA[a;b\nc;d\n]]></RESULT></DATASETFETCH>";
    const TNFetchResult result = ReadFetchAnswer(answer);
    EXPECT_EQ(result.RecordCount, 7);
    EXPECT_EQ(result.DataVersion, 125000);
    EXPECT_TRUE(result.Finished);
    EXPECT_THAT(Texts(result.Rows), ElementsAre("a", "b", "c", "d"));
    EXPECT_THAT(Texts(result.Header), ElementsAre("h"));
    EXPECT_THAT(Texts(result.DeletedRecords), ElementsAre("9"));

    for (const auto& [marker, finished] : std::vector<std::pair<std::string, bool>>{
             {"0", false}, {"1", true}, {"true", false}, {"", false}}) {
        std::string text = answer;
        text.replace(text.find("finished=\"1\""), 12, "finished=\"" + marker + "\"");
        EXPECT_EQ(ReadFetchAnswer(text).Finished, finished) << marker;
    }
    std::string missing = answer;
    missing.erase(missing.find("rowCount=\"2\" "), 13);
    EXPECT_THROW(
        {
            try {
                ReadFetchAnswer(missing);
            } catch (const Exception& e) {
                EXPECT_EQ(e.Message(), "XMLPr.ExtractVal:\rXML format error!");
                throw;
            }
        },
        Exception);
}

TEST(CurrencyTest, TextForms) {
    EXPECT_EQ(CurrencyToText(0), "0");
    EXPECT_EQ(CurrencyToText(125000), "12.5");
    EXPECT_EQ(CurrencyToText(-30001), "-3.0001");
    EXPECT_EQ(TextToCurrency("-3.0001"), -30001);
    for (const char* bad : {"", "1.", "1.23456", "x", "1e5", "123456789012345"}) {
        EXPECT_THROW(TextToCurrency(bad), EConvertError) << bad;
    }
}

TEST(MetadataTest, XmlAndArrayForms) {
    TNServerMetadata data;
    data.LoadFromXML(
        "<METADATA><fields><f type=\"2\" name=\"ID\" len=\"4\" scale=\"0\"/>"
        "<f type=\"3\" name=\"SUM\" len=\"8\" scale=\"2\"/></fields><header/>"
        "<params><p type=\"0\" name=\"NAME\" len=\"40\" scale=\"0\"/></params></METADATA>");
    ASSERT_EQ(data.Fields.size(), 2u);
    EXPECT_EQ(data.Fields[1].Name, "SUM");
    EXPECT_EQ(data.Fields[1].DataType, TNDataType::dtCurrency);
    EXPECT_EQ(data.Fields[1].Scale, 2);
    EXPECT_TRUE(data.Header.empty());
    ASSERT_EQ(data.Params.size(), 1u);
    EXPECT_EQ(data.Params[0].Length, 40);
    try {
        data.LoadFromXML("<METADATA><fields/><params/></METADATA>");
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "XML format error: child node with name \"header\" not found");
    }

    auto array = [](std::vector<TNServerValue> items) {
        TNServerValue v;
        v.IsArray = true;
        v.Items = std::move(items);
        return v;
    };
    auto text = [](std::string t) {
        TNServerValue v;
        v.Text = std::move(t);
        return v;
    };
    const TNServerValue none = array({array({}), array({}), array({}), array({})});
    const TNServerValue fields =
        array({array({text("5")}), array({text("DOC")}), array({text("0")}), array({text("0")})});
    data.LoadFromVariant(array({fields, none, none}));
    ASSERT_EQ(data.Fields.size(), 1u);
    EXPECT_EQ(data.Fields[0].DataType, TNDataType::dtBinary);
    EXPECT_EQ(data.Fields[0].Name, "DOC");
    EXPECT_TRUE(data.Params.empty());
    // Names longer than the parallel arrays, a bad type ordinal, a missing group: errors.
    const TNServerValue ragged = array({array({}), array({text("A")}), array({}), array({})});
    EXPECT_THROW(data.LoadFromVariant(array({ragged, none, none})), EVariantError);
    const TNServerValue badType =
        array({array({text("9")}), array({text("A")}), array({text("0")}), array({text("0")})});
    EXPECT_THROW(data.LoadFromVariant(array({badType, none, none})), EConvertError);
    EXPECT_THROW(data.LoadFromVariant(array({fields, none})), EVariantError);
}

}  // namespace
}  // namespace velm
