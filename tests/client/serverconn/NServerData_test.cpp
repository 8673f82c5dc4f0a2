/*
 * Tests the server data helpers. Variant arrays are written to a ';'-separated text with backslash
 * escapes and read back into a field-by-row grid. DATASETFETCH answers are parsed into counters
 * and header, deleted and row arrays. Currency is converted to and from text as an integer of
 * ten-thousandths. Server metadata is loaded from XML or from nested arrays. Fetch parsing depends
 * on the currency reader, since the data version is read as currency.
 */
#include "client/serverconn/NServerData.h"

#include <cstdint>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velm {
namespace {

using ::testing::ElementsAre;

// Flattens an array's items into their texts, in storage order.
std::vector<std::string> Texts(const TNVariant& array) {
    std::vector<std::string> texts;
    for (const TNVariant& item : array.Items) {
        texts.push_back(item.Text);
    }
    return texts;
}

TEST(VarArrayTextTest, WritingEscapesAndEmptyForms) {
    // Values are joined with ';' and no trailing separator. A ';', a newline or a backslash inside
    // a value is preceded by a backslash, and an empty last value leaves a trailing ';'.
    EXPECT_EQ(VarArrayToText(TNVariant::Array({"a;b", "c"})), "a\\;b;c");
    EXPECT_EQ(VarArrayToText(TNVariant::Array({"x\ny", "back\\slash", ""})),
              "x\\\ny;back\\\\slash;");
    // An empty array, an unassigned variant and Null all write "emptyArray"; a variant that is not
    // an array throws EVariantError.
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
        // first is the field count, second the row count; cells run field by field within a row,
        // so "d" in the first case is field 0 of row 1.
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
    // Written text has no final separator and an unterminated value is dropped, so ";" is appended
    // to keep the last value.
    const TNVariant read = TextToVarArray(VarArrayToText(written) + ";", 3, 0, true);
    EXPECT_EQ(Texts(read), Texts(written));
}

TEST(VarArrayTextTest, ReadingOutOfBoundsAndBadCounts) {
    // Three values on a line of two fields, three lines for two rows, a negative count, and 65536
    // by 65536 cells each throw EVariantError.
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
    // "12.5" is read as currency: 12.5 × 10000 = 125000.
    EXPECT_EQ(result.DataVersion, 125000);
    EXPECT_TRUE(result.Finished);
    EXPECT_THAT(Texts(result.Rows), ElementsAre("a", "b", "c", "d"));
    EXPECT_THAT(Texts(result.Header), ElementsAre("h"));
    EXPECT_THAT(Texts(result.DeletedRecords), ElementsAre("9"));

    // Only the exact text "1" marks the answer finished; "true" and an empty value do not.
    for (const auto& [marker, finished] : std::vector<std::pair<std::string, bool>>{
             {"0", false}, {"1", true}, {"true", false}, {"", false}}) {
        std::string text = answer;
        // 12 is the length of finished="1", the 8 letters plus =, two quotes and the digit.
        text.replace(text.find("finished=\"1\""), 12, "finished=\"" + marker + "\"");
        EXPECT_EQ(ReadFetchAnswer(text).Finished, finished) << marker;
    }
    std::string missing = answer;
    // 13 is the length of rowCount="2" with its trailing blank, which removes that attribute
    // entirely.
    missing.erase(missing.find("rowCount=\"2\" "), 13);
    // The handler checks the message and rethrows, so EXPECT_THROW still confirms the exception
    // type.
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
    // Trailing zeros of the four decimals are dropped: 125000 gives 12.5 and -30001 gives -3.0001.
    EXPECT_EQ(CurrencyToText(125000), "12.5");
    EXPECT_EQ(CurrencyToText(-30001), "-3.0001");
    // The most negative value is written in full and reads back unchanged.
    EXPECT_EQ(CurrencyToText(INT64_MIN), "-922337203685477.5808");
    EXPECT_EQ(TextToCurrency(CurrencyToText(INT64_MIN)), INT64_MIN);
}

// The data version of a fetch answer is read as the platform converts text to currency: any
// number of decimals rounded to four (halves to the even neighbour), an exponent, a sign, blanks
// around, within the currency range; anything else fails the fetch with the conversion error.
TEST(FetchAnswerTest, DataVersionTexts) {
    const std::string answer =
        "<DATASETFETCH recordCount=\"0\" fieldCount=\"0\" rowCount=\"0\" headerCount=\"0\" "
        "deletedCount=\"0\" dataVersion=\"@\" finished=\"1\"></DATASETFETCH>";
    const auto read = [&](const std::string& text) {
        std::string withVersion = answer;
        withVersion.replace(withVersion.find('@'), 1, text);
        return ReadFetchAnswer(withVersion).DataVersion;
    };
    // Worked roundings: 1.23456 is 12345.6 units and becomes 12346. 0.00015 is 1.5 and goes to the
    // even 2. 0.00025 is 2.5 and also goes to 2. 0.000250001 lies above the half and becomes 3.
    const std::pair<std::string, TCurrency> valid[] = {
        {"3.50000", 35000},
        {"0.12340", 1234},
        {"100000000000000", 1000000000000000000},
        {"1.23456", 12346},
        {"0.00005", 0},  // half: to the even neighbour
        {"0.00015", 2},
        {"0.00025", 2},
        {"0.000250001", 3},
        {"-0.00015", -2},
        {"0.000049999", 0},
        {"+12.5", 125000},
        {"-0", 0},
        {" 3.5  ", 35000},
        {".5", 5000},
        {"5.", 50000},
        {"1e5", 1000000000},
        {"1.5E-3", 15},
        {"2.5e+2", 2500000},
        {"0e999999999999999999999", 0},
        {"7e-99999999999999999999", 0},
        {"922337203685477.5807", INT64_MAX},
        {"-922337203685477.5808", INT64_MIN},
        {"9.223372036854775807E14", INT64_MAX},
        {"922337203685477.58074999", INT64_MAX},
    };
    for (const auto& [text, value] : valid) {
        EXPECT_EQ(read(text), value) << text;
    }
    // 922337203685477.58075 is 5807.5 units past the point, rounds to the even 5808 and so exceeds
    // the maximum. 1e15 is 10^19 units, above the roughly 9.22 × 10^18 limit. The error text
    // quotes the input exactly as given.
    for (const std::string text : {"",
                                   " ",
                                   ".",
                                   "-",
                                   "+-1",
                                   "--1",
                                   "1e",
                                   "1e+",
                                   "e5",
                                   "1 000",
                                   "- 3",
                                   "1,5",
                                   "3.5x",
                                   "1..2",
                                   "0x10",
                                   "922337203685477.5808",
                                   "922337203685477.58075",
                                   "-922337203685477.5809",
                                   "1e15",
                                   "99999999999999999999"}) {
        try {
            read(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const EConvertError& error) {
            EXPECT_EQ(error.Message(), "'" + text + "' is not a valid floating point value");
        }
    }
}

TEST(MetadataTest, XmlAndArrayForms) {
    TNServerMetadata data;
    data.LoadFromXML(
        "<METADATA><fields><f type=\"2\" name=\"ID\" len=\"4\" scale=\"0\"/>"
        "<f type=\"3\" name=\"SUM\" len=\"8\" scale=\"2\"/></fields><header/>"
        "<params><p type=\"0\" name=\"NAME\" len=\"40\" scale=\"0\"/></params></METADATA>");
    // Each f element becomes one field, with its type ordinal, name, length and scale.
    ASSERT_EQ(data.Fields.size(), 2u);
    EXPECT_EQ(data.Fields[1].Name, "SUM");
    EXPECT_EQ(data.Fields[1].DataType, TNDataType::dtCurrency);
    EXPECT_EQ(data.Fields[1].Scale, 2);
    EXPECT_TRUE(data.Header.empty());
    ASSERT_EQ(data.Params.size(), 1u);
    EXPECT_EQ(data.Params[0].Length, 40);
    try {
        // A missing header element fails the load, even though fields and params are present.
        data.LoadFromXML("<METADATA><fields/><params/></METADATA>");
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "XML format error: child node with name \"header\" not found");
    }

    // Builds an array-valued server value from the given items.
    auto array = [](std::vector<TNServerValue> items) {
        TNServerValue v;
        v.IsArray = true;
        v.Items = std::move(items);
        return v;
    };
    // Builds a plain text server value.
    auto text = [](std::string t) {
        TNServerValue v;
        v.Text = std::move(t);
        return v;
    };
    // A group of four empty parallel arrays, which describes no entries.
    const TNServerValue none = array({array({}), array({}), array({}), array({})});
    const TNServerValue fields =
        array({array({text("5")}), array({text("DOC")}), array({text("0")}), array({text("0")})});
    // Three groups are expected, and the first describes the fields.
    data.LoadFromVariant(array({fields, none, none}));
    ASSERT_EQ(data.Fields.size(), 1u);
    EXPECT_EQ(data.Fields[0].DataType, TNDataType::dtBinary);
    EXPECT_EQ(data.Fields[0].Name, "DOC");
    EXPECT_TRUE(data.Params.empty());
    // Names longer than the parallel arrays, a bad type ordinal, a missing group: errors.
    const TNServerValue ragged = array({array({}), array({text("A")}), array({}), array({})});
    // A name array longer than the type array throws EVariantError; the ordinal 9 fails its
    // conversion with EConvertError; only two groups throws EVariantError.
    EXPECT_THROW(data.LoadFromVariant(array({ragged, none, none})), EVariantError);
    const TNServerValue badType =
        array({array({text("9")}), array({text("A")}), array({text("0")}), array({text("0")})});
    EXPECT_THROW(data.LoadFromVariant(array({badType, none, none})), EConvertError);
    EXPECT_THROW(data.LoadFromVariant(array({fields, none})), EVariantError);
}

}  // namespace
}  // namespace velm
