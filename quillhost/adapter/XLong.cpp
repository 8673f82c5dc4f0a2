// The GOST digests of ESS certificate identifiers come from the engine, whose interface OpenSSL 3
// marks as deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "quillhost/adapter/XLong.h"

#include <httplib.h>
#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/Exception.h"
#include "platform/TextCase.h"
#include "quillhost/wcrypto/CertStoreFolder.h"
#include "quillhost/wcrypto/WCryptoCertCtx.h"

namespace velm::adapter {
namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using CrlPtr = std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)>;
using TstInfoPtr = std::unique_ptr<TS_TST_INFO, decltype(&TS_TST_INFO_free)>;
using StorePtr = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)>;
using CertsPtr =
    std::unique_ptr<STACK_OF(X509),
                    decltype([](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); })>;

// The system's text of CERT_E_EXPIRED.
constexpr char kExpiredText[] =
    "Истек или не наступил срок действия требуемого сертификата при проверке по системным часам "
    "или по отметке времени в подписанном файле.";

// Returns an empty pointer when the bytes do not parse as a certificate. The size is cast to long
// because d2i_X509 takes its length as long.
X509Ptr ParseX509(const Bytes& der) {
    const auto* p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
}

// i2d_X509 allocates the output buffer itself when given a pointer to null. A failed encoding (n
// <= 0) gives empty bytes, and OPENSSL_free does nothing on the null pointer left behind.
Bytes DerOf(X509* cert) {
    unsigned char* out = nullptr;
    const int n = i2d_X509(cert, &out);
    Bytes der = n > 0 ? Bytes(out, out + n) : Bytes();
    OPENSSL_free(out);
    return der;
}

// Gives the quoted subject name for error messages, or a fixed placeholder when TWCertContext
// cannot read the certificate, so building a message never raises an Exception of its own.
std::string NameOf(const Bytes& cert) {
    try {
        return "\"" + TWCertContext(cert).GetSubjectName() + "\"";
    } catch (const Exception&) {
        return "(без имени)";
    }
}

// Converts to seconds since the epoch in UTC with timegm, not mktime, so the local time zone does
// not shift the result. Returns nullopt for a null time or one ASN1_TIME_to_tm cannot read.
std::optional<std::time_t> TimeOf(const ASN1_TIME* t) {
    std::tm tm{};
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
        return std::nullopt;
    }
    return timegm(&tm);
}

// The formatted text has a fixed width of 23 characters for a four-digit year, which fits the
// 40-byte buffer. The time is always shown in UTC through gmtime_r.
std::string TimeText(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[40];
    std::strftime(text, sizeof text, "%d.%m.%Y %H:%M:%S UTC", &tm);
    return text;
}

// The validity period of a certificate as text, empty when it cannot be read; `valid` tells
// whether `at` lies within it.
std::string ValidityOf(X509* cert, std::time_t at, bool& valid) {
    // Both bounds are inclusive: with notBefore 100 and notAfter 200, an `at` of 100 or 200 is
    // valid and 201 is not. A bound that cannot be read makes `valid` false.
    const auto from = TimeOf(X509_get0_notBefore(cert)), to = TimeOf(X509_get0_notAfter(cert));
    valid = from && to && *from <= at && at <= *to;
    return from && to ? "действителен с " + TimeText(*from) + " по " + TimeText(*to) : "";
}

// ---- HTTP ----------------------------------------------------------------------------------

struct TUrl {
    // The scheme is only ever "http" or "https" once ParseUrl returns, and the host has its IPv6
    // brackets removed.
    std::string scheme, host, path;
    // Filled from the URL or from the scheme's default (443 or 80), and always within 1..65535
    // after ParseUrl.
    int port = 0;
};

// http://host[:port][/path] or https://...; anything else is refused before any connection.
TUrl ParseUrl(const std::string& url, const std::string& prefix) {
    TUrl u;
    const auto sep = url.find("://");
    if (sep != std::string::npos) {
        u.scheme = UpperCase(url.substr(0, sep)) == "HTTPS"  ? "https"
                   : UpperCase(url.substr(0, sep)) == "HTTP" ? "http"
                                                             : "";
    }
    // This check comes before substr(sep + 3), which needs the separator to have been found.
    if (u.scheme.empty()) {
        Fail(code::kInvalidArg, prefix + "поддерживаются только адреса http:// и https://");
    }
    std::string rest = url.substr(sep + 3);
    const auto slash = rest.find_first_of("/?");
    u.path = slash == std::string::npos ? "/" : rest.substr(slash);
    if (u.path[0] == '?') {
        u.path.insert(0, "/");
    }
    // With slash equal to npos, substr keeps the whole authority.
    rest = rest.substr(0, slash);
    // Userinfo ("user:pass@host") is refused rather than passed on to the server.
    if (rest.find('@') != std::string::npos) {
        Fail(code::kInvalidArg, prefix + "адрес с именем пользователя не поддерживается");
    }
    u.port = u.scheme == "https" ? 443 : 80;
    std::string host = rest;
    // A bracketed IPv6 literal: "[::1]:8080" gives the host "::1" and port 8080. Without a ":port"
    // after the bracket, the default port stays.
    if (rest.starts_with("[")) {
        const auto close = rest.find(']');
        host = rest.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        rest = close == std::string::npos ? "" : rest.substr(close + 1);
        if (rest.starts_with(":")) {
            u.port = std::atoi(rest.c_str() + 1);
        }
    } else if (const auto colon = rest.rfind(':'); colon != std::string::npos) {
        host = rest.substr(0, colon);
        u.port = std::atoi(rest.c_str() + colon + 1);
    }
    u.host = host;
    // Names, IPv4 and IPv6 addresses only, and a path without blanks or control characters: the
    // address comes from a web page or a certificate and goes into the request line and headers.
    const bool hostOk = !u.host.empty() && std::all_of(u.host.begin(), u.host.end(), [](char c) {
        // The colon is allowed for IPv6 hosts, whose brackets were already stripped.
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':';
    });
    const bool pathOk = std::none_of(u.path.begin(), u.path.end(), [](char c) {
        // Bytes up to 0x20 cover the space and every C0 control character. '#' is refused so that
        // no fragment reaches the request line.
        return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == '#';
    });
    // The port range check also catches atoi results of 0, negative numbers and values above
    // 65535.
    if (!hostOk || !pathOk || u.port <= 0 || u.port > 65535) {
        Fail(code::kInvalidArg, prefix + "неверный адрес");
    }
    return u;
}

