#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "codec/Base64.h"
#include "platform/Exception.h"
#include "platform/TextCase.h"
#include "quillhost/wcrypto/CertStoreFolder.h"
#include "quillhost/wcrypto/SoftKeyStore.h"
#include "quillhost/wcrypto/WCryptoCertCtx.h"
#include "quillhost/wcrypto/WCryptoProv.h"
#include "tests/quillhost/TestSupport.h"

namespace velm {
namespace {

using namespace capi;

class CertStoreTest : public ::testing::Test {
  protected:
    void SetUp() override { FHome.SetProviders(test::SoftProviderConfig(kCryptoProName)); }
    test::TTempHome FHome;
};

TEST_F(CertStoreTest, EnumeratesInThumbprintOrderWithKeyLinks) {
    const TBytes own =
        test::IssueCertificateForNewContainer(FHome.Path(), kCryptoProName, "VELM-A", "Владелец");
    const std::string ownThumb = AddToCertStore("MY", own);
    const std::string rsaThumb = AddToCertStore("MY", test::ReadFixture("rsa.der"));
    AddToCertStore("MY", test::ReadFixture("gost.der"));
    SetCertKeyLink("MY", ownThumb, TCertKeyLink{"VELM-A", kCryptoProName, 75, AT_KEYEXCHANGE});
    // A link to a container that does not hold the certificate's key gives no private key.
    SetCertKeyLink("MY", rsaThumb, TCertKeyLink{"VELM-A", kCryptoProName, 75, AT_KEYEXCHANGE});

    std::vector<std::unique_ptr<TWCertContext>> kept;
    {
        auto store = TWCertHStore::CreateSystem("MY");
        PCCERT_CONTEXT ctx = nullptr;
        while (store->EnumCertificatesInStore(ctx)) {
            kept.push_back(
                std::make_unique<TWCertContext>(CertDuplicateCertificateContext(ctx), true));
        }
    }  // the store is closed; the duplicates stay valid
    ASSERT_EQ(kept.size(), 3u);
    std::vector<std::string> thumbs;
    for (const auto& cert : kept) {
        BYTE hash[20];
        DWORD size = sizeof hash;
        ASSERT_TRUE(CertGetCertificateContextProperty(cert->Context(), CERT_SHA1_HASH_PROP_ID, hash,
                                                      &size));
        thumbs.push_back(BytesToHexStr(hash, size));
        EXPECT_EQ(cert->HasPrivateKey(), thumbs.back() == ownThumb) << cert->GetSubjectName();
    }
    EXPECT_TRUE(std::is_sorted(thumbs.begin(), thumbs.end()));
    for (const auto& cert : kept) {
        if (cert->HasPrivateKey()) {
            EXPECT_EQ(cert->GetSubjectName(), "Владелец");
            DWORD size = 0;
            ASSERT_TRUE(CertGetCertificateContextProperty(
                cert->Context(), CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
            std::vector<BYTE> buffer(size);
            ASSERT_TRUE(CertGetCertificateContextProperty(
                cert->Context(), CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size));
            const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
            EXPECT_STREQ(info->pwszContainerName, "VELM-A");
            EXPECT_STREQ(info->pwszProvName, kCryptoProName);
            EXPECT_EQ(info->dwKeySpec, AT_KEYEXCHANGE);
        }
    }

    EXPECT_TRUE(RemoveFromCertStore("MY", FoldCase(rsaThumb)));
    EXPECT_FALSE(RemoveFromCertStore("MY", rsaThumb));
    EXPECT_EQ(ReadCertStore("MY").size(), 2u);
}

TEST_F(CertStoreTest, EmptyStoreAndBadNames) {
    auto store = TWCertHStore::CreateSystem("MY");
    PCCERT_CONTEXT ctx = nullptr;
    EXPECT_FALSE(store->EnumCertificatesInStore(ctx));
    EXPECT_THROW(TWCertHStore::CreateSystem("../MY"), EOSError);
    EXPECT_THROW(AddToCertStore("MY", TBytes{1, 2, 3}), EOSError);
    EXPECT_THROW(RemoveFromCertStore("MY", "../x"), EOSError);
    // A file that is no certificate of the store is skipped, not fatal.
    test::WriteText(CertStoreFolder("MY") + "/" + std::string(40, 'A') + ".cer", "junk");
    EXPECT_TRUE(ReadCertStore("MY").empty());
}

std::string Tool(const std::string& args, int* status) {
    return test::Run(std::string(VELM_CERTSTORE_TOOL) + " " + args + " 2>&1", status);
}

TEST_F(CertStoreTest, ToolImportsListsLinksAndRemoves) {
    const TBytes own =
        test::IssueCertificateForNewContainer(FHome.Path(), kCryptoProName, "VELM-B", "Сидоров");
    const std::string ownPem = FHome.Path() + "/own.pem";
    test::WriteText(ownPem, "-----BEGIN CERTIFICATE-----\n" + Base64Encode(own, true) +
                                "\n-----END CERTIFICATE-----\n");
    const std::string rsaBase64 = FHome.Path() + "/rsa.b64";
    const TBytes rsa = test::ReadFixture("rsa.der");
    test::WriteText(rsaBase64, Base64Encode(rsa, false));
    const std::string junk = FHome.Path() + "/junk.der";
    test::WriteText(junk, "not a certificate");

    int status = -1;
    std::string out = Tool("import " + ownPem, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("linked to VELM-B"), std::string::npos) << out;
    const std::string ownThumb = out.substr(0, 40);
    out = Tool("import " + rsaBase64, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("linked"), std::string::npos) << out;
    const std::string rsaThumb = out.substr(0, 40);
    out = Tool("import " + test::FixturePath("gost.der"), &status);
    EXPECT_EQ(status, 0) << out;

    // A file that is no certificate is named, and said to be none in words; a PEM block whose
    // text is no certificate is told the same way.
    const std::string badPem = FHome.Path() + "/bad.pem";
    test::WriteText(badPem, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    for (const std::string& file : {junk, badPem}) {
        out = Tool("import " + file, &status);
        EXPECT_EQ(status, 1) << out;
        EXPECT_EQ(out, "velm-certstore: " + file + ": не сертификат X.509 (DER или PEM)\n");
    }

    out = Tool("list", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find(ownThumb), std::string::npos) << out;
    EXPECT_NE(out.find("Сидоров\n    Issuer: Тестовый УЦ"), std::string::npos) << out;
    EXPECT_NE(out.find("Key:    VELM-B (" + std::string(kCryptoProName) + ")\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Serial: 0102AB\n    Key:    none"), std::string::npos) << out;

    out = Tool("link " + rsaThumb + " VELM-B", &status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("does not hold the key"), std::string::npos) << out;
    out = Tool("unlink " + ownThumb, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(Tool("list", &status).find("Сидоров\n    Issuer: Тестовый УЦ\n    Serial: "),
              std::string::npos);
    out = Tool("link " + ownThumb + " VELM-B", &status);
    EXPECT_EQ(status, 0) << out;
    out = Tool("remove " + rsaThumb, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(Tool("list", &status).find(rsaThumb), std::string::npos);
    Tool("remove " + rsaThumb, &status);
    EXPECT_EQ(status, 1);
    Tool("frobnicate", &status);
    EXPECT_EQ(status, 2);
}

// Key pairs made by openssl (2001 and 2012) go into containers; the certificate then links to
// them and the store reads the key back. A second import, a non-key and an RSA key are refused
// without leaving anything behind.
TEST_F(CertStoreTest, ToolImportsKeyPairsMadeByOpenssl) {
    const std::string key512 = FHome.Path() + "/k512.pem", key2001 = FHome.Path() + "/k2001.der";
    const std::string cert512 = FHome.Path() + "/c512.pem";
    int status = -1;
    std::string out = test::Run(
        test::OpenSsl() + " genpkey " + test::Engine() +
            " -algorithm gost2012_512 -pkeyopt paramset:A -out " + key512 + " && " +
            test::OpenSsl() + " req " + test::Engine() + " -new -x509 -key " + key512 +
            " -subj /CN=k512 -out " + cert512 + " && " + test::OpenSsl() + " genpkey " +
            test::Engine() + " -algorithm gost2001 -pkeyopt paramset:A -outform DER -out " +
            key2001 + " 2>&1",
        &status);
    ASSERT_EQ(status, 0) << out;
    out = Tool("import-key " + key512 + " K-512 --keyspec signature", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("PRIVATE"), std::string::npos);
    out = Tool("import-key " + key2001 + " K-2001 --exportable", &status);
    EXPECT_EQ(status, 0) << out;
    const std::string folder = FHome.Path() + "/data/velm/KeyContainers/";
    struct stat st {};
    ASSERT_EQ(::stat((folder + "K-512/signature.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    out = Tool("import " + cert512, &status);
    EXPECT_NE(out.find("linked to K-512"), std::string::npos) << out;
    EVP_PKEY* key = softkey::LoadPrivateKey("K-512", AT_SIGNATURE);
    EXPECT_NE(key, nullptr);
    EVP_PKEY_free(key);

    out = Tool("import-key " + key512 + " K-512 --keyspec signature", &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("Code: -2146893809."), std::string::npos) << out;  // NTE_EXISTS
    const std::string junk = FHome.Path() + "/junk.pem";
    test::WriteText(junk, "no key here");
    out = Tool("import-key " + junk + " K-junk", &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("Code: -2146893819."), std::string::npos) << out;  // NTE_BAD_DATA
    out = Tool("import-key " + test::FixturePath("rsa.key") + " K-rsa", &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("Code: -2146893816."), std::string::npos) << out;  // NTE_BAD_ALGID
    EXPECT_EQ(ListKeyContainers(), (std::vector<std::string>{"K-2001", "K-512"}));
}

}  // namespace
}  // namespace velm
