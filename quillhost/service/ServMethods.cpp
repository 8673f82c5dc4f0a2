#include "quillhost/service/ServMethods.h"

#include <vector>

#include "platform/Exception.h"
#include "quillhost/crypto/NCryptoCert.h"
#include "quillhost/crypto/NCryptoCertReq.h"
#include "quillhost/crypto/NCryptoLogin.h"
#include "quillhost/service/ServUtils.h"
#include "quillhost/wcrypto/Base64.h"
#include "quillhost/wcrypto/Pkcs11Tokens.h"
#include "quillhost/wcrypto/WCryptoProv.h"

namespace velm {

namespace {

const TJson& Field(const TJson& request, const char* name) {
    if (!request.is_object())
        throw Exception("The request body is not a JSON object");
    const auto it = request.find(name);
    if (it == request.end())
        throw Exception(std::string("The request has no field \"") + name + "\"");
    return *it;
}

TBytes Base64Bytes(const std::string& text) {
    const std::vector<std::uint8_t> bytes = Base64Decode(text);
    return TBytes(bytes.begin(), bytes.end());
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

// The container that holds a certificate's key, found as the crypto adapter finds it: the link of
// the certificate in MY when it still holds the key, else the first container that does.
std::optional<TCertKeyLink> KeyContainerOf(const TBytes& der) {
    std::optional<TCertKeyLink> link;
    for (const auto& stored : ReadCertStore("MY")) {
        if (stored.Der == der) {
            link = stored.Link;
        }
    }
    if (link && !LinkHoldsKey(*link, der)) {
        link.reset();
    }
    return link ? link : FindKeyContainerFor(der);
}

}  // namespace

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

std::string SignXmlDocs(const std::string& xmlData,
                        const std::function<void(std::size_t documents)>& beforeSigning,
                        const TSignBlock& sign) {
    const TXmlDocElement xml = LoadXmlDocElement(xmlData, true);
    const std::vector<pugi::xml_node> docs = CollectDocElements(xml.Root);
    beforeSigning(docs.size());
    std::string answer = "[";
    for (std::size_t i = 0; i < docs.size(); ++i) {
        const pugi::xml_node doc = docs[i];
        const pugi::xml_attribute isHashAttr = doc.attribute("isHash");
        const bool isHash = StrToBool(isHashAttr ? isHashAttr.value() : "False");
        const TBytes data = Base64Bytes(GetChildCDataText(doc, "stringForSign"));
        const TBytes signature = sign(data, !isHash);
        if (i > 0)
            answer += ",";
        answer += "{";
        for (pugi::xml_attribute a = doc.first_attribute(); a; a = a.next_attribute()) {
            answer +=
                "\"" + JsonStringContent(a.name()) + "\":\"" + JsonStringContent(a.value()) + "\",";
        }
        answer += "\"sign\":\"" + Base64Encode(signature, false) + "\"}";
    }
    answer += "]";
    return answer;
}

std::string ServSign(IQuillhostCallBack& callback, const TJson& request) {
    const ILoggerPtr log = callback.GetLogger();
    const std::string params = JsonFieldText(request, "Params");
    log->WriteLine("Params:\r\n" + params);
    const TBytes certificateDer = Base64Bytes(JsonFieldText(request, "Cert"));
    const ICertificateInfoPtr certificate = CertificateInfoFromBytes(certificateDer);
    TKeyGrant grant;
    TSignProcLease lease;
    const std::string answer = SignXmlDocs(
        JsonFieldText(request, "XMLData"),
        [&](std::size_t documents) {
            if (documents > 0) {
                TKeyUse use;
                use.Origin = callback.RequestOrigin();
                use.Action = TQuestionAction::Sign;
                use.DocumentCount = documents;
                use.Subject = certificate->SubjectName();
                use.Organisation = certificate->SubjectOrg();
                use.ValidUntil = DateText(certificate->ValidTo());
                use.Key = KeyContainerOf(certificateDer);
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
    log->WriteLine("Result:\r\n" + answer);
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
    const TBytes der = Base64Bytes(JsonFieldText(request, "cert"));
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
