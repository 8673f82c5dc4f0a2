// A request of a web page as the service reads it: the query of the target, the JSON body with
// its fields, the XML document of a Sign request with its "doc" elements and "isHash" values, and
// the answer built from them. Signatures come from a stand-in, so nothing is loaded or signed.
// Only the system's own failures (exceptions) are expected, and every answer must be valid JSON.
// A body read with its long Base64 run kept out of the parsers must give what it gives without.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quillhost/service/ServMethods.h"
#include "quillhost/service/ServUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velm;
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)ActOf("/?" + text);

    // The body as JSON, and its XMLData (or, when it is no JSON object, the text itself) as the
    // document to sign.
    std::string xml = text;
    // The Sign body's reader must read every field as nlohmann-json's object does.
    const auto reading = [](auto read) {
        try {
            return "ok: " + std::string(read());
        } catch (const std::exception& e) {
            return std::string("error: ") + e.what();
        }
    };
    // A stand-in signer: the bytes it was given and how.
    const TSignBlock sign = [](std::span<const std::uint8_t> block, bool signData) {
        TBytes signature(block.begin(), block.end());
        signature.push_back(signData ? 1 : 0);
        return signature;
    };
    // The Sign body read as it stands and with its one run of 8 or more Base64 characters kept
    // out of the parsers: the same verdicts, the same fields, the same Sign answer.
    const auto signing = [&](std::size_t hiddenFrom) {
        std::optional<TRequestText> fields;
        const std::string made = reading([&] {
            fields.emplace(http::TBody(text), hiddenFrom);
            return "";
        });
        if (!fields)
            return made;
        std::string read;
        for (const char* field : {"Params", "Cert"})
            read += reading([&] { return fields->Field(field); }) + "\n";
        return read + reading([&] {
                   std::optional<TStandIn> standIn;
                   const std::span<char> xml = fields->MutableField("XMLData", &standIn);
                   return SignXmlDocs(
                       xml, standIn ? &*standIn : nullptr, [](std::size_t) {}, sign);
               });
    };
    if (signing(8) != signing(SIZE_MAX))
        std::abort();
    try {
        TRequestText fields{http::TBody(text)};
        for (const char* field : {"Params", "Cert", "XMLData"})
            if (reading([&] { return fields.Field(field); }) !=
                reading([&] { return JsonFieldText(TJson::parse(text), field); }))
                std::abort();
    } catch (const std::exception&) {
    }
    try {
        const TJson request = TJson::parse(text);
        for (const char* field : {"Params", "Cert", "XMLData", "exportable"}) {
            try {
                (void)JsonFieldText(request, field);
                (void)JsonFieldIsTrue(request, field);
            } catch (const std::exception&) {
            }
        }
        xml = JsonFieldText(request, "XMLData");
    } catch (const std::exception&) {
    }
    try {
        const std::string answer = SignXmlDocs(
            xml, nullptr, [](std::size_t) {}, sign);
        if (!TJson::accept(answer))
            std::abort();
    } catch (const std::exception&) {
    }
    if (!TJson::accept(JsonString(text)))
        std::abort();
    if (!TJson::accept(MakeErrorAnswer(4294967295u, text)))
        std::abort();
    return 0;
}
