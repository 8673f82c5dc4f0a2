// The connection over HTTPS with throwaway certificates and through a real proxy (tinyproxy).
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "client/serverconn/NError.h"
#include "client/serverconn/NServerMain.h"
#include "client/ui/MainThread.h"
#include "platform/Environment.h"
#include "tests/support/AppServerProcess.h"
#include "tests/support/ProxyEnvironment.h"
#include "tests/support/ScriptedDialogs.h"
#include "tests/support/TempDir.h"

namespace velm {
namespace {

using test::AppServerProcess;

// Certificates and two TLS servers are made once for the suite: one needs only server
// verification, the other also demands a client certificate issued by ca.pem. They are deleted in
// reverse order, so the servers go before the folder holding their key files.
class HttpsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        folder = new test::TempDir();
        certs = new test::TestCertificates(folder->Path());
        server = new AppServerProcess();
        server->Start(
            {"--tls", "--cert", certs->File("server.pem"), "--key", certs->File("server.key")});
        clientAuth = new AppServerProcess();
        clientAuth->Start({"--tls", "--cert", certs->File("server.pem"), "--key",
                           certs->File("server.key"), "--client-ca", certs->File("ca.pem")});
    }
    static void TearDownTestSuite() {
        delete clientAuth;
        delete server;
        delete certs;
        delete folder;
    }
    void SetUp() override { SetMainThread(); }

    // Each call makes a full round trip: Init, anonymous login, a check that the session is
    // active, then logout in raise mode. A TLS failure at any step therefore reaches the caller as
    // an exception.
    static void OpenWith(const std::string& url, const std::string& httpSettings) {
        const TIniFile ini =
            TIniFile::Parse("[SERVER]\nServerMode=HTTP\n[HTTP]\nURL=" + url + "\n" + httpSettings);
        TNServer session;
        session.Init(&ini);
        session.OpenNoBody();
        EXPECT_TRUE(session.Active());
        session.Close(true);
    }

    static test::TempDir* folder;
    static test::TestCertificates* certs;
    static AppServerProcess* server;
    static AppServerProcess* clientAuth;
};

test::TempDir* HttpsTest::folder = nullptr;
test::TestCertificates* HttpsTest::certs = nullptr;
AppServerProcess* HttpsTest::server = nullptr;
AppServerProcess* HttpsTest::clientAuth = nullptr;

// Verification uses the file named by CACertificate; a CA that did not issue the server
// certificate fails the open.
TEST_F(HttpsTest, VerifiesTheServerAgainstTheCAFile) {
    OpenWith(server->Url(), "CACertificate=" + certs->File("ca.pem"));
    // A scheme in capitals gets TLS too.
    std::string upper = server->Url();
    // The first five characters are the https scheme; they become HTTPS.
    upper.replace(0, 5, "HTTPS");
    OpenWith(upper, "CACertificate=" + certs->File("ca.pem"));
    EXPECT_THROW(OpenWith(server->Url(), "CACertificate=" + certs->File("other-ca.pem")),
                 Exception);
}

// The client-certificate server refuses an open without one. A plain key file needs no password,
// and an encrypted one takes it from ClientPrivateKeyPass.
TEST_F(HttpsTest, ClientCertificate) {
    const std::string ca = "CACertificate=" + certs->File("ca.pem") + "\n";
    EXPECT_THROW(OpenWith(clientAuth->Url(), ca), Exception);
    OpenWith(clientAuth->Url(), ca + "ClientCertificate=" + certs->File("client.pem") +
                                    "\nClientPrivateKey=" + certs->File("client.key"));
    OpenWith(clientAuth->Url(),
             ca + "ClientCertificate=" + certs->File("client.pem") +
                 "\nClientPrivateKey=" + certs->File("client-enc.key") +
                 "\nClientPrivateKeyPass=" + test::TestCertificates::kClientKeyPassword);
}

// No ClientPrivateKeyPass is given for the encrypted key, so the password comes from the one
// scripted input answer.
TEST_F(HttpsTest, KeyPasswordIsAskedOncePerConnection) {
    auto dialogs = std::make_shared<test::ScriptedDialogs>();
    test::DialogScope scope(dialogs);
    dialogs->InputAnswers = {test::TestCertificates::kClientKeyPassword};
    OpenWith(clientAuth->Url(), "CACertificate=" + certs->File("ca.pem") +
                                    "\nClientCertificate=" + certs->File("client.pem") +
                                    "\nClientPrivateKey=" + certs->File("client-enc.key"));
    // Login, logout: several requests, one connection, one question.
    EXPECT_EQ(dialogs->InputQueries, 1);
}

// The key password is asked while the connection is set up: the user takes longer than the
// stall bound to answer, which only ConnectTimeout bounds.
TEST_F(HttpsTest, TheUserTakingTimeForTheKeyPasswordIsNoStall) {
    auto dialogs = std::make_shared<test::ScriptedDialogs>();
    test::DialogScope scope(dialogs);
    dialogs->InputAnswers = {test::TestCertificates::kClientKeyPassword};
    // Each question waits 2.5 s before it is answered, yet the open must still succeed with
    // StallTimeout=1.
    dialogs->OnQuestion = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2500)); };
    OpenWith(clientAuth->Url(),
             "StallTimeout=1\nConnectTimeout=20\nCACertificate=" + certs->File("ca.pem") +
                 "\nClientCertificate=" + certs->File("client.pem") +
                 "\nClientPrivateKey=" + certs->File("client-enc.key"));
    EXPECT_EQ(dialogs->InputQueries, 1);
}

