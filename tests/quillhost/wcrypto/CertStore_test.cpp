/*
 * Tests the certificate store and its command-line tool against a temporary home whose providers
 * map kCryptoProName to the soft key store. The fixture is built anew for each test, so each one
 * starts with an empty store and no key containers. The first tests add, link and enumerate
 * certificates through the library calls directly. The later ones run the tool binary through a
 * shell, judging it by exit status and output text, and check the container files it writes with
 * the openssl command line.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "platform/Exception.h"
#include "platform/TextCase.h"
#include "quillhost/wcrypto/Base64.h"
#include "quillhost/wcrypto/CertStoreFolder.h"
#include "quillhost/wcrypto/Secret.h"
#include "quillhost/wcrypto/SoftKeyStore.h"
#include "quillhost/wcrypto/WCryptoCertCtx.h"
#include "quillhost/wcrypto/WCryptoProv.h"
#include "tests/quillhost/TestSupport.h"

namespace velm {
namespace {

using namespace capi;
namespace fs = std::filesystem;

class CertStoreTest : public ::testing::Test {
  protected:
    // Providers must be set before any store or container call, because every call in the tests
    // resolves kCryptoProName through this configuration.
    void SetUp() override { FHome.SetProviders(test::SoftProviderConfig(kCryptoProName)); }
    // The per-test home: all store folders and key containers live under Path(), so nothing
    // carries over between tests.
    test::TTempHome FHome;
};

TEST_F(CertStoreTest, EnumeratesInThumbprintOrderWithKeyLinks) {
    // Makes the container VELM-A holding a fresh key, so that exactly one of the three
    // certificates has its private key somewhere.
    const TBytes own =
        test::IssueCertificateForNewContainer(FHome.Path(), kCryptoProName, "VELM-A", "Владелец");
    // The returned thumbprint has the same form as BytesToHexStr of the SHA-1 hash, which the
    // comparison below relies on.
    const std::string ownThumb = AddToCertStore("MY", own);
    const std::string rsaThumb = AddToCertStore("MY", test::ReadFixture("rsa.der"));
    AddToCertStore("MY", test::ReadFixture("gost.der"));
    // Only this link names the container that really holds the certificate's key.
    SetCertKeyLink("MY", ownThumb, TCertKeyLink{"VELM-A", kCryptoProName, 75, AT_KEYEXCHANGE});
    // A link to a container that does not hold the certificate's key gives no private key.
    SetCertKeyLink("MY", rsaThumb, TCertKeyLink{"VELM-A", kCryptoProName, 75, AT_KEYEXCHANGE});

    // Duplicates taken during enumeration are kept here so they can be inspected after the store
    // object is destroyed.
    std::vector<std::unique_ptr<TWCertContext>> kept;
    {
        auto store = TWCertHStore::CreateSystem("MY");
        PCCERT_CONTEXT ctx = nullptr;
        // ctx starts null and each call moves it to the next certificate; a false return ends the
        // loop, and on an empty store the first call already returns false.
        while (store->EnumCertificatesInStore(ctx)) {
            kept.push_back(
                std::make_unique<TWCertContext>(CertDuplicateCertificateContext(ctx), true));
        }
    }  // the store is closed; the duplicates stay valid
    // Own certificate, RSA fixture and GOST fixture; the GOST one has no link at all.
    ASSERT_EQ(kept.size(), 3u);
    std::vector<std::string> thumbs;
    for (const auto& cert : kept) {
        // A SHA-1 hash is 20 bytes; size goes in as the buffer size and comes back as the length
        // written.
        BYTE hash[20];
        DWORD size = sizeof hash;
        ASSERT_TRUE(CertGetCertificateContextProperty(cert->Context(), CERT_SHA1_HASH_PROP_ID, hash,
                                                      &size));
        thumbs.push_back(BytesToHexStr(hash, size));
        // The RSA certificate is linked too, yet reports no private key: a link counts only when
        // the container's key matches the certificate.
        EXPECT_EQ(cert->HasPrivateKey(), thumbs.back() == ownThumb) << cert->GetSubjectName();
    }
    // Enumeration follows ascending hex thumbprint order, not the order of adding.
    EXPECT_TRUE(std::is_sorted(thumbs.begin(), thumbs.end()));
    for (const auto& cert : kept) {
        if (cert->HasPrivateKey()) {
            EXPECT_EQ(cert->GetSubjectName(), "Владелец");
            // Two-call pattern: the first call with a null buffer only reports the size the
            // property needs.
            DWORD size = 0;
            ASSERT_TRUE(CertGetCertificateContextProperty(
                cert->Context(), CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
            std::vector<BYTE> buffer(size);
            ASSERT_TRUE(CertGetCertificateContextProperty(
                cert->Context(), CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size));
            const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
            // The key provider info carries the link's container, provider and key spec as set
            // above.
            EXPECT_STREQ(info->pwszContainerName, "VELM-A");
            EXPECT_STREQ(info->pwszProvName, kCryptoProName);
            EXPECT_EQ(info->dwKeySpec, AT_KEYEXCHANGE);
        }
    }

    // Removal matches the thumbprint regardless of case; a second removal reports false instead of
    // throwing.
    EXPECT_TRUE(RemoveFromCertStore("MY", FoldCase(rsaThumb)));
    EXPECT_FALSE(RemoveFromCertStore("MY", rsaThumb));
    EXPECT_EQ(ReadCertStore("MY").size(), 2u);
}

TEST_F(CertStoreTest, EmptyStoreAndBadNames) {
    // A store that was never written to opens and enumerates nothing.
    auto store = TWCertHStore::CreateSystem("MY");
    PCCERT_CONTEXT ctx = nullptr;
    EXPECT_FALSE(store->EnumCertificatesInStore(ctx));
    // Names that would leave the store folder are refused with EOSError, as are bytes that are no
    // certificate.
    EXPECT_THROW(TWCertHStore::CreateSystem("../MY"), EOSError);
    EXPECT_THROW(AddToCertStore("MY", TBytes{1, 2, 3}), EOSError);
    EXPECT_THROW(RemoveFromCertStore("MY", "../x"), EOSError);
    // A file that is no certificate of the store is skipped, not fatal.
    test::WriteText(CertStoreFolder("MY") + "/" + std::string(40, 'A') + ".cer", "junk");
    // The file name has the shape of a thumbprint, but its content does not parse, so reading
    // skips it.
    EXPECT_TRUE(ReadCertStore("MY").empty());
}

// stderr is merged into the captured text so error codes and messages can be searched; status gets
// the tool's exit status.
std::string Tool(const std::string& args, int* status) {
    return test::Run(std::string(VELM_CERTSTORE_TOOL) + " " + args + " 2>&1", status);
}

TEST_F(CertStoreTest, ToolImportsListsLinksAndRemoves) {
    const TBytes own =
        test::IssueCertificateForNewContainer(FHome.Path(), kCryptoProName, "VELM-B", "Сидоров");
    // The same tool accepts a PEM file, bare Base64 text and a DER fixture; each import form is
    // exercised once.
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
    // Each successful import prints the 40-character thumbprint first.
    const std::string ownThumb = out.substr(0, 40);
    out = Tool("import " + rsaBase64, &status);
    EXPECT_EQ(status, 0) << out;
    // No container holds the RSA key, so the import reports no link.
    EXPECT_EQ(out.find("linked"), std::string::npos) << out;
    const std::string rsaThumb = out.substr(0, 40);
    out = Tool("import " + test::FixturePath("gost.der"), &status);
    EXPECT_EQ(status, 0) << out;

    out = Tool("import " + junk, &status);
    // A failing command exits with 1 and prints the error as "Code: N."; an unknown command exits
    // with 2 further down.
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("Code: -2146881269."), std::string::npos) << out;  // ASN.1 bad tag

    out = Tool("list", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find(ownThumb), std::string::npos) << out;
    EXPECT_NE(out.find("Сидоров\n    Issuer: Тестовый УЦ"), std::string::npos) << out;
    EXPECT_NE(out.find("Key:    VELM-B (" + std::string(kCryptoProName) + ")\n"), std::string::npos)
        << out;
    // A certificate without a link shows the line "Key:    none" after its serial.
    EXPECT_NE(out.find("Serial: 0102AB\n    Key:    none"), std::string::npos) << out;

    // link checks that the container really holds the certificate's key before writing the link.
    out = Tool("link " + rsaThumb + " VELM-B", &status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("does not hold the key"), std::string::npos) << out;
    out = Tool("unlink " + ownThumb, &status);
    EXPECT_EQ(status, 0) << out;
    // After unlink the certificate is still listed, only without its key line.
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
    // One key as PEM and one as DER, so both input encodings of import-key are exercised.
    const std::string key512 = FHome.Path() + "/k512.pem", key2001 = FHome.Path() + "/k2001.der";
    const std::string cert512 = FHome.Path() + "/c512.pem";
    int status = -1;
    // The commands are chained with &&, so a non-zero status means one of the key or certificate
    // steps failed.
    std::string out = test::Run(
        test::OpenSsl() + " genpkey " + test::Engine() +
            " -algorithm gost2012_512 -pkeyopt paramset:A -out " + key512 + " && " +
            test::OpenSsl() + " req " + test::Engine() + " -new -x509 -key " + key512 +
            " -subj /CN=k512 -out " + cert512 + " && " + test::OpenSsl() + " genpkey " +
            test::Engine() + " -algorithm gost2001 -pkeyopt paramset:A -outform DER -out " +
            key2001 + " 2>&1",
        &status);
    ASSERT_EQ(status, 0) << out;
    out = Tool("import-key " + key512 + " K-512 --keyspec signature --no-password", &status);
    EXPECT_EQ(status, 0) << out;
    // Nothing of the private key is echoed to the output.
    EXPECT_EQ(out.find("PRIVATE"), std::string::npos);
    out = Tool("import-key " + key2001 + " K-2001 --exportable --no-password", &status);
    EXPECT_EQ(status, 0) << out;
    const std::string folder = FHome.Path() + "/data/velm/KeyContainers/";
    struct stat st {};
    // The signature key spec is stored as signature.key in the container folder, readable by the
    // owner only.
    ASSERT_EQ(::stat((folder + "K-512/signature.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    out = Tool("import " + cert512, &status);
    // Importing the certificate alone finds the container whose key matches and links it.
    EXPECT_NE(out.find("linked to K-512"), std::string::npos) << out;
    EVP_PKEY* key = softkey::LoadPrivateKey("K-512", AT_SIGNATURE);
    EXPECT_NE(key, nullptr);
    EVP_PKEY_free(key);

    // A container that already exists is refused; neither it nor the refused K-junk and K-rsa
    // leave a folder, so only the two good containers are listed.
    out = Tool("import-key " + key512 + " K-512 --keyspec signature --no-password", &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("Code: -2146893809."), std::string::npos) << out;  // NTE_EXISTS
    const std::string junk = FHome.Path() + "/junk.pem";
    test::WriteText(junk, "no key here");
    out = Tool("import-key " + junk + " K-junk --no-password", &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("Code: -2146893819."), std::string::npos) << out;  // NTE_BAD_DATA
    out = Tool("import-key " + test::FixturePath("rsa.key") + " K-rsa --no-password", &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("Code: -2146893816."), std::string::npos) << out;  // NTE_BAD_ALGID
    EXPECT_EQ(ListKeyContainers(), (std::vector<std::string>{"K-2001", "K-512"}));
}

// A container holds its key as a PKCS#8 EncryptedPrivateKeyInfo that openssl opens with the
// password and not without; protect and passwd change the protection, import-key encrypts.
TEST_F(CertStoreTest, ToolEncryptsContainersThatOpensslOpensWithThePassword) {
    const std::string key = FHome.Path() + "/k.pem";
    int status = -1;
    std::string out =
        test::Run(test::OpenSsl() + " genpkey " + test::Engine() +
                      " -algorithm gost2001 -pkeyopt paramset:A -out " + key + " 2>&1",
                  &status);
    ASSERT_EQ(status, 0) << out;
    const std::string folder = FHome.Path() + "/data/velm/KeyContainers/";
    // Writes the given password lines to a file under the home and returns its path.
    const auto pwFile = [&](const std::string& name, const std::string& lines) {
        const std::string path = FHome.Path() + "/" + name;
        test::WriteText(path, lines);
        return path;
    };
    // Opens the key file with openssl; the exit status.
    const auto opens = [&](const std::string& container, const std::string& password) {
        int rc = -1;
        test::Run(test::OpenSsl() + " pkey " + test::Engine() + " -in " + folder + container +
                      "/exchange.key -passin pass:" + password + " -noout 2>&1",
                  &rc);
        return rc == 0;
    };
    const auto parsed = [&](const std::string& container) {
        // sed drops any text before the PEM block so that asn1parse reads only the encoded key.
        return test::Run("sed -n '/-----BEGIN/,$p' " + folder + container + "/exchange.key | " +
                         test::OpenSsl() + " asn1parse 2>&1");
    };

    out = Tool("import-key " + key + " K-new --password-file " + pwFile("p1", "первый\n"), &status);
    ASSERT_EQ(status, 0) << out;
    const std::string asn1 = parsed("K-new");
    EXPECT_NE(asn1.find(":PBES2"), std::string::npos) << asn1;
    EXPECT_NE(asn1.find(":PBKDF2"), std::string::npos) << asn1;
    EXPECT_NE(asn1.find(":hmacWithSHA256"), std::string::npos) << asn1;
    EXPECT_NE(asn1.find(":aes-256-cbc"), std::string::npos) << asn1;
    // The stored file has no plaintext PKCS#8 header.
    EXPECT_EQ(test::ReadText(folder + "K-new/exchange.key").find("BEGIN PRIVATE KEY"),
              std::string::npos);
    EXPECT_TRUE(opens("K-new", "первый"));
    EXPECT_FALSE(opens("K-new", "второй"));
    // An empty password does not open it either.
    EXPECT_FALSE(opens("K-new", ""));
    EXPECT_TRUE(softkey::IsKeyEncrypted("K-new", AT_KEYEXCHANGE));
    // Loading an encrypted key without a password throws rather than returning null.
    EXPECT_THROW(softkey::LoadPrivateKey("K-new", AT_KEYEXCHANGE), EOSError);

    // An old container without a password: protect encrypts it, passwd changes the password and
    // refuses a wrong current one without changing anything.
    out = Tool("import-key " + key + " K-old --no-password", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("without a password"), std::string::npos) << out;
    EXPECT_FALSE(softkey::IsKeyEncrypted("K-old", AT_KEYEXCHANGE));
    EXPECT_TRUE(opens("K-old", "anything"));  // no password needed at all
    out = Tool("protect K-old --password-file " + pwFile("p2", "старый\n"), &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(opens("K-old", "старый"));
    EXPECT_FALSE(opens("K-old", "anything"));
    // The password file holds the current password on the first line and the new one on the
    // second; a wrong current one leaves the key as it was.
    out = Tool("passwd K-old --password-file " + pwFile("p3", "неверный\nновый\n"), &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("Code: -2146434965."), std::string::npos) << out;  // SCARD_W_WRONG_CHV
    EXPECT_TRUE(opens("K-old", "старый"));
    // CRLF line ends are accepted: the new password opens the key as plain "новый".
    out = Tool("passwd K-old --password-file " + pwFile("p4", "старый\r\nновый\r\n"), &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(opens("K-old", "новый"));
    EXPECT_FALSE(opens("K-old", "старый"));
    const TSecret password("новый");
    EVP_PKEY* loaded = softkey::LoadPrivateKey("K-old", AT_KEYEXCHANGE, {}, &password);
    EXPECT_NE(loaded, nullptr);
    EVP_PKEY_free(loaded);

    // Without a terminal and without a password file nothing is asked and nothing is written.
    out = test::Run("setsid " + std::string(VELM_CERTSTORE_TOOL) + " import-key " + key +
                        " K-none </dev/null 2>&1",
                    &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("--password-file"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(folder + "K-none"));
}

// A protect killed at any moment leaves a container that opens: with no password (not yet
// replaced) or with the new one, never neither.
TEST_F(CertStoreTest, KillDuringProtectLeavesAUsableContainer) {
    const std::string key = FHome.Path() + "/k.pem";
    int status = -1;
    test::Run(test::OpenSsl() + " genpkey " + test::Engine() +
                  " -algorithm gost2001 -pkeyopt paramset:A -out " + key,
              &status);
    ASSERT_EQ(status, 0);
    const std::string pw = FHome.Path() + "/pw";
    test::WriteText(pw, "пароль\n");
    const TSecret password("пароль");
    // The sleep before the kill grows with the round: round 7 gives 7*2/10 = 1 and 7*2%10 = 4, so
    // "sleep 0.14"; round 0 kills at once, round 11 after 0.22 s.
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        const std::string container = "K-" + std::to_string(round);
        // Two imports give the container both key specs, so protect has two files to rewrite.
        Tool("import-key " + key + " " + container + " --keyspec signature --no-password", &status);
        ASSERT_EQ(status, 0);
        Tool("import-key " + key + " " + container + " --no-password", &status);
        ASSERT_EQ(status, 0);
        // The key derivation takes about 100 ms per key: kills spread over that time.
        test::Run(std::string(VELM_CERTSTORE_TOOL) + " protect " + container + " --password-file " +
                      pw + " >/dev/null 2>&1 & sleep 0." + std::to_string(round * 2 / 10) +
                      std::to_string(round * 2 % 10) + "; kill -9 $! 2>/dev/null; wait",
                  &status);
        // Either state is accepted: each key loads without a password if it is not yet encrypted,
        // or with the new password if it is.
        for (const DWORD spec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
            const bool encrypted = softkey::IsKeyEncrypted(container, spec);
            EVP_PKEY* loaded =
                softkey::LoadPrivateKey(container, spec, {}, encrypted ? &password : nullptr);
            EXPECT_NE(loaded, nullptr);
            EVP_PKEY_free(loaded);
        }
        // Nothing but the key files is left behind.
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& e :
             fs::directory_iterator(FHome.Path() + "/data/velm/KeyContainers/" + container)) {
            ++files;
        }
        EXPECT_LE(files, 3u);
    }
}

}  // namespace
}  // namespace velm
