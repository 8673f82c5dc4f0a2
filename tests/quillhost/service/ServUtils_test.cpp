/*
 * Checks the service's wire-format helpers: the exact bytes of JSON answer frames and the escaping
 * of JsonString, strict XML loading that expands no entities, the gathering of CDATA text even
 * from very deep trees, and the parsing of booleans, the act query parameter and the version text.
 * Table-driven tests stream each input into the failure message, so the failing case is named.
 */
#include "quillhost/service/ServUtils.h"

#include <gtest/gtest.h>

#include "platform/Exception.h"

namespace velm {
namespace {

// The frames byte for byte, the blank after the colon of a result included.
TEST(ServUtils, AnswerFramesByteForByte) {
    EXPECT_EQ(MakeResult("ok"), "{\"result\": \"ok\"}");
    TCertRequestResult r;
    r.Data = TBytes(100, 0xAB);  // long enough for a line break in the encoder's own form
    r.KeyContainerName = "VELM-1B4E28BA-2FA1-11D2-883F-0016D3CCA427";
    std::string request;
    // 100 bytes are 33 groups of three 0xAB bytes, each encoding as "q6ur", plus one lone byte
    // that encodes as "qw=="; the frame must hold them with no line break.
    for (int i = 0; i < 33; ++i)
        request += "q6ur";
    EXPECT_EQ(FormatCertRequestResult(r), "{\"result\": \"request_id=;request=" + request +
                                              "qw==;keyContainer=VELM-1B4E28BA-2FA1-11D2-883F-"
                                              "0016D3CCA427;\"}");

    // The CR LF pair in the message comes out as a single escaped \n.
    EXPECT_EQ(MakeErrorAnswer(2, "System Error.  Code: 2.\r\nNo such file"),
              "{\"ErrorCode\":\"2\",\"ErrorMsg\":\"System Error.  Code: 2.\\nNo such file\"}");
    // The largest 32-bit code is printed as an unsigned number.
    EXPECT_EQ(MakeErrorAnswer(4294967295u, "a\"b\\c"),
              "{\"ErrorCode\":\"4294967295\",\"ErrorMsg\":\"a\\\"b\\\\c\"}");

    pugi::xml_document xml;
    // Attributes are copied in document order as JSON strings, the character references turn into
    // CR LF and then into \n, and "sign" is appended as the Base64 of {1, 2, 3}, "AQID".
    ASSERT_TRUE(xml.load_string("<doc id='1' name='a\"b\\c' note='x&#13;&#10;y' isHash='0'/>"));
    std::string item;
    AppendSignAnswerItem(item, xml.first_child(), std::vector<std::uint8_t>{1, 2, 3});
    EXPECT_EQ(item,
              "{\"id\":\"1\",\"name\":\"a\\\"b\\\\c\",\"note\":\"x\\ny\",\"isHash\":\"0\","
              "\"sign\":\"AQID\"}");
    pugi::xml_document bare;
    ASSERT_TRUE(bare.load_string("<doc/>"));
    item.clear();
    // With no attributes and an empty signature, only an empty "sign" remains.
    AppendSignAnswerItem(item, bare.first_child(), std::vector<std::uint8_t>{});
    EXPECT_EQ(item, "{\"sign\":\"\"}");
}

TEST(ServUtils, JsonStringKeepsTheAnswerValid) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"Ошибка", "Ошибка"},
        {"x\r\ny", "x\\ny"},
        {"lone\rcr lone\nlf", "lone\\rcr lone\\nlf"},
        {std::string("nul\0tab\t\x1F", 9), "nul\\u0000tab\\t\\u001f"},
        {"bad \xC3 byte", "bad \xEF\xBF\xBD byte"},
        {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        // A sequence cut short is one replacement, at the end and inside the text.
        {"cut \xE2\x82", "cut \xEF\xBF\xBD"},
        {"cut \xE2\x82x", "cut \xEF\xBF\xBDx"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JsonString(c.in), "\"" + c.out + "\"") << c.in;
}

TEST(ServUtils, LoadXmlDocElementRefusesWhatIsNotWellFormed) {
    EXPECT_EQ(std::string(LoadXmlDocElement("<r><doc a='1'/></r>", true).Root.name()), "r");
    // A mismatched tag, empty text, bare text, two roots, an unclosed root, trailing text and a
    // repeated attribute.
    const char* bad[] = {"<r><doc></r>", "",         "just text",       "<a/><b/>",
                         "<r>",          "<r/>tail", "<r a='1' a='2'/>"};
    for (const char* text : bad) {
        try {
            LoadXmlDocElement(text, true);
            ADD_FAILURE() << text;
        } catch (const Exception& e) {
            EXPECT_TRUE(e.Message().starts_with("Error loading XML")) << text;
        }
        // With false, the same texts give a null Root instead of throwing.
        EXPECT_FALSE(LoadXmlDocElement(text, false).Root) << text;
    }
    try {
        LoadXmlDocElement("<r><doc></r>", true);
    } catch (const Exception& e) {
        EXPECT_TRUE(e.Message().starts_with("Error loading XML:\r\n")) << e.Message();
        EXPECT_GT(e.Message().size(), 20u);
    }
}

TEST(ServUtils, LoadXmlDocElementExpandsNoEntities) {
    const std::string xml =
        "<!DOCTYPE r [<!ENTITY e SYSTEM 'file:///etc/passwd'><!ENTITY x 'boom'>]>"
        "<r><doc>&e;&x;&amp;</doc></r>";
    // Neither the external nor the internal entity may be replaced by its content.
    const TXmlDocElement doc = LoadXmlDocElement(xml, true);
    const std::string text = doc.Root.child("doc").text().get();
    EXPECT_EQ(text.find("root:"), std::string::npos);
    EXPECT_EQ(text.find("boom"), std::string::npos);
}

TEST(ServUtils, GetChildCDataTextJoinsOnlyCDataOfTheFirstMatch) {
    // In the first doc, only the CDATA of the first matching element counts: "QU" + "Jj" gives
    // "QUJj", and its plain text and the later sibling are ignored.
    const std::string text =
        "<r><doc><x><stringForSign>plain<![CDATA[QU]]>text<![CDATA[Jj]]></stringForSign></x>"
        "<stringForSign><![CDATA[later]]></stringForSign></doc>"
        "<doc><stringForSign>no cdata</stringForSign></doc><doc/>"
        "<doc><stringForSign><![CDATA[one]]></stringForSign></doc></r>";
    const TXmlDocElement doc = LoadXmlDocElement(text, true);
    std::string joined;
    pugi::xml_node d = doc.Root.first_child();
    EXPECT_EQ(GetChildCDataText(d, "stringForSign", joined), "QUJj");
    d = d.next_sibling();
    EXPECT_EQ(GetChildCDataText(d, "stringForSign", joined), "");
    d = d.next_sibling();
    EXPECT_EQ(GetChildCDataText(d, "stringForSign", joined), "");
    // One section is the document's own text, whatever `joined` held before.
    d = d.next_sibling();
    const std::string_view one = GetChildCDataText(d, "stringForSign", joined);
    EXPECT_EQ(one, "one");
    // A single section is returned as a view into the node's own value, not into joined.
    EXPECT_EQ(one.data(), d.first_child().first_child().value());
}

TEST(ServUtils, DeepXmlIsWalkedWithoutRecursion) {
    // 200000 nested levels would exhaust the stack if the search recursed.
    const int depth = 200000;
    std::string xml;
    for (int i = 0; i < depth; ++i)
        xml += "<a>";
    xml += "<stringForSign><![CDATA[deep]]></stringForSign>";
    for (int i = 0; i < depth; ++i)
        xml += "</a>";
    const TXmlDocElement doc = LoadXmlDocElement(xml, true);
    std::string joined;
    EXPECT_EQ(GetChildCDataText(doc.Root, "stringForSign", joined), "deep");
    EXPECT_EQ(GetChildCDataText(doc.Root, "missing", joined), "");
}

TEST(ServUtils, StrToBool) {
    const struct {
        const char* text;
        bool value;
    } good[] = {{"True", true},   {"TRUE", true}, {"true", true}, {"false", false},
                {"FaLsE", false}, {"0", false},   {"1", true},    {"-3", true},
                {"0.0", false},   {"2.5", true},  {" 0", false}};
    for (const auto& c : good)
        EXPECT_EQ(StrToBool(c.text), c.value) << c.text;
    for (const char* text : {"yes", "", "t", "1x", "Truex", "."}) {
        try {
            StrToBool(text);
            ADD_FAILURE() << text;
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), "'" + std::string(text) + "' is not a valid boolean value");
        }
    }
}

TEST(ServUtils, ActIsTheFirstOccurrenceWithTheNameInAnyCase) {
    EXPECT_EQ(ActOf("/?act=GetVersion"), "GetVersion");
    // The name is matched in any case, and the first occurrence wins over the later act=test.
    EXPECT_EQ(ActOf("/x/y?a=1&ACT=Sign&act=test"), "Sign");
    // Both %20 and + decode to a blank.
    EXPECT_EQ(ActOf("/?Act=a%20b+c"), "a b c");
    EXPECT_EQ(ActOf("/?action=Sign"), "");
    EXPECT_EQ(ActOf("/"), "");
    EXPECT_EQ(ActOf("/?act"), "");
    // Malformed percent escapes are kept as they stand.
    EXPECT_EQ(ActOf("/?act=%zz%4"), "%zz%4");
}

TEST(ServUtils, VersionTextComesFromTheRunningProgram) {
    // The test program carries the project's version record like every program of ours.
    EXPECT_EQ(GetFileVersionStr(), VELM_PROJECT_VERSION);
}

}  // namespace
}  // namespace velm
