#include "quillhost/service/ServMethods.h"

#include <simdjson.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <deque>
#include <optional>
#include <vector>

#include "codec/Base64.h"
#include "platform/Exception.h"
#include "quillhost/crypto/NCryptoCert.h"
#include "quillhost/crypto/NCryptoCertReq.h"
#include "quillhost/crypto/NCryptoLogin.h"
#include "quillhost/service/ServUtils.h"
#include "quillhost/wcrypto/CApi.h"
#include "quillhost/wcrypto/Pkcs11Tokens.h"
#include "quillhost/wcrypto/WCryptoProv.h"

namespace velm {

namespace {

// What one Sign request may put into the log.
constexpr std::size_t kLogParamsBytes = 4000;
constexpr std::size_t kLogResultBytes = 64 * 1024;

const TJson& Field(const TJson& request, const char* name) {
    if (!request.is_object())
        throw Exception("The request body is not a JSON object");
    const auto it = request.find(name);
    if (it == request.end())
        throw Exception(std::string("The request has no field \"") + name + "\"");
    return *it;
}

// All "doc" elements below the root, in document order, without recursion.
std::vector<pugi::xml_node> CollectDocElements(pugi::xml_node root) {
    std::vector<pugi::xml_node> docs;
    pugi::xml_node node = root.first_child();
    while (node) {
        if (node.type() == pugi::node_element && std::string_view(node.name()) == "doc")
            docs.push_back(node);
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        while (node && node != root && !node.next_sibling())
            node = node.parent();
        if (!node || node == root)
            break;
        node = node.next_sibling();
    }
    return docs;
}

// Only a certificate of the user's store MY that is linked to its key, or a certificate of a token
// next to its key pair, signs: a certificate removed from the store, or one made up around the
// user's public key, is refused before anything is asked or signed. The answer is the container
// of the key for a certificate of MY, none for a token's (or one of a token pulled out since: the
// request then asks for that token by name).
std::optional<TCertKeyLink> SigningKeyOf(const TBytes& der) {
    for (const auto& stored : ReadCertStore("MY")) {
        if (stored.Der == der && stored.Link && LinkHoldsKey(*stored.Link, der)) {
            return stored.Link;
        }
    }
    if (p11::FindCertificate(der) || p11::LastTokenOf(der))
        return std::nullopt;
    throw EOSError(static_cast<std::int32_t>(capi::CRYPT_E_NOT_FOUND));
}

// How many entries simdjson's first pass may write into its index for this text at most: one
// per structural character, quote or whitespace byte (or control byte, which JSON refuses), and
// one per value that starts after such a byte.
std::size_t IndexEntriesBound(std::string_view text) {
    std::size_t marks = 0, i = 0;
#ifdef __SSE2__
    const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'),
                  comma = _mm_set1_epi8(','), colon = _mm_set1_epi8(':'), open = _mm_set1_epi8('{'),
                  close = _mm_set1_epi8('}');
    for (; i + 16 <= text.size(); i += 16) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        const __m128i folded = _mm_or_si128(c, space);  // '[' and ']' as '{' and '}'
        const __m128i hit = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(c, space), c), _mm_cmpeq_epi8(c, quote)),
            _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(c, comma), _mm_cmpeq_epi8(c, colon)),
                _mm_or_si128(_mm_cmpeq_epi8(folded, open), _mm_cmpeq_epi8(folded, close))));
        marks += static_cast<std::size_t>(__builtin_popcount(_mm_movemask_epi8(hit)));
    }
#endif
    for (; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const auto folded = static_cast<unsigned char>(c | 0x20);
        marks += c <= 0x20 || c == '"' || c == ',' || c == ':' || folded == '{' || folded == '}';
    }
    return 2 * marks + 1;
}

}  // namespace

TJson ParseRequestJson(const std::string& body) {
    // Per open array or object: whether it is an array.
    std::vector<bool> arrays;
    return TJson::parse(body, [&arrays](int depth, TJson::parse_event_t event, TJson&) {
        using E = TJson::parse_event_t;
        switch (event) {
            case E::object_start:
            case E::array_start:
                if (depth >= kMaxJsonDepth)
                    throw Exception("The request body is nested deeper than " +
                                    std::to_string(kMaxJsonDepth) + " levels");
                arrays.push_back(event == E::array_start);
                return true;
            case E::object_end:
            case E::array_end:
                arrays.pop_back();
                break;
            case E::key:
                return true;
            case E::value:
                break;
        }
        // Only the members of the top object are read: the elements of arrays and the members
        // of inner objects are dropped as they are parsed (their container stays, empty), so a
        // body of a million elements costs no more than its text.
        return depth == 0 || (depth == 1 && !arrays.empty() && !arrays.back());
    });
}

