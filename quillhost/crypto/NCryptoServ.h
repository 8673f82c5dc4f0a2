// The signing object: one block of data (or one hash value) becomes a CMS signature made with
// the signer's certificate through the crypto adapter library.
//
// `ICryptoSignProc` keeps its settings between calls (format, flags, hash algorithm, time-stamp
// server); the service caches one object and applies each request's parameter list to it.
// An object is used by one thread at a time (the service serialises access with its own lock).
#pragma once

#include <memory>
#include <string>

#include "quillhost/crypto/NCryptoCert.h"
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
    virtual TBytes Sign(const TBytes& data, ICertificateInfo& certificate, bool signData) = 0;
};

using ICryptoSignProcPtr = std::shared_ptr<ICryptoSignProc>;

// Loads the crypto adapter library and makes a new signing object over it; applies `params`
// when given. A missing library or export fails with EOSError.
ICryptoSignProcPtr NewSignProc(const TNameValueList* params = nullptr);
// Configures the object from a NAME=VALUE list ("CADES_SIGN_TYPE", "CADES_TIME_STAMP_SERVER",
// "PKCS7_SIGN", "PKCS7_INCLUDE_CERTIFICATE", "HASH_ALG_ID").
void ApplySignParams(ICryptoSignProc& signProc, const TNameValueList& params);
// The CSP that signs for certificates of an issuer with this signing-tool text.
std::string ProviderNameBySignTool(const std::string& signTool);

}  // namespace velm
