// Key pairs and certificate requests in the software key store of a temporary home; every
// request is checked with the openssl command line.
#include "quillhost/crypto/NCryptoCertReq.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "platform/Exception.h"
#include "quillhost/wcrypto/CertStoreFolder.h"
#include "quillhost/wcrypto/WCryptoCertCtx.h"
#include "quillhost/wcrypto/WCryptoProv.h"
#include "tests/quillhost/TestSupport.h"

namespace velm {
namespace {

using namespace capi;

// Each test gets its own temporary home, so the software key store, the provider configuration and
// the containers made start empty and disappear afterwards.
class CertRequestTest : public ::testing::Test {
  protected:
    // openssl's verification and text of a request; fails the test when it does not verify.
    std::string VerifiedText(const TBytes& request) {
        const std::string path = FHome.Path() + "/request.der";
        test::WriteText(path, std::string(request.begin(), request.end()));
        int status = -1;
        // "-verify" checks the request's own signature, "2>&1" folds openssl's errors into the
        // returned text, and the name options give the "Subject: CN=...,O=..." form that the cases
        // search for.
        const std::string text =
            test::Run(test::OpenSsl() + " req " + test::Engine() + " -inform DER -in " + path +
                          " -verify -noout -text -nameopt utf8,sep_comma_plus 2>&1",
                      &status);
        EXPECT_EQ(status, 0) << text;
        EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
        // Every request in this file, including the one renewed from the RSA certificate, must be
        // signed with this GOST pair.
        EXPECT_NE(text.find("Signature Algorithm: GOST R 34.11-94 with GOST R 34.10-2001"),
                  std::string::npos)
            << text;
        return text;
    }
    // The error_code overload turns a missing key folder into an empty list instead of an
    // exception, which is what a test expects before any container exists.
    static std::vector<std::string> Containers() {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(KeyContainersFolder(), ec)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }
    // Whether the container's exchange key may be exported.
    static bool KeyExports(const std::string& container) {
        // Opens the named container in the CSP named kCryptoProName with provider type 75.
        TWCryptoHProv prov(container, kCryptoProName, 75, 0);
        HCRYPTKEY key = 0;
        EXPECT_TRUE(CryptGetUserKey(prov.Handle(), AT_KEYEXCHANGE, &key));
        DWORD size = 0;
        // Only the size is asked for (null buffer); that call already succeeds or fails by the
        // key's export permission.
        const bool exported = CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, nullptr, &size) != 0;
        if (!exported) {
            // A refusal must come from the key's state, so any other error code still fails the
            // test.
            EXPECT_EQ(GetLastError(), NTE_BAD_KEY_STATE);
        }
        CryptDestroyKey(key);
        return exported;
    }

