// The dispatcher and the cached signing object without sockets. The signing object is a
// recording stand-in here: what is under test is the answer built around the signature bytes and
// the object's lifetime on a clock the test moves (no test waits 60 seconds). Real signatures
// through the running program are tested in Quillhost_test.cpp.
#include "quillhost/service/ServModule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "codec/Base64.h"
#include "platform/Environment.h"
#include "platform/Exception.h"
#include "quillhost/crypto/NCryptoQarnLib.h"
#include "quillhost/service/ServMethods.h"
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
    TBytes Sign(std::span<const std::uint8_t> data, ICertificateInfo&, bool signData) override {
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
        savedDataHome = GetEnvironmentValue("XDG_DATA_HOME");
        SetEnvironmentValue("USERPROFILE", home.Path());
        SetEnvironmentValue("XDG_DATA_HOME", home.Path() + "/data");
        // The signer's certificate is the user's, linked to its key.
        test::PutInMyStore(home.Path() + "/data", test::FixturePath("gost.der"), "VELM-TEST",
                           test::FixturePath("gost.key"));
    }
    ~ModuleTest() override {
        SetEnvironmentValue("USERPROFILE", savedProfile);
        SetEnvironmentValue("XDG_DATA_HOME", savedDataHome);
    }

    TServiceAnswer Request(const std::string& target, const std::string& body = {},
                           const std::string& method = "POST") {
        TServiceRequest r;
        r.Method = method;
        r.Target = target;
        r.Host = "127.0.0.1:50003";
        r.LocalPort = 50003;
        r.Body = http::TBody(body);
        if (!body.empty())
            r.ContentLength = static_cast<long long>(body.size());
        return dm.HandleRequest(std::move(r));
    }
    std::string SignBody(const std::string& xml, const std::string& params = "") {
        const TBytes cert = test::ReadFixture("gost.der");
        return TJson{{"Params", params}, {"Cert", Base64Encode(cert, true)}, {"XMLData", xml}}
            .dump();
    }
    std::string LogText() { return test::ReadText(dm.GetLogger()->LogFileName()); }

    test::TempDir home;
    std::optional<std::string> savedProfile;
    std::optional<std::string> savedDataHome;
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
    // The log writes a backslash as two, so that escapes of its own cannot be forged.
    std::string logged;
    for (const char c : answer.Body)
        logged += c == '\\' ? std::string("\\\\") : std::string(1, c);
    EXPECT_NE(log.find("Result:\r\n" + logged + "\r\n"), std::string::npos) << log;
}

// The document is parsed and decoded in the request's own buffer: a "doc" inside another shares
// the first "stringForSign" below both, and both sign its data, not what the first decoding left.
TEST_F(ModuleTest, NestedDocsSignTheTextTheyShare) {
    const std::string xml =
        "<r><doc id=\"a &amp; b\"><doc id=\"&#x41;\"><stringForSign><![CDATA[eHl6]]>"
        "</stringForSign></doc><doc><stringForSign><![CDATA[YQ]]><![CDATA[==]]></stringForSign>"
        "</doc></doc></r>";
    EXPECT_EQ(Request("/?act=Sign", SignBody(xml)).Body,
              "[{\"id\":\"a & b\",\"sign\":\"U3h5eg==\"},{\"id\":\"A\",\"sign\":\"U3h5eg==\"},"
              "{\"sign\":\"U2E=\"}]");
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

// The Sign body's reader gives every field as nlohmann-json's reading of the same body does,
// texts and failures alike, and hands out long strings without a copy of its own.
TEST(RequestText, ReadsFieldsAsTheJsonObjectDoes) {
    const std::string bodies[] = {
        R"({"Params":"a;b","Cert":"","XMLData":"<r/>"})",
        R"({ "Params" : "x\"y\\z\n\u00e9\u0000" , "Cert" : 12, "XMLData": -3})",
        R"({"Params":1.5e3,"Cert":true,"XMLData":false})",
        R"({"Params":18446744073709551615,"Cert":-9223372036854775808,"XMLData":0.1})",
        R"({"Params":"first","Params":"last","Cert":null,"XMLData":[1]})",
        R"({"Params":{"a":1},"Cert":"c"})",
        R"({"Params":123456789012345678901234567890})",  // past 64 bits: read by nlohmann
        R"([1,2])",
        R"("text")",
        "not json",
        "{\"Params\":\"\xff\xfe\"}",
        R"({"Params":"a"} trailing)",
    };
    const auto reading = [](const std::function<std::string()>& read) {
        try {
            return "ok: " + read();
        } catch (const std::exception& e) {
            return std::string("error: ") + e.what();
        }
    };
    for (const std::string& body : bodies) {
        std::optional<TRequestText> text;
        const std::string made = reading([&] {
            text.emplace(http::TBody(body));
            return std::string();
        });
        for (const char* name : {"Params", "Cert", "XMLData"}) {
            const std::string expected =
                reading([&] { return JsonFieldText(TJson::parse(body), name); });
            const std::string actual =
                text ? reading([&] { return std::string(text->Field(name)); }) : made;
            EXPECT_EQ(actual, expected) << body << " " << name;
        }
    }
    const std::string large(1 << 20, 'A');
    const std::string body = R"({"XMLData":")" + large + "\"}";
    TRequestText text(http::TBody{body});
    const std::string_view xml = text.Field("XMLData");
    EXPECT_EQ(xml, large);
    EXPECT_EQ(text.Field("XMLData").data(), xml.data());
}

