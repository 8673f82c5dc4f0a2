// The world the crypto adapter tests sign in: a temporary home with the software provider,
// the CRL and time-stamp stand-ins on loopback, certificates made by make-certs.sh (its CRL
// point is the stand-in), their keys imported into containers with certstore and the
// certificates into the stores; and the openssl command lines that check what is signed.
// Set up once per test program.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "quillhost/wcrypto/SoftKeyStore.h"
#include "quillhost/wcrypto/WCryptoProv.h"
#include "tests/quillhost/TestSupport.h"
#include "tests/support/AppServerProcess.h"

namespace velm::test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

struct TKeyKind {
    const char* name;  // certificate and key files of make-certs.sh
    const char* hashOid;
    const char* dgst;  // openssl dgst switch
};
const TKeyKind kKinds[] = {{"g2001", "1.2.643.2.2.9", "-md_gost94"},
                           {"g256", "1.2.643.7.1.1.2.2", "-md_gost12_256"},
                           {"g512", "1.2.643.7.1.1.2.3", "-md_gost12_512"}};

// One element of `openssl asn1parse` output.
struct TAsn1Item {
    std::size_t offset, header, length;
    int depth;
    std::string text;
};

class TAdapterWorldTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        home_ = new TTempHome();
        home_->SetProviders(SoftProviderConfig(kCryptoProName));
        certs_ = home_->Path() + "/certs";
        crlDir_ = home_->Path() + "/crl";
        fs::create_directories(crlDir_);
        crlServer_ = new AppServerProcess(VELM_CRLSERVER_PATH);
        crlServer_->Start({"--dir", crlDir_});
        int status = -1;
        const std::string made = test::Run(
            std::string(VELM_ADAPTER_FIXTURES) + "/make-certs.sh " + certs_ + " " +
                VELM_GOST_ENGINE + " http://127.0.0.1:" + std::to_string(crlServer_->Port()) + " " +
                crlDir_ + " 2>&1",
            &status);
        ASSERT_EQ(status, 0) << made;
        for (const char* name : {"g2001", "g256", "g512", "revoked", "nocrl", "orphan", "stale"}) {
            Certstore(std::string("import-key ") + certs_ + "/" + name + ".key c-" + name +
                      " --no-password");
            Certstore(std::string("import ") + certs_ + "/" + name + ".pem");
        }
        Certstore("import " + certs_ + "/nokey.pem");
        Certstore("import " + certs_ + "/ca.pem --store ROOT");
        // As in quillhost, the program has loaded the GOST engine before the library shares it.
        softkey::GostEngine();
        tsa_ = new AppServerProcess(VELM_TSASERVER_PATH);
        tsa_->Start({"--cert", certs_ + "/tsa.pem", "--key", certs_ + "/tsa.key"});
    }
    static void TearDownTestSuite() {
        delete tsa_;
        delete crlServer_;
        delete home_;
    }

    static void Certstore(const std::string& arguments) {
        int status = -1;
        const std::string out =
            test::Run(std::string(VELM_CERTSTORE_TOOL) + " " + arguments + " 2>&1", &status);
        ASSERT_EQ(status, 0) << arguments << ": " << out;
    }
    static std::string Cert(const std::string& name, const char* ext = ".pem") {
        return certs_ + "/" + name + ext;
    }
    static Bytes CertDer(const std::string& name) { return ReadBytes(Cert(name, ".der")); }
    static Bytes ReadBytes(const std::string& path) {
        const std::string text = ReadText(path);
        return Bytes(text.begin(), text.end());
    }
    static std::string Save(const std::string& name, const Bytes& bytes) {
        const std::string path = home_->Path() + "/" + name;
        WriteText(path, std::string(bytes.begin(), bytes.end()));
        return path;
    }
    static std::string Hex(const Bytes& bytes) {
        static const char digits[] = "0123456789ABCDEF";
        std::string out;
        for (const auto b : bytes) {
            out += digits[b >> 4];
            out += digits[b & 15];
        }
        return out;
    }
    // The digest of the bytes by the openssl command line, upper-case hex.
    static std::string Digest(const Bytes& bytes, const char* dgst) {
        const std::string file = Save("digest.in", bytes);
        std::string out = test::Run(OpenSsl() + " dgst " + Engine() + " " + dgst + " -r " + file +
                                    " 2>/dev/null");
        out = out.substr(0, out.find(' '));
        for (auto& c : out) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return out;
    }
    static Bytes Unhex(const std::string& hex) {
        Bytes out;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        }
        return out;
    }
    static std::vector<TAsn1Item> Asn1Parse(const std::string& file) {
        std::vector<TAsn1Item> items;
        std::istringstream lines(test::Run(OpenSsl() + " asn1parse -inform DER -in " + file));
        const std::regex re(R"(^\s*(\d+):d=(\d+)\s+hl=(\d+)\s+l=\s*(\d+)\s+(.*)$)");
        for (std::string line; std::getline(lines, line);) {
            std::smatch m;
            if (std::regex_match(line, m, re)) {
                items.push_back(
                    {std::stoul(m[1]), std::stoul(m[3]), std::stoul(m[4]), std::stoi(m[2]), m[5]});
            }
        }
        return items;
    }
    // `openssl cms -verify` of a detached signature; returns its output, status in `status`.
    static std::string Verify(const Bytes& cms, const std::string& dataFile, bool cades,
                              const std::string& extra, int& status) {
        const std::string file = Save("sig.der", cms);
        return test::Run(OpenSsl() + " cms " + Engine() + " -verify -binary -inform DER -in " +
                             file + " -content " + dataFile + " -CAfile " + Cert("ca") +
                             " -purpose any " + (cades ? "-cades " : "") + extra +
                             " -out /dev/null 2>&1",
                         &status);
    }
    static std::string Print(const Bytes& cms) {
        return test::Run(OpenSsl() + " cms " + Engine() + " -cmsout -print -inform DER -in " +
                         Save("print.der", cms) + " 2>&1");
    }
    // Every file under the key store with its size and content, to see that nothing changed.
    static std::map<std::string, std::string> KeyStoreSnapshot() {
        std::map<std::string, std::string> files;
        const fs::path root = home_->Path() + "/data/velm/KeyContainers";
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            files[entry.path().string()] = entry.is_regular_file() ? ReadText(entry.path()) : "";
        }
        return files;
    }

    inline static TTempHome* home_ = nullptr;
    inline static AppServerProcess* crlServer_ = nullptr;
    inline static AppServerProcess* tsa_ = nullptr;
    inline static std::string certs_, crlDir_;
};

}  // namespace velm::test
