#include "quillhost/service/ServMethods.h"

#include <openssl/rand.h>
#include <simdjson.h>
#include <sys/mman.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <stdexcept>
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
    for (pugi::xml_node node = root.first_child(); node; node = NextInDocumentOrder(node, root))
        if (node.type() == pugi::node_element && std::string_view(node.name()) == "doc")
            docs.push_back(node);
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

// The unescaped strings of a large body fill the parser's string buffer about as far as the body
// is long: huge pages save most of the faults of its fresh pages. Only whole aligned 2 MiB ranges
// inside the part that will be written are asked for (the buffer is a mapping of its own at that
// size), so no more is held than the strings need.
void AskHugePages(std::uint8_t* buffer, std::size_t bytes) {
    constexpr std::uintptr_t kHuge = 2 * 1024 * 1024;
    const auto start = reinterpret_cast<std::uintptr_t>(buffer);
    const std::uintptr_t begin = (start + kHuge - 1) / kHuge * kHuge;
    const std::uintptr_t end = (start + bytes) / kHuge * kHuge;
    if (end > begin)
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

TJson ParseRequestJson(std::string_view body) try {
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
} catch (const TJson::parse_error& e) {
    // The parser quotes everything it read since the last token ("last read: '...'"), which
    // can be most of the body: the answer and the log get its last characters.
    constexpr std::string_view kQuote = "last read: '";
    constexpr std::size_t kQuotedBytes = 64;
    const std::string_view text = e.what();
    const std::size_t quote = text.find(kQuote);
    if (quote == std::string_view::npos || text.size() - quote <= kQuote.size() + kQuotedBytes)
        throw;
    throw Exception(std::string(text.substr(0, quote + kQuote.size())) + "..." +
                    std::string(text.substr(text.size() - kQuotedBytes)));
}

std::size_t JsonIndexEntriesBound(std::string_view text) {
    std::size_t marks = 0, i = 0;
#ifdef __SSE2__
    const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'),
                  comma = _mm_set1_epi8(','), colon = _mm_set1_epi8(':'), open = _mm_set1_epi8('{'),
                  close = _mm_set1_epi8('}'), zero = _mm_setzero_si128();
    __m128i sums = zero;  // two 64-bit counts
    while (i + 16 <= text.size()) {
        // Up to 255 blocks are counted per byte lane before the lanes are added up.
        __m128i lanes = zero;
        for (int block = 0; block < 255 && i + 16 <= text.size(); ++block, i += 16) {
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
            const __m128i folded = _mm_or_si128(c, space);  // '[' and ']' as '{' and '}'
            const __m128i hit = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(c, space), c), _mm_cmpeq_epi8(c, quote)),
                _mm_or_si128(
                    _mm_or_si128(_mm_cmpeq_epi8(c, comma), _mm_cmpeq_epi8(c, colon)),
                    _mm_or_si128(_mm_cmpeq_epi8(folded, open), _mm_cmpeq_epi8(folded, close))));
            lanes = _mm_sub_epi8(lanes, hit);  // a hit is -1
        }
        sums = _mm_add_epi64(sums, _mm_sad_epu8(lanes, zero));
    }
    marks = static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
            static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
#endif
    for (; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const auto folded = static_cast<unsigned char>(c | 0x20);
        marks += c <= 0x20 || c == '"' || c == ',' || c == ':' || folded == '{' || folded == '}';
    }
    return 2 * marks + 1;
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

namespace {

// A placeholder for a hidden run: Base64 characters like the run, random, so that no sender can
// put it into a body, and starting with "Q", which cannot continue a JSON "\u" escape.
std::string MakePlaceholder() {
    constexpr std::string_view kChars =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[31];
    if (RAND_bytes(random, sizeof random) != 1)
        throw Exception("No random bytes to read the request body");
    std::string placeholder = "Q";
    for (const unsigned char r : random)
        placeholder += kChars[r % kChars.size()];
    return placeholder;
}

}  // namespace