// A body whose one long Base64 run is kept out of the parsers reads as the body itself does: the
// same fields, the same verdicts and the same Sign answer (the stand-in signer echoes the bytes
// it is given), whether the run lands where the stand-in can be used or anywhere else.
TEST(RequestText, AHiddenRunReadsAsTheBodyDoes) {
    const std::string run = "TWFueSBoYW5kcyBtYWtlIGxpZ2h0IHdvcmsu";  // 36 Base64 characters
    const auto sign = [&](const std::string& xml) {
        return R"({"Params":"p","Cert":"c","XMLData":")" + xml + "\"}";
    };
    const auto cdata = [&](const std::string& inner) {
        return R"(<docs><doc id=\"1\"><stringForSign>)" + inner + "</stringForSign></doc></docs>";
    };
    const struct {
        std::string body;
        bool standIn;  // whether the XML text comes with a stand-in
    } cases[] = {
        {sign(cdata("<![CDATA[" + run + "]]>")), true},
        // escapes before and after the run in its string
        {sign(R"(<docs><doc id=\"\u0031\" n=\"a\\nb\"><stringForSign><![CDATA[)" + run +
              R"(]]></stringForSign></doc><!-- \"\t\" --></docs>)"),
         true},
        {sign(R"(<docs><doc><doc isHash=\"true\"><stringForSign><![CDATA[)" + run +
              "]]></stringForSign></doc></doc></docs>"),
         true},
        {sign(cdata("<![CDATA[" + run + "]]>") + "<!-- -->"), true},
        // the run anywhere but as the one CDATA section of its element
        {sign(cdata(run)), true},
        {sign(cdata("<![CDATA[" + run + "]]><![CDATA[QUI=]]>")), true},
        {sign(cdata("<![CDATA[-" + run + "]]>")), true},
        {sign(R"(<docs><doc id=\")" + run +
              R"(\"><stringForSign><![CDATA[QUI=]]></stringForSign></doc></docs>)"),
         true},
        {sign("<docs><!--" + run + "--></docs>"), true},
        {sign("<docs><" + run + "/><doc/></docs>"), true},
        {sign(cdata("<![CDATA[" + run + "]]>") + "<unclosed>"), true},
        {sign(cdata("<![CDATA[" + run + "]]")), true},
        // the run where the JSON reading must not use the stand-in
        {sign(R"(\u0041)" + run), false},  // "u0041" joins the run
        {sign(R"(\\)" + run + R"(\n)"), true},
        {R"({"Params":"p","Cert":")" + run + R"(","XMLData":"<docs/>"})", false},
        {R"({")" + run + R"(":"x","Params":"p","Cert":"c","XMLData":"<docs/>"})", false},
        {R"({"Params":["x",")" + run + R"("],"Cert":"c","XMLData":"<docs/>"})", false},
        {R"({"XMLData":"<a>)" + run + R"(</a>","XMLData":"<docs/>","Params":"","Cert":""})", false},
        {R"({"Params":1)" + std::string(40, '7') + R"(,"Cert":"c","XMLData":"<docs/>"})", false},
        {R"({"Params":"p","Cert":"c","XMLData":")" + run + R"("} x)", false},
        {R"({"Params":"p","Cert":"c","XMLData":")" + run, false},
        {R"(["p",")" + run + R"("])", false},
        // two long runs: read as they stand
        {sign(cdata("<![CDATA[" + run + "]]>") + "<!--" + run + "-->"), false},
    };
    const auto reading = [](const std::function<std::string()>& read) {
        try {
            return "ok: " + read();
        } catch (const std::exception& e) {
            return std::string("error: ") + e.what();
        }
    };
    const auto signing = [&](const std::string& body, std::size_t hiddenFrom, bool& standIn) {
        std::optional<TRequestText> text;
        const std::string made = reading([&] {
            text.emplace(http::TBody(body), hiddenFrom);
            return std::string();
        });
        if (!text)
            return made;
        std::string read;
        for (const char* name : {"Params", "Cert"})
            read += reading([&] { return std::string(text->Field(name)); }) + "\n";
        return read + reading([&] {
                   std::optional<TStandIn> xmlStandIn;
                   const std::span<char> xml = text->MutableField("XMLData", &xmlStandIn);
                   standIn = xmlStandIn.has_value();
                   return SignXmlDocs(
                       xml, xmlStandIn ? &*xmlStandIn : nullptr, [](std::size_t) {},
                       [](std::span<const std::uint8_t> data, bool signData) {
                           TBytes bytes(data.begin(), data.end());
                           bytes.push_back(signData ? '+' : '-');
                           return bytes;
                       });
               });
    };
    for (const auto& c : cases) {
        bool standIn = false, never = false;
        const std::string hidden = signing(c.body, 16, standIn);
        EXPECT_EQ(hidden, signing(c.body, SIZE_MAX, never)) << c.body;
        EXPECT_EQ(standIn, c.standIn) << c.body;
        EXPECT_FALSE(never);
    }
    // The document read through the stand-in is the run's own bytes.
    bool standIn = false;
    EXPECT_NE(signing(cases[0].body, 16, standIn)
                  .find(Base64Encode(std::string_view("Many hands make light work.+"), false)),
              std::string::npos);
}

