// The dispatcher and the cached signing object without sockets. The signing object is a
// recording stand-in here: what is under test is the answer built around the signature bytes and
// the object's lifetime on a clock the test moves (no test waits 60 seconds). Real signatures
// through the running program are tested in Quillhost_test.cpp.
#include "quillhost/service/ServModule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/Environment.h"
#include "platform/Exception.h"
#include "quillhost/crypto/NCryptoQarnLib.h"
#include "quillhost/wcrypto/Base64.h"
#include "tests/quillhost/TestSupport.h"
#include "tests/support/TempDir.h"

namespace velm {
namespace {

using namespace std::chrono;

class TRecordingSignProc : public ICryptoSignProc {
  public:
    int Format() override { return FFormat; }
    void SetFormat(int value) override { FFormat = value; }
    int Flags() override { return FFlags; }
    void SetFlags(int value) override { FFlags = value; }
    std::string Hash_AlgId() override { return FHash; }
    void SetHash_AlgId(const std::string& value) override { FHash = value; }
    std::string TimeStampServer() override { return FTsp; }
    void SetTimeStampServer(const std::string& value) override { FTsp = value; }
    // "S" or "H" (data or hash), then the data: enough to see what was signed how.
    TBytes Sign(const TBytes& data, ICertificateInfo&, bool signData) override {
        TBytes sig(data.size() + 1);
        sig[0] = signData ? 'S' : 'H';
        std::copy(data.begin(), data.end(), sig.begin() + 1);
        return sig;
    }

  private:
    int FFormat = 0, FFlags = 0;
    std::string FHash = kDefaultHashAlgId, FTsp;
};

class TNoUi : public IServiceUi {
  public:
    void Run(const std::string&, const std::function<void()>&) override {}
    void Wake() override { ++Wakes; }
    bool AskAllowOrigin(const std::string&) override { return false; }
    TUserAnswer Ask(const TUserQuestion&) override { return {}; }
    void SetForgetHandler(std::function<void()>) override {}
    std::atomic<int> Wakes{0};
};

class ModuleTest : public ::testing::Test {
  protected:
    ModuleTest()
        : dm(
              TQuillhostSettings{}, ui,
              [this]() -> ICryptoSignProcPtr {
                  ++created;
                  if (factoryError)
                      throw EOSError(factoryError, "\rQarnCryptoApiAdapter32.so");
                  return std::make_shared<TRecordingSignProc>();
              },
              [this] { return now; }, std::make_unique<TOriginPolicy>("", "", nullptr)) {
        savedProfile = GetEnvironmentValue("USERPROFILE");
        SetEnvironmentValue("USERPROFILE", home.Path());
    }
    ~ModuleTest() override { SetEnvironmentValue("USERPROFILE", savedProfile); }

    TServiceAnswer Request(const std::string& target, const std::string& body = {},
                           const std::string& method = "POST") {
        TServiceRequest r;
        r.Method = method;
        r.Target = target;
        r.Host = "127.0.0.1:50003";
        r.LocalPort = 50003;
        r.Body = body;
        if (!body.empty())
            r.ContentLength = static_cast<long long>(body.size());
        return dm.HandleRequest(r);
    }
    std::string SignBody(const std::string& xml, const std::string& params = "") {
        const TBytes cert = test::ReadFixture("gost.der");
        return TJson{{"Params", params}, {"Cert", Base64Encode(cert, true)}, {"XMLData", xml}}
            .dump();
    }
    std::string LogText() { return test::ReadText(dm.GetLogger()->LogFileName()); }

