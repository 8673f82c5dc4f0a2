// The HTTP client layer: form encoding, the system proxy, and both transports against the
// reference server (redirects, custom headers, statuses, refused connections).
#include <gtest/gtest.h>

#include <thread>

#include "client/common/NXMLUtils.h"
#include "client/common/StrUtils.h"
#include "client/serverconn/HTTPClient.h"
#include "client/serverconn/NServerMain.h"
#include "platform/Environment.h"
#include "tests/support/AppServerProcess.h"
#include "tests/support/ProxyEnvironment.h"

namespace velm {
namespace {

// Going by these cases, letters, digits, tab, @ and non-ASCII bytes pass through unchanged, while
// blank and the listed punctuation become %XX in upper-case hex.
TEST(EncodeFormValue, EscapesBlankAndPunctuationOnly) {
    EXPECT_EQ(EncodeFormValue("a b+я"), "a%20b%2Bя");
    EXPECT_EQ(EncodeFormValue("x=1&y@z"), "x%3D1%26y@z");
    EXPECT_EQ(EncodeFormValue("<A b=\"1\"/>"), "%3CA%20b%3D%221%22%2F%3E");
    EXPECT_EQ(EncodeFormValue("AZaz09\t"), "AZaz09\t");
    EXPECT_EQ(EncodeFormValue("[`{~"), "%5B%60%7B%7E");
}

TEST(TfxHttpParams, BuildsTheFormText) {
    TfxHttpParams params;
    params.AddParam("method", std::string("job_process"));
    params.AddParam("sessionid", std::int64_t{42});
    // A monostate value gives the bare name with no equals sign, as flag shows in the expected
    // text.
    params.AddParam("flag", std::monostate{});
    // The replacement keeps the first entry's position and lower-case name, so the count stays 5;
    // the underscore in its value is encoded as %5F.
    params.AddParam("Method", std::string("job_start"));  // replaces, case ignored
    params.AddParam("day", TfxHttpDate{EncodeDate(2024, 2, 29)});
    // Form dates are date-time texts, which keep a date before 1899-12-30.
    params.AddParam("old", TfxHttpDate{-1.25});
    // For -1.25, the integer part -1 gives the day 1899-12-29 and the fraction .25, taken as
    // positive, gives 06:00.
    EXPECT_EQ(params.GetURLStr(),
              "method=job%5Fstart&sessionid=42&flag&day=2024-02-29&old=1899-12-29T06:00:00.000");
    EXPECT_EQ(params.Count(), 5u);
}

TEST(GetSystemProxy, ReadsTheProxyEnvironment) {
    struct Case {
        std::string value;
        bool found;
        std::string server;
        std::string port;
    };
    // Scheme, credentials and trailing path are dropped; a missing port gives an empty port, and
    // an empty variable reports that there is no proxy.
    const std::vector<Case> cases = {
        {"http://proxy.local:3128/", true, "proxy.local", "3128"},
        {"proxy.local", true, "proxy.local", ""},
        {"http://user:pw@10.0.0.1:8080", true, "10.0.0.1", "8080"},
        {"", false, "", ""},
    };
    test::ProxyEnvironmentScope clean;
    for (const auto& c : cases) {
        SetEnvironmentValue("https_proxy", c.value);
        std::string server, port;
        EXPECT_EQ(GetSystemProxy(server, port), c.found) << c.value;
        EXPECT_EQ(server, c.server);
        EXPECT_EQ(port, c.port);
    }
}

TEST(DocumentAsText, ByteOrderMarks) {
    // A UTF-8 mark is dropped, and UTF-16 text with a little-endian (FF FE) or big-endian (FE FF)
    // mark is converted to UTF-8; text without a mark is returned as it is.
    EXPECT_EQ(DocumentAsText("\xEF\xBB\xBFабв"), "абв");
    EXPECT_EQ(DocumentAsText(std::string("\xFF\xFE\x30\x04\x31\x04", 6)), "аб");
    EXPECT_EQ(DocumentAsText(std::string("\xFE\xFF\x04\x30", 4)), "а");
    EXPECT_EQ(DocumentAsText("plain"), "plain");
}

class TransportTest : public ::testing::TestWithParam<THttpLibKind> {
  protected:
    // One reference server process serves every test of the suite for both transports; it is
    // created before the first test and deleted after the last.
    static void SetUpTestSuite() {
        server = new test::AppServerProcess();
        server->Start({});
    }
    static void TearDownTestSuite() { delete server; }