// The bound counts every byte that can start an index entry, in whole blocks and in the tail.
TEST(JsonIndexEntriesBound, CountsEveryMarkWhateverTheLength) {
    const std::string marks = " \t\n\r\"{}[]:,\x01";
    for (const std::size_t length : {0u, 1u, 15u, 16u, 17u, 4080u, 4096u, 8191u, 100000u}) {
        std::string text(length, 'A');
        std::size_t expected = 0;
        for (std::size_t i = 0; i < length; i += 3) {
            text[i] = marks[i % marks.size()];
            ++expected;
        }
        EXPECT_EQ(JsonIndexEntriesBound(text), 2 * expected + 1) << length;
        // Every byte a mark: the per-lane counts of a long run must not wrap.
        EXPECT_EQ(JsonIndexEntriesBound(std::string(length, '[')), 2 * length + 1) << length;
    }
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
        // What the parser read before a fault is not sent back whole.
        {"{" + std::string(100000, ' ') + "x", "[json.exception.parse_error"},
    };
    for (const auto& c : cases) {
        const TServiceAnswer answer = Request("/?act=Sign", c.body);
        EXPECT_EQ(answer.Status, 200);
        EXPECT_LT(answer.Body.size(), 1000u);
        const TJson json = TJson::parse(answer.Body);
        ASSERT_EQ(json.size(), 2u) << answer.Body;
        EXPECT_TRUE(answer.Body.starts_with("{\"ErrorCode\":\"")) << answer.Body;
        EXPECT_NE(answer.Body.find("\",\"ErrorMsg\":\"" + c.messageStart), std::string::npos)
            << answer.Body;
    }
    EXPECT_EQ(created, 0);  // nothing got as far as the signing object
}

