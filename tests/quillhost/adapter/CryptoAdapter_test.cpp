// The crypto adapter library through its binary interface: keys in a temporary key store,
// certificates made by the openssl command line, every signature checked by the openssl
// command line.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "tests/quillhost/adapter/AdapterHarness.h"
#include "tests/quillhost/adapter/AdapterWorld.h"

namespace velm::test {
namespace {

// The CAdES version word is the plain interface version with the kVersionCades bit ORed in.
constexpr std::uint32_t kPkcs7Version = qarn::kInterfaceVersion;
constexpr std::uint32_t kCadesVersion = qarn::kInterfaceVersion | qarn::kVersionCades;

class CryptoAdapterTest : public TAdapterWorldTest {
  protected:
    // Loads the library only after the world's key store, certificates and servers exist.
    // TearDownTestSuite undoes this in reverse order.
    static void SetUpTestSuite() {
        TAdapterWorldTest::SetUpTestSuite();
        library_ = new TAdapterLibrary(VELM_ADAPTER_PATH);
    }
    static void TearDownTestSuite() {
        delete library_;
        TAdapterWorldTest::TearDownTestSuite();
    }
    inline static TAdapterLibrary* library_ = nullptr;
};

// Builds 1500 deterministic bytes where byte i is (i*7+3) mod 256. For example, i=0 gives 3 and
// i=37 gives 262 mod 256 = 6.
const Bytes kData = [] {
    Bytes data(1500);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    return data;
}();

// Signs once per key kind, with and without an embedded certificate. A fresh provider is used each
// time so no parameter carries over.
TEST_F(CryptoAdapterTest, Pkcs7WithAndWithoutCertificateVerifiesForEveryKind) {
    const std::string dataFile = Save("data.bin", kData);
    for (const auto& kind : kKinds) {
        for (const bool include : {false, true}) {
            SCOPED_TRACE(std::string(kind.name) + (include ? " with" : " without"));
            TAdapterProvider provider(*library_, kPkcs7Version);
            ASSERT_TRUE(provider.Valid());
            ASSERT_TRUE(provider.SetParam("PROVIDER_TYPE", "75").Ok());
            ASSERT_TRUE(provider.SetParam("THREAD_COUNT", "1").Ok());
            ASSERT_TRUE(provider.SetParam("PKCS7_SIGN", "1").Ok());
            if (include) {
                ASSERT_TRUE(provider.SetParam("PKCS7_INCLUDE_CERTIFICATE", "1").Ok());
            }
            ASSERT_TRUE(provider.SetParam("HASH_ALG_ID", kind.hashOid).Ok());
            ASSERT_TRUE(provider.Register(CertDer(kind.name)).Ok());
            const TCallResult r = provider.Sign(CertDer(kind.name), kData, false);
            ASSERT_TRUE(r.Ok()) << r.message;
            int status = -1;
            const std::string out =
                Verify(r.output, dataFile, false,
                       include ? std::string() : "-certfile " + Cert(kind.name), status);
            EXPECT_EQ(status, 0) << out;
            const std::string printed = Print(r.output);
            EXPECT_EQ(printed.find("d.certificate:") != std::string::npos, include);
            EXPECT_EQ(printed.find("signingCertificateV2"), std::string::npos);
            // A changed byte of the data no longer verifies.
            Bytes other = kData;
            // Byte 10 is 10*7+3 = 73; flipping its low bit makes it 72, which is enough to break
            // the signature.
            other[10] ^= 1;
            Verify(r.output, Save("other.bin", other), false, "-certfile " + Cert(kind.name),
                   status);
            EXPECT_NE(status, 0);
        }
    }
}

TEST_F(CryptoAdapterTest, CadesBesCarriesSigningCertificateV2AndVerifies) {
    const std::string dataFile = Save("data.bin", kData);
    for (const auto& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        TAdapterProvider provider(*library_, kCadesVersion);
        ASSERT_TRUE(provider.SetParam("CADES_SIGN_TYPE", "CADES_BES").Ok());
        // An empty time-stamp server is accepted for CADES_BES.
        ASSERT_TRUE(provider.SetParam("CADES_TIME_STAMP_SERVER", "").Ok());
        ASSERT_TRUE(provider.SetParam("PKCS7_INCLUDE_CERTIFICATE", "1").Ok());
        ASSERT_TRUE(provider.SetParam("HASH_ALG_ID", kind.hashOid).Ok());
        ASSERT_TRUE(provider.Register(CertDer(kind.name)).Ok());
        const TCallResult r = provider.Sign(CertDer(kind.name), kData, false);
        ASSERT_TRUE(r.Ok()) << r.message;
        int status = -1;
        const std::string out = Verify(r.output, dataFile, true, "", status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("CAdES Verification successful"), std::string::npos) << out;
        const std::string printed = Print(r.output);
        EXPECT_NE(printed.find("d.certificate:"), std::string::npos);
        EXPECT_NE(printed.find("signingTime"), std::string::npos);
        // The certificate hash in signing-certificate-v2 is the certificate's digest.
        EXPECT_NE(printed.find(Digest(CertDer(kind.name), kind.dgst)), std::string::npos)
            << printed;
    }
}

TEST_F(CryptoAdapterTest, SignHashPutsTheGivenHashIntoTheMessageDigest) {
    const std::string dataFile = Save("data.bin", kData);
    for (const auto& kind : kKinds) {
        for (const std::uint32_t version : {kPkcs7Version, kCadesVersion}) {
            SCOPED_TRACE(kind.name);
            TAdapterProvider provider(*library_, version);
            ASSERT_TRUE(provider.SetParam("HASH_ALG_ID", kind.hashOid).Ok());
            ASSERT_TRUE(provider.Register(CertDer(kind.name)).Ok());
            const TCallResult r =
                provider.Sign(CertDer(kind.name), Unhex(Digest(kData, kind.dgst)), true);
            ASSERT_TRUE(r.Ok()) << r.message;
            int status = -1;
            const std::string out = Verify(r.output, dataFile, version == kCadesVersion,
                                           "-certfile " + Cert(kind.name), status);
            EXPECT_EQ(status, 0) << out;
        }
    }
}

TEST_F(CryptoAdapterTest, BadInputGivesClearErrorsAndLeavesTheKeyStoreAlone) {
    // Taken before any case runs and compared at the end, so no failing call may create, change or
    // remove a key store file.
    const auto before = KeyStoreSnapshot();
    // Port 1 on loopback is the address this case expects the connection to fail on.
    const std::string missing = "http://127.0.0.1:1/tsp";
    struct TCase {
        const char* what;
        std::uint32_t code;
        const char* messagePart;
        // Only the last call's result is checked; the results of earlier setup calls inside the
        // lambda are ignored.
        std::function<TCallResult(TAdapterProvider&)> run;
    };
    std::vector<TCase> cases = {
        {"not a certificate", 0x8009310B, "не являются сертификатом",
         [](TAdapterProvider& p) {
             // An explicit issuer and serial skip the harness's certificate parsing, so the raw
             // bytes reach the library.
             return p.Register(Bytes{1, 2, 3, 4}, "CN=x", "01");
         }},
        {"issuer text of another certificate", 0x80070057, "не соответствуют",
         [](TAdapterProvider& p) { return p.Register(CertDer("g256"), "CN=x", "01"); }},
        {"no key", 0x8009000D, "Не найден закрытый ключ",
         [](TAdapterProvider& p) {
             p.Register(CertDer("nokey"));
             return p.Sign(CertDer("nokey"), kData, false);
         }},
        {"unregistered", 0x80092004, "не зарегистрирован",
         [](TAdapterProvider& p) { return p.Sign(CertDer("g256"), kData, false); }},
        {"unknown hash OID", 0x80090008, "1.2.3.4",
         [](TAdapterProvider& p) { return p.SetParam("HASH_ALG_ID", "1.2.3.4"); }},
        {"hash of another key", 0x80090008, "1.2.643.7.1.1.2.2",
         [](TAdapterProvider& p) {
             p.SetParam("HASH_ALG_ID", "1.2.643.2.2.9");
             p.Register(CertDer("g256"));
             return p.Sign(CertDer("g256"), kData, false);
         }},
        {"wrong-size hash", 0x80090002, "31",
         [](TAdapterProvider& p) {
             p.Register(CertDer("g256"));
             return p.Sign(CertDer("g256"), Bytes(31, 1), true);
         }},
        {"RSA key", 0x80090008, "1.2.840.113549.1.1.1",
         [](TAdapterProvider& p) {
             p.Register(CertDer("rsa"));
             return p.Sign(CertDer("rsa"), kData, false);
         }},
        {"unknown CAdES type", 0x80070057, "CADES_T",
         [](TAdapterProvider& p) { return p.SetParam("CADES_SIGN_TYPE", "CADES_T"); }},
        {"unknown parameter", 0x80070057, "NO_SUCH",
         [](TAdapterProvider& p) { return p.SetParam("NO_SUCH", "1"); }},
        {"X Long Type 1 without a server", 0x80070057, "CADES_TIME_STAMP_SERVER",
         [](TAdapterProvider& p) {
             p.SetParam("CADES_SIGN_TYPE", "CADES_X_LONG_TYPE_1");
             p.Register(CertDer("g256"));
             return p.Sign(CertDer("g256"), kData, false);
         }},
        {"address that is no HTTP address", 0x80070057, "file:///etc/passwd",
         [](TAdapterProvider& p) {
             p.SetParam("CADES_SIGN_TYPE", "CADES_X_LONG_TYPE_1");
             p.SetParam("CADES_TIME_STAMP_SERVER", "file:///etc/passwd");
             p.Register(CertDer("g256"));
             return p.Sign(CertDer("g256"), kData, false);
         }},
        {"address with a header in its host", 0x80070057, "неверный адрес",
         [](TAdapterProvider& p) {
             p.SetParam("CADES_SIGN_TYPE", "CADES_X_LONG_TYPE_1");
             p.SetParam("CADES_TIME_STAMP_SERVER", "http://127.0.0.1\r\nX-A: b/tsp");
             p.Register(CertDer("g256"));
             return p.Sign(CertDer("g256"), kData, false);
         }},
        {"unreachable time-stamp server", 0x80072EFD, "http://127.0.0.1:1/tsp",
         [&](TAdapterProvider& p) {
             p.SetParam("CADES_SIGN_TYPE", "CADES_X_LONG_TYPE_1");
             p.SetParam("CADES_TIME_STAMP_SERVER", missing);
             p.Register(CertDer("g256"));
             return p.Sign(CertDer("g256"), kData, false);
         }},
    };
    // A time-stamp server that takes the connection and never answers.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so bind lets the kernel pick a free loopback port, and getsockname
    // reads it back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // With a listen backlog, the kernel completes connections that are never accepted or answered.
    // The client therefore waits until HTTP_TIMEOUT_MS runs out.
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::listen(silent, 4);
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string silentUrl =
        "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/tsp";
    // messagePart points into silentUrl, and the lambda captures it by reference. Both depend on
    // silentUrl living until the loop below ends.
    cases.push_back(
        {"silent time-stamp server", 0x80072EE2, silentUrl.c_str(), [&](TAdapterProvider& p) {
             p.SetParam("CADES_SIGN_TYPE", "CADES_X_LONG_TYPE_1");
             p.SetParam("CADES_TIME_STAMP_SERVER", silentUrl);
             p.SetParam("HTTP_TIMEOUT_MS", "300");
             p.Register(CertDer("g256"));
             return p.Sign(CertDer("g256"), kData, false);
         }});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case runs on a new CAdES provider, so parameters set by one case never reach the
        // next.
        TAdapterProvider provider(*library_, kCadesVersion);
        const TCallResult r = c.run(provider);
        EXPECT_EQ(static_cast<std::uint32_t>(r.code), c.code) << r.message;
        EXPECT_NE(r.message.find(c.messagePart), std::string::npos) << r.message;
        // A failing call must still have recorded which operation it was in and must return no
        // output.
        EXPECT_FALSE(r.operation.empty());
        EXPECT_TRUE(r.output.empty());
    }
    TCallResult result;
    // An unsupported version word must give no provider and an error in result.
    EXPECT_EQ(library_->CreateProvider(101, result), nullptr);
    EXPECT_EQ(static_cast<std::uint32_t>(result.code), 0x80070057u) << result.message;
    ::close(silent);
    EXPECT_EQ(KeyStoreSnapshot(), before);
}

// The attributes of CAdES-X Long Type 1, decoded by `openssl asn1parse`: each by its OID, the
// Attribute being the element before the OID and its first value the element after the SET.
struct TXLongParts {
    Bytes signature;
    // Keyed by the attribute name exactly as openssl asn1parse prints it.
    std::map<std::string, Bytes> attribute;  // whole Attribute encodings
    std::map<std::string, Bytes> value;      // whole first values
};

// An element's bytes run from its offset for header plus length. For example, offset 100, hl=2 and
// l=30 give bytes 100 through 131. For each attribute OID line i, item i-1 is the enclosing
// Attribute SEQUENCE, and item i+2 is the first value after the SET at i+1.
TXLongParts DecodeXLong(const Bytes& cms, const std::vector<TAsn1Item>& items) {
    TXLongParts parts;
    auto slice = [&](const TAsn1Item& item) {
        return Bytes(cms.begin() + static_cast<long>(item.offset),
                     cms.begin() + static_cast<long>(item.offset + item.header + item.length));
    };
    // Starting at 1 and stopping while i+2 is in range keeps i-1 and i+2 inside items.
    for (std::size_t i = 1; i + 2 < items.size(); ++i) {
        for (const char* name :
             {"id-smime-aa-timeStampToken", "id-smime-aa-ets-CertificateRefs",
              "id-smime-aa-ets-RevocationRefs", "id-smime-aa-ets-certValues",
              "id-smime-aa-ets-revocationValues", "id-smime-aa-ets-escTimeStamp"}) {
            if (items[i].text.find(std::string(":") + name) != std::string::npos &&
                items[i].text.find("OBJECT") != std::string::npos) {
                parts.attribute[name] = slice(items[i - 1]);
                parts.value[name] = slice(items[i + 2]);
            }
        }
        // The signature value is the OCTET STRING among the fields of the SignerInfo.
        if (items[i].depth == 5 && items[i].text.find("OCTET STRING") != std::string::npos) {
            // The header is cut off so only the signature bytes remain. If several OCTET STRINGs
            // match at depth 5, the last one wins.
            const Bytes whole = slice(items[i]);
            parts.signature.assign(whole.begin() + static_cast<long>(items[i].header), whole.end());
        }
    }
    return parts;
}

bool Contains(const Bytes& haystack, const Bytes& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

// Assumes a one-byte tag and at least two bytes. A short-form length below 0x80 gives a 2-byte
// header; 0x82 means two length bytes follow, giving 2+2 = 4.
Bytes WithoutHeader(const Bytes& element) {
    const std::size_t length = element[1] < 0x80 ? 2 : 2 + (element[1] & 0x7F);
    return Bytes(element.begin() + static_cast<long>(length), element.end());
}

TEST_F(CryptoAdapterTest, XLongType1CarriesTimeStampsReferencesAndValues) {
    const std::string dataFile = Save("data.bin", kData);
    const Bytes ca = CertDer("ca");
    const Bytes crl = ReadBytes(crlDir_ + "/ca.crl");
    for (const auto& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        TAdapterProvider provider(*library_, kCadesVersion);
        ASSERT_TRUE(provider.SetParam("CADES_SIGN_TYPE", "CADES_X_LONG_TYPE_1").Ok());
        ASSERT_TRUE(provider.SetParam("CADES_TIME_STAMP_SERVER", tsa_->Url("/tsp")).Ok());
        ASSERT_TRUE(provider.SetParam("PKCS7_INCLUDE_CERTIFICATE", "1").Ok());
        ASSERT_TRUE(provider.SetParam("HASH_ALG_ID", kind.hashOid).Ok());
        ASSERT_TRUE(provider.Register(CertDer(kind.name)).Ok());
        const TCallResult r = provider.Sign(CertDer(kind.name), kData, false);
        ASSERT_TRUE(r.Ok()) << r.message;
        int status = -1;
        std::string out = Verify(r.output, dataFile, true, "", status);
        EXPECT_EQ(status, 0) << out;

        // openssl asn1parse needs a file, so the signature is saved first. Six attributes means
        // every expected CAdES-X Long Type 1 attribute was found.
        const TXLongParts parts = DecodeXLong(r.output, Asn1Parse(Save("xl.der", r.output)));
        ASSERT_EQ(parts.attribute.size(), 6u);
        ASSERT_FALSE(parts.signature.empty());
        // Both time-stamps verify against the authority, over what the standard stamps.
        const auto verifyStamp = [&](const Bytes& token, const Bytes& stamped) {
            return test::Run(OpenSsl() + " ts -verify -token_in -in " + Save("token.der", token) +
                                 " -digest " + Digest(stamped, kind.dgst) + " -CAfile " +
                                 Cert("tsa") + " 2>&1",
                             &status);
        };
        // The signature time-stamp must cover the signature value bytes and nothing else.
        out = verifyStamp(parts.value.at("id-smime-aa-timeStampToken"), parts.signature);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("Verification: OK"), std::string::npos) << out;
        // The escape time-stamp covers the signature value followed by the type-and-values of
        // these three attributes, each without its own SEQUENCE header, in this order.
        Bytes stamped = parts.signature;
        for (const char* name : {"id-smime-aa-timeStampToken", "id-smime-aa-ets-CertificateRefs",
                                 "id-smime-aa-ets-RevocationRefs"}) {
            const Bytes typeAndValues = WithoutHeader(parts.attribute.at(name));
            stamped.insert(stamped.end(), typeAndValues.begin(), typeAndValues.end());
        }
        out = verifyStamp(parts.value.at("id-smime-aa-ets-escTimeStamp"), stamped);
        EXPECT_EQ(status, 0) << out;
        // The references hold the digests of the CA certificate and of its CRL; the values hold
        // the certificate and the CRL themselves.
        EXPECT_TRUE(Contains(parts.value.at("id-smime-aa-ets-CertificateRefs"),
                             Unhex(Digest(ca, kind.dgst))));
        EXPECT_TRUE(Contains(parts.value.at("id-smime-aa-ets-RevocationRefs"),
                             Unhex(Digest(crl, kind.dgst))));
        // Stripping the header leaves exactly the CA certificate, so the attribute must hold that
        // certificate and no other.
        EXPECT_EQ(WithoutHeader(parts.value.at("id-smime-aa-ets-certValues")), ca);
        EXPECT_TRUE(Contains(parts.value.at("id-smime-aa-ets-revocationValues"), crl));
    }
}

TEST_F(CryptoAdapterTest, XLongType1FailsForBadPathsRevocationAndServers) {
    struct TCase {
        const char* cert;
        std::uint32_t code;
        const char* messagePart;
    };
    // The CRL point's server refuses the POST of a time-stamp request.
    const std::string notATsa = crlServer_->Url("/tsp");
    // Each signer certificate must be registered successfully, then fail at Sign with its own code
    // and a message containing the given text.
    for (const TCase& c :
         {TCase{"revoked", 0x80092010, "отозван"},
          TCase{"nocrl", 0x80072EFD, "http://127.0.0.1:1/ca.crl"},
          TCase{"orphan", 0x800B010A, "Other CA"}, TCase{"stale", 0x80092013, "устарел"},
          TCase{"g256", 0x8009200D, notATsa.c_str()}}) {
        SCOPED_TRACE(c.cert);
        TAdapterProvider provider(*library_, kCadesVersion);
        provider.SetParam("CADES_SIGN_TYPE", "CADES_X_LONG_TYPE_1");
        provider.SetParam("CADES_TIME_STAMP_SERVER",
                          std::string(c.cert) == "g256" ? notATsa : tsa_->Url("/tsp"));
        provider.SetParam("HASH_ALG_ID", "1.2.643.7.1.1.2.2");
        ASSERT_TRUE(provider.Register(CertDer(c.cert)).Ok());
        const TCallResult r = provider.Sign(CertDer(c.cert), kData, false);
        EXPECT_EQ(static_cast<std::uint32_t>(r.code), c.code) << r.message;
        EXPECT_NE(r.message.find(c.messagePart), std::string::npos) << r.message;
        EXPECT_TRUE(r.output.empty());
    }
}

// The stand-ins keep to their folder and their content type.
TEST_F(CryptoAdapterTest, StandInsServeOnlyWhatTheyShould) {
    // The symlink leads out of the CRL folder to a key file. Together with the hidden file, it
    // must not be served.
    fs::create_symlink(certs_ + "/ca.key", crlDir_ + "/link.crl");
    WriteText(crlDir_ + "/.hidden", "x");
    const auto status = [](const std::string& arguments) {
        return test::Run("curl -s -o /dev/null -w '%{http_code}' " + arguments);
    };
    EXPECT_EQ(status(crlServer_->Url("/ca.crl")), "200");
    for (const char* path : {"/link.crl", "/.hidden", "/..%2Fcerts%2Fca.key", "/missing.crl"}) {
        // --path-as-is stops curl from normalising the encoded ../ before the request is sent, so
        // the server sees the traversal itself.
        EXPECT_EQ(status("--path-as-is '" + crlServer_->Url(path) + "'"), "404") << path;
    }
    EXPECT_EQ(status("--data-binary x -H 'Content-Type: text/plain' " + tsa_->Url("/tsp")), "415");
    // A request that is no TimeStampReq gets a refusal, not a token.
    const std::string answer = Save("refusal.tsr", {});
    test::Run("curl -s --data-binary garbage -H 'Content-Type: application/timestamp-query' -o " +
              answer + " " + tsa_->Url("/tsp"));
    int rc = -1;
    const std::string text = test::Run(OpenSsl() + " ts -reply -in " + answer + " -text 2>&1", &rc);
    EXPECT_NE(text.find("Status: Rejected"), std::string::npos) << text;
    // Removes the files added above so the CRL folder is left as the other tests expect.
    fs::remove(crlDir_ + "/link.crl");
    fs::remove(crlDir_ + "/.hidden");
}

}  // namespace
}  // namespace velm::test