    // A session check request, valid without a session.
    static std::string Task() {
        const TXMLNode element = NewXMLRoot("SESSIONPROVIDER");
        element.SetAttr("action", "check_sessions_count");
        element.SetAttr("LOGIN", "x");
        // Stamped before Xml() is called, so the stamped attributes are part of the text that is
        // sent.
        StampRequest(element, false, false);
        return element.Xml();
    }
    static std::string Form(const std::string& method = "job_process") {
        TfxHttpParams params;
        params.AddParam("method", method);
        params.AddParam("sessionid", std::int64_t{0});
        params.AddParam("task", Task());
        return params.GetURLStr();
    }

    // Each test gets a fresh library of the parameter's kind and a request bound to it.
    std::shared_ptr<IfxHttpLib> lib = CreateHttpLib(GetParam());
    std::shared_ptr<IfxHttpRequest> request = CreateHttpRequest(lib);
    static test::AppServerProcess* server;
};

test::AppServerProcess* TransportTest::server = nullptr;

TEST_P(TransportTest, FormAndBinaryCalls) {
    std::shared_ptr<IfxHttpResponse> response;
    ASSERT_TRUE(request->PostForm(server->Url(), Form(), {}, response));
    // The check_sessions_count action with sessionid 0 is answered without a session, and the
    // answer reports session_already_exists as 0.
    EXPECT_NE(response->Document().find("session_already_exists=\"0\""), std::string::npos);

    // For the binary post the form fields travel as custom headers, and the task XML is the body.
    request->CustomHeaders() = {"method=job_process", "sessionid=0"};
    ASSERT_TRUE(request->PostBinary(server->Url(), Task(), {}, response));
    EXPECT_NE(response->Document().find("session_already_exists"), std::string::npos);
    EXPECT_EQ(response->StatusCode(), 200);
}

TEST_P(TransportTest, RedirectLoopOfFive) {
    std::shared_ptr<IfxHttpResponse> response;
    // Four redirects, then the answer: the fifth attempt reaches it (blanks around each
    // Location are trimmed).
    EXPECT_TRUE(request->PostForm(server->Url("/redirect/4"), Form(), {}, response));
    EXPECT_NE(response->Document().find("SESSIONPROVIDER"), std::string::npos);
    // Five redirects: the fifth redirect answer is what the caller gets.
    EXPECT_FALSE(request->PostForm(server->Url("/redirect/5"), Form(), {}, response));
    // The response kept is the fifth redirect itself, with status 302 and a Location that points
    // at /redirect/0.
    EXPECT_EQ(response->StatusCode(), 302);
    EXPECT_EQ(Trim(response->HeaderValue("location")), "/redirect/0");
}

TEST_P(TransportTest, ErrorStatuses) {
    std::shared_ptr<IfxHttpResponse> response;
    // The transports report an error status differently: Socket throws EHttpProtocolError carrying
    // the status and the status line, while Request returns false with the status in the response.
    if (GetParam() == THttpLibKind::Socket) {
        try {
            request->PostForm(server->Url(), Form("bogus"), {}, response);
            FAIL() << "status 400 accepted";
        } catch (const EHttpProtocolError& error) {
            EXPECT_EQ(error.StatusCode(), 400);
            EXPECT_STREQ(error.what(), "HTTP/1.1 400 Bad Request");
        }
    } else {
        EXPECT_FALSE(request->PostForm(server->Url(), Form("bogus"), {}, response));
        EXPECT_EQ(response->StatusCode(), 400);
        EXPECT_EQ(response->StatusText(), "Bad Request");
    }
}

TEST_P(TransportTest, RefusedConnectionIsTheNoConnectionError) {
    // Starting and then stopping a server yields a URL whose port has no listener, so the
    // connection is refused.
    test::AppServerProcess gone;
    gone.Start({});
    const std::string url = gone.Url();
    gone.Stop();
    std::shared_ptr<IfxHttpResponse> response;
    try {
        request->PostForm(url, Form(), {}, response);
        FAIL() << "no failure";
    } catch (const std::exception& error) {
        // SameError matches the transport's own exception against the shared code
        // kNoConnectionErrCode, and does not match an unrelated code.
        EXPECT_TRUE(request->SameError(error, kNoConnectionErrCode)) << error.what();
        EXPECT_FALSE(request->SameError(error, 900));
    }
}

TEST_P(TransportTest, Cookies) {
    std::shared_ptr<IfxHttpResponse> response;
    // The cookies are passed as the fourth argument, and /cookies echoes the cookies it received
    // into the document.
    ASSERT_TRUE(request->PostForm(server->Url("/cookies"), "", "a=1; b=2", response));
    // The order of cookies in the header is the transport's.
    EXPECT_NE(response->Document().find("a=1"), std::string::npos);
    EXPECT_NE(response->Document().find("b=2"), std::string::npos);
    if (GetParam() == THttpLibKind::Socket) {
        // The cookie store after the request: the ones sent and the one received.
        for (const char* cookie : {"a=1", "b=2", "server=3"}) {
            EXPECT_NE(response->Cookies().find(cookie), std::string::npos) << cookie;
        }
    } else {
        // The Request transport reports only the cookie text it received, with its path.
        EXPECT_EQ(response->Cookies(), "server=3; Path=/");
    }
}

// The name generator gives the instances the readable suffixes Socket and Request in test names.
INSTANTIATE_TEST_SUITE_P(BothTransports, TransportTest,
                         ::testing::Values(THttpLibKind::Socket, THttpLibKind::Request),
                         [](const auto& info) {
                             return info.param == THttpLibKind::Socket ? "Socket" : "Request";
                         });

}  // namespace
}  // namespace velm