struct TRequestText::TImpl {
    simdjson::dom::parser Parser;
    simdjson::dom::object Object;
    std::optional<TJson> Json;      // a body simdjson refused
    std::deque<std::string> Texts;  // texts made here (numbers, Booleans, nlohmann's strings)
    // With a hidden run: the body that holds it, the text read in its stead (with simdjson's
    // padding), the string value that holds the placeholder and where, and that value's whole
    // text once put together in the body.
    http::TBody Body;
    std::size_t RunBegin = 0, RunEnd = 0;
    std::string StandIn;
    std::size_t PlaceholderSize = 0;
    const char* HiddenIn = nullptr;
    std::size_t HiddenAt = 0;
    std::span<char> Whole;

    // Reads the text with simdjson; false when simdjson does not (the text is then for
    // nlohmann-json). `capacity`: the bytes that may be read from text.data().
    bool Read(std::string_view text, std::size_t capacity);
    // Whether the placeholder is in the strings exactly once, and in a string value of the top
    // object; notes where.
    bool FindPlaceholder(std::string_view placeholder);
};

bool TRequestText::TImpl::Read(std::string_view text, std::size_t capacity) {
    // simdjson indexes every value and structural character of the body before it looks at
    // the structure (4 bytes each in its index, 8 or more in its tape): a body of many small
    // values would cost several times its size. Such a body is no Sign request of a page and
    // goes to the parser that drops what it does not read.
    if (JsonIndexEntriesBound(text) > text.size() / 32 + 4096)
        return false;
    // The document's buffers are made here rather than by the parse, so that the string buffer
    // can be given huge pages before it is written.
    simdjson::dom::document& document = Parser.doc;
    if (Parser.allocate(text.size(), kMaxJsonDepth) != simdjson::SUCCESS ||
        document.allocate(text.size()) != simdjson::SUCCESS)
        return false;
    AskHugePages(document.string_buf.get(), text.size());
    // The text's own room beyond it serves as simdjson's padding when it is large enough.
    simdjson::dom::element root;
    if (Parser
            .parse(text.data(), text.size(),
                   std::max(capacity, text.size()) - text.size() < simdjson::SIMDJSON_PADDING)
            .get(root) != simdjson::SUCCESS)
        return false;
    if (root.get_object().get(Object) != simdjson::SUCCESS)
        throw Exception("The request body is not a JSON object");
    return true;
}

bool TRequestText::TImpl::FindPlaceholder(std::string_view placeholder) {
    std::size_t found = 0;
    const auto count = [&](std::string_view text) {
        for (std::size_t at = text.find(placeholder); at != std::string_view::npos;
             at = text.find(placeholder, at + 1))
            ++found;
    };
    std::vector<simdjson::dom::element> inner;  // the values below the top object, to look into
    for (const simdjson::dom::key_value_pair member : Object) {
        count(member.key);
        if (member.value.type() != simdjson::dom::element_type::STRING) {
            inner.push_back(member.value);
            continue;
        }
        const std::string_view text = member.value.get_string().value_unsafe();
        const std::size_t before = found;
        count(text);
        if (found > before) {
            HiddenIn = text.data();
            HiddenAt = text.find(placeholder);
        }
    }
    while (!inner.empty() && found <= 1) {
        const simdjson::dom::element value = inner.back();
        inner.pop_back();
        switch (value.type()) {
            case simdjson::dom::element_type::ARRAY: {
                const simdjson::dom::array items = value.get_array().value_unsafe();
                for (const simdjson::dom::element item : items)
                    inner.push_back(item);
                break;
            }
            case simdjson::dom::element_type::OBJECT: {
                const simdjson::dom::object members = value.get_object().value_unsafe();
                for (const simdjson::dom::key_value_pair member : members) {
                    count(member.key);
                    inner.push_back(member.value);
                }
                break;
            }
            case simdjson::dom::element_type::STRING:
                count(value.get_string().value_unsafe());
                break;
            default:
                break;
        }
    }
    return found == 1 && HiddenIn != nullptr;
}

TRequestText::TRequestText(http::TBody&& body, std::size_t hiddenFrom) {
    // Dropped when this returns, unless a run stays hidden in it.
    http::TBody held = std::move(body);
    if (held.size() >= hiddenFrom) {
        if (const auto run = OnlyLongBase64Run(held.View(), hiddenFrom);
            run && HideRun(held, run->first, run->second))
            return;
    }
    FImpl = std::make_unique<TImpl>();
    if (!FImpl->Read(held.View(), held.capacity()))
        FImpl->Json = ParseRequestJson(held.View());  // fails with the parser's text, or reads it
}

