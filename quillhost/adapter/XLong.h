// The validation data of CAdES-X Long Type 1 (ETSI TS 101 733 / RFC 5126): the signature
// time-stamp from an RFC 3161 time-stamp authority, the certificate path of the signer from the
// user's certificate stores, the CRLs of the path fetched from the certificates' distribution
// points, the complete references and values, and the CAdES-C time-stamp over them.
//
// Every network wait is bounded by TNetworkLimits; a server that cannot be reached or answers
// badly fails the whole signature with a message naming its address. Every time-stamp token is
// verified before use, and every certificate of the path must be valid at the signing time.
// Thread-safe.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "quillhost/adapter/Cms.h"

namespace velm::adapter {

struct TNetworkLimits {
    long connectTimeoutMs = 10000;
    long timeoutMs = 30000;
};

// Caps on answers, which are read whole into memory.
inline constexpr std::size_t kMaxTimeStampAnswer = 1 << 20;
inline constexpr std::size_t kMaxCrlAnswer = 64 << 20;

// The time-stamp token (ContentInfo) of an RFC 3161 answer, checked to be granted and to be for
// the request: same digest algorithm, digest and nonce. TAdapterError with `where` leading the
// message otherwise. The answer is outside input; nothing is read beyond it.
Bytes TimeStampTokenOf(View answer, const std::string& digestOid, View digest, std::uint64_t nonce,
                       const std::string& where);

// Checks a time-stamp token (the ContentInfo) before it goes into a signature, as RFC 3161
// asks: its CMS signature with the certificate the token carries, that certificate's critical
// extended key usage timeStamping and the ESS signing-certificate (v1 or v2) link to it, its
// validity at the time of the stamp, and, where it chains to one of `storeCerts` (the user's
// stores CA and ROOT), that chain at the time of the stamp. TAdapterError (CRYPT_E_BAD_MSG)
// with `where` leading the message otherwise. `engine` gives the GOST digests; the token is
// outside input.
void VerifyTimeStampToken(View token, ENGINE* engine, const std::vector<Bytes>& storeCerts,
                          const std::string& where);

// Appends the unsigned attributes of CAdES-X Long Type 1 to a SignerInfo signed at
// `signingTime`: the certificates of the path must be valid then, and the CRLs current.
void AddXLongType1(const TSigner& signer, TSignerInfo& info, const std::string& tsaUrl,
                   const TNetworkLimits& limits, std::time_t signingTime);

}  // namespace velm::adapter