namespace velm {
namespace {

// Tests of the Socket transport alone, with their own server process for the suite.
class SocketTransportTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server = new test::AppServerProcess();
        server->Start({});
    }
    static void TearDownTestSuite() { delete server; }
    static test::AppServerProcess* server;
};

test::AppServerProcess* SocketTransportTest::server = nullptr;

TEST_F(SocketTransportTest, MethodRulesAndConnectionReuse) {
    auto lib = CreateHttpLib(THttpLibKind::Socket);
    TfxHttpRequestParams params;
    // DoRequest rejects a PUT and, in the next case, a GET that carries URLData; each fails with
    // an Exception and its message.
    params.Init("PUT", server->Url());
    try {
        lib->DoRequest(params);
        FAIL();
    } catch (const Exception& error) {
        EXPECT_STREQ(error.what(), "HTTP (INDY): invalid request method \"PUT\"");
    }
    params.Init("GET", server->Url());
    params.URLData = "x";
    try {
        lib->DoRequest(params);
        FAIL();
    } catch (const Exception& error) {
        EXPECT_STREQ(error.what(), "not impemented");
    }
    auto request = CreateHttpRequest(lib);
    std::shared_ptr<IfxHttpResponse> response;
    // Each bogus call ends in a 400 error, yet three sequential calls leave only one connection in
    // the library.
    for (int i = 0; i < 3; ++i) {
        EXPECT_THROW(request->PostForm(server->Url(), "method=bogus", {}, response),
                     EHttpProtocolError);
    }
    // Sequential requests share the one idle connection.
    EXPECT_EQ(HttpLibConnectionCount(*lib), 1u);
}

TEST_F(SocketTransportTest, OverlappingRequestsUseTwoConnections) {
    auto lib = CreateHttpLib(THttpLibKind::Socket);
    auto request = CreateHttpRequest(lib);
    std::shared_ptr<IfxHttpResponse> held;
    // The /hold/k1 answer arrives only after /release/k1 has been sent, so this thread keeps its
    // connection busy in the meantime.
    std::thread holder([&] { request->PostForm(server->Url("/hold/k1"), "", {}, held); });
    // The first connection is added already marked busy, so once it exists the releasing call
    // cannot take it.
    while (HttpLibConnectionCount(*lib) < 1) {
        std::this_thread::yield();
    }
    std::shared_ptr<IfxHttpResponse> released;
    ASSERT_TRUE(request->PostForm(server->Url("/release/k1"), "", {}, released));
    holder.join();
    EXPECT_EQ(held->Document(), "held");
    // The overlap leaves two connections, and the later sequential call reuses one of them instead
    // of adding a third.
    EXPECT_EQ(HttpLibConnectionCount(*lib), 2u);
    ASSERT_TRUE(request->PostForm(server->Url("/release/k2"), "", {}, released));
    EXPECT_EQ(HttpLibConnectionCount(*lib), 2u);
}

}  // namespace
}  // namespace velm
