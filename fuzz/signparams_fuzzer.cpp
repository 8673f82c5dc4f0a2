// The NAME=VALUE list rule and the signing settings made from a list, as a Sign request's
// "Params" text arrives from a web page. The settings go to a recording signing object, so
// nothing is loaded or signed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quillhost/crypto/NCryptoServ.h"
#include "quillhost/crypto/NameValueList.h"

namespace {

using namespace velm;

class TRecordingSignProc final : public ICryptoSignProc {
  public:
    int Format() override { return FFormat; }
    void SetFormat(int value) override { FFormat = value; }
    int Flags() override { return FFlags; }
    void SetFlags(int value) override { FFlags = value; }
    std::string Hash_AlgId() override { return FHash; }
    void SetHash_AlgId(const std::string& value) override { FHash = value; }
    std::string TimeStampServer() override { return FTimeStampServer; }
    void SetTimeStampServer(const std::string& value) override { FTimeStampServer = value; }
    TBytes Sign(std::span<const std::uint8_t>, ICertificateInfo&, bool) override { std::abort(); }

  private:
    int FFormat = -1;
    int FFlags = -1;
    std::string FHash = kDefaultHashAlgId;
    std::string FTimeStampServer = "unchanged";
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const TNameValueList list = SplitNameValueList(text);
    std::size_t total = 0;
    for (const auto& item : list) {
        total += item.size();
    }
    if (total > size) {  // items are pieces of the text
        std::abort();
    }

    TRecordingSignProc signProc;
    ApplySignParams(signProc, list);
    const std::string cades = NameValueOf(list, "CADES_SIGN_TYPE");
    const int format = signProc.Format();
    const int flags = signProc.Flags();
    if (format < kSignFormatNone || format > kSignFormatCades ||
        (flags & ~(kSignFlagsCadesXLongType1 | kSignFlagIncludeCertificate)) != 0 ||
        (format == kSignFormatCades) != !cades.empty() ||
        ((flags & kSignFlagsCadesXLongType1) != 0) != (cades == "CADES_X_LONG_TYPE_1") ||
        signProc.Hash_AlgId().empty() ||
        (cades.empty() && signProc.TimeStampServer() != "unchanged")) {
        std::abort();
    }
    return 0;
}