// The proxy of the environment for a URL ("https_proxy" or "http_proxy" by scheme, then
// "all_proxy", either case); none for loopback hosts and the hosts of "no_proxy".
bool ProxyFor(const TUrl& url, std::string& host, int& port) {
    // Loopback is recognised by name only: "localhost", "::1" and any host starting with "127.".
    if (url.host == "localhost" || url.host == "::1" || url.host.starts_with("127.")) {
        return false;
    }
    // Returns the first variable of the list that is set and non-empty, so the lower-case name
    // wins over the upper-case one when both are set.
    auto env = [](std::initializer_list<const char*> names) {
        for (const char* name : names) {
            if (const char* v = std::getenv(name); v != nullptr && *v != 0) {
                return std::string(v);
            }
        }
        return std::string();
    };
    // Wrapping the list in commas puts every entry, including the first and last, between two
    // commas. An unset no_proxy gives ",,", whose entries are all empty and match nothing.
    const std::string noProxy = "," + env({"no_proxy", "NO_PROXY"}) + ",";
    // For ",a,b," the loop visits "", "a" and "b". It stops when start reaches the size after the
    // last comma.
    for (std::size_t start = 0; start < noProxy.size();) {
        const std::size_t end = noProxy.find(',', start);
        std::string entry = noProxy.substr(start, end - start);
        while (!entry.empty() && entry.front() == ' ') {
            entry.erase(0, 1);
        }
        // Trailing blanks and dots are dropped, and below a single leading dot is dropped too. So
        // ".example.org." becomes "example.org".
        while (!entry.empty() && (entry.back() == ' ' || entry.back() == '.')) {
            entry.pop_back();
        }
        if (entry.starts_with(".")) {
            entry.erase(0, 1);
        }
        // "*" turns the proxy off for every host. Otherwise an entry matches the host itself or
        // any subdomain, compared case-insensitively: "example.org" matches "a.example.org" but
        // not "badexample.org", because the suffix test includes the dot.
        if (entry == "*" ||
            (!entry.empty() && (UpperCase(url.host) == UpperCase(entry) ||
                                UpperCase(url.host).ends_with("." + UpperCase(entry))))) {
            return false;
        }
        start = end == std::string::npos ? noProxy.size() : end + 1;
    }
    // The scheme-specific variable is tried before all_proxy, and an https URL never falls back to
    // http_proxy.
    std::string value = url.scheme == "https"
                            ? env({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                            : env({"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
    if (const auto scheme = value.find("://"); scheme != std::string::npos) {
        value.erase(0, scheme + 3);
    }
    if (const auto at = value.rfind('@'); at != std::string::npos) {
        value.erase(0, at + 1);
    }
    if (const auto slash = value.find('/'); slash != std::string::npos) {
        value.resize(slash);
    }
    // Without a colon, the whole value is the host and the port defaults to 80.
    const auto colon = value.rfind(':');
    host = value.substr(0, colon);
    port = colon == std::string::npos ? 80 : std::atoi(value.c_str() + colon + 1);
    // An empty value or a port atoi cannot read means no proxy.
    return !host.empty() && port > 0;
}

// One bounded HTTP exchange: a GET, or a POST of `body` with the content type. Only an answer
// with status 200 counts; redirects are not followed. The connection, every read and the whole
// exchange have their limits; an answer longer than `cap` is cut off and refused.
Bytes HttpExchange(const std::string& url, const Bytes* body, const char* contentType,
                   std::size_t cap, const TNetworkLimits& limits, const std::string& what) {
    // Every error message of this exchange starts with this prefix.
    const std::string prefix = what + " " + url + ": ";
    const TUrl u = ParseUrl(url, prefix);
    // The client gets a base URL with the port written out. An IPv6 host is bracketed again, since
    // ParseUrl removed the brackets.
    httplib::Client client(u.scheme + "://" +
                           (u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host) +
                           ":" + std::to_string(u.port));
    // Splits milliseconds into seconds and microseconds: 2500 gives (2, 500000).
    const auto ms = [](long v) { return std::pair<time_t, time_t>(v / 1000, (v % 1000) * 1000); };
    client.set_connection_timeout(ms(limits.connectTimeoutMs).first,
                                  ms(limits.connectTimeoutMs).second);
    // Each single read and write has the full timeout. The deadline below also bounds the exchange
    // as a whole, so a server trickling bytes cannot keep it open.
    client.set_read_timeout(ms(limits.timeoutMs).first, ms(limits.timeoutMs).second);
    client.set_write_timeout(ms(limits.timeoutMs).first, ms(limits.timeoutMs).second);
    // A redirect arrives as a non-200 status and is refused below.
    client.set_follow_location(false);
    client.set_keep_alive(false);
    std::string proxyHost;
    int proxyPort = 0;
    // Loopback and no_proxy hosts connect directly.
    if (ProxyFor(u, proxyHost, proxyPort)) {
        client.set_proxy(proxyHost, proxyPort);
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(limits.timeoutMs);
    bool over = false, late = false;
    Bytes answer;
    httplib::Request request;
    request.method = body != nullptr ? "POST" : "GET";
    request.path = u.path;
    if (body != nullptr) {
        request.body.assign(body->begin(), body->end());
        request.set_header("Content-Type", contentType);
    }
    // The cap is checked before appending, so the answer never grows past cap. Returning false
    // aborts the transfer. Example: with cap 1000, 900 bytes held and a 200-byte chunk, `over` is
    // set and nothing is appended.
    request.content_receiver = [&](const char* data, std::size_t n, std::uint64_t, std::uint64_t) {
        if (answer.size() + n > cap) {
            over = true;
            return false;
        }
        answer.insert(answer.end(), data, data + n);
        late = std::chrono::steady_clock::now() > deadline;
        return !late;
    };
    // Refuses early when the announced total already exceeds cap, and rechecks the deadline while
    // data is still moving.
    request.progress = [&](std::uint64_t, std::uint64_t total) {
        over = over || total > cap;
        late = late || std::chrono::steady_clock::now() > deadline;
        return !over && !late;
    };
    // Because content_receiver is set, the body goes into `answer` rather than into the result.
    const httplib::Result result = client.send(request);
    // An abort from either callback also leaves the result without a response. So the flags are
    // checked first, to report the size or time limit rather than a generic connection error.
    if (over) {
        Fail(code::kBadMessage, prefix + "ответ больше " + std::to_string(cap) + " байт");
    }
    // A read error from httplib means a read timed out or the connection broke during a read, and
    // is reported as a timeout.
    if (late || (!result && result.error() == httplib::Error::Read)) {
        Fail(code::kTimeout, prefix + "сервер не ответил вовремя");
    }
    if (!result) {
        Fail(code::kCannotConnect,
             prefix + "сервер недоступен (" + httplib::to_string(result.error()) + ")");
    }
    // Every status other than 200 is refused, including 3xx redirects and 204.
    if (result->status != 200) {
        Fail(code::kBadMessage, prefix + "сервер ответил кодом " + std::to_string(result->status));
    }
    return answer;
}

// ---- time-stamps ---------------------------------------------------------------------------

// An RFC 3161 time-stamp token (the ContentInfo as the authority sent it) over the digest of
// `data`, requested with a nonce and the authority's certificate.
Bytes TimeStamp(const TSigner& signer, View data, const std::string& url,
                const TNetworkLimits& limits, const std::vector<Bytes>& storeCerts) {
    // Used both as the message prefix for HttpExchange and, below, for checking the token.
    const std::string what = "Сервер штампов времени";
    // The imprint uses the signer's own digest algorithm, through its engine, so it matches the
    // algorithm OID put into the request.
    const Bytes digest = TDigest::Of(signer.engine, *signer.alg, data);
    std::uint64_t nonce = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&nonce), sizeof nonce) != 1) {
        Fail(code::kFail, "Не удалось получить случайное число для запроса штампа времени");
    }
    // Example: 0 becomes 1, and 0xFFFFFFFFFFFFFFFF becomes 0x7FFFFFFFFFFFFFFF.
    nonce = (nonce >> 1) | 1;  // positive and not zero
    // MessageImprint ::= SEQUENCE { hashAlgorithm, hashedMessage }.
    const Bytes imprint = der::Seq(der::Concat(
        {AlgorithmId(signer.alg->digestOid), der::Encode(der::tag::kOctetString, digest)}));
    const std::uint8_t yes = 0xFF;
    // TimeStampReq fields in their ASN.1 order: version 1, messageImprint, nonce and certReq TRUE
    // (DER encodes TRUE as 0xFF). certReq makes the authority include its certificate, which
    // VerifyTimeStampToken relies on.
    const Bytes request =
        der::Seq(der::Concat({der::EncodeUnsigned(1), imprint, der::EncodeUnsigned(nonce),
                              der::Encode(der::tag::kBoolean, View(&yes, 1))}));
    // The answer is capped at kMaxTimeStampAnswer bytes, and a status other than 200 is refused
    // inside HttpExchange.
    const Bytes answer = HttpExchange(url, &request, "application/timestamp-query",
                                      kMaxTimeStampAnswer, limits, what);
    const std::string where = what + " " + url + ": ";
    // The status, imprint and nonce are checked first. Then the token's signature and the
    // authority's certificate are checked against the user's CA and ROOT certificates.
    Bytes token = TimeStampTokenOf(answer, signer.alg->digestOid, digest, nonce, where);
    VerifyTimeStampToken(token, signer.engine, storeCerts, where);
    return token;
}

// Whether the value of a signing-certificate attribute (SigningCertificate, or
// SigningCertificateV2 when `v2`) identifies the certificate by its first ESSCertID: the hash of
// the certificate and, when given, its issuer and serial number.
bool EssCertIdMatches(View value, bool v2, const Bytes& cert, ENGINE* engine) {
    try {
        // SigningCertificate(V2) ::= SEQUENCE { certs SEQUENCE OF ESSCertID(v2), policies OPTIONAL
        // }. Only the first ESSCertID is read, and any policies are ignored.
        der::Reader outer(der::ReadSingle(value, der::tag::kSequence).content);
        der::Reader ids(outer.Expect(der::tag::kSequence).content);
        der::Reader id(ids.Expect(der::tag::kSequence).content);
        // These are the defaults when the identifier names no algorithm: SHA-1 for ESSCertID,
        // SHA-256 for ESSCertIDv2.
        const EVP_MD* md = v2 ? EVP_sha256() : EVP_sha1();
        ENGINE* impl = nullptr;
        // Only ESSCertIDv2 may carry a hashAlgorithm. The engine's digest for that nid is
        // preferred, and its ENGINE is passed to EVP_Digest only when it supplied the digest.
        // Otherwise the built-in digest for the nid is used.
        if (v2 && id.NextIs(der::tag::kSequence)) {
            der::Reader alg(id.Read().content);
            const int nid = OBJ_txt2nid(der::OidToText(alg.Expect(der::tag::kOid).content).c_str());
            md = engine != nullptr ? ENGINE_get_digest(engine, nid) : nullptr;
            impl = md != nullptr ? engine : nullptr;
            if (md == nullptr) {
                md = EVP_get_digestbynid(nid);
            }
        }
        const der::Tlv hash = id.Expect(der::tag::kOctetString);
        // issuerSerial is optional. Without it, the hash alone decides.
        const bool hasIssuerSerial = !id.AtEnd();
        const View issuerSerial = hasIssuerSerial ? id.Expect(der::tag::kSequence).whole : View();
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        // An algorithm neither the engine nor OpenSSL knows gives a null md and no match. The
        // four-iterator std::equal also fails when the stored hash and the computed one differ in
        // length.
        if (md == nullptr || EVP_Digest(cert.data(), cert.size(), digest, &n, md, impl) != 1 ||
            !std::equal(hash.content.begin(), hash.content.end(), digest, digest + n)) {
            return false;
        }
        if (!hasIssuerSerial) {
            return true;
        }
        // The stored IssuerSerial is compared byte for byte with the one built from the
        // certificate itself, so only an identical DER encoding matches.
        const Bytes own = IssuerSerial(SplitCertificate(cert));
        return std::equal(issuerSerial.begin(), issuerSerial.end(), own.begin(), own.end());
    } catch (const der::CApiError&) {
        return false;
    } catch (const TAdapterError&) {
        return false;
    }
}

// ---- certificate path and CRLs -------------------------------------------------------------

// The signer's certificate and the certificates of its issuers up to a self-issued one, from
// the user's stores "MY", "CA" and "ROOT".
std::vector<Bytes> CertificatePath(const Bytes& signerCert) {
    // Candidates are collected in store order MY, CA, ROOT, so an issuer found in MY is preferred
    // over one in CA or ROOT.
    std::vector<Bytes> candidates;
    for (const char* store : {"MY", "CA", "ROOT"}) {
        for (auto& stored : ReadCertStore(store)) {
            candidates.push_back(std::move(stored.Der));
        }
    }
    // path[0] is always the signer's certificate, and each later entry issued the one before it.
    std::vector<Bytes> path{signerCert};
    X509Ptr current = ParseX509(signerCert);
    if (!current) {
        Fail(code::kBadMessage, "Сертификат подписи не читается");
    }
    constexpr std::size_t kMaxDepth = 16;
    // The chain ends at the first self-issued certificate. A self-issued signer's certificate
    // gives a path of one.
    while (X509_check_issued(current.get(), current.get()) != X509_V_OK) {
        // The check runs before each search, so a path ending at a self-issued certificate can
        // reach 17 entries. The limit also ends cycles between certificates that name each other
        // as issuer.
        if (path.size() > kMaxDepth) {
            Fail(code::kChaining, "Цепочка сертификатов длиннее " + std::to_string(kMaxDepth));
        }
        bool found = false;
        for (const auto& candidate : candidates) {
            X509Ptr issuer = ParseX509(candidate);
            // A candidate counts only when its name and key identifiers fit and its key verifies
            // the current certificate's signature. The first such candidate wins.
            if (issuer && X509_check_issued(issuer.get(), current.get()) == X509_V_OK &&
                X509_verify(current.get(), X509_get0_pubkey(issuer.get())) == 1) {
                path.push_back(candidate);
                current = std::move(issuer);
                found = true;
                break;
            }
        }
        if (!found) {
            std::string issuerName;
            // The issuer name is best effort. The message is still built when it cannot be read.
            try {
                issuerName = TWCertContext(path.back()).GetIssuerName();
            } catch (const Exception&) {
            }
            Fail(code::kChaining, "Не найден сертификат издателя \"" + issuerName +
                                      "\" для сертификата " + NameOf(path.back()) +
                                      " в хранилищах сертификатов пользователя (MY, CA, ROOT)");
        }
    }
    return path;
}

std::vector<std::string> HttpDistributionPoints(const Bytes& cert) {
    std::vector<std::string> urls;
    std::string all;
    try {
        // The text holds the distribution points separated by ';', as split below. A certificate
        // TWCertContext cannot read yields no URLs.
        all = TWCertContext(cert).GetDistributionPoint();
    } catch (const Exception&) {
    }
    for (std::size_t start = 0; start < all.size();) {
        std::size_t end = all.find(';', start);
        if (end == std::string::npos) {
            end = all.size();
        }
        const std::string url = all.substr(start, end - start);
        const std::string scheme = UpperCase(url.substr(0, 8));
        if (scheme.starts_with("HTTP://") || scheme.starts_with("HTTPS://")) {
            urls.push_back(url);
        }
        // After the last entry, end equals the size, so start moves past it and the loop ends.
        start = end + 1;
    }
    return urls;
}

// A revoked certificate ends the search over distribution points at once.
struct TRevoked {
    // A plain struct rather than a TAdapterError, so the catch inside FetchCrl does not swallow it
    // and lead on to the next distribution point.
    std::string message;
};

// The CRL for `cert` from the first of its HTTP distribution points that gives one signed by
// `issuer`. A certificate listed in it fails the signature.
Bytes FetchCrl(const Bytes& cert, const Bytes& issuerCert, const TNetworkLimits& limits,
               std::time_t at, std::map<std::string, Bytes>& fetched) {
    // Without an HTTP distribution point, revocation cannot be checked, and the signature is
    // refused.
    const std::vector<std::string> urls = HttpDistributionPoints(cert);
    if (urls.empty()) {
        Fail(code::kNoRevocationCheck,
             "В сертификате " + NameOf(cert) + " нет точки распространения списка отзыва по HTTP");
    }
    X509Ptr subject = ParseX509(cert), issuer = ParseX509(issuerCert);
    // Holds the failure of the latest distribution point tried. It is rethrown only when every
    // point failed.
    std::optional<TAdapterError> lastError;
    for (const auto& url : urls) {
        try {
            // `fetched` caches answers by URL for the whole path, so a point shared by several
            // certificates is downloaded once. A failed download is not cached, because emplace
            // runs only after the exchange returns.
            auto it = fetched.find(url);
            if (it == fetched.end()) {
                Bytes answer = HttpExchange(url, nullptr, nullptr, kMaxCrlAnswer, limits,
                                            "Точка распространения списка отзыва");
                it = fetched.emplace(url, std::move(answer)).first;
            }
            // The reference is into the cache, so the PEM-to-DER conversion below also rewrites
            // the cached entry for later certificates.
            Bytes& der = it->second;
            // A PEM answer is accepted too and kept as DER.
            if (std::string_view(reinterpret_cast<const char*>(der.data()), der.size())
                    .starts_with("-----BEGIN X509 CRL-----")) {
                // An unreadable PEM block leaves der empty, which then fails the CRL parse below.
                std::unique_ptr<BIO, decltype(&BIO_free)> bio(
                    BIO_new_mem_buf(der.data(), static_cast<int>(der.size())), BIO_free);
                CrlPtr pem(PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr),
                           X509_CRL_free);
                unsigned char* out = nullptr;
                const int n = pem ? i2d_X509_CRL(pem.get(), &out) : -1;
                der = n > 0 ? Bytes(out, out + n) : Bytes();
                OPENSSL_free(out);
            }
            const auto* p = der.data();
            CrlPtr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())), X509_CRL_free);
            const std::string prefix = "Список отзыва " + url + ": ";
            // The whole answer must be exactly one DER CRL, with no bytes left over after it.
            if (!crl || p != der.data() + der.size()) {
                Fail(code::kRevocationOffline, prefix + "данные не являются списком отзыва");
            }
            // Only a CRL issued directly by the certificate's issuer is accepted: the names must
            // be equal, and the issuer's key must verify the CRL.
            if (X509_NAME_cmp(X509_CRL_get_issuer(crl.get()),
                              X509_get_issuer_name(subject.get())) != 0 ||
                X509_CRL_verify(crl.get(), X509_get0_pubkey(issuer.get())) != 1) {
                Fail(code::kRevocationOffline,
                     prefix + "список не подписан издателем сертификата " + NameOf(cert));
            }
            // A CRL issued after the signing time is not valid yet, and one past its next update
            // says nothing about the certificate any more.
            const auto issued = TimeOf(X509_CRL_get0_lastUpdate(crl.get()));
            // Example: for a signing time of 1000, a CRL with thisUpdate 1200 is refused. One with
            // thisUpdate 1000 is accepted.
            if (!issued || *issued > at) {
                Fail(code::kRevocationOffline,
                     prefix + "список ещё не действует" +
                         (issued ? " (выпущен " + TimeText(*issued) + ")" : std::string()));
            }
            // A CRL without a next update never goes out of date.
            const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl.get());
            // A nextUpdate that is present but unreadable, or earlier than the signing time,
            // refuses the CRL. Equal to the signing time still passes.
            if (const auto nextTime = TimeOf(next);
                next != nullptr && (!nextTime || *nextTime < at)) {
                Fail(code::kRevocationOffline, prefix + "список устарел");
            }
            X509_REVOKED* revoked = nullptr;
            // X509_CRL_get0_by_cert matches the serial number against the CRL's revoked entries. A
            // hit is thrown as TRevoked, so the remaining distribution points are not tried.
            if (X509_CRL_get0_by_cert(crl.get(), &revoked, subject.get()) == 1) {
                throw TRevoked{"Сертификат " + NameOf(cert) + " отозван (список отзыва " + url +
                               ")"};
            }
            // Returns the DER form even when the point served PEM, so the reference and value
            // attributes carry DER.
            return der;
        } catch (const TAdapterError& e) {
            lastError = e;
        }
    }
    // Reached only when every distribution point ended in a TAdapterError. Any other exception
    // already left the loop, so lastError is set here.
    throw *lastError;
}

