// The pkcs11 provider backend against the GOST token stand-in: tokens and their certificates,
// the PIN with the token's counter, signatures that the openssl command line verifies, key pairs
// made on the token, and modules found through p11-kit.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "platform/Exception.h"
#include "quillhost/wcrypto/Pkcs11Tokens.h"
#include "quillhost/wcrypto/SoftKeyStore.h"
#include "tests/quillhost/TestSupport.h"
#include "tests/quillhost/TokenSupport.h"

namespace velm::test {
namespace {

namespace fs = std::filesystem;

constexpr char kSoftHsm[] = "/usr/lib/softhsm/libsofthsm2.so";

class Pkcs11TokensTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        home_ = new TTempHome();
        root_ = home_->Path() + "/tokens";
        fs::create_directories(root_);
        // Read by the module when it is first loaded, which is once per process.
        ::setenv("VELM_P11TOKEN_DIR", root_.c_str(), 1);
        home_->SetProviders(TokenProviderConfig("GOST token", TokenModulePath()));
        // A SoftHSM2 token with an ECDSA key pair, made before any module is loaded: SoftHSM2
        // reads its configuration and tokens when it is initialised.
        if (fs::exists(kSoftHsm)) {
            const std::string dir = home_->Path() + "/softhsm";
            fs::create_directories(dir + "/tokens");
            WriteText(dir + "/softhsm2.conf", "directories.tokendir = " + dir + "/tokens\n");
            ::setenv("SOFTHSM2_CONF", (dir + "/softhsm2.conf").c_str(), 1);
            int status = -1;
            std::string out = test::Run(
                "softhsm2-util --init-token --free --label HSM --pin 5678 --so-pin 87654321 2>&1",
                &status);
            if (status != 0) {
                ADD_FAILURE() << out;
            }
            test::Run(OpenSsl() + " genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " +
                      dir + "/ec.key");
            test::Run(OpenSsl() + " req -new -x509 -key " + dir +
                      "/ec.key -subj /CN=ECDSA -days 2 -outform DER -out " + dir + "/ec.der");
            out = test::Run("softhsm2-util --import " + dir +
                                "/ec.key --token HSM --label ec --id 0A0B --pin 5678 2>&1",
                            &status);
            if (status != 0) {
                ADD_FAILURE() << out;
            }
        }
        for (const char* alg : {"gost2001", "gost2012_256", "gost2012_512"}) {
            const std::string key = Key(alg);
            test::Run(OpenSsl() + " genpkey " + Engine() + " -algorithm " + alg +
                      " -pkeyopt paramset:A -out " + key);
            test::Run(OpenSsl() + " req " + Engine() + " -new -x509 -key " + key + " -subj /CN=" +
                      alg + " -days 2 -outform DER -out " + home_->Path() + "/" + alg + ".der");
            test::Run(OpenSsl() + " pkey " + Engine() + " -in " + key + " -pubout -out " +
                      home_->Path() + "/" + alg + ".pub");
        }
    }
    static void TearDownTestSuite() { delete home_; }
    void TearDown() override { p11::LogoutAll(); }

    static std::string Key(const std::string& alg) { return home_->Path() + "/" + alg + ".key"; }
    static TBytes Cert(const std::string& alg) {
        const std::string text = ReadText(home_->Path() + "/" + alg + ".der");
        return TBytes(text.begin(), text.end());
    }
    static p11::TToken Token(const std::string& label) {
        for (auto& t : p11::ListTokens()) {
            if (t.Label == label) {
                return t;
            }
        }
        ADD_FAILURE() << "no token " << label;
        return {};
    }
    // The code of the EOSError the call throws; 0 when it throws none.
    template <class Call>
    static std::uint32_t CodeOf(Call call) {
        try {
            call();
        } catch (const EOSError& e) {
            return static_cast<std::uint32_t>(e.ErrorCode());
        }
        return 0;
    }
    // `openssl pkeyutl -verify` of a signature over a hash value with a public key file.
    static bool VerifiesWith(const std::string& pubFile, const TBytes& hash, const TBytes& sig) {
        WriteText(home_->Path() + "/hash.bin", std::string(hash.begin(), hash.end()));
        WriteText(home_->Path() + "/sig.bin", std::string(sig.begin(), sig.end()));
        int status = -1;
        const std::string out = test::Run(
            OpenSsl() + " pkeyutl " + Engine() + " -verify -pubin -inkey " + pubFile + " -in " +
                home_->Path() + "/hash.bin -sigfile " + home_->Path() + "/sig.bin 2>&1",
            &status);
        return status == 0 && out.find("Signature Verified Successfully") != std::string::npos;
    }
    static TBytes Digest(const std::string& dgst, const std::string& text) {
        WriteText(home_->Path() + "/data.txt", text);
        const std::string out = test::Run(OpenSsl() + " dgst " + Engine() + " " + dgst +
                                          " -binary " + home_->Path() + "/data.txt");
        return TBytes(out.begin(), out.end());
    }