// An empty password fails the open without spoiling the session. The second open asks again, gets
// the real password and succeeds, making two questions in all.
TEST_F(HttpsTest, EmptyKeyPasswordIsAskedAgain) {
    auto dialogs = std::make_shared<test::ScriptedDialogs>();
    test::DialogScope scope(dialogs);
    dialogs->InputAnswers = {"", test::TestCertificates::kClientKeyPassword};
    const std::string settings = "CACertificate=" + certs->File("ca.pem") +
                                 "\nClientCertificate=" + certs->File("client.pem") +
                                 "\nClientPrivateKey=" + certs->File("client-enc.key");
    const TIniFile ini = TIniFile::Parse(
        "[SERVER]\nServerMode=HTTP\n[HTTP]\nURL=" + clientAuth->Url() + "\n" + settings);
    TNServer session;
    session.Init(&ini);
    EXPECT_THROW(session.OpenNoBody(), Exception);
    session.OpenNoBody();
    EXPECT_TRUE(session.Active());
    EXPECT_EQ(dialogs->InputQueries, 2);
}

// With HttpLib=winhttp no CACertificate is given. SSL_CERT_FILE points the system trust store at
// the test CA, and the old value is put back afterwards.
TEST_F(HttpsTest, RequestTransportUsesTheSystemTrustStore) {
    const auto saved = GetEnvironmentValue("SSL_CERT_FILE");
    SetEnvironmentValue("SSL_CERT_FILE", certs->File("ca.pem"));
    OpenWith(server->Url(), "HttpLib=winhttp");
    SetEnvironmentValue("SSL_CERT_FILE", saved);
}

// Runs each proxy test over both transports, the parameter being a settings prefix: empty for the
// socket transport, HttpLib=WinHttp for the request one. One plain server serves the suite, and
// each test gets its own folder for the proxy.
class ProxyTest : public ::testing::TestWithParam<std::string> {
  protected:
    static void SetUpTestSuite() {
        server = new AppServerProcess();
        server->Start({});
    }
    static void TearDownTestSuite() { delete server; }
    void SetUp() override { SetMainThread(); }

    // Unlike the HTTPS helper it checks nothing itself: a failed open throws, and the proxy log
    // shows which way the request went.
    static void OpenWith(const std::string& httpSettings) {
        const TIniFile ini = TIniFile::Parse(
            "[SERVER]\nServerMode=HTTP\n[HTTP]\nURL=" + server->Url() + "\n" + httpSettings);
        TNServer session;
        session.Init(&ini);
        session.OpenNoBody();
        session.Close(true);
    }

    test::TempDir folder;
    static AppServerProcess* server;
};

AppServerProcess* ProxyTest::server = nullptr;

TEST_P(ProxyTest, WithoutCredentials) {
    test::TinyProxyProcess proxy;
    proxy.Start(folder.Path());
    // The proxy's log must name the server's address, which shows the request went through it.
    OpenWith(GetParam() + "ProxyServer=127.0.0.1\nProxyPort=" + std::to_string(proxy.Port()));
    EXPECT_NE(proxy.Log().find("127.0.0.1:" + std::to_string(server->Port())), std::string::npos);
}

TEST_P(ProxyTest, BasicCredentials) {
    test::TinyProxyProcess proxy;
    // The proxy is started with a user and password. Manual authentication with the right password
    // opens, and the wrong password must fail the open.
    proxy.Start(folder.Path(), "velm", "proxy-pw");
    const std::string base = GetParam() +
                             "ProxyServer=127.0.0.1\nProxyPort=" + std::to_string(proxy.Port()) +
                             "\nProxyUser=velm\n";
    OpenWith(base + "ProxyAuthentication=manual\nProxyPassword=proxy-pw");
    EXPECT_THROW(OpenWith(base + "ProxyAuthentication=MANUAL\nProxyPassword=wrong"), Exception);
}

TEST_P(ProxyTest, EnableSwitch) {
    test::TinyProxyProcess proxy;
    proxy.Start(folder.Path());
    // Any text but TRUE switches the proxy off, whatever the server says.
    OpenWith(GetParam() + "ProxyEnable=no\nProxyServer=127.0.0.1\nProxyPort=1");
    // The proxy log holds no request, so the open went straight to the server.
    EXPECT_EQ(proxy.Log().find("Request"), std::string::npos) << proxy.Log();
    // TRUE without a server: the system proxy.
    {
        test::ProxyEnvironmentScope clean;
        SetEnvironmentValue("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.Port()));
        OpenWith(GetParam() + "ProxyEnable=TRUE");
    }
    // The log now names the server, so the system proxy taken from http_proxy was used.
    EXPECT_NE(proxy.Log().find("127.0.0.1:" + std::to_string(server->Port())), std::string::npos);
}

// Names the two instances Socket and Request after their prefix.
INSTANTIATE_TEST_SUITE_P(BothTransports, ProxyTest,
                         ::testing::Values(std::string(), std::string("HttpLib=WinHttp\n")),
                         [](const auto& info) {
                             return info.param.empty() ? "Socket" : "Request";
                         });

}  // namespace
}  // namespace velm
