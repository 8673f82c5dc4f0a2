/*
 * Defines the client-side forms of server data and the text formats they travel in. TNVariant is a
 * text, a null, or a one- or two-dimensional array of texts stored column-first. Arrays travel as
 * escaped semicolon lists, and currency as fixed-point text with four decimals. Field definitions
 * are read from XML or from variant trees. ReadFetchAnswer pulls counts and CDATA blocks out of a
 * fetch answer and parses each block into an array sized by its count.
 */
#include "client/serverconn/NServerData.h"

#include <algorithm>
#include <cstdint>

#include "client/common/NXMLUtils.h"
#include "client/common/StrUtils.h"
#include "client/common/XMLText.h"

namespace velm {

namespace {

[[noreturn]] void BadIndex() {
    throw EVariantError("Variant or safe array index out of bounds");
}

std::string ElementText(const TNVariant& element) {
    if (element.Kind == TNVariant::TKind::Array) {
        throw EVariantError("Invalid variant type conversion");
    }
    return element.Text;
}

// Ordinals from 0 to dtBinary map to TNDataType; anything else throws EConvertError quoting the
// number.
TNDataType DataTypeOf(std::int32_t ordinal) {
    if (ordinal < 0 || ordinal > static_cast<int>(TNDataType::dtBinary)) {
        throw EConvertError("'" + std::to_string(ordinal) + "' is not a valid data type");
    }
    return static_cast<TNDataType>(ordinal);
}

// A missing or empty attribute counts as 0; other text that is not a number throws from StrToInt.
std::int32_t IntAttr(const TXMLNode& node, const char* name) {
    const std::string text = GetAttrDef(node, name, "");
    return text.empty() ? 0 : StrToInt(text);
}

// One definition per element child, in document order; text and comment children are skipped.
std::vector<TNServerFieldDef> DefsFromXML(const TXMLNode& group) {
    std::vector<TNServerFieldDef> defs;
    for (const pugi::xml_node raw : group.Raw().children()) {
        if (raw.type() != pugi::node_element) {
            continue;
        }
        const TXMLNode node = group.Wrap(raw);
        TNServerFieldDef def;
        def.DataType = DataTypeOf(IntAttr(node, "type"));
        def.Name = GetAttrDef(node, "name", "");
        def.Length = IntAttr(node, "len");
        def.Scale = IntAttr(node, "scale");
        defs.push_back(std::move(def));
    }
    return defs;
}

// A scalar throws "Invalid argument"; an index past the end throws the bounds error.
const TNServerValue& Item(const TNServerValue& array, std::size_t index) {
    if (!array.IsArray) {
        throw EVariantError("Invalid argument");
    }
    if (index >= array.Items.size()) {
        BadIndex();
    }
    return array.Items[index];
}

// A group is four parallel arrays: types, names, lengths and scales. The count comes from names,
// so a shorter types, lengths or scales array throws the bounds error. Example: types {"1"}, names
// {"ID"}, lengths {"0"} and scales {"0"} give one field ID of type 1.
std::vector<TNServerFieldDef> DefsFromVariant(const TNServerValue& group) {
    const TNServerValue& types = Item(group, 0);
    const TNServerValue& names = Item(group, 1);
    const TNServerValue& lengths = Item(group, 2);
    const TNServerValue& scales = Item(group, 3);
    std::vector<TNServerFieldDef> defs;
    for (std::size_t i = 0; i < Item(group, 1).Items.size(); ++i) {
        TNServerFieldDef def;
        def.DataType = DataTypeOf(StrToInt(Item(types, i).Text));
        def.Name = Item(names, i).Text;
        def.Length = StrToInt(Item(lengths, i).Text);
        def.Scale = StrToInt(Item(scales, i).Text);
        defs.push_back(std::move(def));
    }
    return defs;
}

}  // namespace

TNVariant TNVariant::FromText(std::string text) {
    TNVariant v;
    v.Kind = TKind::Text;
    v.Text = std::move(text);
    return v;
}

TNVariant TNVariant::Null() {
    TNVariant v;
    v.Kind = TKind::Null;
    return v;
}

// Any dims other than 1 gives two dimensions; one dimension forces count1 to 1. Negative counts
// throw, and so do more than kMaxVarArrayCells cells. The product is taken in 64 bits so it cannot
// overflow first. Cells start as empty texts.
TNVariant TNVariant::Array(int dims, std::int32_t count0, std::int32_t count1) {
    if (dims != 1) {
        dims = 2;
    } else {
        count1 = 1;
    }
    if (count0 < 0 || count1 < 0) {
        throw EVariantError("Variant array bounds error");
    }
    if (std::int64_t{count0} * count1 > kMaxVarArrayCells) {
        throw EVariantError("Variant array too large");
    }
    TNVariant v;
    v.Kind = TKind::Array;
    v.Dims = dims;
    v.Count[0] = count0;
    v.Count[1] = count1;
    v.Items.assign(static_cast<std::size_t>(count0) * count1, FromText({}));
    return v;
}

TNVariant TNVariant::Array(std::vector<std::string> texts) {
    TNVariant v = Array(1, static_cast<std::int32_t>(texts.size()));
    for (std::size_t i = 0; i < texts.size(); ++i) {
        v.Items[i].Text = std::move(texts[i]);
    }
    return v;
}

std::int32_t TNVariant::HighBound(int dim) const {
    if (Kind != TKind::Array || dim < 0 || dim >= Dims) {
        throw EVariantError("Invalid argument");
    }
    return Count[dim] - 1;
}

const TNVariant& TNVariant::At(std::int32_t i, std::int32_t j) const {
    if (Kind != TKind::Array) {
        throw EVariantError("Invalid argument");
    }
    if (i < 0 || i >= Count[0] || j < 0 || j >= Count[1]) {
        BadIndex();
    }
    // Column-first: with Count[0] of 3, cell (1, 2) is Items[1 + 2*3] = Items[7].
    return Items[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * Count[0]];
}

TNVariant& TNVariant::At(std::int32_t i, std::int32_t j) {
    return const_cast<TNVariant&>(static_cast<const TNVariant&>(*this).At(i, j));
}

void TNServerMetadata::Clear() {
    Fields.clear();
    Header.clear();
    Params.clear();
}

// Each group is replaced in turn, so a throw in a later group leaves the earlier ones already
// replaced.
void TNServerMetadata::LoadFromXML(std::string_view AXML) {
    const TXMLNode root = GetXMLRoot(AXML);
    Fields = DefsFromXML(GetChildNode(root, "fields"));
    Header = DefsFromXML(GetChildNode(root, "header"));
    Params = DefsFromXML(GetChildNode(root, "params"));
}

// AData holds the fields, header and params groups at indices 0, 1 and 2.
void TNServerMetadata::LoadFromVariant(const TNServerValue& AData) {
    Fields = DefsFromVariant(Item(AData, 0));
    Header = DefsFromVariant(Item(AData, 1));
    Params = DefsFromVariant(Item(AData, 2));
}

// Null, empty and a zero-length array all give "emptyArray". Otherwise elements are joined by ';',
// with line breaks, ';' and '\' escaped by a backslash. Example: {"a;b", "c"} gives a\;b;c.
std::string VarArrayToText(const TNVariant& value) {
    if (value.Kind == TNVariant::TKind::Empty || value.Kind == TNVariant::TKind::Null) {
        return "emptyArray";
    }
    const std::int32_t high = value.HighBound(0);
    if (high == -1) {
        return "emptyArray";
    }
    std::string text;
    for (std::int32_t i = 0; i <= high; ++i) {
        if (i > 0) {
            text += ';';
        }
        for (const char c : ElementText(value.At(i))) {
            if (c == '\n' || c == ';' || c == '\\') {
                text += '\\';
            }
            text += c;
        }
    }
    return text;
}

// The array is sized by the given counts, not by the text, and a value beyond them throws the
// bounds error from At. Example: "a;b\nc;d\n" with counts 2 and 2 fills (0,0)=a, (1,0)=b, (0,1)=c
// and (1,1)=d.
TNVariant TextToVarArray(std::string_view text, std::int32_t firstCount, std::int32_t secondCount,
                         bool oneDimensional) {
    TNVariant result = TNVariant::Array(oneDimensional ? 1 : 2, firstCount, secondCount);
    std::int32_t column = 0;
    std::int32_t line = 0;
    std::string value;
    bool escaped = false;
    // A value is written when the ';' or line break after it is reached. A ';' moves to the next
    // column; a line break moves to column 0 of the next line.
    auto store = [&] {
        result.At(column, oneDimensional ? 0 : line).Text = std::move(value);
        value.clear();
    };
    for (const char c : text) {
        // Carriage returns are dropped everywhere, even right after a backslash.
        if (c == '\r') {
            continue;
        }
        if (escaped) {
            value += c;
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == ';') {
            store();
            ++column;
        } else if (c == '\n') {
            store();
            column = 0;
            ++line;
        } else {
            value += c;
        }
    }
    return result;
}

// Whole units are the magnitude divided by 10000. The four-digit remainder is padded by adding
// 10000 and dropping the leading 1, then trailing zeros are removed. Examples: 15000 gives "1.5",
// 20000 gives "2", and -12345 gives "-1.2345". Taking the magnitude unsigned lets the most
// negative value work too.
std::string CurrencyToText(TCurrency value) {
    const bool negative = value < 0;
    const std::uint64_t magnitude =
        negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    std::string text = std::to_string(magnitude / 10000);
    std::string fraction = std::to_string(10000 + magnitude % 10000).substr(1);
    while (!fraction.empty() && fraction.back() == '0') {
        fraction.pop_back();
    }
    if (!fraction.empty()) {
        text += "." + fraction;
    }
    return negative ? "-" + text : text;
}

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Whether the digits dropped by rounding make the kept value one larger: more than half, or
// exactly half with an odd kept value (halves go to the even neighbour).
bool RoundsUp(std::string_view dropped, bool keptIsOdd) {
    if (dropped.empty() || dropped[0] < '5') {
        return false;
    }
    if (dropped[0] > '5' || dropped.find_first_not_of('0', 1) != std::string_view::npos) {
        return true;
    }
    return keptIsOdd;
}

}  // namespace