std::string JsonFieldText(const TJson& request, const char* name) {
    const TJson& value = Field(request, name);
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_number() || value.is_boolean())
        return value.dump();
    throw Exception(std::string("The field \"") + name + "\" of the request is not a text");
}

bool JsonFieldIsTrue(const TJson& request, const char* name) {
    const TJson& value = Field(request, name);
    return value.is_boolean() && value.get<bool>();
}

struct TRequestText::TImpl {
    simdjson::dom::parser Parser;
    simdjson::dom::object Object;
    std::optional<TJson> Json;      // a body simdjson refused
    std::deque<std::string> Texts;  // texts made here (numbers, Booleans, nlohmann's strings)
};

TRequestText::TRequestText(const std::string& body) : FImpl(std::make_unique<TImpl>()) {
    // simdjson indexes every value and structural character of the body before it looks at
    // the structure (4 bytes each in its index, 8 or more in its tape): a body of many small
    // values would cost several times its size. Such a body is no Sign request of a page and
    // goes to the parser that drops what it does not read.
    if (IndexEntriesBound(body) > body.size() / 32 + 4096) {
        FImpl->Json = ParseRequestJson(body);
        return;
    }
    // The body's own spare capacity serves as simdjson's padding when it is large enough.
    simdjson::dom::element root;
    if (FImpl->Parser.allocate(body.size(), kMaxJsonDepth) != simdjson::SUCCESS ||
        FImpl->Parser.parse(body).get(root) != simdjson::SUCCESS) {
        FImpl->Json = ParseRequestJson(body);  // fails with the parser's text, or reads the body
    } else if (root.get_object().get(FImpl->Object) != simdjson::SUCCESS) {
        throw Exception("The request body is not a JSON object");
    }
}

TRequestText::~TRequestText() = default;

std::string_view TRequestText::Field(const char* name) {
    if (FImpl->Json)
        return FImpl->Texts.emplace_back(JsonFieldText(*FImpl->Json, name));
    std::optional<simdjson::dom::element> value;
    for (const simdjson::dom::key_value_pair member : FImpl->Object)
        if (member.key == name)
            value = member.value;
    if (!value)
        throw Exception(std::string("The request has no field \"") + name + "\"");
    switch (value->type()) {
        case simdjson::dom::element_type::STRING:
            return value->get_string().value_unsafe();
        case simdjson::dom::element_type::INT64:
            return FImpl->Texts.emplace_back(TJson(value->get_int64().value_unsafe()).dump());
        case simdjson::dom::element_type::UINT64:
            return FImpl->Texts.emplace_back(TJson(value->get_uint64().value_unsafe()).dump());
        case simdjson::dom::element_type::DOUBLE:
            return FImpl->Texts.emplace_back(TJson(value->get_double().value_unsafe()).dump());
        case simdjson::dom::element_type::BOOL:
            return FImpl->Texts.emplace_back(TJson(value->get_bool().value_unsafe()).dump());
        default:
            throw Exception(std::string("The field \"") + name + "\" of the request is not a text");
    }
}

std::string SignXmlDocs(std::string_view xmlData,
                        const std::function<void(std::size_t documents)>& beforeSigning,
                        const TSignBlock& sign) {
    const TXmlDocElement xml = LoadXmlDocElement(xmlData, true);
    const std::vector<pugi::xml_node> docs = CollectDocElements(xml.Root);
    beforeSigning(docs.size());
    std::string answer = "[";
    std::string joined;
    TBytes data;
    for (std::size_t i = 0; i < docs.size(); ++i) {
        const pugi::xml_node doc = docs[i];
        const pugi::xml_attribute isHashAttr = doc.attribute("isHash");
        const bool isHash = StrToBool(isHashAttr ? isHashAttr.value() : "False");
        const std::string_view text = GetChildCDataText(doc, "stringForSign", joined);
        data.resize(Base64DecodedSizeBound(text.size()));
        data.resize(Base64DecodeInto(text, data.data(), TBase64Strays::Skip));
        const TBytes signature = sign(data, !isHash);
        if (i > 0)
            answer += ",";
        AppendSignAnswerItem(answer, doc, signature);
    }
    answer += "]";
    return answer;
}

