// The signing object: one block of data (or one hash value) becomes a CMS signature made with
// the signer's certificate through the crypto adapter library.
//
// `ICryptoSignProc` keeps its settings between calls (format, flags, hash algorithm, time-stamp
// server); the service caches one object and applies each request's parameter list to it.
// An object holds the adapter library it was made over: releasing the last signing object unloads
// the library. An object is used by one thread at a time (the service serialises access with its
// own lock).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "quillhost/crypto/NCryptoCert.h"
#include "quillhost/crypto/NCryptoQarnLib.h"
#include "quillhost/crypto/NameValueList.h"
#include "quillhost/wcrypto/WCryptoUtils.h"

namespace velm {

// Format values.
inline constexpr int kSignFormatNone = 0;
inline constexpr int kSignFormatPkcs7 = 1;
inline constexpr int kSignFormatCades = 2;
// Flag bits.
inline constexpr int kSignFlagIncludeCertificate = 0x0002;
inline constexpr int kSignFlagsCadesXLongType1 = 0x3000;  // mask; either bit means X Long Type 1

inline constexpr char kDefaultHashAlgId[] = "1.2.643.2.2.9";  // GOST R 34.11-94

class ICryptoSignProc {
  public:
    virtual ~ICryptoSignProc() = default;
    virtual int Format() = 0;
    // A different value drops the provider.
    virtual void SetFormat(int value) = 0;
    virtual int Flags() = 0;
    // A different value drops the provider.
    virtual void SetFlags(int value) = 0;
    virtual std::string Hash_AlgId() = 0;
    virtual void SetHash_AlgId(const std::string& value) = 0;
    virtual std::string TimeStampServer() = 0;
    virtual void SetTimeStampServer(const std::string& value) = 0;
    // The signature of `data` (signData) or of the hash value `data` (!signData) with the key
    // of `certificate`. Fails with ECryptoProvException for errors the library reports.
    virtual TBytes Sign(std::span<const std::uint8_t> data, ICertificateInfo& certificate,
                        bool signData) = 0;
};

using ICryptoSignProcPtr = std::shared_ptr<ICryptoSignProc>;

// The signing object over the crypto adapter library. The provider is made again only when the
// CSP name, the format or the flags change.
class TQarnCryptoSignProc final : public TQarnCryptoAdapter, public ICryptoSignProc {
  public:
    explicit TQarnCryptoSignProc(IQarnCryptoLibraryPtr lib);

    int Format() override { return FFormat; }
    void SetFormat(int value) override;
    int Flags() override { return FFlags; }
    void SetFlags(int value) override;
    std::string Hash_AlgId() override { return FHash_AlgId; }
    void SetHash_AlgId(const std::string& value) override { FHash_AlgId = value; }
    std::string TimeStampServer() override { return FTimeStampServer; }
    void SetTimeStampServer(const std::string& value) override { FTimeStampServer = value; }
    TBytes Sign(std::span<const std::uint8_t> data, ICertificateInfo& certificate,
                bool signData) override;

    // Prepares the provider of that CSP for a signature in the current format.
    void Init(const std::string& providerName);

  private:
    int FFormat = kSignFormatNone;
    int FFlags = 0;
    std::string FHash_AlgId = kDefaultHashAlgId;
    std::string FTimeStampServer;
};

// Loads the crypto adapter library and makes a new signing object over it; applies `params`
// when given. A missing library or export fails with EOSError.
ICryptoSignProcPtr NewSignProc(const TNameValueList* params = nullptr);
// Names are looked up without regard to case (first occurrence), values compared exactly.
// Configures the object from a NAME=VALUE list ("CADES_SIGN_TYPE", "CADES_TIME_STAMP_SERVER",
// "PKCS7_SIGN", "PKCS7_INCLUDE_CERTIFICATE", "HASH_ALG_ID").
void ApplySignParams(ICryptoSignProc& signProc, const TNameValueList& params);
// The CSP that signs for certificates of an issuer with this signing-tool text: the Infotecs CSP
// when the text contains "VIPNET" in any case, else the CryptoPro CSP.
std::string ProviderNameBySignTool(const std::string& signTool);

}  // namespace velm