bool TRequestText::HideRun(http::TBody& body, std::size_t runBegin, std::size_t runEnd) {
    // The characters next to the run are no Base64, so the placeholder, made of Base64, can be
    // in the stand-in elsewhere only within what stands before or after the run.
    const std::string placeholder = MakePlaceholder();
    const std::string_view text = body.View();
    const std::string_view before = text.substr(0, runBegin), after = text.substr(runEnd);
    if (before.find(placeholder) != std::string_view::npos ||
        after.find(placeholder) != std::string_view::npos)
        return false;
    auto impl = std::make_unique<TImpl>();
    std::string& standIn = impl->StandIn;
    standIn.reserve(before.size() + placeholder.size() + after.size() + simdjson::SIMDJSON_PADDING);
    standIn.append(before).append(placeholder).append(after);
    const std::size_t size = standIn.size();
    standIn.resize(size + simdjson::SIMDJSON_PADDING);
    // The placeholder stands where the run stood, between the same characters, so the stand-in
    // is JSON exactly when the body is; in one string once, it is the run's place in that string.
    if (!impl->Read({standIn.data(), size}, standIn.size()) || !impl->FindPlaceholder(placeholder))
        return false;
    impl->Body = std::move(body);
    impl->RunBegin = runBegin;
    impl->RunEnd = runEnd;
    impl->PlaceholderSize = placeholder.size();
    FImpl = std::move(impl);
    return true;
}

TRequestText::~TRequestText() = default;

std::string_view TRequestText::Field(const char* name) {
    const std::span<char> text = MutableField(name);
    return {text.data(), text.size()};
}