std::string ServSign(IQuillhostCallBack& callback, const std::string& body) {
    const ILoggerPtr log = callback.GetLogger();
    TRequestText request(body);
    const std::string params(request.Field("Params"));
    log->WriteLine("Params:\r\n" + LogSafe(params, kLogParamsBytes));
    const TBytes certificateDer = Base64Decode(request.Field("Cert"));
    const ICertificateInfoPtr certificate = CertificateInfoFromBytes(certificateDer);
    const std::optional<TCertKeyLink> key = SigningKeyOf(certificateDer);
    TKeyGrant grant;
    TSignProcLease lease;
    const std::string answer = SignXmlDocs(
        request.Field("XMLData"),
        [&](std::size_t documents) {
            if (documents > 0) {
                TKeyUse use;
                use.Origin = callback.RequestOrigin();
                use.Action = TQuestionAction::Sign;
                use.DocumentCount = documents;
                use.Subject = certificate->SubjectName();
                use.Organisation = certificate->SubjectOrg();
                use.ValidUntil = DateText(certificate->ValidTo());
                use.Key = key;
                if (!use.Key) {
                    use.Token = TokenOfCertificate(certificateDer);
                }
                grant = callback.KeyGate().Approve(use, *log);
            }
            lease = callback.GetSignProc(params);
        },
        [&](const TBytes& data, bool signData) {
            return lease.SignProc->Sign(data, *certificate, signData);
        });
    lease = {};
    grant = {};  // the unlocked key is no longer offered (nor kept, unless remembered)
    log->WriteLine("Result:\r\n" + LogSafe(answer, kLogResultBytes));
    return answer;
}

std::string ServTest(IQuillhostCallBack&) {
    // A token provider signs without any software provider.
    return MakeResult(IsCryptoProviderInstalled() || !p11::TokenProviders().empty() ? "ok"
                                                                                    : "error");
}

std::string ServGetSystemCertificates(IQuillhostCallBack&) {
    return CertificateListToJson(*TCryptoLogin().GetCertificates());
}

std::string ServGenerateKeys(IQuillhostCallBack& callback, const TJson& request) {
    JsonFieldText(request, "serialNumber");
    JsonFieldText(request, "params");
    const std::string certAttrs = JsonFieldText(request, "certAttrs");
    const std::string enhancedKeyUsage = JsonFieldText(request, "enhancedKeyUsage");
    const bool exportable = JsonFieldIsTrue(request, "exportable");
    const TNameValueList attributes = SplitNameValueList(certAttrs);
    TKeyUse use;
    use.Origin = callback.RequestOrigin();
    use.Action = TQuestionAction::CreateKey;
    use.Subject = StringsToRDNStr(attributes);
    use.Token = TokenForNewKey();
    const TKeyGrant grant = callback.KeyGate().Approve(use, *callback.GetLogger());
    TCertRequestResult result;
    if (!NewCertRequestProc()->GenerateRequest(attributes, enhancedKeyUsage, exportable, result,
                                               &grant.NewPassword))
        return {};
    return FormatCertRequestResult(result);
}

std::string ServReGenerateKeys(IQuillhostCallBack& callback, const TJson& request) {
    JsonFieldText(request, "params");
    JsonFieldText(request, "issuer");
    JsonFieldText(request, "serialNumber");
    const bool exportable = JsonFieldIsTrue(request, "exportable");
    const TBytes der = Base64Decode(JsonFieldText(request, "cert"));
    TKeyUse use;
    use.Origin = callback.RequestOrigin();
    use.Action = TQuestionAction::CreateKey;
    use.Subject = CertificateInfoFromBytes(der)->SubjectName();
    const TKeyGrant grant = callback.KeyGate().Approve(use, *callback.GetLogger());
    TCertRequestResult result;
    if (!NewCertRequestProc()->RegenerateRequest(der, exportable, result, &grant.NewPassword))
        return {};
    return FormatCertRequestResult(result);
}

std::string ServGetVersion(IQuillhostCallBack&) {
    return MakeResult(GetFileVersionStr());
}

}  // namespace velm
