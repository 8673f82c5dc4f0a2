#include "client/serverconn/NServerData.h"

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

TNDataType DataTypeOf(std::int32_t ordinal) {
    if (ordinal < 0 || ordinal > static_cast<int>(TNDataType::dtBinary)) {
        throw EConvertError("'" + std::to_string(ordinal) + "' is not a valid data type");
    }
    return static_cast<TNDataType>(ordinal);
}

std::int32_t IntAttr(const TXMLNode& node, const char* name) {
    const std::string text = GetAttrDef(node, name, "");
    return text.empty() ? 0 : StrToInt(text);
}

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

const TNServerValue& Item(const TNServerValue& array, std::size_t index) {
    if (!array.IsArray) {
        throw EVariantError("Invalid argument");
    }
    if (index >= array.Items.size()) {
        BadIndex();
    }
    return array.Items[index];
}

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

void TNServerMetadata::LoadFromXML(std::string_view AXML) {
    const TXMLNode root = GetXMLRoot(AXML);
    Fields = DefsFromXML(GetChildNode(root, "fields"));
    Header = DefsFromXML(GetChildNode(root, "header"));
    Params = DefsFromXML(GetChildNode(root, "params"));
}

void TNServerMetadata::LoadFromVariant(const TNServerValue& AData) {
    Fields = DefsFromVariant(Item(AData, 0));
    Header = DefsFromVariant(Item(AData, 1));
    Params = DefsFromVariant(Item(AData, 2));
}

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

TNVariant TextToVarArray(std::string_view text, std::int32_t firstCount, std::int32_t secondCount,
                         bool oneDimensional) {
    TNVariant result = TNVariant::Array(oneDimensional ? 1 : 2, firstCount, secondCount);
    std::int32_t column = 0;
    std::int32_t line = 0;
    std::string value;
    bool escaped = false;
    auto store = [&] {
        result.At(column, oneDimensional ? 0 : line).Text = std::move(value);
        value.clear();
    };
    for (const char c : text) {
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

TCurrency TextToCurrency(std::string_view text) {
    const std::string trimmed = Trim(text);
    std::string_view rest = trimmed;
    const bool negative = rest.starts_with('-');
    if (negative || rest.starts_with('+')) {
        rest.remove_prefix(1);
    }
    const auto dot = rest.find('.');
    const std::string_view whole = rest.substr(0, dot);
    const std::string_view fraction = dot == std::string_view::npos ? "" : rest.substr(dot + 1);
    auto digits = [](std::string_view part) {
        return part.find_first_not_of("0123456789") == std::string_view::npos;
    };
    // 14 integer digits keep the value inside the 64-bit range of ten-thousandths.
    if ((whole.empty() && fraction.empty()) || whole.size() > 14 || fraction.size() > 4 ||
        !digits(whole) || !digits(fraction) ||
        (dot != std::string_view::npos && fraction.empty())) {
        throw EConvertError("'" + std::string(text) + "' is not a valid floating point value");
    }
    TCurrency value = 0;
    for (const char c : whole) {
        value = value * 10 + (c - '0');
    }
    TCurrency scaled = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        scaled = scaled * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    }
    value = value * 10000 + scaled;
    return negative ? -value : value;
}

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
