#include "quillhost/service/ServCert.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "platform/Environment.h"
#include "platform/Process.h"
#include "tests/quillhost/TestSupport.h"

namespace velm {
namespace {

constexpr std::time_t kDay = 24 * 60 * 60;

unsigned ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// notBefore and notAfter of a PEM certificate, as seconds since 1970.
std::pair<std::time_t, std::time_t> Dates(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        ADD_FAILURE() << path;
        return {};
    }
    X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (cert == nullptr) {
        ADD_FAILURE() << path;
        return {};
    }
    std::tm from{}, to{};
    ASN1_TIME_to_tm(X509_get0_notBefore(cert), &from);
    ASN1_TIME_to_tm(X509_get0_notAfter(cert), &to);
    X509_free(cert);
    return {::timegm(&from), ::timegm(&to)};
}

std::string Verify(const TServerCertPaths& paths, const std::string& extra, int* status) {
    return test::Run(test::OpenSsl() + " verify -x509_strict -purpose sslserver " + extra +
                         " -CAfile '" + paths.CaFile + "' '" + paths.CertFile + "' 2>&1",
                     status);
}

class ServCertTest : public ::testing::Test {
  protected:
    test::TTempHome home;
    std::string folder = home.Path() + "/tls";
    std::time_t now = std::time(nullptr);
};

TEST_F(ServCertTest, MakesAConstrainedAuthorityAndAServerCertificateOnce) {
    const auto paths = EnsureServerCertificate();
    EXPECT_EQ(ServerCertFolder(), home.Path() + "/data/velm/quillhost/tls");
    EXPECT_EQ(paths.CaFile, ServerCertFolder() + "/ca.pem");
    EXPECT_EQ(ModeOf(ServerCertFolder()), 0700u);
    EXPECT_EQ(ModeOf(paths.KeyFile), 0600u);
    EXPECT_EQ(ModeOf(ServerCertFolder() + "/ca-key.pem"), 0600u);
    EXPECT_EQ(ModeOf(paths.CertFile), 0644u);

    for (const char* name :
         {"-verify_hostname localhost", "-verify_ip 127.0.0.1", "-verify_ip ::1"}) {
        int status = -1;
        const std::string out = Verify(paths, name, &status);
        EXPECT_EQ(status, 0) << name << ": " << out;
    }
    int status = -1;
    Verify(paths, "-verify_hostname example.org", &status);
    EXPECT_NE(status, 0);

    const std::string text =
        test::Run(test::OpenSsl() + " x509 -noout -text -in '" + paths.CertFile + "'");
    EXPECT_NE(text.find("DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("TLS Web Server Authentication"), std::string::npos) << text;
    const auto [from, to] = Dates(paths.CertFile);
    EXPECT_LE(to - from, kServerCertDays * kDay);
    EXPECT_GT(to, now + 390 * kDay);
    const std::string caText =
        test::Run(test::OpenSsl() + " x509 -noout -text -in '" + paths.CaFile + "'");
    EXPECT_NE(caText.find("CA:TRUE, pathlen:0"), std::string::npos) << caText;
    EXPECT_NE(caText.find("Subject: O = Velm, CN = Velm quillhost local CA"), std::string::npos);

    // The authority's key cannot vouch for any other site: a certificate for another name that
    // it signs (made here with the openssl command line) fails to verify.
    const std::string other = home.Path() + "/other.pem";
    test::Run(test::OpenSsl() + " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes " +
              "-keyout '" + home.Path() + "/other-key.pem' -subj /CN=example.org " +
              "-addext subjectAltName=DNS:example.org -CA '" + paths.CaFile + "' -CAkey '" +
              ServerCertFolder() + "/ca-key.pem' -out '" + other + "' 2>&1");
    ASSERT_TRUE(test::ReadText(other).size() > 0);
    const std::string refused = Verify({other, "", paths.CaFile}, "", &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(refused.find("permitted subtree violation"), std::string::npos) << refused;

    // The next start uses the same files.
    const std::string ca = test::ReadText(paths.CaFile);
    const std::string cert = test::ReadText(paths.CertFile);
    const std::string key = test::ReadText(paths.KeyFile);
    EnsureServerCertificate();
    EXPECT_EQ(test::ReadText(paths.CaFile), ca);
    EXPECT_EQ(test::ReadText(paths.CertFile), cert);
    EXPECT_EQ(test::ReadText(paths.KeyFile), key);
}

TEST_F(ServCertTest, RenewsTheServerCertificateNearItsEndAndTheAuthorityNearItsOwn) {
    const auto paths = EnsureServerCertificate(folder, now);
    const std::string ca = test::ReadText(paths.CaFile);
    const std::string cert = test::ReadText(paths.CertFile);

    // 31 days before its end: kept; 29 days before: renewed under the same authority.
    EnsureServerCertificate(folder, now + (kServerCertDays - 31) * kDay);
    EXPECT_EQ(test::ReadText(paths.CertFile), cert);
    const std::time_t later = now + (kServerCertDays - 29) * kDay;
    EnsureServerCertificate(folder, later);
    EXPECT_NE(test::ReadText(paths.CertFile), cert);
    EXPECT_EQ(test::ReadText(paths.CaFile), ca);
    EXPECT_GT(Dates(paths.CertFile).second, later + 390 * kDay);

    // Near the authority's end both are made anew, and the server certificate ends no later.
    const std::time_t late = now + (kLocalCaDays - 29) * kDay;
    EnsureServerCertificate(folder, late);
    EXPECT_NE(test::ReadText(paths.CaFile), ca);
    EXPECT_GT(Dates(paths.CaFile).second, late + (kLocalCaDays - 1) * kDay);
    EXPECT_LE(Dates(paths.CertFile).second, Dates(paths.CaFile).second);
    int status = -1;
    const std::string out = Verify(paths, "-attime " + std::to_string(late), &status);
    EXPECT_EQ(status, 0) << out;
}

TEST_F(ServCertTest, RemakesWhatIsMissingDamagedOrOfAnotherAuthority) {
    struct TCase {
        const char* what;
        const char* file;
        const char* content;  // null: removed
        bool newAuthority;
    };
    const TCase cases[] = {
        {"server certificate removed", "server.pem", nullptr, false},
        {"server key damaged", "server-key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n", false},
        {"authority key removed", "ca-key.pem", nullptr, true},
        {"authority certificate damaged", "ca.pem", "garbage", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto paths = EnsureServerCertificate(folder, now);
        const std::string ca = test::ReadText(paths.CaFile);
        const std::string cert = test::ReadText(paths.CertFile);
        const std::string path = folder + "/" + c.file;
        if (c.content == nullptr) {
            std::remove(path.c_str());
        } else {
            test::WriteText(path, c.content);
        }
        EnsureServerCertificate(folder, now);
        EXPECT_EQ(test::ReadText(paths.CaFile) != ca, c.newAuthority);
        EXPECT_NE(test::ReadText(paths.CertFile), cert);
        int status = -1;
        const std::string out = Verify(paths, "", &status);
        EXPECT_EQ(status, 0) << out;
    }

    // An authority replaced by another one (made with the openssl command line): the server
    // certificate is issued again by it.
    test::Run(test::OpenSsl() + " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes " +
              "-keyout '" + folder + "/ca-key.pem' -subj /CN=Other -days 100 " +
              "-addext basicConstraints=critical,CA:TRUE -out '" + folder + "/ca.pem' 2>&1");
    const auto paths = EnsureServerCertificate(folder, now);
    EXPECT_NE(test::Run(test::OpenSsl() + " x509 -noout -issuer -in '" + paths.CertFile + "'")
                  .find("CN = Other"),
              std::string::npos);
}

// The trust command with a real NSS database in a temporary home.
TEST_F(ServCertTest, TrustToolAddsReplacesAndRemovesTheAuthorityInAnNssDatabase) {
    if (test::Run("command -v certutil").empty()) {
        GTEST_SKIP() << "certutil is not installed (package libnss3-tools)";
    }
    const std::string tool = VELM_QUILLHOST_TRUST;
    const std::string db = home.Path() + "/nssdb";
    const std::string list = "certutil -L -d sql:" + db + " 2>&1";
    int status = -1;
    const std::string out = test::Run(tool + " --nssdb " + db + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Trusted " + ServerCertFolder() + "/ca.pem"), std::string::npos) << out;
    const std::string listed = test::Run(list);
    const auto at = listed.find(kLocalCaName);
    ASSERT_NE(at, std::string::npos) << listed;
    EXPECT_EQ(listed.substr(listed.find_first_not_of(' ', at + sizeof(kLocalCaName) - 1), 4),
              "C,, ")
        << listed;
    EXPECT_EQ(listed.find(kLocalCaName, at + 1), std::string::npos) << listed;
    // Its certificate in the database is the authority's file.
    const std::string caFile = ServerCertFolder() + "/ca.pem";
    const auto trusted = [&] {
        return test::Run("certutil -L -r -d sql:" + db + " -n '" + kLocalCaName + "' | " +
                         test::OpenSsl() + " x509 -inform DER -noout -fingerprint -sha256");
    };
    const auto fingerprint = [&] {
        return test::Run(test::OpenSsl() + " x509 -noout -fingerprint -sha256 -in " + caFile);
    };
    EXPECT_EQ(trusted(), fingerprint());

    // Again after the authority was made anew: one entry, the new one.
    std::remove((ServerCertFolder() + "/ca-key.pem").c_str());
    test::Run(tool + " --nssdb " + db, &status);
    ASSERT_EQ(status, 0);
    const std::string relisted = test::Run(list);
    EXPECT_EQ(relisted.find(kLocalCaName), relisted.rfind(kLocalCaName)) << relisted;
    EXPECT_EQ(trusted(), fingerprint());

    test::Run(tool + " --remove --nssdb " + db, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(test::Run(list).find(kLocalCaName), std::string::npos);
    // Without HOME and --nssdb, or with a stray argument: a usage error.
    test::Run("env -u HOME " + tool + " 2>&1", &status);
    EXPECT_EQ(status, 2);
    test::Run(tool + " --nssdb 2>&1", &status);
    EXPECT_EQ(status, 2);
    EXPECT_NE(test::Run(tool + " --help").find("--remove"), std::string::npos);
}

// Without --nssdb the tool serves Chromium's database and every Firefox profile of
// profiles.ini whose folder exists (relative and absolute paths), and --remove undoes it in all.
TEST_F(ServCertTest, TrustToolFindsFirefoxProfilesThroughProfilesIni) {
    if (test::Run("command -v certutil").empty()) {
        GTEST_SKIP() << "certutil is not installed (package libnss3-tools)";
    }
    const std::string firefox = home.Path() + "/.mozilla/firefox";
    const std::string relative = firefox + "/abcd1234.default-release";
    const std::string absolute = home.Path() + "/elsewhere/profile";
    std::filesystem::create_directories(relative);
    std::filesystem::create_directories(absolute);
    test::WriteText(firefox + "/profiles.ini",
                    "[Install4F96D1932A9F858E]\r\nDefault=abcd1234.default-release\r\n\r\n"
                    "[Profile1]\r\nName=default-release\r\nIsRelative=1\r\n"
                    "Path=abcd1234.default-release\r\nDefault=1\r\n\r\n"
                    "[Profile0]\r\nName=work\r\nIsRelative=0\r\nPath=" +
                        absolute +
                        "\r\n\r\n"
                        "[Profile2]\r\nName=gone\r\nIsRelative=1\r\nPath=gone.profile\r\n\r\n"
                        "[General]\r\nStartWithLastProfile=1\r\nVersion=2\r\n");
    const std::string tool = "HOME='" + home.Path() + "' " + VELM_QUILLHOST_TRUST;
    const auto holds = [&](const std::string& db) {
        return test::Run("certutil -L -d sql:" + db + " 2>&1").find(kLocalCaName) !=
               std::string::npos;
    };
    int status = -1;
    std::string out = test::Run(tool + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    for (const std::string& db : {home.Path() + "/.pki/nssdb", relative, absolute}) {
        SCOPED_TRACE(db);
        EXPECT_NE(out.find(" in " + db + "\n"), std::string::npos) << out;
        EXPECT_TRUE(holds(db));
    }
    EXPECT_FALSE(std::filesystem::exists(firefox + "/gone.profile"));

    out = test::Run(tool + " --remove 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    for (const std::string& db : {home.Path() + "/.pki/nssdb", relative, absolute}) {
        SCOPED_TRACE(db);
        EXPECT_NE(out.find("Removed \"" + std::string(kLocalCaName) + "\" in " + db),
                  std::string::npos)
            << out;
        EXPECT_FALSE(holds(db));
    }
}

}  // namespace
}  // namespace velm