// ---- attributes ----------------------------------------------------------------------------

// OtherHash as OtherHashAlgAndValue with the signature's digest.
Bytes OtherHash(const TSigner& signer, View data) {
    // OtherHashAlgAndValue ::= SEQUENCE { hashAlgorithm, hashValue }, using the same algorithm and
    // engine as the signature.
    return der::Seq(der::Concat(
        {AlgorithmId(signer.alg->digestOid),
         der::Encode(der::tag::kOctetString, TDigest::Of(signer.engine, *signer.alg, data))}));
}

// CrlValidatedID ::= SEQUENCE { crlHash OtherHash, crlIdentifier CrlIdentifier }, the
// identifier being the CRL's issuer, issue time and number.
Bytes CrlValidatedId(const TSigner& signer, const Bytes& crlDer) {
    // The CRL is parsed once more here, for its thisUpdate and crlNumber. It is also walked as DER
    // below for the issuer's exact encoding.
    const auto* p = crlDer.data();
    CrlPtr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(crlDer.size())), X509_CRL_free);
    const auto issued = crl ? TimeOf(X509_CRL_get0_lastUpdate(crl.get())) : std::nullopt;
    Bytes identifier;
    try {
        // TBSCertList begins with an optional version INTEGER, then the signature
        // AlgorithmIdentifier, then the issuer Name. The issuer's complete TLV is copied
        // unchanged.
        der::Reader list(der::ReadSingle(crlDer, der::tag::kSequence).content);
        der::Reader tbs(list.Expect(der::tag::kSequence).content);
        if (tbs.NextIs(der::tag::kInteger)) {
            tbs.Read();
        }
        tbs.Expect(der::tag::kSequence);
        der::Append(identifier, tbs.Expect(der::tag::kSequence).whole);
    } catch (const der::CApiError&) {
        Fail(code::kRevocationOffline, "Список отзыва не читается");
    }
    // Both a readable structure and a readable thisUpdate are needed before the identifier can be
    // built.
    if (!issued) {
        Fail(code::kRevocationOffline, "Список отзыва не читается");
    }
    // crlIssuedTime is a UTCTime, whichever type the CRL wrote its thisUpdate in (a CRL already
    // checked to be valid at the signing time lies within the years UTCTime covers).
    der::Append(identifier, EncodeTime(*issued));
    // The crlNumber extension is optional. When present it follows the issue time as a DER
    // INTEGER, and when absent the identifier ends with the time.
    std::unique_ptr<ASN1_INTEGER, decltype(&ASN1_INTEGER_free)> number(
        crl ? static_cast<ASN1_INTEGER*>(
                  X509_CRL_get_ext_d2i(crl.get(), NID_crl_number, nullptr, nullptr))
            : nullptr,
        ASN1_INTEGER_free);
    if (number) {
        unsigned char* out = nullptr;
        const int n = i2d_ASN1_INTEGER(number.get(), &out);
        if (n > 0) {
            der::Append(identifier, View(out, static_cast<std::size_t>(n)));
        }
        OPENSSL_free(out);
    }
    // CrlIdentifier ::= SEQUENCE { crlissuer, crlIssuedTime, crlNumber OPTIONAL }, preceded by the
    // hash of the CRL's DER.
    return der::Seq(der::Concat({OtherHash(signer, crlDer), der::Seq(identifier)}));
}