std::span<char> TRequestText::MutableField(const char* name, std::optional<TStandIn>* standIn) {
    if (FImpl->Json)
        return FImpl->Texts.emplace_back(JsonFieldText(*FImpl->Json, name));
    std::optional<simdjson::dom::element> value;
    for (const simdjson::dom::key_value_pair member : FImpl->Object)
        if (member.key == name)
            value = member.value;
    if (!value)
        throw Exception(std::string("The request has no field \"") + name + "\"");
    switch (value->type()) {
        case simdjson::dom::element_type::STRING: {
            // The strings are unescaped into the parser's own buffer, which this object owns and
            // nothing reads again but through the views given out here.
            const std::string_view text = value->get_string().value_unsafe();
            if (text.data() == FImpl->HiddenIn)
                return WholeField(text, standIn);
            return {const_cast<char*>(text.data()), text.size()};
        }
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

std::span<char> TRequestText::WholeField(std::string_view standIn, std::optional<TStandIn>* out) {
    TImpl& impl = *FImpl;
    char* const body = impl.Body.data();
    const std::size_t tail = standIn.size() - impl.HiddenAt - impl.PlaceholderSize;
    if (impl.Whole.empty()) {
        // Unescaping never lengthens a text, so the string's characters before the run in the
        // body are at least as many as its text before the placeholder, and the same after it:
        // the text is put together over them, around the run.
        if (impl.HiddenAt > impl.RunBegin || tail > impl.Body.size() - impl.RunEnd)
            throw std::logic_error("The request's text does not fit around its run");
        std::memcpy(body + impl.RunBegin - impl.HiddenAt, standIn.data(), impl.HiddenAt);
        std::memcpy(body + impl.RunEnd, standIn.data() + impl.HiddenAt + impl.PlaceholderSize,
                    tail);
        impl.Whole = {body + impl.RunBegin - impl.HiddenAt,
                      impl.HiddenAt + (impl.RunEnd - impl.RunBegin) + tail};
    }
    if (out != nullptr)
        *out = TStandIn{{const_cast<char*>(standIn.data()), standIn.size()},
                        impl.HiddenAt,
                        impl.PlaceholderSize,
                        {body + impl.RunBegin, impl.RunEnd - impl.RunBegin}};
    return impl.Whole;
}

namespace {

// Whether the text at `at` is the whole value of a CDATA section that is the only one of its
// element (so that whoever reads that element's text reads exactly this value).
bool IsOnlyCDataSection(const pugi::xml_document& document, const char* at, std::size_t size) {
    for (pugi::xml_node node = document.first_child(); node;
         node = NextInDocumentOrder(node, document)) {
        if (node.type() == pugi::node_cdata && node.value() == at) {
            if (at[size] != '\0')
                return false;
            int sections = 0;
            for (pugi::xml_node c = node.parent().first_child(); c; c = c.next_sibling())
                sections += c.type() == pugi::node_cdata;
            return sections == 1;
        }
    }
    return false;
}

}  // namespace

std::string SignXmlDocs(std::span<char> xmlData, const TStandIn* standIn,
                        const std::function<void(std::size_t documents)>& beforeSigning,
                        const TSignBlock& sign) {
    // The stand-in parses as the whole text does when its placeholder is the one CDATA section
    // of its element: the run has no "]" to end a section.
    TXmlDocElement xml;
    const char* placeholder = nullptr;
    if (standIn != nullptr) {
        xml = LoadXmlDocElementInPlace(standIn->Text, false);
        placeholder = standIn->Text.data() + standIn->At;
        if (!xml.Root || !IsOnlyCDataSection(*xml.Document, placeholder, standIn->Size))
            placeholder = nullptr;
    }
    if (placeholder == nullptr)
        xml = LoadXmlDocElementInPlace(xmlData, true);
    const std::vector<pugi::xml_node> docs = CollectDocElements(xml.Root);
    beforeSigning(docs.size());
    std::string answer = "[";
    std::string joined;
    // A text decoded in place, by where it starts: a "doc" inside another shares the first
    // "stringForSign" below both, whose text is no longer Base64 once decoded.
    std::map<const char*, std::size_t> decoded;
    for (std::size_t i = 0; i < docs.size(); ++i) {
        const pugi::xml_node doc = docs[i];
        const pugi::xml_attribute isHashAttr = doc.attribute("isHash");
        const bool isHash = StrToBool(isHashAttr ? isHashAttr.value() : "False");
        std::string_view text = GetChildCDataText(doc, "stringForSign", joined);
        if (placeholder != nullptr && text.data() == placeholder)
            text = {standIn->Run.data(), standIn->Run.size()};
        // The text is part of `xmlData` (parsed in place) or of `joined`: either is ours to
        // rewrite, and the bytes never pass the characters they are decoded from.
        auto* const bytes = reinterpret_cast<std::uint8_t*>(const_cast<char*>(text.data()));
        std::size_t size = 0;
        if (text.data() == joined.data()) {
            size = Base64DecodeInto(text, bytes, TBase64Strays::Skip);
        } else if (const auto it = decoded.find(text.data()); it != decoded.end()) {
            size = it->second;
        } else if (!text.empty()) {
            size = Base64DecodeInto(text, bytes, TBase64Strays::Skip);
            decoded.emplace(text.data(), size);
        }
        const TBytes signature = sign(std::span<const std::uint8_t>(bytes, size), !isHash);
        if (i > 0)
            answer += ",";
        AppendSignAnswerItem(answer, doc, signature);
    }
    answer += "]";
    return answer;
}

std::string ServSign(IQuillhostCallBack& callback, TRequestText& request) {
    const ILoggerPtr log = callback.GetLogger();
    const std::string params(request.Field("Params"));
    log->WriteLine("Params:\r\n" + LogSafe(params, kLogParamsBytes));
    const TBytes certificateDer = Base64Decode(request.Field("Cert"));
    const ICertificateInfoPtr certificate = CertificateInfoFromBytes(certificateDer);
    const std::optional<TCertKeyLink> key = SigningKeyOf(certificateDer);
    TKeyGrant grant;
    TSignProcLease lease;
    std::optional<TStandIn> standIn;
    const std::span<char> xmlData = request.MutableField("XMLData", &standIn);
    const std::string answer = SignXmlDocs(
        xmlData, standIn ? &*standIn : nullptr,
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
        [&](std::span<const std::uint8_t> data, bool signData) {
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
    use.Token = TokenForNewKey(NewKeyProviderNames());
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
    use.Token = TokenForNewKey(RenewalKeyProviderNames(der));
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