    test::TempDir home;
    std::optional<std::string> savedProfile;
    TNoUi ui;
    steady_clock::time_point now{};
    std::atomic<int> created{0};
    std::int32_t factoryError = 0;
    TdmQuillhost dm;
};

TEST_F(ModuleTest, SignAnswerEchoesEveryAttributeBeforeTheSignature) {
    const std::string xml =
        "<root><doc id=\"1\" title='say \"hi\" \\ ok' isHash=\"false\">"
        "<stringForSign><![CDATA[YWJj]]></stringForSign></doc>"
        "<group><doc isHash=\"TRUE\" n=\"2\"><stringForSign><![CDATA[ZG]]><![CDATA[Vm]]>"
        "</stringForSign></doc></group>"
        "<doc><stringForSign>YWJj</stringForSign></doc></root>";
    const TServiceAnswer answer = Request("/?act=Sign", SignBody(xml));
    EXPECT_EQ(answer.Status, 200);
    // "S"+"abc", "H"+"def", "S"+nothing (plain text instead of CDATA signs empty data).
    EXPECT_EQ(answer.Body,
              "[{\"id\":\"1\",\"title\":\"say \\\"hi\\\" \\\\ ok\",\"isHash\":\"false\","
              "\"sign\":\"U2FiYw==\"},"
              "{\"isHash\":\"TRUE\",\"n\":\"2\",\"sign\":\"SGRlZg==\"},"
              "{\"sign\":\"Uw==\"}]");
    EXPECT_TRUE(TJson::accept(answer.Body));
    const std::string log = LogText();
    EXPECT_NE(log.find(" >> Sign\r\nParams:\r\n\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Result:\r\n" + answer.Body + "\r\n"), std::string::npos) << log;
}

TEST_F(ModuleTest, SignWithoutDocsAnswersAnEmptyArrayButStillNeedsTheLibrary) {
    EXPECT_EQ(Request("/?act=Sign", SignBody("<root/>")).Body, "[]");
    EXPECT_NE(LogText().find("Result:\r\n[]\r\n"), std::string::npos);
    dm.Tick();
    now += seconds(61);
    dm.Tick();
    factoryError = 2;  // a system error with code 2 while loading
    const TServiceAnswer answer = Request("/?act=Sign", SignBody("<root/>"));
    EXPECT_EQ(answer.Status, 200);
    EXPECT_TRUE(
        answer.Body.starts_with("{\"ErrorCode\":\"2\",\"ErrorMsg\":\"System Error.  Code: 2.\\n"))
        << answer.Body;
}

TEST_F(ModuleTest, AFailingDocFailsTheWholeCommand) {
    const std::string xml =
        "<root><doc a=\"1\"><stringForSign><![CDATA[YWJj]]></stringForSign></doc>"
        "<doc isHash=\"maybe\"/></root>";
    const TServiceAnswer answer = Request("/?act=Sign", SignBody(xml));
    EXPECT_EQ(
        answer.Body,
        "{\"ErrorCode\":\"4294967295\",\"ErrorMsg\":\"'maybe' is not a valid boolean value\"}");
    const std::string log = LogText();
    EXPECT_EQ(log.find("Result:"), std::string::npos);
    EXPECT_NE(log.find(" ERROR\r\n'maybe' is not a valid boolean value\r\n"), std::string::npos);
}

TEST_F(ModuleTest, BadBodiesGiveTheErrorAnswer) {
    const std::string cert = Base64Encode(test::ReadFixture("gost.der"), false);
    const struct {
        std::string body;
        std::string messageStart;
    } cases[] = {
        {"not json", "[json.exception.parse_error"},
        {"[1,2]", "The request body is not a JSON object"},
        {R"({"Cert":"","XMLData":""})", "The request has no field \\\"Params\\\""},
        {R"({"Params":[1],"Cert":"","XMLData":""})",
         "The field \\\"Params\\\" of the request is not"},
        {R"({"Params":"","Cert":")" + cert + R"(","XMLData":"<a><b></a>"})",
         "Error loading XML:\\n"},
        {std::string("{\"Params\":\"\xff\xfe\"}"), "[json.exception.parse_error"},
        {R"({"Params":"","Cert":"!!!!","XMLData":"<a/>"})", "System Error.  Code: "},
    };
    for (const auto& c : cases) {
        const TServiceAnswer answer = Request("/?act=Sign", c.body);
        EXPECT_EQ(answer.Status, 200);
        const TJson json = TJson::parse(answer.Body);
        ASSERT_EQ(json.size(), 2u) << answer.Body;
        EXPECT_TRUE(answer.Body.starts_with("{\"ErrorCode\":\"")) << answer.Body;
        EXPECT_NE(answer.Body.find("\",\"ErrorMsg\":\"" + c.messageStart), std::string::npos)
            << answer.Body;
    }
    EXPECT_EQ(created, 0);  // nothing got as far as the signing object
}

TEST_F(ModuleTest, KeyCommandsCheckTheirFields) {
    EXPECT_NE(Request("/?act=GenerateKeys", R"({"params":"","certAttrs":"CN=a",)"
                                            R"("enhancedKeyUsage":"","exportable":true})")
                  .Body.find("has no field \\\"serialNumber\\\""),
              std::string::npos);
    EXPECT_NE(Request("/?act=ReGenerateKeys", R"({"params":"","issuer":"","serialNumber":"",)"
                                              R"("exportable":"true"})")
                  .Body.find("has no field \\\"cert\\\""),
              std::string::npos);
    EXPECT_EQ(Request("/?act=GenerateKeys", "", "GET").Body, "");
}

TEST_F(ModuleTest, TheSigningObjectIsReleasedAfterTheIdleInterval) {
    const std::string body = SignBody("<root/>", "HASH_ALG_ID=1.2.643.7.1.1.2.2");
    Request("/?act=Sign", body);
    EXPECT_EQ(created, 1);
    EXPECT_GE(ui.Wakes, 1);  // the timer restart is handed to the main thread
    now += seconds(59);
    dm.Tick();
    Request("/?act=Sign", SignBody("<root/>"));  // 59 s later: the same object
    EXPECT_EQ(created, 1);
    {
        // The hash algorithm of the earlier request stays with the cached object.
        TSignProcLease lease = dm.GetSignProc("");
        EXPECT_EQ(lease.SignProc->Hash_AlgId(), "1.2.643.7.1.1.2.2");
    }
    now += seconds(59);
    dm.Tick();
    EXPECT_TRUE(dm.HasSignProc());
    now += seconds(2);  // 61 s after the last use
    dm.Tick();
    EXPECT_FALSE(dm.HasSignProc());
    Request("/?act=Sign", SignBody("<root/>"));
    EXPECT_EQ(created, 2);
    TSignProcLease lease = dm.GetSignProc("");
    EXPECT_EQ(lease.SignProc->Hash_AlgId(), kDefaultHashAlgId);
}

TEST_F(ModuleTest, ReleaseWaitsForASignRequestThatHoldsTheObject) {
    TSignProcLease lease = dm.GetSignProc("");
    now += seconds(61);
    std::thread mainThread([&] { dm.Tick(); });  // must not block on the held lock
    mainThread.join();
    lease = {};
    EXPECT_TRUE(dm.HasSignProc());
    dm.Tick();
    EXPECT_FALSE(dm.HasSignProc());
}

TEST_F(ModuleTest, HostAndOriginAreCheckedBeforeAnyCommand) {
    const struct {
        std::optional<std::string> host;
        int status;
    } hosts[] = {{"127.0.0.1:50003", 200},    {"localhost:50003", 200},
                 {"LOCALHOST:50003", 200},    {"[::1]:50003", 200},
                 {"127.0.0.1", 403},          {"127.0.0.1:50004", 403},
                 {"evil.example:50003", 403}, {"127.0.0.1.evil.example:50003", 403},
                 {std::nullopt, 403},         {"", 403},
                 {"[::1]x:50003", 403}};
    for (const auto& h : hosts) {
        TServiceRequest r;
        r.Method = "GET";
        r.Target = "/?act=GetVersion";
        r.Host = h.host;
        r.LocalPort = 50003;
        const TServiceAnswer answer = dm.HandleRequest(r);
        EXPECT_EQ(answer.Status, h.status) << h.host.value_or("(none)");
        if (h.status == 403) {
            EXPECT_TRUE(answer.Body.starts_with("{\"ErrorCode\":\"4294967295\",\"ErrorMsg\":\""));
            for (const auto& [name, value] : answer.Headers)
                EXPECT_FALSE(name.starts_with("Access-Control")) << name;
        }
    }
}

}  // namespace
}  // namespace velm