    inline static TTempHome* home_ = nullptr;
    inline static std::string root_;
};

TEST_F(Pkcs11TokensTest, CertificatesWithTheirKeysAreListedWithoutAPinWhileTheTokenIsIn) {
    TTestToken token(root_, 0, "Token A", "A0001", "1234");
    token.AddKeyPair(Key("gost2001"), Cert("gost2001"), {0x01, 0xAB});
    token.AddKeyPair(Key("gost2012_256"), {}, {0x02});  // a key pair without a certificate
    TTestToken other(root_, 5, "Token B", "B0002", "1234");
    // A certificate whose key is elsewhere is no container of the token.
    other.AddKeyPair(Key("gost2012_512"), {}, {0x07});
    WriteText(
        other.Dir() + "/objects/9", "0=" + std::string("0100000000000000") +
                                        "\n80=" + "0000000000000000" + "\n102=09\n11=" +
                                        [] {
                                            std::string hex;
                                            for (const auto b : Cert("gost2012_256")) {
                                                char two[3];
                                                std::snprintf(two, sizeof two, "%02x", b);
                                                hex += two;
                                            }
                                            return hex;
                                        }() +
                                        "\n");

    auto list = p11::ListCertificates();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Der, Cert("gost2001"));
    EXPECT_EQ(list[0].Token.Label, "Token A");
    EXPECT_EQ(list[0].Token.Serial, "A0001");
    EXPECT_EQ(list[0].Container, "\\\\.\\Token A A0001\\01AB");
    const auto parsed = p11::ParseContainerName(list[0].Container);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->first, list[0].Token.Name());
    EXPECT_EQ(parsed->second, (p11::Bytes{0x01, 0xAB}));
    EXPECT_FALSE(p11::ParseContainerName("VELM-1234"));
    EXPECT_FALSE(p11::ParseContainerName("\\\\.\\Token A A0001\\0G"));
    ASSERT_TRUE(p11::FindCertificate(Cert("gost2001")));
    EXPECT_FALSE(p11::FindCertificate(Cert("gost2012_256")));

    // Pulled out: gone at the next look, back when put in again, without a restart.
    token.Remove();
    EXPECT_TRUE(p11::ListCertificates().empty());
    EXPECT_FALSE(p11::FindToken("\\\\.\\Token A A0001"));
    token.Insert();
    EXPECT_EQ(p11::ListCertificates().size(), 1u);
    token.Remove();
    other.Remove();
}

TEST_F(Pkcs11TokensTest, WrongPinsShowTheTokensCountAndTenLockIt) {
    TTestToken t(root_, 1, "Counted", "C0001", "4321");
    p11::TToken token = Token("Counted");
    EXPECT_EQ(p11::Login(token, "0000"), p11::TLoginResult::WrongPin);
    EXPECT_EQ(token.PinStatus(), "осталось мало попыток");
    for (int i = 2; i <= 9; ++i) {
        EXPECT_EQ(p11::Login(token, "0000"), p11::TLoginResult::WrongPin) << i;
    }
    EXPECT_EQ(t.PinFails(), 9);
    EXPECT_EQ(token.PinStatus(), "осталась последняя попытка");
    EXPECT_EQ(p11::Login(token, "0000"), p11::TLoginResult::Locked);
    EXPECT_EQ(token.PinStatus(), "PIN-код заблокирован");
    // Locked: the right PIN no longer opens it, and the count stays.
    EXPECT_EQ(p11::Login(token, "4321"), p11::TLoginResult::Locked);
    EXPECT_FALSE(p11::IsLoggedIn(token));
    EXPECT_TRUE(Token("Counted").Flags & p11::kPinLockedFlag);
    // A right PIN before the lock resets the count.
    TTestToken u(root_, 6, "Reset", "R0001", "4321");
    p11::TToken reset = Token("Reset");
    EXPECT_EQ(p11::Login(reset, "1"), p11::TLoginResult::WrongPin);
    EXPECT_EQ(p11::Login(reset, "4321"), p11::TLoginResult::Ok);
    EXPECT_EQ(u.PinFails(), 0);
    t.Remove();
    u.Remove();
}

