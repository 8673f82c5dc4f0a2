/*
 * Implements the quillhost test helpers: finding and reading fixtures, running shell commands
 * through popen, a temporary home that redirects XDG_DATA_HOME and XDG_CONFIG_HOME, and steps that
 * make certificates and fill the personal store. IssueCertificateForNewContainer creates a key in
 * a provider, builds a signed request from it and has openssl sign that request with the fixture
 * CA. PutInMyStore files a certificate under its SHA-1 thumbprint and can link it to a key
 * container. The provider must be configured, for example through TTempHome::SetProviders, before
 * a container is created in it.
 */
#include "tests/quillhost/TestSupport.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "quillhost/wcrypto/SoftKeyStore.h"
#include "quillhost/wcrypto/WCryptoCertCtx.h"
#include "quillhost/wcrypto/WCryptoProv.h"

namespace velm::test {

std::string FixturePath(const std::string& name) {
    return std::string(VELM_QH_FIXTURES) + "/" + name;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file in binary. A missing file gives an empty string, which ReadFixture
    // reports as a test failure.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteText(const std::string& path, const std::string& text) {
    // Parent folders are made first, so a write into a new subfolder works.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TBytes ReadFixture(const std::string& name) {
    const std::string text = ReadText(FixturePath(name));
    EXPECT_FALSE(text.empty()) << name;
    return TBytes(text.begin(), text.end());
}

std::string Run(const std::string& commandLine, int* status) {
    std::string out;
    FILE* pipe = ::popen(commandLine.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << commandLine;
        return out;
    }
    char buffer[4096];
    // Reads until fread returns 0, at end of output or on error.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        out.append(buffer, n);
    }
    // pclose returns a wait status. It is reduced to the exit code, or to -1 when the shell did
    // not exit normally.
    const int rc = ::pclose(pipe);
    if (status != nullptr) {
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    return out;
}

std::string OpenSsl() {
    // OPENSSL_CONF=/dev/null makes openssl ignore the system configuration file.
    return "OPENSSL_CONF=/dev/null openssl";
}

std::string Engine() {
    return std::string("-engine ") + VELM_GOST_ENGINE;
}

TTempHome::TTempHome() {
    // mkdtemp replaces the trailing XXXXXX and creates a folder with a unique name.
    std::string tmpl = (std::filesystem::temp_directory_path() / "velm-qh-XXXXXX").string();
    FPath = ::mkdtemp(tmpl.data());
    ::setenv("XDG_DATA_HOME", (FPath + "/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (FPath + "/config").c_str(), 1);
}

TTempHome::~TTempHome() {
    std::error_code ec;
    // The error_code form keeps remove_all from throwing inside a destructor.
    std::filesystem::remove_all(FPath, ec);
}

void TTempHome::SetProviders(const std::string& text) const {
    WriteText(FPath + "/config/velm/quillhost/providers.conf", text);
}

TBytes IssueCertificateForNewContainer(const std::string& home, const std::string& provider,
                                       const std::string& container, const std::string& cn) {
    using namespace capi;
    // CRYPT_NEWKEYSET makes the container new in the named provider before it is given an exchange
    // key pair.
    TWCryptoHProv prov(container, provider, 75, CRYPT_NEWKEYSET);
    prov.GenKey(AT_KEYEXCHANGE, 0);
    const TWCryptoBlob subject =
        TWCertContext::StrToName(StringsToRDNStr({"CN=" + cn}), CERT_X500_NAME_STR);
    const TBytes keyInfo = prov.ExportPublicKeyInfo(AT_KEYEXCHANGE, kX509Pkcs7Encoding);
    CERT_REQUEST_INFO info{};
    info.Subject = subject.Blob();
    // The exported bytes are read as a CERT_PUBLIC_KEY_INFO whose pointers refer into keyInfo, so
    // keyInfo must outlive the signing call.
    info.SubjectPublicKeyInfo = *reinterpret_cast<const CERT_PUBLIC_KEY_INFO*>(keyInfo.data());
    CRYPT_ALGORITHM_IDENTIFIER alg{const_cast<char*>("1.2.643.2.2.3"), {0, nullptr}};
    const TBytes request = prov.SignAndEncodeCertificate(
        AT_KEYEXCHANGE, kX509Pkcs7Encoding, X509_CERT_REQUEST_TO_BE_SIGNED, &info, alg);
    // The request and certificate files are named after the container and placed inside home.
    const std::string req = home + "/" + container + ".req", cert = home + "/" + container + ".cer";
    WriteText(req, std::string(request.begin(), request.end()));
    int status = -1;
    // The serial is "0x" followed by the decimal 1000 plus the container name length, so a
    // two-character name gives 0x1002, and names of different lengths get different serials.
    const std::string out =
        Run(OpenSsl() + " x509 " + Engine() + " -req -inform DER -in " + req + " -CA " +
                FixturePath("ca.pem") + " -CAkey " + FixturePath("ca.key") +
                " -md_gost94 -set_serial 0x" + std::to_string(1000 + container.size()) +
                " -days 30 -outform DER -out " + cert + " 2>&1",
            &status);
    EXPECT_EQ(status, 0) << out;
    const std::string der = ReadText(cert);
    return TBytes(der.begin(), der.end());
}

void PutInMyStore(const std::string& dataHome, const std::string& derFile,
                  const std::string& container, const std::string& keyFile) {
    if (!keyFile.empty()) {
        // XDG_DATA_HOME points at dataHome only for the import, then is restored, or unset if it
        // was unset before.
        const char* saved = std::getenv("XDG_DATA_HOME");
        const std::string before = saved != nullptr ? saved : "";
        ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
        softkey::ImportPrivateKey(container, capi::AT_KEYEXCHANGE, ReadText(keyFile), false);
        if (saved != nullptr)
            ::setenv("XDG_DATA_HOME", before.c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
    }
    std::string thumbprint =
        Run(OpenSsl() + " x509 -inform DER -in " + derFile + " -noout -fingerprint -sha1");
    // openssl prints a label, '=' and colon-separated hex. Taking the text after '=' and dropping
    // colons and whitespace leaves the bare hex used as the file name.
    thumbprint = thumbprint.substr(thumbprint.find('=') + 1);
    std::erase_if(thumbprint,
                  [](char c) { return c == ':' || std::isspace(static_cast<unsigned char>(c)); });
    const std::string store = dataHome + "/velm/SystemCertificates/MY/";
    std::filesystem::create_directories(store);
    std::filesystem::copy_file(derFile, store + thumbprint + ".cer",
                               std::filesystem::copy_options::overwrite_existing);
    if (!container.empty()) {
        // The .key side file links the certificate to its container with a fixed provider name,
        // type 75 and KeySpec 1.
        WriteText(store + thumbprint + ".key",
                  "Container=" + container +
                      "\nProvider=Crypto-Pro GOST R 34.10-2001 Cryptographic Service "
                      "Provider\nProviderType=75\nKeySpec=1\n");
    }
}

std::string SoftProviderConfig(const std::string& name, int type) {
    // For example, name "Soft" gives "[Soft]", then "Type=75" and "Backend=softgost" on their own
    // lines.
    return "[" + name + "]\nType=" + std::to_string(type) + "\nBackend=softgost\n";
}

}  // namespace velm::test
