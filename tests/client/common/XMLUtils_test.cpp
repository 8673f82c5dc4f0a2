/*
 * Checks three layers of XML helpers. DOM-level helpers parse and walk by exact name. Node-level
 * helpers ignore Latin case in lookups and report failures with fixed messages. Text-level
 * scanners pull content out of raw markup. MessageOf lets each failure text be compared exactly,
 * and the same malformed inputs go through GetXMLRoot, ParseDomElement and ParseDomElementInPlace
 * to show they fail alike.
 */
#include "client/common/XMLUtils.h"

#include <gtest/gtest.h>

#include "client/common/NXMLUtils.h"
#include "client/common/XMLText.h"

namespace velm {
namespace {

// Only the project's Exception type is caught, so any other exception propagates and fails the
// test; an action that does not throw gives "<no exception>".
std::string MessageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Exception& e) {
        return e.what();
    }
    return "<no exception>";
}

// DOM-level helpers

TEST(DomHelpersTest, ParseAndWalkByExactName) {
    // The tree mixes a comment, a differently named element, text, and an element whose name
    // differs only in case.
    const TXMLNode root =
        ParseDomElement("<R><!--c--><a>1</a><B/><a>2</a>text<a>3</a><A>4</A></R>", true);
    ASSERT_TRUE(root);
    EXPECT_EQ(root.Name(), "R");
    EXPECT_EQ(FirstDomChild(root).Name(), "a");
    EXPECT_FALSE(FindDomChild(root, "b"));  // names compare exactly here
    std::vector<std::string> values;
    // NextDomSibling moves to the next sibling of the same exact name, so the walk yields 1, 2 and
    // 3, skipping B, the text and A.
    for (TXMLNode a = FindDomChild(root, "a"); a; a = NextDomSibling(a)) {
        values.push_back(a.Raw().child_value());
    }
    EXPECT_EQ(values, (std::vector<std::string>{"1", "2", "3"}));
    // Null nodes give null results instead of failing.
    EXPECT_FALSE(FindDomChild(TXMLNode(), "a"));
    EXPECT_FALSE(FirstDomChild(TXMLNode()));
    EXPECT_FALSE(NextDomSibling(TXMLNode()));
}

// The document parsed in place keeps the text it points into: the caller's string may go.
TEST(DomHelpersTest, ParseInPlaceKeepsTheText) {
    TXMLNode root;
    {
        // The string is moved into the parser and leaves scope at the closing brace; the attribute
        // and the long text are read only afterwards.
        std::string text = "<R a=\"1&amp;2\"><X>" + std::string(100000, 'Q') + "</X></R>";
        root = ParseDomElementInPlace(std::move(text), true);
    }
    ASSERT_TRUE(root);
    EXPECT_STREQ(root.Raw().attribute("a").value(), "1&2");
    EXPECT_EQ(std::string(FindDomChild(root, "X").Raw().child_value()), std::string(100000, 'Q'));
    EXPECT_FALSE(ParseDomElementInPlace("", false));
}

TEST(DomHelpersTest, ParseFailures) {
    // With false, a failure gives a null node; with true, it throws a message beginning "Error
    // loading XML:" and CRLF.
    EXPECT_FALSE(ParseDomElement("<broken>", false));
    EXPECT_FALSE(ParseDomElement("", false));
    EXPECT_EQ(
        MessageOf([] { ParseDomElement("<a><b></a>", true); }).rfind("Error loading XML:\r\n", 0),
        0u);
    EXPECT_EQ(MessageOf([] { ParseDomElement("", true); }).rfind("Error loading XML", 0), 0u);
}

TEST(DomHelpersTest, CDataTextsIgnorePlainText) {
    const TXMLNode root = ParseDomElement(
        "<R><X>plain<![CDATA[one]]>more<![CDATA[ two]]></X><Deep><Y><![CDATA[y1]]></Y></Deep>"
        "<Y><![CDATA[y2]]></Y></R>",
        true);
    // Only CDATA sections are joined, in order, and the plain text around them is left out.
    EXPECT_EQ(DomCDataText(FindDomChild(root, "X")), "one two");
    // The search runs in document order and descends, so the Y inside Deep wins over the later
    // direct child; the tag name compares exactly.
    EXPECT_EQ(DomTagCDataText(root, "Y"), "y1");  // document order, at any depth
    EXPECT_EQ(DomTagCDataText(root, "y"), "");
    EXPECT_EQ(DomCDataText(TXMLNode()), "");
}