// The content of an Attribute without its SEQUENCE header: its type and its values.
View TypeAndValues(const Bytes& attribute) {
    // Used to build the input of the CAdES-C time-stamp, which hashes attributes without their
    // outer header.
    return der::ReadSingle(attribute, der::tag::kSequence).content;
}

}  // namespace

Bytes TimeStampTokenOf(View answer, const std::string& digestOid, View digest, std::uint64_t nonce,
                       const std::string& where) {
    Bytes token;
    try {
        // TimeStampResp ::= SEQUENCE { status PKIStatusInfo, timeStampToken OPTIONAL }. Only the
        // status INTEGER is read from PKIStatusInfo.
        der::Reader resp(der::ReadSingle(answer, der::tag::kSequence).content);
        der::Reader status(resp.Expect(der::tag::kSequence).content);
        const der::Tlv value = status.Expect(der::tag::kInteger);
        // Only a one-byte status is read. 0 (granted) and 1 (grantedWithMods) are accepted, and
        // any other value, or a longer INTEGER, is refused. Example: status 2 gives a refusal that
        // names status 2.
        const int granted = value.content.size() == 1 ? value.content[0] : -1;
        if (granted != 0 && granted != 1) {
            Fail(code::kBadMessage,
                 where + "в штампе времени отказано (статус " +
                     (value.content.size() == 1 ? std::to_string(value.content[0])
                                                : std::string("?")) +
                     ")");
        }
        // A granted status without a token is refused too.
        if (resp.AtEnd()) {
            Fail(code::kBadMessage, where + "ответ без штампа времени");
        }
        // The token is kept exactly as the authority encoded it, as a full ContentInfo TLV.
        const der::Tlv t = resp.Expect(der::tag::kSequence);
        token.assign(t.whole.begin(), t.whole.end());
    } catch (const der::CApiError&) {
        Fail(code::kBadMessage, where + "ответ не является ответом RFC 3161");
    }
    // The token must be for this request: same imprint, same nonce.
    const auto* p = token.data();
    // The token is read through PKCS7 here only to reach its TSTInfo. The CMS checks come in
    // VerifyTimeStampToken.
    std::unique_ptr<PKCS7, decltype(&PKCS7_free)> pkcs7(
        d2i_PKCS7(nullptr, &p, static_cast<long>(token.size())), PKCS7_free);
    std::unique_ptr<TS_TST_INFO, decltype(&TS_TST_INFO_free)> info(
        pkcs7 ? PKCS7_to_TS_TST_INFO(pkcs7.get()) : nullptr, TS_TST_INFO_free);
    if (!info) {
        Fail(code::kBadMessage, where + "штамп времени не читается");
    }
    TS_MSG_IMPRINT* got = TS_TST_INFO_get_msg_imprint(info.get());
    const ASN1_OCTET_STRING* gotDigest = TS_MSG_IMPRINT_get_msg(got);
    char gotAlg[128] = {};
    // The algorithm is written in dotted form (no_name 1), so it compares with digestOid as text.
    OBJ_obj2txt(gotAlg, sizeof gotAlg, TS_MSG_IMPRINT_get_algo(got)->algorithm, 1);
    std::uint64_t gotNonce = 0;
    const ASN1_INTEGER* n = TS_TST_INFO_get_nonce(info.get());
    // The nonce must be present, fit in 64 bits and equal the one sent. A token without a nonce is
    // refused even when its imprint matches.
    if (std::string(gotAlg) != digestOid ||
        !std::equal(digest.begin(), digest.end(), gotDigest->data,
                    gotDigest->data + gotDigest->length) ||
        n == nullptr || ASN1_INTEGER_get_uint64(&gotNonce, n) != 1 || gotNonce != nonce) {
        Fail(code::kBadMessage, where + "штамп времени выдан не на этот запрос");
    }
    return token;
}

