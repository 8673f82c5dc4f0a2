/*
 * Tests the provider and container layer: lookups in the provider configuration, reading user and
 * system config files, key container files and their permissions, key export rules, request
 * signing and encoding helpers. Every test runs in a fresh temporary home held by the fixture. The
 * provider list is set per test through SetProviders. Errors are checked as CryptoAPI codes taken
 * from EOSError through CodeOf, and as the message text.
 */
#include "quillhost/wcrypto/WCryptoProv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/Exception.h"
#include "platform/FileSystem.h"
#include "quillhost/wcrypto/CertStoreFolder.h"
#include "quillhost/wcrypto/ProviderConfig.h"
#include "quillhost/wcrypto/WCryptoCertCtx.h"
#include "tests/quillhost/TestSupport.h"

namespace velm {
namespace {

using namespace capi;

// The provider type passed for the GOST providers in these tests.
constexpr DWORD kGostType = 75;

class WCryptoProvTest : public ::testing::Test {
  protected:
    // Created anew for each test, so provider settings written with SetProviders do not leak
    // between tests.
    test::TTempHome FHome;
};

unsigned ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Only the permission bits are kept, so the result compares directly with values such as 0700.
    return st.st_mode & 0777;
}

// The CryptoAPI code of an EOSError thrown by `body`, or 0.
template <class Body>
DWORD CodeOf(const Body& body, std::string* message = nullptr) {
    // Returns 0 when body does not throw. Exceptions other than EOSError pass through to the test.
    try {
        body();
    } catch (const EOSError& e) {
        if (message != nullptr) {
            *message = e.Message();
        }
        return static_cast<DWORD>(e.ErrorCode());
    }
    return 0;
}

TEST_F(WCryptoProvTest, LookupsFollowTheConfigurationInItsOrder) {
    std::string name;
    // Starts from a non-zero type to show that a failed lookup resets both outputs.
    DWORD type = 1;
    EXPECT_FALSE(IsCryptoProviderInstalled());
    EXPECT_FALSE(FindInstalledProvider({kCryptoProName}, name, type));
    EXPECT_EQ(name, "");
    EXPECT_EQ(type, 0u);
    // EOSError is caught first, so an operating-system error counts as a failure instead of
    // reaching the general handler. The missing provider must be a plain Exception with the
    // Russian message.
    try {
        CheckInstalledProvider({kCryptoProName, kInfotecsName}, name, type);
        ADD_FAILURE();
    } catch (const EOSError&) {
        ADD_FAILURE() << "not an operating-system error";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Необходимый криптопровайдер не установлен");
    }

    // A name differing only in letter case does not match.
    FHome.SetProviders(
        test::SoftProviderConfig("crypto-pro gost r 34.10-2001 cryptographic service provider"));
    EXPECT_FALSE(IsCryptoProviderInstalled());

    FHome.SetProviders(test::SoftProviderConfig("Other CSP", 1) +
                       test::SoftProviderConfig(kInfotecsName, 2) +
                       test::SoftProviderConfig(kCryptoProName, kGostType));
    EXPECT_TRUE(IsCryptoProviderInstalled());
    // The enumeration order decides, not the order of the candidates.
    CheckInstalledProvider({kCryptoProName, kInfotecsName}, name, type);
    EXPECT_EQ(name, kInfotecsName);
    EXPECT_EQ(type, 2u);

    TEnumProvidersState state;
    std::vector<std::string> all;
    // The state carries the position between calls, and iteration stops when EnumProviders returns
    // false.
    while (EnumProviders(state, name, type)) {
        all.push_back(name);
    }
    EXPECT_EQ(all, (std::vector<std::string>{"Other CSP", kInfotecsName, kCryptoProName}));
}

TEST_F(WCryptoProvTest, UserConfigurationComesBeforeTheSystemOne) {
    const std::string user = FHome.Path() + "/user.conf", system = FHome.Path() + "/system.conf";
    // The user file holds a comment line and an Engine key. The system file defines B again with
    // another backend.
    test::WriteText(user,
                    "; comment\n" + test::SoftProviderConfig("B", 80) + "Engine=/x/gost.so\n");
    test::WriteText(system, test::SoftProviderConfig("A") + "[B]\nType=75\nBackend=other\n");
    // A missing file is skipped. B keeps its user-file settings, so the system entry with the same
    // name is dropped, and A gets the default backend "softgost".
    const auto list = ReadProviderConfig({user, system, FHome.Path() + "/missing.conf"});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].Name, "B");
    EXPECT_EQ(list[0].Type, 80u);
    EXPECT_EQ(list[0].Engine, "/x/gost.so");
    EXPECT_EQ(list[1].Name, "A");
    EXPECT_EQ(list[1].Backend, "softgost");
}

