// The data calls of a session: provider metadata and the fetch of a block of a provider's dataset,
// with the text form in which variant arrays travel in requests and answers.
//
// `TNVariant` stands for the COM variant of these calls: empty, Null, a text, or a one- or
// two-dimensional array of variants indexed field first (element (i, j) at i + j * count0).
// Pure values and functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/serverconn/NServerIntf.h"
#include "platform/Exception.h"

namespace velm {

// A variant used in a way its kind does not allow ("Invalid argument") or an index outside an
// array's bounds ("Variant or safe array index out of bounds").
class EVariantError : public Exception {
  public:
    using Exception::Exception;
    const char* ClassName() const override { return "EVariantError"; }
};

// The most cells TextToVarArray makes: the counts come from the server's answer.
inline constexpr std::int64_t kMaxVarArrayCells = 1 << 20;

struct TNVariant {
    enum class TKind { Empty, Null, Text, Array };
    TKind Kind = TKind::Empty;
    std::string Text;
    int Dims = 0;
    std::int32_t Count[2] = {0, 0};
    std::vector<TNVariant> Items;

    static TNVariant FromText(std::string text);
    static TNVariant Null();
    // An array of empty texts with the given counts (count1 ignored for one dimension).
    static TNVariant Array(int dims, std::int32_t count0, std::int32_t count1 = 1);
    static TNVariant Array(std::vector<std::string> texts);
    // The high bound of a dimension (0 or 1); -1 for an empty one.
    std::int32_t HighBound(int dim) const;
    const TNVariant& At(std::int32_t i, std::int32_t j = 0) const;
    TNVariant& At(std::int32_t i, std::int32_t j = 0);
};

enum class TNDataType { dtString, dtDateTime, dtLong, dtCurrency, dtBCD, dtBinary };

struct TNServerFieldDef {
    std::string Name;
    TNDataType DataType = TNDataType::dtString;
    std::int32_t Length = 0;
    std::int32_t Scale = 0;
    bool unused = false;
};

struct TNServerMetadata {
    std::vector<TNServerFieldDef> Fields;
    std::vector<TNServerFieldDef> Header;
    std::vector<TNServerFieldDef> Params;

    void Clear();
    // The XML answer of the HTTP connection.
    void LoadFromXML(std::string_view AXML);
    // The nested array of the CORBA connection.
    void LoadFromVariant(const TNServerValue& AData);
};

std::string VarArrayToText(const TNVariant& value);
TNVariant TextToVarArray(std::string_view text, std::int32_t firstCount, std::int32_t secondCount,
                         bool oneDimensional);

// Currency values: fixed point with four decimals, kept in ten-thousandths.
using TCurrency = std::int64_t;
// "12.5", "0", "-3.0001".
std::string CurrencyToText(TCurrency value);
// The platform's text-to-currency conversion: blanks around, an optional sign, digits with an
// optional decimal point, an optional exponent ("e" or "E", an optional sign, digits); any number
// of decimals, rounded to four (halves to the even neighbour). EConvertError for any other text and
// for a value outside the currency range (-922337203685477.5808 to 922337203685477.5807).
TCurrency TextToCurrency(std::string_view text);

// What the fetch answer carries.
struct TNFetchResult {
    TNVariant Rows;
    TNVariant Header;
    TNVariant DeletedRecords;
    std::int32_t RecordCount = 0;
    TCurrency DataVersion = 0;
    bool Finished = false;
};
TNFetchResult ReadFetchAnswer(std::string_view answer);

}  // namespace velm