    test::TTempHome FHome;
};

struct RequestCase {
    TNameValueList attrs;
    const char* usages;
    bool exportable;
    const char* subject;
    const char* usageText;  // null: no requested extensions
};

TEST_F(CertRequestTest, GeneratesKeyContainerAndVerifiableRequest) {
    // Two providers are configured; the request must settle on kCryptoProName and ignore "Other
    // CSP".
    FHome.SetProviders(test::SoftProviderConfig("Other CSP", 1) +
                       test::SoftProviderConfig(kCryptoProName));
    // First case: the blank item is dropped, "O" without '=' gives an empty O, the padding around
    // " C=RU\t" is trimmed, E becomes emailAddress and the quotes stay; usages are split on ','.
    // Second: ';' and '=' inside a value are kept and usages are split on ';'. Third: no usages
    // gives no extension request at all.
    const RequestCase cases[] = {
        {{"CN=Иванов \"Ваня\"", "  ", "O", " C=RU\t", "E=ivanov@example.ru"},
         "1.3.6.1.5.5.7.3.2,1.2.643.2.2.34.6",
         false,
         "Subject: CN=Иванов \"Ваня\",O=,C=RU,emailAddress=ivanov@example.ru",
         "TLS Web Client Authentication, 1.2.643.2.2.34.6"},
        {{"CN=a;b=c", "OU=Бухгалтерия"},
         "1.3.6.1.5.5.7.3.4;1.3.6.1.5.5.7.3.2",
         true,
         "Subject: CN=a;b=c,OU=Бухгалтерия",
         "E-mail Protection, TLS Web Client Authentication"},
        {{"CN=Без расширений"}, "", false, "Subject: CN=Без расширений", nullptr},
    };
    // "VELM-" followed by an upper-case version-4 GUID (the 4 and the 8 to B nibbles), 5 + 36 = 41
    // characters.
    const std::regex form(
        "VELM-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::vector<std::string> names;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subject);
        TCertRequestResult result;
        // ASSERT stops the test at the first request that fails, since the checks below need its
        // result.
        ASSERT_TRUE(NewCertRequestProc()->GenerateRequest(c.attrs, c.usages, c.exportable, result));
        EXPECT_EQ(result.Id, "");
        EXPECT_EQ(result.KeyContainerName.size(), 41u);
        EXPECT_TRUE(std::regex_match(result.KeyContainerName, form)) << result.KeyContainerName;
        names.push_back(result.KeyContainerName);

        const std::string text = VerifiedText(result.Data);
        EXPECT_NE(text.find(c.subject), std::string::npos) << text;
        EXPECT_NE(text.find("GOST R 34.10-2001"), std::string::npos) << text;
        if (c.usageText != nullptr) {
            EXPECT_NE(text.find("X509v3 Extended Key Usage"), std::string::npos) << text;
            // The trailing "\n" makes the usage list end there, so an extra usage on the same line
            // fails the test.
            EXPECT_NE(text.find(std::string(c.usageText) + "\n"), std::string::npos) << text;
        } else {
            // Without usages openssl prints "(none)" under Attributes, and no X509v3 text may
            // appear anywhere.
            EXPECT_NE(text.find("Attributes:\n            (none)\n"), std::string::npos) << text;
            EXPECT_EQ(text.find("X509v3"), std::string::npos) << text;
        }
        // The exportable argument must decide whether the exchange key can be exported.
        EXPECT_EQ(KeyExports(result.KeyContainerName), c.exportable);
    }
    std::sort(names.begin(), names.end());
    // After sorting, any two equal neighbours would mean a container name was handed out twice.
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
    auto containers = Containers();
    std::sort(containers.begin(), containers.end());
    // The key folder must hold exactly the containers these requests made.
    EXPECT_EQ(containers, names);
}

TEST_F(CertRequestTest, FailuresLeaveNoContainerBehind) {
    // The result is dropped; only whether and how GenerateRequest throws matters.
    const auto request = [](const TNameValueList& attrs, const std::string& usages) {
        TCertRequestResult result;
        NewCertRequestProc()->GenerateRequest(attrs, usages, false, result);
    };
    // No suitable CSP: the candidates are compared exactly.
    FHome.SetProviders(test::SoftProviderConfig("GOST R 34.10-2001 eToken CSP") +
                       test::SoftProviderConfig("infotecs cryptographic service provider"));
    // EOSError is caught first so that an operating-system error is told apart from the plain
    // Exception this case expects.
    try {
        request({"CN=x"}, "");
        ADD_FAILURE();
    } catch (const EOSError&) {
        ADD_FAILURE() << "not an operating-system error";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Необходимый криптопровайдер не установлен");
    }

    // With a usable CSP the failure moves to the subject: the unknown name "XX" must fail the
    // X.500 encoding.
    FHome.SetProviders(test::SoftProviderConfig(kInfotecsName, 2));
    try {
        request({"XX=1"}, "");
        ADD_FAILURE();
    } catch (const EOSError& e) {
        EXPECT_EQ(static_cast<DWORD>(e.ErrorCode()), CRYPT_E_INVALID_X500_STRING);
    }
    // Empty usage items are passed on and fail the encoding after the key was made; the
    // container goes again.
    for (const char* usages : {"1.3.6.1.5.5.7.3.2,,1.2.643.2.2.34.6", "1.3.6.1.5.5.7.3.2;"}) {
        // Both the ",," and the trailing ';' leave an empty usage item.
        EXPECT_THROW(request({"CN=x"}, usages), EOSError) << usages;
    }
    // Not one container may remain, not even from the cases that failed after the key was
    // generated.
    EXPECT_EQ(Containers(), std::vector<std::string>{});
}

TEST_F(CertRequestTest, RenewsWithTheSubjectAndUsagesOfTheCertificate) {
    // The fixture's issuer signs with ViPNet: the Infotecs CSP is needed.
    const TBytes vipnet = test::ReadFixture("gost.der");
    // With only kCryptoProName installed, renewing the ViPNet-issued certificate must fail before
    // anything is made.
    FHome.SetProviders(test::SoftProviderConfig(kCryptoProName));
    TCertRequestResult result;
    try {
        NewCertRequestProc()->RegenerateRequest(vipnet, false, result);
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Необходимый криптопровайдер не установлен");
    }

    FHome.SetProviders(test::SoftProviderConfig(kCryptoProName) +
                       test::SoftProviderConfig(kInfotecsName, 2));
    // gost.der carries extended key usages that must reappear in the request; rsa.der has none, so
    // its request carries no extensions.
    const struct {
        const char* fixture;
        const char* usageText;
    } cases[] = {
        {"gost.der", "TLS Web Client Authentication, E-mail Protection, 1.2.643.2.2.34.6"},
        {"rsa.der", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        const TBytes der = test::ReadFixture(c.fixture);
        ASSERT_TRUE(NewCertRequestProc()->RegenerateRequest(der, true, result));
        const std::string text = VerifiedText(result.Data);
        const TWCertContext certificate(der);
        const CERT_NAME_BLOB& subject = certificate.Context()->pCertInfo->Subject;
        // The certificate's encoded subject must appear byte for byte inside the request, so the
        // name is copied rather than rebuilt from text.
        EXPECT_NE(std::search(result.Data.begin(), result.Data.end(), subject.pbData,
                              subject.pbData + subject.cbData),
                  result.Data.end());
        if (c.usageText != nullptr) {
            EXPECT_NE(text.find(c.usageText), std::string::npos) << text;
        } else {
            EXPECT_NE(text.find("Attributes:\n            (none)\n"), std::string::npos) << text;
            EXPECT_EQ(text.find("X509v3"), std::string::npos) << text;
        }
        EXPECT_TRUE(KeyExports(result.KeyContainerName));
    }

    // Only DER is taken; anything else is no certificate, and nothing is made.
    const std::size_t before = Containers().size();
    const std::string pem = test::ReadText(test::FixturePath("gost.pem"));
    // Three inputs that are not DER: junk, an empty buffer and the PEM text of a valid
    // certificate.
    for (const TBytes& bytes : {TBytes{1, 2, 3}, TBytes{}, TBytes(pem.begin(), pem.end())}) {
        EXPECT_THROW(NewCertRequestProc()->RegenerateRequest(bytes, false, result), EOSError);
    }
    EXPECT_EQ(Containers().size(), before);
}

TEST(KeyContainerNameTest, IsNewEachTime) {
    // Two names made one after the other must differ and have the 41-character form.
    const std::string a = NewKeyContainerName(), b = NewKeyContainerName();
    EXPECT_NE(a, b);
    EXPECT_TRUE(a.starts_with("VELM-"));
    EXPECT_EQ(b.size(), 41u);
}

}  // namespace
}  // namespace velm