TEST(DomHelpersTest, DecodeLineBreakRefs) {
    struct Case {
        std::string text;
        bool crlf;
        std::string expected;
    };
    // Only &#13; and &#10; with their semicolons are decoded. With crlf false, &#13; is dropped,
    // and any other reference, such as &amp;, stays as written.
    const Case cases[] = {
        {"a&#13;&#10;b", true, "a\r\nb"},
        {"a&#13;&#10;b", false, "a\nb"},
        {"a&#12;b", true, "a&#12;b"},
        {"ab&#10", true, "ab&#10"},
        {"no refs at all", true, "no refs at all"},
        {"x&#10;&amp;&#13;", false, "x\n&amp;"},
        {"", true, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecodeLineBreakRefs(c.text, c.crlf), c.expected) << c.text;
    }
}

// Node-level helpers

TEST(NodeHelpersTest, GetXMLRootFailures) {
    // The message appends the first 100 characters of the text after two CR characters. A
    // declaration and a comment without an element still count as no root.
    EXPECT_EQ(MessageOf([] { GetXMLRoot(""); }), "XML format error: root not found!\r\r");
    const std::string text(250, 'x');
    EXPECT_EQ(MessageOf([&] { GetXMLRoot(text); }),
              "XML format error: root not found!\r\r" + text.substr(0, 100));
    EXPECT_EQ(MessageOf([] { GetXMLRoot("<?xml version=\"1.0\"?><!-- only -->"); }),
              "XML format error: root not found!\r\r<?xml version=\"1.0\"?><!-- only -->");
    EXPECT_THROW(GetXMLRoot("<a><b></a>"), EDOMParseError);
    // The cut counts characters: 100 Cyrillic letters are 200 bytes, and none is split.
    const std::string cyrillic = [] {
        std::string out;
        for (int i = 0; i < 150; ++i) {
            out += "ж";
        }
        return out;
    }();
    // The 100 characters kept are "x" and 99 letters of two bytes each, so the letters contribute
    // 198 bytes.
    EXPECT_EQ(MessageOf([&] { GetXMLRoot("x" + cyrillic); }),
              "XML format error: root not found!\r\rx" + cyrillic.substr(0, 198));
}

// Texts that are not one well-formed document fail in both parsers with the parser's reason;
// the DOM library alone would keep the first element and drop the rest silently.
TEST(NodeHelpersTest, TextsThatAreNotOneDocumentFail) {
    // Builds levels opening tags followed by as many closing tags.
    auto nested = [](int levels) {
        std::string text;
        for (int i = 0; i < levels; ++i) {
            text += "<a>";
        }
        for (int i = 0; i < levels; ++i) {
            text += "</a>";
        }
        return text;
    };
    struct Case {
        std::string text;
        std::string reason;
    };
    // 256 levels pass and 257 fail; 50000 levels fail with the same depth reason.
    const Case cases[] = {
        {"<a/><b/>", "More than one document element"},
        {"<ERROR/><ERROR/>", "More than one document element"},
        {"text<a/>", "Text outside the document element"},
        {"<a/>garbage", "Text outside the document element"},
        {"<a/><![CDATA[x]]>", "Text outside the document element"},
        {nested(257), "Elements nested deeper than 256 levels"},
        {nested(50000), "Elements nested deeper than 256 levels"},
    };
    for (const Case& c : cases) {
        // GetXMLRoot's message starts with the reason; ParseDomElement's starts with its own
        // prefix followed by the same reason.
        EXPECT_EQ(MessageOf([&] { GetXMLRoot(c.text); }).rfind(c.reason, 0), 0u) << c.text;
        EXPECT_EQ(MessageOf([&] {
                      ParseDomElement(c.text, true);
                  }).rfind("Error loading XML:\r\n" + c.reason, 0),
                  0u)
            << c.text;
        EXPECT_THROW(GetXMLRoot(c.text), EDOMParseError);
        EXPECT_FALSE(ParseDomElement(c.text, false));
        // The parse in place fails alike, at the same offset.
        EXPECT_EQ(MessageOf([&] { ParseDomElementInPlace(c.text, true); }),
                  MessageOf([&] { ParseDomElement(c.text, true); }))
            << c.text;
    }
    // What a document may carry around its element still parses.
    for (const char* text : {"<?xml version=\"1.0\"?>\r\n<a/>\r\n", "<!--c--><a/><!--d-->  ",
                             "\xEF\xBB\xBF<a/>", "<a/><?pi x?>"}) {
        EXPECT_EQ(GetXMLRoot(text).Name(), "a") << text;
        EXPECT_EQ(ParseDomElementInPlace(text, true).Name(), "a") << text;
    }
    // 256 levels are the most a document may have.
    EXPECT_EQ(GetXMLRoot(nested(256)).Name(), "a");
}

TEST(NodeHelpersTest, NodesKeepTheirDocumentAlive) {
    TXMLNode child;
    {
        const TXMLNode root = GetXMLRoot("<?xml version=\"1.0\"?><ROOT><Child v=\"1\"/></ROOT>");
        // The child is found without regard to case, and it stays usable after root leaves scope
        // because the node keeps its document alive.
        child = GetChildNode(root, "child");
    }
    EXPECT_EQ(child.Name(), "Child");
    EXPECT_EQ(GetAttrRequired(child, "v"), "1");
}