// Callers pass a token that has already passed TimeStampTokenOf.
void VerifyTimeStampToken(View token, ENGINE* engine, const std::vector<Bytes>& storeCerts,
                          const std::string& where) {
    // The token must be exactly one SignedData whose encapsulated content is an embedded TSTInfo,
    // with exactly one SignerInfo and no trailing bytes.
    const auto* p = token.data();
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(token.size())),
               CMS_ContentInfo_free);
    ASN1_OCTET_STRING** content = cms ? CMS_get0_content(cms.get()) : nullptr;
    if (!cms || p != token.data() + token.size() ||
        OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
        OBJ_obj2nid(CMS_get0_eContentType(cms.get())) != NID_id_smime_ct_TSTInfo ||
        content == nullptr || *content == nullptr ||
        sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) != 1) {
        Fail(code::kBadMessage,
             where + "штамп времени не является подписанным сообщением RFC 3161");
    }
    // genTime from TSTInfo sets the time at which the authority's certificate is checked below.
    const unsigned char* q = (*content)->data;
    TstInfoPtr info(d2i_TS_TST_INFO(nullptr, &q, (*content)->length), TS_TST_INFO_free);
    const auto stampTime = info ? TimeOf(TS_TST_INFO_get_time(info.get())) : std::nullopt;
    if (!stampTime) {
        Fail(code::kBadMessage, where + "штамп времени не читается");
    }

    // The signature, with the authority's certificate from the token (it was asked for). The
    // certificate itself is checked below, not against OpenSSL's own trust settings.
    if (CMS_verify(cms.get(), nullptr, nullptr, nullptr, nullptr,
                   CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1) {
        // The OpenSSL error queue is emptied so that these errors do not show up in later,
        // unrelated calls.
        ERR_clear_error();
        Fail(code::kBadMessage, where +
                                    "подпись штампа времени неверна или в штампе нет сертификата "
                                    "службы штампов времени");
    }
    // A new stack of borrowed certificates, despite the name.
    std::unique_ptr<STACK_OF(X509), decltype([](STACK_OF(X509) * s) { sk_X509_free(s); })> signers(
        CMS_get0_signers(cms.get()));
    // With exactly one SignerInfo, the first signer is the only one.
    X509* tsa = sk_X509_value(signers.get(), 0);
    if (tsa == nullptr) {
        Fail(code::kBadMessage, where + "в штампе нет сертификата службы штампов времени");
    }
    // The DER form is needed both to hash the certificate for the ESS check and to name it in
    // messages.
    const Bytes tsaDer = DerOf(tsa);
    const std::string tsaName = "сертификат службы штампов времени " + NameOf(tsaDer);

    // One critical extended key usage extension with timeStamping as its only purpose.
    int critical = -1;
    // X509_get_ext_d2i sets `critical` to 1 or 0 for a single extension, -1 when it is absent and
    // -2 when it occurs more than once. So only one critical extension passes.
    std::unique_ptr<EXTENDED_KEY_USAGE, decltype(&EXTENDED_KEY_USAGE_free)> usage(
        static_cast<EXTENDED_KEY_USAGE*>(
            X509_get_ext_d2i(tsa, NID_ext_key_usage, &critical, nullptr)),
        EXTENDED_KEY_USAGE_free);
    if (!usage || critical != 1 || sk_ASN1_OBJECT_num(usage.get()) != 1 ||
        OBJ_obj2nid(sk_ASN1_OBJECT_value(usage.get(), 0)) != NID_time_stamp) {
        Fail(code::kBadMessage,
             where + tsaName +
                 " не предназначен для штампов времени (нужно критическое расширение "
                 "\"Улучшенный ключ\" с единственным назначением \"Установка штампа времени\", "
                 "1.3.6.1.5.5.7.3.8)");
    }

    // The signed ESS link to that certificate: signing-certificate, v2 or both.
    CMS_SignerInfo* signerInfo = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
    // Every attribute present must match, and at least one must be present. Example: v1 matching
    // with v2 not matching fails, and a token with neither attribute fails.
    bool linked = false, broken = false;
    for (const auto& [nid, v2] : {std::pair{NID_id_smime_aa_signingCertificate, false},
                                  std::pair{NID_id_smime_aa_signingCertificateV2, true}}) {
        const int at = CMS_signed_get_attr_by_NID(signerInfo, nid, -1);
        if (at < 0) {
            continue;
        }
        // A lastpos of -3 makes OpenSSL return null unless exactly one attribute of that type
        // exists. A duplicated attribute therefore counts as not matching.
        const auto* value = static_cast<const ASN1_STRING*>(
            CMS_signed_get0_data_by_OBJ(signerInfo, OBJ_nid2obj(nid), -3, V_ASN1_SEQUENCE));
        const bool matches =
            value != nullptr &&
            EssCertIdMatches(View(value->data, static_cast<std::size_t>(value->length)), v2, tsaDer,
                             engine);
        linked = linked || matches;
        broken = broken || !matches;
    }
    if (!linked || broken) {
        Fail(code::kBadMessage, where + "подпись штампа времени не ссылается на " + tsaName +
                                    " (атрибут signing-certificate)");
    }

    // The certificate at the time of the stamp: through its chain when it chains to the user's
    // stores, on its own otherwise.
    StorePtr store(X509_STORE_new(), X509_STORE_free);
    for (const auto& der : storeCerts) {
        if (X509Ptr cert = ParseX509(der)) {
            X509_STORE_add_cert(store.get(), cert.get());
        }
    }
    // The certificates carried in the token may supply intermediates, but they never anchor the
    // chain.
    CertsPtr untrusted(CMS_get1_certs(cms.get()));
    StoreCtxPtr ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    // A null store or context, or a failed initialisation, is reported as lack of memory.
    if (!store || !ctx || X509_STORE_CTX_init(ctx.get(), store.get(), tsa, untrusted.get()) != 1) {
        Fail(code::kOutOfMemory, "Недостаточно памяти для проверки штампа времени");
    }
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    // The chain is checked at the stamp's genTime rather than the current time, so a certificate
    // that has since expired still passes.
    X509_VERIFY_PARAM_set_time(param, *stampTime);
    // A certificate of the CA store anchors the chain as well as one of ROOT.
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    // When the error is not one of the four listed below, the authority's certificate is refused.
    // Anything else, such as expiry or a bad signature within the chain, fails here.
    if (X509_verify_cert(ctx.get()) != 1) {
        const int error = X509_STORE_CTX_get_error(ctx.get());
        ERR_clear_error();
        // These errors mean the chain reached no store certificate. Only then is the authority's
        // certificate accepted on its own, provided it is valid at the stamp time.
        const bool unanchored = error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
                                error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
                                error == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
                                error == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN;
        if (!unanchored) {
            Fail(code::kBadMessage, where + "цепочка сертификата службы штампов времени " +
                                        NameOf(tsaDer) + " не проверена на время штампа (" +
                                        X509_verify_cert_error_string(error) + ")");
        }
        bool valid = false;
        const std::string validity = ValidityOf(tsa, *stampTime, valid);
        if (!valid) {
            Fail(code::kBadMessage, where + tsaName + " не действителен на время штампа " +
                                        TimeText(*stampTime) +
                                        (validity.empty() ? "" : " (" + validity + ")"));
        }
    }
}