TEST_F(Pkcs11TokensTest, TheTokenSignsHashValuesThatOpensslVerifies) {
    TTestToken t(root_, 2, "Signer", "S0001", "1111");
    const struct {
        const char* alg;
        const char* dgst;
        std::uint8_t id;
    } kinds[] = {{"gost2001", "-md_gost94", 1},
                 {"gost2012_256", "-md_gost12_256", 2},
                 {"gost2012_512", "-md_gost12_512", 3}};
    for (const auto& k : kinds) {
        t.AddKeyPair(Key(k.alg), Cert(k.alg), {k.id});
    }
    p11::TToken token = Token("Signer");
    const TBytes hash = Digest("-md_gost94", "документ");
    // Private keys are out of reach before the PIN.
    EXPECT_EQ(CodeOf([&] { p11::SignHash(token, {1}, hash); }), p11::kNotAuthenticated);
    ASSERT_EQ(p11::Login(token, "1111"), p11::TLoginResult::Ok);
    EXPECT_TRUE(p11::IsLoggedIn(token));
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.alg);
        const TBytes digest = Digest(k.dgst, std::string("документ ") + k.alg);
        const TBytes sig = p11::SignHash(token, {k.id}, digest);
        EXPECT_EQ(sig.size(), digest.size() * 2);
        const std::string pub = home_->Path() + "/" + k.alg + ".pub";
        EXPECT_TRUE(VerifiesWith(pub, digest, sig));
        TBytes other = digest;
        other[0] ^= 1;
        EXPECT_FALSE(VerifiesWith(pub, other, sig));
    }
    // Pulled out between two requests: the login is gone with it; put back, the PIN is needed
    // again.
    t.Remove();
    EXPECT_FALSE(p11::IsLoggedIn(token));
    EXPECT_EQ(CodeOf([&] { p11::SignHash(token, {1}, hash); }), p11::kNoSmartCard);
    t.Insert();
    EXPECT_FALSE(p11::IsLoggedIn(token));
    EXPECT_EQ(CodeOf([&] { p11::SignHash(token, {1}, hash); }), p11::kNotAuthenticated);
    ASSERT_EQ(p11::Login(token, "1111"), p11::TLoginResult::Ok);
    EXPECT_TRUE(
        VerifiesWith(home_->Path() + "/gost2001.pub", hash, p11::SignHash(token, {1}, hash)));
    p11::Logout(token);
    EXPECT_EQ(CodeOf([&] { p11::SignHash(token, {1}, hash); }), p11::kNotAuthenticated);
    t.Remove();
}

TEST_F(Pkcs11TokensTest, AKeyPairMadeOnTheTokenTakesItsCertificate) {
    TTestToken t(root_, 3, "Fresh", "F0001", "2222");
    p11::TToken token = Token("Fresh");
    const p11::Bytes id = {0x46, 0x52};
    EXPECT_EQ(CodeOf([&] { p11::GenerateKeyPair(token, id, "fresh", "1.2.643.2.2.36.0"); }),
              p11::kNotAuthenticated);
    ASSERT_EQ(p11::Login(token, "2222"), p11::TLoginResult::Ok);
    EXPECT_FALSE(p11::HasObjects(token, id));
    const p11::Bytes spki = p11::GenerateKeyPair(token, id, "fresh", "1.2.643.2.2.36.0");
    EXPECT_TRUE(p11::HasObjects(token, id));
    EXPECT_EQ(p11::PublicKeyInfo(token, id), spki);
    EXPECT_EQ(p11::FindPublicKey(token, spki), id);
    // The public key info is what openssl reads as a GOST R 34.10-2001 key of the XchA set.
    WriteText(home_->Path() + "/fresh.spki", std::string(spki.begin(), spki.end()));
    const std::string text =
        test::Run(OpenSsl() + " pkey " + Engine() + " -pubin -inform DER -in " + home_->Path() +
                  "/fresh.spki -text -noout 2>&1");
    EXPECT_NE(text.find("id-GostR3410-2001-CryptoPro-XchA-ParamSet"), std::string::npos) << text;
    // A certificate for it (made by OpenSSL with a throwaway issuer key) goes onto the token.
    softkey::GostEngine();
    const std::string issuer = ReadText(Key("gost2012_256"));
    BIO* bio = BIO_new_mem_buf(issuer.data(), static_cast<int>(issuer.size()));
    EVP_PKEY* caKey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    const unsigned char* p = spki.data();
    EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
    ASSERT_TRUE(caKey && pub);
    // OpenSSL encodes the key it read exactly as the token's public key info (parameter set and
    // hash parameters included), so certificates issued for it match the token's key.
    unsigned char* again = nullptr;
    const int againLen = i2d_PUBKEY(pub, &again);
    EXPECT_EQ(TBytes(again, again + againLen), TBytes(spki.begin(), spki.end()));
    OPENSSL_free(again);
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 77);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Fresh"), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, pub);
    ASSERT_GT(X509_sign(x, caKey, EVP_get_digestbyname("md_gost12_256")), 0);
    unsigned char* der = nullptr;
    const int n = i2d_X509(x, &der);
    const TBytes cert(der, der + n);
    OPENSSL_free(der);
    X509_free(x);
    EVP_PKEY_free(pub);
    EVP_PKEY_free(caKey);
    p11::ImportCertificate(token, cert, id, "Fresh");
    const auto found = p11::FindCertificate(cert);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->Id, id);
    const auto objects = p11::ListObjects(token);
    std::multiset<std::string> classes;
    for (const auto& o : objects) {
        classes.insert(o.Class);
        EXPECT_EQ(o.Id, id);
    }
    EXPECT_EQ(classes, (std::multiset<std::string>{"certificate", "private key", "public key"}));
    p11::Logout(token);
    // Before a login the private key is not shown.
    EXPECT_EQ(p11::ListObjects(token).size(), 2u);
    t.Remove();
}

