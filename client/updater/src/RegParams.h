// TParams: a named, typed parameter set with defaults, kept in one registry section. Loading
// reads every declared parameter (absent values keep their defaults); every later change is
// written at once, and only when the value really changes. Listeners of a parameter are called
// after each change of its value.
//
// A subclass declares its parameters in `DefineParams` by calling SetValue once per parameter
// with its default. One owner; main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/updater/src/KsRegistry.h"

namespace velm {

// The value a parameter is set from: the variant types a caller may pass.
using TParamValue =
    std::variant<bool, std::int8_t, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t,
                 std::uint32_t, std::int64_t, std::uint64_t, double, std::string>;

enum TParamType { tpInteger, tpBool, tpString, tpInt64 };
enum TParamMode { mdNormal, mdSetDefault };

using TClientParamsListener = void (*)();

struct TParamData {
    TParamValue value;
    TParamType vType = tpInteger;
    std::unique_ptr<std::vector<TClientParamsListener>> listeners;  // made on first use
};

class TParams {
  public:
    TParams();
    virtual ~TParams();

    void Reset();
    virtual void Load();
    const TParamValue& GetValue(std::string_view name) const;
    void SetValue(std::string_view name, TParamValue value);
    // Position of the parameter in name order; fails with "Параметр %s не найден".
    int FindParam(std::string_view name) const;
    void addListener(std::string_view paramName, TClientParamsListener listener);
    void removeListener(std::string_view paramName, TClientParamsListener listener);

    std::string CurrentSection() const { return FReg->Section(); }
    void SetCurrentSection(std::string_view section) { FReg->SetSection(section); }
    TKsRegistry& Registry() { return *FReg; }
    TParamMode Mode() const { return FMode; }

    // Conversions of a stored value.
    static std::int32_t AsInteger(const TParamValue& value);
    static bool AsBool(const TParamValue& value);
    static std::string AsString(const TParamValue& value);

  protected:
    virtual void DefineParams() = 0;

  private:
    TParamData& Find(std::string_view name) const;

    TParamMode FMode = mdNormal;
    // Sorted by folded name; each entry keeps the name as declared.
    std::map<std::string, std::pair<std::string, std::unique_ptr<TParamData>>> FValueList;
    std::unique_ptr<TKsRegistry> FReg;
};

}  // namespace velm
