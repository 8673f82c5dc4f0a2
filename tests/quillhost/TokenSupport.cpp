/*
 * Builds an on-disk token for the PKCS#11 test module. Each token is a slot folder holding
 * token.conf, a "present" marker, and an objects folder with one numbered file per object. Each
 * object file has one line per attribute: the attribute type in hex, '=', and the value in hex.
 * AddKeyPair reads a PEM GOST key through OpenSSL, takes its DER encodings apart with the der
 * reader, and stores public key, private key and optional certificate objects that share one
 * CKA_ID. TokenProviderConfig writes a provider section that uses the pkcs11 backend.
 */
#include "tests/quillhost/TokenSupport.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "quillhost/wcrypto/Der.h"
#include "quillhost/wcrypto/SoftKeyStore.h"
#include "tests/quillhost/TestSupport.h"

namespace velm::test {

namespace fs = std::filesystem;

namespace {

TBytes Ulong(unsigned long v) {
    // The value is stored in native byte order and size, matching the in-memory layout of a
    // CK_ULONG attribute.
    TBytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}
TBytes Bool(bool v) {
    return TBytes{static_cast<std::uint8_t>(v ? 1 : 0)};
}
std::string Hex(const TBytes& b) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const auto c : b) {
        // High nibble first, in lowercase, so byte 0xA5 gives "a5".
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}
TBytes FromView(der::View v) {
    return TBytes(v.begin(), v.end());
}

}  // namespace

std::string TokenModulePath() {
    return VELM_P11TOKEN_MODULE;
}

TTestToken::TTestToken(const std::string& root, int slot, const std::string& label,
                       const std::string& serial, const std::string& pin)
    : FDir(root + "/slot" + std::to_string(slot)) {
    fs::create_directories(FDir + "/objects");
    WriteText(FDir + "/token.conf",
              "label=" + label + "\nserial=" + serial + "\npin=" + pin + "\n");
    Insert();
}

void TTestToken::Insert() const {
    WriteText(FDir + "/present", "");
}

void TTestToken::WriteOnlyAfterLogin() const {
    // Appends "write=user" to the existing configuration, keeping the label, serial and pin.
    WriteText(FDir + "/token.conf", ReadText(FDir + "/token.conf") + "write=user\n");
}

void TTestToken::Remove() const {
    fs::remove(FDir + "/present");
}

int TTestToken::PinFails() const {
    const std::string text = ReadText(FDir + "/pin-fails");
    // A missing file reads as empty and counts as zero failures. Otherwise its text is parsed as
    // an integer.
    return text.empty() ? 0 : std::stoi(text);
}

void TTestToken::AddObject(const std::vector<std::pair<unsigned long, TBytes>>& attributes) const {
    int n = 1;
    // Takes the first unused number counting up from 1. With objects 1 and 2 present, the next one
    // is 3.
    while (fs::exists(FDir + "/objects/" + std::to_string(n))) {
        ++n;
    }
    std::string text;
    for (const auto& [type, value] : attributes) {
        char head[32];
        // The attribute type is written in lowercase hex without padding, so CKA_VALUE (0x11)
        // becomes "11=".
        std::snprintf(head, sizeof head, "%lx=", type);
        text += head + Hex(value) + "\n";
    }
    WriteText(FDir + "/objects/" + std::to_string(n), text);
}