TEST_F(WCryptoProvTest, ContainersKeepTheirKeysPrivateAndReportCryptoApiCodes) {
    FHome.SetProviders(test::SoftProviderConfig(kCryptoProName));
    {
        // The scope closes the provider before the files are checked. GenKey with AT_KEYEXCHANGE
        // creates exchange.key.
        TWCryptoHProv prov("VELM-test", kCryptoProName, kGostType, CRYPT_NEWKEYSET);
        prov.GenKey(AT_KEYEXCHANGE, 0);
    }
    const std::string folder = KeyContainersFolder() + "/VELM-test";
    EXPECT_EQ(ModeOf(KeyContainersFolder()), 0700u);
    EXPECT_EQ(ModeOf(folder), 0700u);
    EXPECT_EQ(ModeOf(folder + "/exchange.key"), 0600u);

    std::string message;
    // Creating an existing container again gives NTE_EXISTS. The message starts with the code in
    // signed decimal (0x8009000F read as signed is -2146893809) and the system text.
    EXPECT_EQ(CodeOf([] { TWCryptoHProv("VELM-test", kCryptoProName, kGostType, CRYPT_NEWKEYSET); },
                     &message),
              NTE_EXISTS);
    EXPECT_TRUE(message.starts_with("System Error.  Code: -2146893809.\r\nObject already exists."))
        << message;
    // Context lines follow "\r\r": what failed, the provider with the flags in hex ($08 here), and
    // the container name.
    EXPECT_TRUE(message.ends_with(
        "\r\rНевозможно получить контекст контейнера\rProvider: " + std::string(kCryptoProName) +
        " ($08)\rKey container name: VELM-test"))
        << message;

    // Opening a container that does not exist with flags 0 gives NTE_BAD_KEYSET, and the flags
    // print as $00.
    EXPECT_EQ(CodeOf([] { TWCryptoHProv("VELM-none", kCryptoProName, kGostType, 0); }, &message),
              NTE_BAD_KEYSET);
    EXPECT_TRUE(message.ends_with(" ($00)\rKey container name: VELM-none")) << message;

    // Only the CryptoPro provider is configured, so a verify context on the Infotecs one fails.
    // With no container, the message ends after the flags.
    EXPECT_EQ(
        CodeOf([] { TWCryptoHProv("", kInfotecsName, kGostType, CRYPT_VERIFYCONTEXT); }, &message),
        NTE_KEYSET_NOT_DEF);
    EXPECT_TRUE(message.ends_with("\r\rНевозможно получить контекст криптопровайдера\rProvider: " +
                                  std::string(kInfotecsName) + " ($F0000000)"))
        << message;

    // A container name cannot leave the key folder.
    { TWCryptoHProv odd("../x/y", kCryptoProName, kGostType, CRYPT_NEWKEYSET); }
    // The leading '.' becomes %2E and each '/' becomes %2F, while the second '.' stays. The name
    // thus stays one folder inside the key folder.
    EXPECT_TRUE(DirectoryExists(KeyContainersFolder() + "/%2E.%2Fx%2Fy"));
}