void AddXLongType1(const TSigner& signer, TSignerInfo& info, const std::string& tsaUrl,
                   const TNetworkLimits& limits, std::time_t signingTime) {
    // Validation data first: a path or CRL failure should not cost a time-stamp.
    const std::vector<Bytes> path = CertificatePath(signer.certificate);
    // Every certificate of the path, the root included, must be valid at the signing time, not at
    // the current time.
    for (const auto& cert : path) {
        X509Ptr parsed = ParseX509(cert);
        bool valid = false;
        const std::string validity = parsed ? ValidityOf(parsed.get(), signingTime, valid) : "";
        if (!valid) {
            Fail(code::kExpired, std::string(kExpiredText) + " Сертификат " + NameOf(cert) +
                                     (validity.empty() ? "" : " " + validity) + ", время подписи " +
                                     TimeText(signingTime) + ".");
        }
    }
    // One CRL cache per call, shared by all certificates of the path.
    std::map<std::string, Bytes> fetched;
    std::vector<std::optional<Bytes>> crls;  // one per certificate of the path
    // path[i + 1] issued path[i], so crls[i] belongs to path[i]. A path of one (a self-issued
    // signer) gives a single empty entry.
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (i + 1 < path.size()) {
            try {
                crls.push_back(FetchCrl(path[i], path[i + 1], limits, signingTime, fetched));
            } catch (const TRevoked& revoked) {
                // A revocation becomes a kRevoked failure. Other CRL failures leave FetchCrl as
                // they are.
                Fail(code::kRevoked, revoked.message);
            }
        } else {
            crls.push_back(std::nullopt);  // the self-issued root is trusted as it is
        }
    }

    // The time-stamp authority's certificate may chain to the user's CA and root certificates.
    std::vector<Bytes> storeCerts;
    // MY is left out here: only CA and ROOT certificates may anchor the authority's chain.
    for (const char* store : {"CA", "ROOT"}) {
        for (auto& stored : ReadCertStore(store)) {
            storeCerts.push_back(std::move(stored.Der));
        }
    }

    // signature-time-stamp: over the value of the signature.
    const Bytes signatureStamp = EncodeAttribute(
        oid::kSignatureTimeStamp, TimeStamp(signer, info.signature, tsaUrl, limits, storeCerts));

    // complete-certificate-references: every certificate of the path but the signer's.
    Bytes certRefs;
    // OtherCertID ::= SEQUENCE { otherCertHash, issuerSerial }, for path[1] onwards, in path
    // order.
    for (std::size_t i = 1; i < path.size(); ++i) {
        der::Append(certRefs, der::Seq(der::Concat({OtherHash(signer, path[i]),
                                                    IssuerSerial(SplitCertificate(path[i]))})));
    }
    const Bytes certRefsAttr = EncodeAttribute(oid::kCertificateRefs, der::Seq(certRefs));

    // complete-revocation-references: one CrlOcspRef for the signer's certificate, then one for
    // each referenced certificate in the same order; empty for the root.
    Bytes revRefs, crlValues;
    // A CRL that covers several certificates of the path is referenced once per certificate but
    // stored only once among the revocation values.
    std::vector<Bytes> distinct;
    for (const auto& crl : crls) {
        if (!crl) {
            // The root's CrlOcspRef is an empty SEQUENCE, so the references stay aligned with the
            // path.
            der::Append(revRefs, der::Seq({}));
            continue;
        }
        // CrlListID ::= SEQUENCE { crls SEQUENCE OF CrlValidatedID }. It sits in the CrlOcspRef
        // under context tag [0] (0xA0, constructed).
        const Bytes crlListId = der::Seq(der::Seq(CrlValidatedId(signer, *crl)));
        der::Append(revRefs, der::Seq(der::Encode(0xA0, crlListId)));
        if (std::find(distinct.begin(), distinct.end(), *crl) == distinct.end()) {
            distinct.push_back(*crl);
            der::Append(crlValues, *crl);
        }
    }
    const Bytes revRefsAttr = EncodeAttribute(oid::kRevocationRefs, der::Seq(revRefs));

    // Certificate values follow the same order as the certificate references: path[1] onwards.
    Bytes certValues;
    for (std::size_t i = 1; i < path.size(); ++i) {
        der::Append(certValues, path[i]);
    }
    const Bytes certValuesAttr = EncodeAttribute(oid::kCertValues, der::Seq(certValues));
    // RevocationValues ::= SEQUENCE { crlVals [0] SEQUENCE OF CertificateList OPTIONAL, ... }.
    // Only the CRLs are filled in.
    const Bytes revValuesAttr =
        EncodeAttribute(oid::kRevocationValues, der::Seq(der::Encode(0xA0, der::Seq(crlValues))));

    // CAdES-C time-stamp: over the signature value and the type and values of the signature
    // time-stamp and of both reference attributes, concatenated.
    const Bytes stamped = der::Concat({info.signature, TypeAndValues(signatureStamp),
                                       TypeAndValues(certRefsAttr), TypeAndValues(revRefsAttr)});
    // The second time-stamp needs the finished first stamp and both reference attributes. That is
    // why it is requested last.
    const Bytes escStamp =
        EncodeAttribute(oid::kEscTimeStamp, TimeStamp(signer, stamped, tsaUrl, limits, storeCerts));

    // The unsigned attributes are appended in this fixed order, with the CAdES-C time-stamp last.
    for (const Bytes* attr : {&signatureStamp, &certRefsAttr, &revRefsAttr, &certValuesAttr,
                              &revValuesAttr, &escStamp}) {
        info.unsignedAttrs.push_back(*attr);
    }
}

}  // namespace velm::adapter