void TTestToken::AddKeyPair(const std::string& keyFile, const TBytes& certificate,
                            const TBytes& id) const {
    softkey::GostEngine();  // the GOST key formats
    const std::string pem = ReadText(keyFile);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (key == nullptr) {
        throw std::runtime_error("no key in " + keyFile);
    }
    unsigned char* buf = nullptr;
    // With a null buffer pointer OpenSSL allocates the output itself. It is freed with
    // OPENSSL_free once copied.
    int n = i2d_PrivateKey(key, &buf);
    const TBytes p8(buf, buf + n);
    OPENSSL_free(buf);
    buf = nullptr;
    n = i2d_PUBKEY(key, &buf);
    const TBytes spki(buf, buf + n);
    OPENSSL_free(buf);
    EVP_PKEY_free(key);
    // PrivateKeyInfo: version, { key OID, { parameter set, digest } }, OCTET STRING key.
    der::Reader info(der::ReadSingle(p8, der::tag::kSequence).content);
    info.Expect(der::tag::kInteger);
    der::Reader alg(info.Expect(der::tag::kSequence).content);
    const std::string keyOid = der::OidToText(alg.Expect(der::tag::kOid).content);
    der::Reader params(alg.Expect(der::tag::kSequence).content);
    // "whole" keeps the OID's tag and length, which is the form stored in CKA_GOSTR3410_PARAMS.
    const TBytes paramSet = FromView(params.Expect(der::tag::kOid).whole);
    // The digest OID is optional. When it is absent, no CKA_GOSTR3411_PARAMS attribute is written.
    const TBytes digest = params.AtEnd() ? TBytes() : FromView(params.Expect(der::tag::kOid).whole);
    const TBytes value = FromView(info.Expect(der::tag::kOctetString).content);
    // SubjectPublicKeyInfo: the OCTET STRING inside the BIT STRING.
    der::Reader pk(der::ReadSingle(spki, der::tag::kSequence).content);
    pk.Expect(der::tag::kSequence);
    const der::View bits = pk.Expect(der::tag::kBitString).content;
    // The first byte of a BIT STRING counts its unused bits, so it is skipped before the inner
    // OCTET STRING is read.
    const TBytes pub = FromView(der::ReadSingle(bits.subspan(1), der::tag::kOctetString).content);
    // One key OID selects the fixed type value given here. Any other OID gets CKK_GOSTR3410.
    const unsigned long keyType =
        keyOid == "1.2.643.7.1.1.1.2" ? 0xD4321003UL : static_cast<unsigned long>(CKK_GOSTR3410);
    std::vector<std::pair<unsigned long, TBytes>> common = {{CKA_KEY_TYPE, Ulong(keyType)},
                                                            {CKA_TOKEN, Bool(true)},
                                                            {CKA_ID, id},
                                                            {CKA_GOSTR3410_PARAMS, paramSet}};
    if (!digest.empty()) {
        common.push_back({CKA_GOSTR3411_PARAMS, digest});
    }
    // Both key objects start from the common attributes, so they share key type, ID and
    // parameters.
    auto priv = common;
    priv.insert(priv.end(), {{CKA_CLASS, Ulong(CKO_PRIVATE_KEY)},
                             {CKA_PRIVATE, Bool(true)},
                             {CKA_SENSITIVE, Bool(true)},
                             {CKA_EXTRACTABLE, Bool(false)},
                             {CKA_SIGN, Bool(true)},
                             {CKA_VALUE, value}});
    auto pubAttrs = common;
    pubAttrs.insert(
        pubAttrs.end(),
        {{CKA_CLASS, Ulong(CKO_PUBLIC_KEY)}, {CKA_PRIVATE, Bool(false)}, {CKA_VALUE, pub}});
    // The public key is written first, so it takes the lower object number.
    AddObject(pubAttrs);
    AddObject(priv);
    // An empty certificate skips the certificate object and leaves the key pair alone.
    if (!certificate.empty()) {
        AddObject({{CKA_CLASS, Ulong(CKO_CERTIFICATE)},
                   {CKA_CERTIFICATE_TYPE, Ulong(CKC_X_509)},
                   {CKA_TOKEN, Bool(true)},
                   {CKA_PRIVATE, Bool(false)},
                   {CKA_ID, id},
                   {CKA_VALUE, certificate}});
    }
}

std::string TokenProviderConfig(const std::string& name, const std::string& module, int type) {
    // An empty module name leaves out the Module line.
    return "[" + name + "]\nType=" + std::to_string(type) + "\nBackend=pkcs11\n" +
           (module.empty() ? "" : "Module=" + module + "\n");
}

}  // namespace velm::test