TEST_F(WCryptoProvTest, NonExportableKeysRefuseExport) {
    FHome.SetProviders(test::SoftProviderConfig(kCryptoProName));
    // Each setting uses its own container, since CRYPT_NEWKEYSET fails on an existing name.
    for (const bool exportable : {false, true}) {
        const std::string container = exportable ? "exp" : "noexp";
        TWCryptoHProv prov(container, kCryptoProName, kGostType, CRYPT_NEWKEYSET);
        prov.GenKey(AT_KEYEXCHANGE, exportable ? CRYPT_EXPORTABLE : 0);
        HCRYPTKEY key = 0;
        ASSERT_TRUE(CryptGetUserKey(prov.Handle(), AT_KEYEXCHANGE, &key));
        DWORD size = 0;
        // The size query passes a null buffer. The public blob is always exported, and the private
        // blob only when the key was made with CRYPT_EXPORTABLE; otherwise the error is
        // NTE_BAD_KEY_STATE.
        EXPECT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &size));
        EXPECT_EQ(CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, nullptr, &size) != 0, exportable);
        if (!exportable) {
            EXPECT_EQ(GetLastError(), NTE_BAD_KEY_STATE);
        }
        CryptDestroyKey(key);
        // Only the exchange key was generated, so asking for the signature key gives NTE_NO_KEY.
        EXPECT_FALSE(CryptGetUserKey(prov.Handle(), AT_SIGNATURE, &key));
        EXPECT_EQ(GetLastError(), NTE_NO_KEY);
    }
}