// Only a certificate of the user's store MY linked to its key signs; a removed, unlinked or
// made-up certificate is refused before the signing object is obtained.
TEST_F(ModuleTest, SignRefusesCertificatesThatAreNotInTheStoreWithTheirKey) {
    const std::string xml = "<r><doc><stringForSign><![CDATA[YQ==]]></stringForSign></doc></r>";
    EXPECT_EQ(Request("/?act=Sign", SignBody(xml)).Body, "[{\"sign\":\"U2E=\"}]");
    EXPECT_EQ(created, 1);
    const std::string notFound =
        "{\"ErrorCode\":\"2148081668\",\"ErrorMsg\":\"System Error.  "
        "Code: -2146885628.\\nCannot find object or property.\"}";
    // The same public key and subject in a certificate of other bytes (its signature changed).
    TBytes forged = test::ReadFixture("gost.der");
    forged.back() ^= 0x55;
    EXPECT_EQ(
        Request(
            "/?act=Sign",
            TJson{{"Params", ""}, {"Cert", Base64Encode(forged, false)}, {"XMLData", xml}}.dump())
            .Body,
        notFound);
    const std::string store = home.Path() + "/data/velm/SystemCertificates/MY";
    for (const auto& entry : std::filesystem::directory_iterator(store))
        if (entry.path().extension() == ".key")
            std::filesystem::remove(entry.path());
    EXPECT_EQ(Request("/?act=Sign", SignBody(xml)).Body, notFound) << "without its key link";
    std::filesystem::remove_all(store);
    EXPECT_EQ(Request("/?act=Sign", SignBody(xml)).Body, notFound) << "removed from the store";
    EXPECT_EQ(created, 1);
}

// What a request puts into the log is escaped and cut: it cannot make lines of its own.
TEST_F(ModuleTest, RequestTextsInTheLogAreEscapedAndCut) {
    Request("/?act=x%0D%0A2020-01-01%2000:00:00%20%3E%3E%20Sign%1B", "", "GET");
    Request("/?act=" + std::string(5000, 'A'), "", "GET");
    Request("/?act=Sign", SignBody("<r/>", "A=1\r\n2020-01-01 00:00:00 ERROR\r\n"));
    Request("/?act=Sign", TJson{{"Params", "\n2020-01-01 forged"}}.dump());
    const std::string log = LogText();
    EXPECT_EQ(log.find("\n2020-01-01"), std::string::npos) << log;
    EXPECT_NE(log.find(">> x\\r\\n2020-01-01 00:00:00 >> Sign\\x1B\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find(">> " + std::string(200, 'A') + "...[4800 more bytes]\r\n"),
              std::string::npos);
    EXPECT_NE(log.find("Params:\r\nA=1\\r\\n2020-01-01 00:00:00 ERROR\\r\\n\r\n"),
              std::string::npos)
        << log;
}

// Nesting is limited while parsing: a deep body fails at once.
TEST_F(ModuleTest, JsonBodiesAreNestedAtMost64Deep) {
    const std::string deep = std::string(65, '[') + std::string(65, ']');
    EXPECT_NE(Request("/?act=Sign", deep).Body.find("nested deeper than 64"), std::string::npos);
    const std::string flat = std::string(64, '[') + std::string(64, ']');
    EXPECT_NE(Request("/?act=Sign", flat).Body.find("is not a JSON object"), std::string::npos);
    EXPECT_NE(Request("/?act=Sign", std::string(1 << 20, '[')).Body.find("nested deeper than 64"),
              std::string::npos);
}

// Key requests are limited per origin and minute; the minute is on the module's clock.
TEST_F(ModuleTest, KeyRequestsOfAnOriginAreLimitedPerMinute) {
    const std::string body = R"({"serialNumber":"","params":"","certAttrs":"CN=a",)"
                             R"("enhancedKeyUsage":"","exportable":true})";
    for (int i = 0; i < 5; ++i)
        EXPECT_NE(Request("/?act=GenerateKeys", body).Status, 429);
    TServiceAnswer answer = Request("/?act=ReGenerateKeys", body);
    EXPECT_EQ(answer.Status, 429);
    EXPECT_TRUE(answer.Body.starts_with("{\"ErrorCode\":\"4294967295\",\"ErrorMsg\":\""));
    now += seconds(61);
    EXPECT_NE(Request("/?act=GenerateKeys", body).Status, 429);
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
        const TServiceAnswer answer = dm.HandleRequest(std::move(r));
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
