// The session object without a server: settings, the envelope, and answer post-processing.
#include <gtest/gtest.h>

#include "client/common/NXMLUtils.h"
#include "client/common/Utils.h"
#include "client/serverconn/NError.h"
#include "client/serverconn/NServerMain.h"
#include "tests/support/ScriptedDialogs.h"

namespace velm {
namespace {

TEST(TNServerInit, ServerModeChoosesTheConnection) {
    // The INI reader drops one pair of enclosing quotes.
    for (const std::string mode : {"http", "HTTP", "hTtP", "\"HTTP\"", "'http'"}) {
        // Port 1 on loopback serves nothing, yet Init succeeds and reports HTTP, so choosing the
        // mode needs no live server; FlagSettings relies on the same.
        const TIniFile ini =
            TIniFile::Parse("[SERVER]\nServerMode=" + mode + "\n[HTTP]\nURL=http://127.0.0.1:1/\n");
        TNServer session;
        session.Init(&ini);
        EXPECT_EQ(session.ConnectionMode(), "HTTP");
        EXPECT_TRUE(session.Initialized());
    }
    // None of these is a single matching quote pair. A mismatched pair stays in the value, and a
    // doubled pair loses only its outer quotes, leaving "HTTP" still quoted. These, the empty
    // value and any other name all take the non-HTTP branch.
    for (const std::string mode : {"Corba", "", "other", "\"HTTP'", "\"\"HTTP\"\""}) {
        const TIniFile ini = TIniFile::Parse("[SERVER]\nServerMode=" + mode + "\n");
        TNServer session;
        // The CORBA connection is made for every other mode; this build has none yet.
        EXPECT_THROW(session.Init(&ini), Exception) << mode;
        // A throwing Init leaves the session uninitialized rather than half set up.
        EXPECT_FALSE(session.Initialized());
    }
}

// The three flags share one reading of the text: an empty value keeps them on, True in any letter
// case turns them on, and false, no and 0 turn them off.
TEST(TNServerInit, FlagSettings) {
    struct Case {
        std::string text;
        bool expected;
    };
    for (const Case& c : std::vector<Case>{{"", true},
                                           {"True", true},
                                           {"TRUE", true},
                                           {"false", false},
                                           {"no", false},
                                           {"0", false}}) {
        // All three keys get the same text, so one case checks each flag's reading at once.
        const TIniFile ini =
            TIniFile::Parse("[SERVER]\nServerMode=HTTP\nClientCompression=" + c.text +
                            "\nServerCompression=" + c.text + "\nInteractive=" + c.text +
                            "\n[HTTP]\nURL=http://127.0.0.1:1/\n");
        TNServer session;
        session.Init(&ini);
        EXPECT_EQ(session.ClientCompression(), c.expected) << c.text;
        EXPECT_EQ(session.ServerCompression(), c.expected) << c.text;
        EXPECT_EQ(session.Interactive(), c.expected) << c.text;
    }
}

// Before Init the session reports no mode, client compression on and interactive off, and of the
// three checks only the inactive one passes.
TEST(TNServer, StateChecksAndInteractiveLock) {
    TNServer session;
    EXPECT_FALSE(session.Initialized());
    EXPECT_EQ(session.ConnectionMode(), "");
    EXPECT_TRUE(session.ClientCompression());
    EXPECT_FALSE(session.Interactive());
    // The same fixed text comes back when a request is made on an uninitialised session (see
    // RequestsWithoutASessionAreRefused).
    try {
        session.CheckInit();
        FAIL();
    } catch (const Exception& error) {
        EXPECT_STREQ(error.what(), "Server connection is not initialized");
    }
    EXPECT_THROW(session.CheckActive(), Exception);
    EXPECT_NO_THROW(session.CheckInactive());
    // AcquireInteractive takes the lock only when it is free: the first call wins and the second
    // is refused.
    EXPECT_TRUE(session.AcquireInteractive());
    EXPECT_FALSE(session.AcquireInteractive());
    // The results fit a nesting count in which acquire and Disable add one and Enable takes one
    // away. Acquire goes 0→1, Enable 1→0, two Disables 0→2, Enable 2→1, so the acquire below
    // fails; one more Enable reaches 0, and the acquire after it succeeds.
    session.EnableInteractive();
    session.DisableInteractive();
    session.DisableInteractive();
    session.EnableInteractive();
    EXPECT_FALSE(session.AcquireInteractive());
    session.EnableInteractive();
    EXPECT_TRUE(session.AcquireInteractive());
}

TEST(Envelope, PasswordTransformAndTrustCode) {
    // The transform is the prefix ver3: followed by 32 upper-case hex digits. These exact texts
    // pin both the digest and the text encoding fed to it.
    EXPECT_EQ(PasswordTransform(""), "ver3:D41D8CD98F00B204E9800998ECF8427E");
    // The digest is over the Windows-1251 bytes.
    EXPECT_EQ(PasswordTransform("пароль"), "ver3:749789E4982B0C563F6729AAC100A614");
    // A character with a Windows-1251 byte maps to that byte, as the euro sign to 0x88 and я to
    // 0xFF. A character without one, here a four-byte emoji, becomes a single '?'.
    EXPECT_EQ(Utf8ToCp1251("a€я😀"), "a\x88\xFF?");

    // A null session is enough to build a task document; the provider kind upper-cases the given
    // name into the root element.
    auto provider = GetNServerTaskIntf(nullptr, ProcTypeProvider, "SessionProvider", "login");
    EXPECT_EQ(provider->GetDoc().Name(), "SESSIONPROVIDER");
    // The trust code is 32 lower-case hex digits computed over the document, and these fixed
    // values tie it to the exact documents built here.
    EXPECT_EQ(ComputeTrustCode(provider->GetDoc()), "7f8768d84a93eea5e3584d98f70cdf8e");
    auto reference = GetNServerTaskIntf(nullptr, ProcTypeReference, "x", "get");
    reference->SetAttribute("ID", "7");
    // The reference kind writes action before ref_name, and SetAttribute appends after them.
    EXPECT_EQ(reference->GetXML(), "<REFERENCE action=\"get\" ref_name=\"x\" ID=\"7\"/>");
    EXPECT_EQ(ComputeTrustCode(reference->GetDoc()), "872393893ff6b0f8b08a12ad5383dce2");
    // A ProcType of 3, outside the two kinds used above, is refused with this fixed text.
    try {
        GetNServerTaskIntf(nullptr, 3, "x", "");
        FAIL();
    } catch (const Exception& error) {
        EXPECT_STREQ(error.what(), "GetNServerTaskIntf: Invalid ProcType!");
    }

    // Stamping twice leaves a single copy of each added attribute. The trust code still equals the
    // unstamped document's value from above, so the second stamp does not fold the first stamp's
    // attributes into the code. With these flags the stamp adds timeout="1000" and
    // compress_result="0".
    StampRequest(reference->GetDoc(), true, false);
    StampRequest(reference->GetDoc(), true, false);
    EXPECT_EQ(reference->GetXML(),
              "<REFERENCE action=\"get\" ref_name=\"x\" ID=\"7\" timeout=\"1000\" "
              "TRUST_CODE=\"872393893ff6b0f8b08a12ad5383dce2\" IS_TOLVEN_CLIENT=\"1\" "
              "compress_result=\"0\"/>");
}

// Routes every dialog of a test to a scripted recorder. The scope is declared after dialogs, so it
// is built after the recorder and torn down before it.
class ResultMessagesTest : public ::testing::Test {
  protected:
    std::shared_ptr<test::ScriptedDialogs> dialogs = std::make_shared<test::ScriptedDialogs>();
    test::DialogScope scope{dialogs};
};

// An empty answer parses to a document with no root and shows nothing.
TEST_F(ResultMessagesTest, EmptyAnswer) {
    const TXMLNode document = ProcessXMLResult("");
    EXPECT_FALSE(document.Raw().first_child());
    EXPECT_TRUE(dialogs->Messages.empty());
}

// Both lists are found whatever the letter case of their names. Each non-empty list becomes one
// message, and its element is removed from the text handed back. Equal items collapse: two copies
// of one warning give a single line without a number, while three distinct hints give numbered
// lines ending in CRLF.
TEST_F(ResultMessagesTest, WarningsAndHintsAreShownAndRemoved) {
    const std::string text = ProcessXMLResultText(
        "<TASK><RESULT a=\"1\"><WARNINGS><W>Склад пуст</W><W>Склад пуст</W></WARNINGS>"
        "<DATA/></RESULT><RESULT><hints><H>один</H><H>два</H><H>три</H></hints></RESULT>"
        "</TASK>");
    EXPECT_EQ(text, "<TASK><RESULT a=\"1\"><DATA/></RESULT><RESULT/></TASK>");
    ASSERT_EQ(dialogs->Messages.size(), 2u);
    EXPECT_EQ(dialogs->Messages[0], "Склад пуст\r\n");
    EXPECT_EQ(dialogs->Messages[1], "1. один\r\n2. два\r\n3. три\r\n");
}

// An item of WARNINGS or HINTS is the DOM text of each child node: every text and CDATA piece
// below it, in document order.
TEST_F(ResultMessagesTest, ItemsAreTheWholeTextOfEachChild) {
    struct Case {
        std::string answer;
        std::string shown;
    };
    // The fourth case shows that bare text directly inside the list is an item of its own,
    // numbered first. The last shows that two children with the same text, ac, count as one item
    // whatever their markup.
    const Case cases[] = {
        {"<R><WARNINGS><W>a<b>c</b>d</W></WARNINGS></R>", "acd\r\n"},
        {"<R><WARNINGS><W><p><q>deep</q></p>tail</W></WARNINGS></R>", "deeptail\r\n"},
        {"<R><WARNINGS><W><![CDATA[x<y]]>z</W></WARNINGS></R>", "x<yz\r\n"},
        {"<R><WARNINGS>plain<W>a<b/>b</W></WARNINGS></R>", "1. plain\r\n2. ab\r\n"},
        {"<R><WARNINGS><W>a<b>c</b></W><W>ac</W></WARNINGS></R>", "ac\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // Messages collect across cases, so each case starts from an empty list.
        dialogs->Messages.clear();
        // In every case the list is removed and R is left empty.
        EXPECT_EQ(ProcessXMLResultText(c.answer), "<R/>");
        ASSERT_EQ(dialogs->Messages.size(), 1u);
        EXPECT_EQ(dialogs->Messages[0], c.shown);
    }
}

// Request elements write dates by the session's rule, everything else by the date-time text:
// they differ only before 1899-12-30.
TEST(Envelope, DateTexts) {
    struct Case {
        TDateTime value;
        std::string envelope;
        std::string dateTime;
    };
    const TDateTime day = EncodeDate(2024, 3, 5);
    // Zero writes nothing in either form, and a value with no whole days writes only the time.
    // Negative values count days back with a positive time of day: -1.25 is one day before
    // 1899-12-30 at 06:00. So the date-time text is 1899-12-29T06:00:00.000, while the envelope
    // drops that early date and keeps only 06:00:00.000. For -1 and 1800-01-01 the envelope has no
    // time left to write, so it writes nothing.
    const Case cases[] = {
        {0, "", ""},
        {0.5, "12:00:00.000", "12:00:00.000"},
        {day, "2024-03-05", "2024-03-05"},
        {day + EncodeTime(14, 7, 9, 250), "2024-03-05T14:07:09.250", "2024-03-05T14:07:09.250"},
        {-0.5, "12:00:00.000", "12:00:00.000"},
        {-1.25, "06:00:00.000", "1899-12-29T06:00:00.000"},
        {-1, "", "1899-12-29"},
        {EncodeDate(1800, 1, 1), "", "1800-01-01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(EnvelopeDateText(c.value), c.envelope);
        EXPECT_EQ(DateTimeToText(c.value), c.dateTime);
    }
}

TEST_F(ResultMessagesTest, ErrorMessageOfAFailure) {
    // The ENError text up to <ALTERMSG> is the message shown, while a plain exception's text is
    // used whole. A malformed answer raises instead of yielding an empty document.
    EXPECT_EQ(GetErrorMessage(ENError("Главное<ALTERMSG>подробно", 5)), "Главное");
    EXPECT_EQ(GetErrorMessage(Exception("plain")), "plain");
    EXPECT_THROW(ProcessXMLResult("<broken"), Exception);
}

}  // namespace
}  // namespace velm

#include "client/serverconn/NServerConnHttp.h"
#include "platform/Environment.h"
#include "tests/support/ProxyEnvironment.h"

namespace velm {
namespace {

// The [HTTP] settings decide the proxy, with http_proxy standing for the system proxy. An explicit
// server wins, and its port stays empty unless ProxyPort is given. ProxyEnable=no clears
// everything, and ProxyEnable=true without a server takes host and port from the system proxy.
// Authentication is automatic when unset or AUTO, a user name is kept only for manual or TRUE, and
// any other value gives neither.
TEST(TfxHTTPConnection, ProxySettings) {
    struct Case {
        std::string settings;
        std::string server;
        std::string port;
        bool autoAuth;
        std::string user;
    };
    test::ProxyEnvironmentScope clean;
    SetEnvironmentValue("http_proxy", "sys.proxy:3128");
    const std::vector<Case> cases = {
        {"ProxyServer=p\nProxyPort=8080", "p", "8080", true, ""},
        {"ProxyEnable=no\nProxyServer=p", "", "", false, ""},
        {"ProxyEnable=true", "sys.proxy", "3128", true, ""},
        {"ProxyServer=p\nProxyAuthentication=manual\nProxyUser=u", "p", "", false, "u"},
        {"ProxyServer=p\nProxyAuthentication=TRUE\nProxyUser=u", "p", "", false, "u"},
        {"ProxyServer=p\nProxyAuthentication=AUTO\nProxyUser=u", "p", "", true, ""},
        {"ProxyServer=p\nProxyAuthentication=other\nProxyUser=u", "p", "", false, ""},
    };
    for (const auto& c : cases) {
        const TIniFile ini = TIniFile::Parse("[HTTP]\nURL=http://x/\n" + c.settings);
        TfxHTTPConnection connection(&ini);
        EXPECT_EQ(connection.HTTP().GetProxyServer(), c.server) << c.settings;
        EXPECT_EQ(connection.HTTP().GetProxyPort(), c.port) << c.settings;
        EXPECT_EQ(connection.HTTP().GetProxyAutoAuth(), c.autoAuth) << c.settings;
        EXPECT_EQ(connection.HTTP().GetProxyUserName(), c.user) << c.settings;
        EXPECT_EQ(connection.URL(), "http://x/");
    }
    // Only the WinHttp setting selects the request transport; the empty value and every other name
    // shown fall back to the socket transport.
    EXPECT_EQ(HttpLibKindFromSetting("WinHttp"), THttpLibKind::Request);
    EXPECT_EQ(HttpLibKindFromSetting(""), THttpLibKind::Socket);
    EXPECT_EQ(HttpLibKindFromSetting("INDY"), THttpLibKind::Socket);
    EXPECT_EQ(HttpLibKindFromSetting("curl"), THttpLibKind::Socket);
}

}  // namespace
}  // namespace velm
