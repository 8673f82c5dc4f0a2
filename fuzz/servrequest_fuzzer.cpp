// A request of a web page as the service reads it: the query of the target, the JSON body with
// its fields, the XML document of a Sign request with its "doc" elements and "isHash" values, and
// the answer built from them. Signatures come from a stand-in, so nothing is loaded or signed.
// Only the system's own failures (exceptions) are expected, and every answer must be valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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
    try {
        TRequestText fields(text);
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
            xml, [](std::size_t) {},
            [](std::span<const std::uint8_t> block, bool signData) {
                TBytes signature(block.begin(), block.end());
                signature.push_back(signData ? 1 : 0);
                return signature;
            });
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