TEST(NodeHelpersTest, ChildLookupIgnoresLatinCaseOnly) {
    const TXMLNode root = GetXMLRoot("<R><CHILD/><Файл/></R>");
    TXMLNode found;
    // "child" finds CHILD because A-Z fold.
    EXPECT_TRUE(FindChildNode(root, "child", found));
    EXPECT_EQ(found.Name(), "CHILD");
    EXPECT_TRUE(FindChildNode(root, "Файл", found));
    EXPECT_FALSE(FindChildNode(root, "файл", found));  // only A-Z fold
    EXPECT_FALSE(found);                               // the output is cleared
    // A missing child throws with the requested name quoted.
    EXPECT_EQ(MessageOf([&] { GetChildNode(root, "Missing"); }),
              "XML format error: child node with name \"Missing\" not found");
}

TEST(NodeHelpersTest, Attributes) {
    const TXMLNode root = GetXMLRoot("<NODE a=\"1\" empty=\"\"/>");
    // The output starts stale to show that a miss resets it to no value.
    TXMLValue value = "stale";
    EXPECT_FALSE(GetAttr(root, "missing", value));
    EXPECT_FALSE(value.has_value());
    EXPECT_TRUE(GetAttr(root, "a", value));
    EXPECT_EQ(value, "1");
    EXPECT_FALSE(GetAttr(root, "A", value));  // attribute names compare exactly

    std::string text;
    // GetAttrStr succeeds on an empty attribute, but GetAttrNotEmpty does not.
    EXPECT_TRUE(GetAttrStr(root, "empty", text));
    EXPECT_FALSE(GetAttrNotEmpty(root, "empty", text));
    EXPECT_TRUE(GetAttrNotEmpty(root, "a", text));
    EXPECT_EQ(GetAttrDef(root, "missing", "def"), "def");
    EXPECT_EQ(GetAttrDef(root, "a", "def"), "1");
    EXPECT_EQ(MessageOf([&] { GetAttrRequired(root, "b"); }),
              "XMLPr: XML node \"NODE\" has no attribute \"b\"");
}

TEST(NodeHelpersTest, ChildCData) {
    const TXMLNode root = NewXMLRoot("ROOT");
    // NewXMLRoot puts an XML declaration before the root element.
    EXPECT_EQ(root.Document()->first_child().type(), pugi::node_declaration);

    const TXMLNode first = SetChildCData(root, "DATA", "one");
    EXPECT_TRUE(first.IsCData());
    // The child is found without regard to case, and its CDATA is replaced in place; & and < stay
    // raw inside the section.
    const TXMLNode again = SetChildCData(root, "data", "two & <three>");
    EXPECT_EQ(again.Raw(), first.Raw());  // replaced in place, nothing added
    EXPECT_EQ(root.Xml(), "<ROOT><DATA><![CDATA[two & <three>]]></DATA></ROOT>");
    EXPECT_EQ(GetChildCData(root, "DATA"), "two & <three>");

    const TXMLNode parsed = GetXMLRoot("<R><TWO>a<![CDATA[b]]></TWO><TEXT>plain</TEXT></R>");
    // A child holding both text and CDATA is rewritten as a single CDATA section.
    SetChildCData(parsed, "TWO", "new");
    EXPECT_EQ(GetChildNode(parsed, "TWO").Xml(), "<TWO><![CDATA[new]]></TWO>");
    // One child of another kind is kept and the section added behind it.
    SetChildCData(parsed, "TEXT", "c");
    EXPECT_EQ(GetChildNode(parsed, "TEXT").Xml(), "<TEXT>plain<![CDATA[c]]></TEXT>");

    const TXMLNode plain = GetXMLRoot("<R><P>only text</P></R>");
    // A child without CDATA gives an empty string, while a missing child gives no value at all.
    EXPECT_EQ(GetChildCData(plain, "P"), "");
    EXPECT_EQ(GetChildCData(plain, "Missing"), std::nullopt);
}

TEST(NodeHelpersTest, ChildValues) {
    const TXMLNode root = GetXMLRoot("<R><V>42</V><E/><M>a<x/></M></R>");
    TXMLValue value;
    EXPECT_TRUE(GetChildValue(root, "v", value));
    EXPECT_EQ(value, "42");
    EXPECT_TRUE(GetChildValue(root, "E", value));
    EXPECT_EQ(value, "");
    EXPECT_TRUE(GetChildValue(root, "M", value));  // found, whatever its value
    // Mixed content counts as found but yields no value.
    EXPECT_FALSE(value.has_value());
    std::string text = "stale";
    // A miss clears the output string.
    EXPECT_FALSE(GetChildValueStr(root, "missing", text));
    EXPECT_EQ(text, "");
}