// Accepts surrounding spaces, a sign, digits with an optional point and an optional exponent.
// Rounds to four decimals, with halves going to even. Example: "1.23456" has digits 123456 and
// exponent -5, so scale is -1; the kept 12345 with dropped 6 rounds to 12346.
TCurrency TextToCurrency(std::string_view text) {
    const auto fail = [&]() -> TCurrency {
        throw EConvertError("'" + std::string(text) + "' is not a valid floating point value");
    };
    std::size_t at = 0;
    std::size_t end = text.size();
    while (at < end && text[at] == ' ') {
        ++at;
    }
    while (end > at && text[end - 1] == ' ') {
        --end;
    }
    bool negative = false;
    if (at < end && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    // The value is digits x 10^exponent; the digits without leading zeros.
    std::string digits;
    std::int64_t exponent = 0;
    bool anyDigit = false;
    const auto takeDigits = [&](bool fraction) {
        for (; at < end && IsDigit(text[at]); ++at) {
            anyDigit = true;
            // Leading zeros are not kept but still shift the exponent in the fraction: "0.05"
            // gives digits "5" and exponent -2.
            if (!digits.empty() || text[at] != '0') {
                digits += text[at];
            }
            exponent -= fraction ? 1 : 0;
        }
    };
    takeDigits(false);
    if (at < end && text[at] == '.') {
        ++at;
        takeDigits(true);
    }
    if (!anyDigit) {
        return fail();
    }
    if (at < end && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        bool below = false;
        if (at < end && (text[at] == '+' || text[at] == '-')) {
            below = text[at] == '-';
            ++at;
        }
        if (at == end || !IsDigit(text[at])) {
            return fail();
        }
        // Far beyond any value of the range either way; the cap keeps the sum from overflowing.
        constexpr std::int64_t kExponentCap = 1'000'000'000'000;
        std::int64_t written = 0;
        for (; at < end && IsDigit(text[at]); ++at) {
            written = std::min(written * 10 + (text[at] - '0'), kExponentCap);
        }
        exponent += below ? -written : written;
    }
    if (at != end) {
        return fail();
    }
    // In ten-thousandths: digits x 10^(exponent + 4), rounded to a whole number.
    const std::int64_t scale = exponent + 4;
    const std::int64_t whole = static_cast<std::int64_t>(digits.size()) + scale;
    constexpr std::int64_t kMaxDigits = 19;  // 10^19 is beyond the 64-bit range
    // Every digit is dropped, so the result is 0 or, when the first dropped digit directly follows
    // the fourth decimal, one ten-thousandth. "0.00005" is an exact half of an even 0 and gives 0;
    // "0.00006" gives 1.
    if (digits.empty() || whole <= 0) {
        return whole == 0 && RoundsUp(digits, false) ? (negative ? -1 : 1) : 0;
    }
    // More than 19 kept digits cannot fit. Up to 19 fit in the unsigned accumulator and are
    // checked against the signed range below.
    if (whole > kMaxDigits) {
        return fail();
    }
    std::uint64_t magnitude = 0;
    for (std::int64_t i = 0; i < whole; ++i) {
        const std::size_t index = static_cast<std::size_t>(i);
        // Positions past the written digits are zeros: "1e3" has digits "1" and whole 8, giving
        // 10000000.
        magnitude = magnitude * 10 + (index < digits.size() ? digits[index] - '0' : 0);
    }
    if (scale < 0 && RoundsUp(std::string_view(digits).substr(static_cast<std::size_t>(whole)),
                              magnitude % 2 == 1)) {
        ++magnitude;
    }
    // The negative side allows one more, so the most negative 64-bit value itself parses.
    const std::uint64_t limit = static_cast<std::uint64_t>(INT64_MAX) + (negative ? 1 : 0);
    if (magnitude > limit) {
        return fail();
    }
    return static_cast<TCurrency>(negative ? 0 - magnitude : magnitude);
}

// Counts come from the answer's attributes and size the arrays, and each CDATA block is parsed
// against its own count. Rows are two-dimensional, fieldCount by rowCount; header and deleted
// records are one-dimensional. Finished is true only for the exact text "1".
TNFetchResult ReadFetchAnswer(std::string_view answer) {
    TNFetchResult result;
    result.RecordCount = ExtractIntVal(answer, "recordCount=\"", "\"");
    const std::int32_t fieldCount = ExtractIntVal(answer, "fieldCount=\"", "\"");
    const std::int32_t rowCount = ExtractIntVal(answer, "rowCount=\"", "\"");
    const std::int32_t headerCount = ExtractIntVal(answer, "headerCount=\"", "\"");
    const std::int32_t deletedCount = ExtractIntVal(answer, "deletedCount=\"", "\"");
    result.DataVersion = TextToCurrency(ExtractVal(answer, "dataVersion=\"", "\""));
    result.Finished = ExtractVal(answer, "finished=\"", "\"") == "1";
    std::string header, deleted, rows;
    ExtractCDataElement(answer, "HEADER", header);
    ExtractCDataElement(answer, "DELETED", deleted);
    ExtractCDataElement(answer, "RESULT", rows);
    result.Rows = TextToVarArray(rows, fieldCount, rowCount, false);
    result.Header = TextToVarArray(header, headerCount, 0, true);
    result.DeletedRecords = TextToVarArray(deleted, deletedCount, 0, true);
    return result;
}

}  // namespace velm
