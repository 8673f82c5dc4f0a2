/*
 * Keeps a case-insensitive map of typed parameters backed by one registry section and converts
 * incoming variant values to each parameter's stored type. The first SetValue for a name fixes its
 * type. Later calls convert to that type, ignore equal values, call the parameter's listeners,
 * then write to the registry unless the mode is mdSetDefault. Reset runs the subclass's
 * DefineParams in mdSetDefault, so defaults land only in memory. Load then reads every parameter
 * back, using the default when the registry has no value.
 */
#include "client/updater/src/RegParams.h"

#include <algorithm>
#include <climits>
#include <type_traits>

#include "client/common/StrUtils.h"
#include "client/updater/src/VarsInit.h"
#include "platform/Exception.h"
#include "platform/TextCase.h"

namespace velm {

namespace {

// Merges several lambdas into one callable for std::visit, so each alternative picks its own
// overload and generic lambdas catch the remaining types.
template <typename... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// The stored form of a value for a parameter of the type.
TParamValue Converted(const TParamValue& value, TParamType type) {
    switch (type) {
        case tpInteger:
            return TParams::AsInteger(value);
        case tpBool:
            return TParams::AsBool(value);
        case tpString:
            return TParams::AsString(value);
        // An int64 parameter is returned unconverted, so the value keeps whatever alternative the
        // caller passed.
        case tpInt64:
            break;
    }
    return value;
}

}  // namespace

std::int32_t TParams::AsInteger(const TParamValue& value) {
    return std::visit(Overloaded{
                          [](bool b) -> std::int32_t { return b ? 1 : 0; },
                          [](const std::string& s) -> std::int32_t { return StrToInt(s); },
                          [](double d) -> std::int32_t {
                              // The range is checked before the cast because a double outside
                              // int32 cannot be converted with defined behaviour; 3e9 throws,
                              // while 2.9 passes and truncates to 2.
                              if (d < INT32_MIN || d > INT32_MAX) {
                                  throw EConvertError("Invalid variant type conversion");
                              }
                              return static_cast<std::int32_t>(d);
                          },
                          [](auto n) -> std::int32_t {
                              bool fits;
                              if constexpr (std::is_signed_v<decltype(n)>) {
                                  fits = n >= INT32_MIN && n <= INT32_MAX;
                              } else {
                                  fits = n <= static_cast<std::uint32_t>(INT32_MAX);
                              }
                              if (!fits) {
                                  throw EConvertError("Invalid variant type conversion");
                              }
                              return static_cast<std::int32_t>(n);
                          },
                      },
                      value);
}

bool TParams::AsBool(const TParamValue& value) {
    return std::visit(Overloaded{
                          [](bool b) { return b; },
                          [](const std::string& s) {
                              // Only the comparison uses the trimmed text, so "  TRUE " is true,
                              // while any other text goes untrimmed to StrToInt, where "2" gives
                              // true.
                              if (EqualsNoCase(Trim(s), "true")) {
                                  return true;
                              }
                              if (EqualsNoCase(Trim(s), "false")) {
                                  return false;
                              }
                              return StrToInt(s) != 0;
                          },
                          [](auto n) { return n != 0; },
                      },
                      value);
}

std::string TParams::AsString(const TParamValue& value) {
    return std::visit(Overloaded{
                          [](bool b) { return std::string(b ? "True" : "False"); },
                          [](const std::string& s) { return s; },
                          [](double d) {
                              std::string text = std::to_string(d);
                              return text;
                          },
                          [](auto n) { return std::to_string(n); },
                      },
                      value);
}

// Every read and write of this object goes to the Params section under RegistryRoot until
// SetCurrentSection changes it.
TParams::TParams() : FReg(std::make_unique<TKsRegistry>()) {
    FReg->SetRootSection(RegistryRoot);
    FReg->SetSection("Params");
}

TParams::~TParams() = default;

TParamData& TParams::Find(std::string_view name) const {
    const auto it = FValueList.find(FoldCase(name));
    if (it == FValueList.end()) {
        throw Exception("Параметр " + std::string(name) + " не найден");
    }
    // The data lives behind a unique_ptr, so this reference stays valid when later insertions
    // rebalance the map.
    return *it->second.second;
}

int TParams::FindParam(std::string_view name) const {
    const auto it = FValueList.find(FoldCase(name));
    if (it == FValueList.end()) {
        throw Exception("Параметр " + std::string(name) + " не найден");
    }
    // The index follows the sort order of folded names, not declaration order, and finding it
    // walks the map linearly.
    return static_cast<int>(std::distance(FValueList.begin(), it));
}

const TParamValue& TParams::GetValue(std::string_view name) const {
    return Find(name).value;
}

void TParams::SetValue(std::string_view name, TParamValue value) {
    const std::string key = FoldCase(name);
    auto it = FValueList.find(key);
    TParamData* data = nullptr;
    if (it != FValueList.end()) {
        data = it->second.second.get();
        // Converting before comparing makes a bool true and an int 1 equal for an integer
        // parameter, so neither causes a write or a notification.
        TParamValue stored = Converted(value, data->vType);
        if (stored == data->value) {
            return;
        }
        data->value = std::move(stored);
        // Listeners run before the registry write, so a listener that throws leaves the new value
        // in memory but unwritten.
        if (data->listeners) {
            // A copy: a listener may add or remove listeners.
            const std::vector<TClientParamsListener> listeners = *data->listeners;
            for (TClientParamsListener listener : listeners) {
                listener();
            }
        }
    } else {
        // A new parameter's type comes from the value's alternative. Every narrower integer type
        // becomes tpInteger through AsInteger, so a uint32 above INT32_MAX fails here.
        TParamType type;
        if (std::holds_alternative<std::string>(value)) {
            type = tpString;
        } else if (std::holds_alternative<bool>(value)) {
            type = tpBool;
        } else if (std::holds_alternative<std::int64_t>(value)) {
            throw Exception("Параметр int64 пока не обрабатывается");
        } else if (std::holds_alternative<std::uint64_t>(value) ||
                   std::holds_alternative<double>(value)) {
            throw Exception("Неверный тип параметра");
        } else {
            type = tpInteger;
            value = AsInteger(value);
        }
        auto created = std::make_unique<TParamData>();
        created->value = std::move(value);
        created->vType = type;
        data = created.get();
        // The key is the folded name, while the pair keeps the name as the caller spelled it,
        // which Load later uses for registry reads.
        FValueList.emplace(key, std::make_pair(std::string(name), std::move(created)));
    }
    // The write uses the name as passed in this call, and std::get holds because the stored value
    // already matches vType.
    if (FMode == mdNormal) {
        switch (data->vType) {
            case tpInteger:
                FReg->WriteInteger(name, std::get<std::int32_t>(data->value));
                break;
            case tpBool:
                FReg->WriteBool(name, std::get<bool>(data->value));
                break;
            case tpString:
                FReg->WriteString(name, std::get<std::string>(data->value));
                break;
            case tpInt64:
                break;
        }
    }
}

void TParams::addListener(std::string_view paramName, TClientParamsListener listener) {
    TParamData& data = Find(paramName);
    if (!data.listeners) {
        data.listeners = std::make_unique<std::vector<TClientParamsListener>>();
    }
    // A listener already present is not added twice, so one change calls it once.
    if (std::find(data.listeners->begin(), data.listeners->end(), listener) ==
        data.listeners->end()) {
        data.listeners->push_back(listener);
    }
}

void TParams::removeListener(std::string_view paramName, TClientParamsListener listener) {
    TParamData& data = Find(paramName);
    if (data.listeners) {
        // Removes every equal entry and does nothing when the parameter never had listeners.
        std::erase(*data.listeners, listener);
    }
}

void TParams::Reset() {
    const TParamMode previous = FMode;
    // DefineParams calls SetValue for each default; in this mode those calls touch memory only.
    // The previous mode comes back even when DefineParams throws.
    FMode = mdSetDefault;
    try {
        DefineParams();
    } catch (...) {
        FMode = previous;
        throw;
    }
    FMode = previous;
}

void TParams::Load() {
    // Reset first, so every parameter exists with its default, which then serves as the fallback
    // for each read.
    Reset();
    for (auto& [key, entry] : FValueList) {
        const std::string& name = entry.first;
        TParamData& data = *entry.second;
        switch (data.vType) {
            case tpInteger:
                // The result is assigned directly rather than through SetValue, so loading neither
                // calls listeners nor writes back to the registry.
                data.value = FReg->ReadInteger(name, std::get<std::int32_t>(data.value));
                break;
            case tpBool:
                data.value = FReg->ReadBool(name, std::get<bool>(data.value));
                break;
            case tpString:
                data.value = FReg->ReadString(name, std::get<std::string>(data.value));
                break;
            case tpInt64:
                break;
        }
    }
}

}  // namespace velm