// Without Module= the modules registered with p11-kit are used. p11-kit reads a user's own
// module files only in processes that do not run as root; as root the system folder is used,
// and the file written there is removed again.
TEST_F(Pkcs11TokensTest, ModulesRegisteredWithP11KitAreFound) {
    TTestToken t(root_, 4, "Registered", "P0001", "3333");
    const std::string folder = ::geteuid() == 0 ? std::string("/etc/pkcs11/modules")
                                                : home_->Path() + "/config/pkcs11/modules";
    // The outermost folder this test makes, removed with all it made.
    fs::path made;
    for (fs::path p = folder; !p.empty() && !fs::exists(p); p = p.parent_path()) {
        made = p;
    }
    fs::create_directories(folder);
    const std::string file = folder + "/velm-test-" + std::to_string(::getpid()) + ".module";
    WriteText(file, "module: " + TokenModulePath() + "\n");
    home_->SetProviders(TokenProviderConfig("GOST token", ""));
    std::vector<std::string> labels;
    for (const auto& token : p11::ListTokens()) {
        labels.push_back(token.Label);
    }
    fs::remove(file);
    if (!made.empty()) {
        fs::remove_all(made);
    }
    home_->SetProviders(TokenProviderConfig("GOST token", TokenModulePath()));
    EXPECT_NE(std::find(labels.begin(), labels.end(), "Registered"), labels.end());
    t.Remove();
}

// The generic paths (slots, login, object search, certificate listing) against Debian's SoftHSM2
// with an ECDSA key, so that nothing depends on the stand-in's ways. SoftHSM2 has no GOST
// mechanisms; signing is not tried.
TEST_F(Pkcs11TokensTest, SoftHsmTokensAreListedAndLogInTheSameWay) {
    const std::string module = kSoftHsm;
    if (!fs::exists(module)) {
        GTEST_SKIP() << "SoftHSM2 is not installed (Debian package softhsm2)";
    }
    const std::string dir = home_->Path() + "/softhsm";
    home_->SetProviders(TokenProviderConfig("GOST token", TokenModulePath()) +
                        TokenProviderConfig("SoftHSM", module));
    p11::TToken token = Token("HSM");
    EXPECT_EQ(token.Provider, "SoftHSM");
    EXPECT_EQ(token.Module, module);
    // The certificate goes onto the token beside its key pair; listed without a PIN through the
    // public key of the pair.
    const std::string der = ReadText(dir + "/ec.der");
    const TBytes cert(der.begin(), der.end());
    p11::ImportCertificate(token, cert, {0x0A, 0x0B}, "ECDSA");
    const auto found = p11::FindCertificate(cert);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->Container, "\\\\.\\HSM " + token.Serial + "\\0A0B");
    EXPECT_EQ(p11::Login(token, "0000"), p11::TLoginResult::WrongPin);
    EXPECT_EQ(p11::Login(token, "5678"), p11::TLoginResult::Ok);
    std::multiset<std::string> seen;
    for (const auto& o : p11::ListObjects(token)) {
        seen.insert(o.Class + (o.KeyType.empty() ? "" : " " + o.KeyType));
    }
    EXPECT_EQ(seen, (std::multiset<std::string>{"certificate", "private key EC", "public key EC"}));
    p11::Logout(token);
    EXPECT_FALSE(p11::IsLoggedIn(token));
    home_->SetProviders(TokenProviderConfig("GOST token", TokenModulePath()));
}

}  // namespace
}  // namespace velm::test
