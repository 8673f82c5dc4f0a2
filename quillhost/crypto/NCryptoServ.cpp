/*
 * Drives a signature through the adapter. ApplySignParams maps name/value parameters to the
 * format, flags, time-stamp server and hash, and TQarnCryptoSignProc turns them into provider
 * parameters on each Sign. Changing the format or flags drops the provider, so the next Init
 * builds one with the matching version word. Sign picks the CSP from the issuer's sign tool,
 * registers the certificate and copies the signature out of its own call context.
 */
#include "quillhost/crypto/NCryptoServ.h"

#include <limits>

#include "platform/TextCase.h"
#include "quillhost/wcrypto/WCryptoProv.h"

namespace velm {

TQarnCryptoSignProc::TQarnCryptoSignProc(IQarnCryptoLibraryPtr lib)
    : TQarnCryptoAdapter(std::move(lib)) {}

void TQarnCryptoSignProc::SetFormat(int value) {
    // Only a real change resets the provider; setting the same value keeps it along with its
    // parameters.
    if (value != FFormat) {
        ResetProvider();
        FFormat = value;
    }
}

void TQarnCryptoSignProc::SetFlags(int value) {
    if (value != FFlags) {
        ResetProvider();
        FFlags = value;
    }
}

void TQarnCryptoSignProc::Init(const std::string& providerName) {
    // Type 0 lets EnsureProvider look up the installed CSP type.
    EnsureProvider(providerName, 0, FFormat);
    // These parameters are resent on every Init, even to an existing provider; kSignFormatNone
    // sends none of them.
    if (FFormat == kSignFormatPkcs7) {
        SetParam("PKCS7_SIGN", "1");
        if (FFlags & kSignFlagIncludeCertificate) {
            SetParam("PKCS7_INCLUDE_CERTIFICATE", "1");
        }
    } else if (FFormat == kSignFormatCades) {
        // Flags with kSignFlagsCadesXLongType1 give CADES_X_LONG_TYPE_1 and any others CADES_BES;
        // for CAdES the certificate is always included, whatever kSignFlagIncludeCertificate says.
        SetParam("CADES_SIGN_TYPE",
                 (FFlags & kSignFlagsCadesXLongType1) != 0 ? "CADES_X_LONG_TYPE_1" : "CADES_BES");
        SetParam("CADES_TIME_STAMP_SERVER", FTimeStampServer);
        SetParam("PKCS7_INCLUDE_CERTIFICATE", "1");
    }
}

TBytes TQarnCryptoSignProc::Sign(std::span<const std::uint8_t> data, ICertificateInfo& certificate,
                                 bool signData) {
    // Checked first because the library takes the length as 32 bits.
    if (data.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw ECryptoProvException("The data to sign is larger than 4 GB");
    }
    Init(ProviderNameBySignTool(certificate.IssuerSignTool()));
    SetParam("HASH_ALG_ID", FHash_AlgId);
    std::string issuer, serial;
    RegisterCertificate(certificate.Bytes(), issuer, serial);

    const std::u16string i = ToQarnText(issuer), s = ToQarnText(serial);
    qarn::ICryptoProvider& provider = RequireProvider();
    std::uint8_t* signature = nullptr;
    std::uint32_t signatureLength = 0;
    // A context of its own rather than CallLibrary: the signature lives in this context's blocks
    // and must be copied out before `context` is released.
    const auto context = TCallContext::New();
    const auto length = static_cast<std::uint32_t>(data.size());
    if (signData) {
        provider.SignData(context.Get(), data.data(), length, i.c_str(), s.c_str(), 0, 0,
                          &signature, &signatureLength);
    } else {
        provider.SignHash(context.Get(), data.data(), length, i.c_str(), s.c_str(), 0, 0,
                          &signature, &signatureLength);
    }
    CheckCallContext(*context.Get());
    // A zero length gives an empty result without examining the pointer.
    if (signatureLength == 0) {
        return {};
    }
    // The signature must lie in memory the context handed out; anything else cannot be read
    // safely.
    if (!context->HoldsBlock(signature, signatureLength)) {
        throw ECryptoProvException(
            "The crypto adapter library returned a signature outside the memory of its call");
    }
    // Copied while `context` still holds the block.
    return TBytes(signature, signature + signatureLength);
}

ICryptoSignProcPtr NewSignProc(const TNameValueList* params) {
    ICryptoSignProcPtr signProc = NewCryptoLibrary()->CreateSignProc();
    if (params != nullptr) {
        ApplySignParams(*signProc, *params);
    }
    return signProc;
}

void ApplySignParams(ICryptoSignProc& signProc, const TNameValueList& params) {
    const std::string cadesType = NameValueOf(params, "CADES_SIGN_TYPE");
    int format = kSignFormatNone;
    int flags = 0;
    if (cadesType.empty()) {
        // Without CADES_SIGN_TYPE, PKCS7_SIGN "1" selects PKCS#7 and any other value no format;
        // with it, CAdES applies whatever PKCS7_SIGN says.
        format = NameValueOf(params, "PKCS7_SIGN") == "1" ? kSignFormatPkcs7 : kSignFormatNone;
    } else {
        format = kSignFormatCades;
        flags = cadesType == "CADES_X_LONG_TYPE_1" ? kSignFlagsCadesXLongType1 : 0;
        signProc.SetTimeStampServer(NameValueOf(params, "CADES_TIME_STAMP_SERVER"));
    }
    if (NameValueOf(params, "PKCS7_INCLUDE_CERTIFICATE") == "1") {
        flags |= kSignFlagIncludeCertificate;
    }
    signProc.SetFormat(format);
    signProc.SetFlags(flags);
    // An absent or empty HASH_ALG_ID keeps the current hash id instead of clearing it.
    if (const std::string hash = NameValueOf(params, "HASH_ALG_ID"); !hash.empty()) {
        signProc.SetHash_AlgId(hash);
    }
}

std::string ProviderNameBySignTool(const std::string& signTool) {
    // Matched as a substring after UpperCase; every other sign tool, the empty one included, gives
    // kCryptoProName.
    return UpperCase(signTool).find("VIPNET") != std::string::npos ? kInfotecsName : kCryptoProName;
}

}  // namespace velm