TEST(NodeHelpersTest, ChildElementEnumerationSkipsOtherNodes) {
    const TXMLNode root = GetXMLRoot("<R>text<A/><!--comment--><B/></R>");
    std::vector<std::string> names;
    // Only element children are visited; text and comments are skipped.
    for (const TXMLNode& child : ChildElements(root)) {
        names.push_back(child.Name());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"A", "B"}));

    const TXMLChildNodeEnumeration enumeration = ChildElements(root);
    TXMLChildNodeEnumerator enumerator = enumeration.GetEnumerator();
    // Two elements give two true MoveNext calls. After the end it keeps returning false, and
    // Current is null.
    EXPECT_TRUE(enumerator.MoveNext());
    EXPECT_TRUE(enumerator.MoveNext());
    EXPECT_FALSE(enumerator.MoveNext());
    EXPECT_FALSE(enumerator.MoveNext());  // stays ended
    EXPECT_FALSE(enumerator.Current());

    int count = 0;
    // Text alone yields no elements.
    for ([[maybe_unused]] const TXMLNode& child : ChildElements(GetXMLRoot("<R>t</R>")))
        ++count;
    EXPECT_EQ(count, 0);
}

// Text-level helpers

TEST(TextHelpersTest, ReadXMLContent) {
    const std::string text = "word&amp;<![CDATA[<tag>]]>&#1046;</E>";
    std::size_t pos = 0;
    // Reading decodes entities, CDATA sections and numeric references (&#1046; is U+0416, Ж), then
    // stops at the next tag with pos on it.
    EXPECT_EQ(ReadXMLContent(text, pos), "word&<tag>Ж");
    EXPECT_EQ(text.substr(pos), "</E>");

    pos = 2;
    // Starting at 2 skips "x>". With no tag ahead, the read runs to the end, 16, the length of the
    // text.
    EXPECT_EQ(ReadXMLContent("x>&lt;&gt;&quot;", pos), "<>\"");
    EXPECT_EQ(pos, 16u);

    // An unclosed CDATA section and a bare ampersand give the format error, while an unknown
    // entity and an out-of-range code point raise EConvertError.
    for (const char* bad : {"<![CDATA[never closed", "a & b"}) {
        pos = 0;
        EXPECT_EQ(MessageOf([&] { ReadXMLContent(bad, pos); }), "Invalid XML format") << bad;
    }
    pos = 0;
    EXPECT_THROW(ReadXMLContent("&nbsp;", pos), EConvertError);
    pos = 0;
    EXPECT_THROW(ReadXMLContent("&#99999999;", pos), EConvertError);
}

TEST(TextHelpersTest, ValuesBetweenMarkers) {
    const std::string text = R"(<ROWS count="12" name="x">)";
    std::string value = "stale";
    // The value lies between the start marker and the next end marker after it.
    EXPECT_TRUE(FindBetween(text, "name=\"", "\"", value));
    EXPECT_EQ(value, "x");
    EXPECT_FALSE(FindBetween(text, "size=\"", "\"", value));
    // A miss clears the value, and a missing end marker fails as well.
    EXPECT_EQ(value, "");
    EXPECT_FALSE(FindBetween(text, "count=\"", "#", value));
    EXPECT_EQ(ExtractIntVal(text, "count=\"", "\""), 12);
    // ExtractVal throws where FindBetween returns false, and ExtractIntVal fails on a value that
    // is not a number.
    EXPECT_EQ(MessageOf([&] { ExtractVal(text, "size=\"", "\""); }),
              "XMLPr.ExtractVal:\rXML format error!");
    EXPECT_THROW(ExtractIntVal(text, "name=\"", "\""), EConvertError);
}

TEST(TextHelpersTest, ExtractCDataElement) {
    std::string content;
    // The content must begin with CDATA; entities after it are decoded and appended, giving "ok&".
    EXPECT_TRUE(
        ExtractCDataElement("<A><RESULT><![CDATA[ok]]>&amp;</RESULT></A>", "RESULT", content));
    EXPECT_EQ(content, "ok&");
    EXPECT_FALSE(ExtractCDataElement("<A><OTHER/></A>", "RESULT", content));
    // Plain text before the CDATA means no match, and content is cleared.
    EXPECT_FALSE(ExtractCDataElement("<RESULT>text<![CDATA[x]]></RESULT>", "RESULT", content));
    EXPECT_EQ(content, "");
    // An element after the CDATA is a format error.
    EXPECT_EQ(MessageOf([&] {
                  ExtractCDataElement("<RESULT><![CDATA[x]]><B/></RESULT>", "RESULT", content);
              }),
              "Invalid XML format");
}

}  // namespace
}  // namespace velm