// Builds and signs a request as key generation does, and checks it with openssl.
TEST_F(WCryptoProvTest, SignedRequestVerifiesWithOpenSsl) {
    FHome.SetProviders(test::SoftProviderConfig(kCryptoProName));
    for (const bool withEku : {true, false}) {
        TWCryptoHProv prov(withEku ? "req1" : "req2", kCryptoProName, kGostType, CRYPT_NEWKEYSET);
        prov.GenKey(AT_KEYEXCHANGE, CRYPT_EXPORTABLE);
        const TWCryptoBlob subject = TWCertContext::StrToName(
            StringsToRDNStr({"CN=Иванов Иван", "O=ООО \"Ромашка\"", "C=RU", "E=ivanov@example.ru"}),
            CERT_X500_NAME_STR);
        std::vector<TWCertAttribute> attrs;
        if (withEku) {
            attrs.push_back(EncodeExtentions({EncodeEnhKeyUsage(
                kX509Pkcs7Encoding, {"1.3.6.1.5.5.7.3.2", "1.2.643.2.2.34.6"})}));
        }
        // recs are shallow copies of each attribute's CRYPT_ATTRIBUTE, whose pointers refer to
        // data held elsewhere. attrs therefore stays alive until signing is done.
        std::vector<CRYPT_ATTRIBUTE> recs;
        for (const auto& a : attrs) {
            recs.push_back(a.Rec());
        }
        const TBytes keyInfo = prov.ExportPublicKeyInfo(AT_KEYEXCHANGE, kX509Pkcs7Encoding);
        CERT_REQUEST_INFO info{};
        info.dwVersion = 0;
        info.Subject = subject.Blob();
        // info points into keyInfo's buffer read as CERT_PUBLIC_KEY_INFO, so keyInfo must outlive
        // every use of info.
        info.SubjectPublicKeyInfo = *reinterpret_cast<const CERT_PUBLIC_KEY_INFO*>(keyInfo.data());
        info.cAttribute = static_cast<DWORD>(recs.size());
        info.rgAttribute = recs.empty() ? nullptr : recs.data();
        // The signature algorithm is given by OID with empty parameters.
        CRYPT_ALGORITHM_IDENTIFIER alg{const_cast<char*>("1.2.643.2.2.3"), {0, nullptr}};
        const TBytes request = prov.SignAndEncodeCertificate(
            AT_KEYEXCHANGE, kX509Pkcs7Encoding, X509_CERT_REQUEST_TO_BE_SIGNED, &info, alg);

        // Each request is signed anew (GOST signatures are randomised), even with equal input.
        EXPECT_NE(prov.SignAndEncodeCertificate(AT_KEYEXCHANGE, kX509Pkcs7Encoding,
                                                X509_CERT_REQUEST_TO_BE_SIGNED, &info, alg),
                  request);

        const std::string path = FHome.Path() + "/req.der";
        test::WriteText(path, std::string(request.begin(), request.end()));
        // Starts at -1, so a status that Run never sets cannot pass as 0.
        int status = -1;
        const std::string text =
            test::Run(test::OpenSsl() + " req " + test::Engine() + " -inform DER -in " + path +
                          " -verify -noout -text -nameopt utf8,sep_comma_plus 2>&1",
                      &status);
        EXPECT_EQ(status, 0) << text;
        EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
        EXPECT_NE(text.find("Subject: CN=Иванов Иван,O=ООО \"Ромашка\",C=RU,"
                            "emailAddress=ivanov@example.ru"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("GOST R 34.10-2001"), std::string::npos) << text;
        // The key-usage line must appear only when the extension attribute was added.
        EXPECT_EQ(text.find("TLS Web Client Authentication, 1.2.643.2.2.34.6") != std::string::npos,
                  withEku)
            << text;
    }
}

TEST_F(WCryptoProvTest, EncodingRecordsSurviveCopies) {
    std::vector<TWCertExtension> exts;
    for (int i = 0; i < 20; ++i) {  // reallocations move the records
        exts.push_back(EncodeEnhKeyUsage(kX509Pkcs7Encoding, {"1.2.3." + std::to_string(i)}));
    }
    // The copy is taken after the vector has reallocated several times. Its record must still
    // point to live data.
    const TWCertExtension copy = exts[7];
    EXPECT_STREQ(copy.Rec().pszObjId, "2.5.29.37");
    EXPECT_FALSE(copy.Rec().fCritical);
    EXPECT_EQ(DecodeEnhKeyUsage(copy.Rec()), (std::vector<std::string>{"1.2.3.7"}));
    const TWCertAttribute attr = EncodeExtentions(exts);
    TWCertAttribute other;
    other = attr;
    // The attribute carries the OID for a list of extensions and holds them all as a single value.
    EXPECT_STREQ(other.Rec().pszObjId, "1.3.6.1.4.1.311.2.1.14");
    ASSERT_EQ(other.Rec().cValue, 1u);
    TWCryptoBlob decoded;
    // The decoded structure lives inside decoded, so list is valid only while decoded exists.
    const auto* list = decoded.DecodeAs<CERT_EXTENSIONS>(kX509Pkcs7Encoding, X509_EXTENSIONS,
                                                         other.Rec().rgValue[0].pbData,
                                                         other.Rec().rgValue[0].cbData);
    // All 20 extensions survive in order, so the last one holds the OID built with i = 19.
    ASSERT_EQ(list->cExtension, 20u);
    EXPECT_EQ(DecodeEnhKeyUsage(list->rgExtension[19]), (std::vector<std::string>{"1.2.3.19"}));

    const std::uint8_t bytes[] = {0x0A, 0xFF};
    // Bytes print as upper-case hex with the separator between them. The true flag reverses the
    // byte order, and a length of 0 gives an empty string.
    EXPECT_EQ(BytesToHexStr(bytes, 2, ":"), "0A:FF");
    EXPECT_EQ(BytesToHexStr(bytes, 2, ":", true), "FF:0A");
    EXPECT_EQ(BytesToHexStr(bytes, 0), "");
    // An empty OID in the usage list is passed on and fails the encoding.
    EXPECT_THROW(EncodeEnhKeyUsage(kX509Pkcs7Encoding, {"1.2.3", ""}), EOSError);
}

}  // namespace
}  // namespace velm
