// TKsRegistry: one settings key (`RootSection` + `Section` below the user's or the machine's
// root) and typed reads and writes of its values. Every operation opens the key first, creating
// it when missing; reads leave it open, writes close it again. A strict read of a missing value
// fails with "Parameter %s not found in the registry, the path: %s"; a read with a default gives
// the default; a value of another type fails with the store's ERegistryException.
//
// One owner; main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/common/DateTime.h"
#include "platform/Registry.h"

namespace velm {

enum TTypeSection { tHKEY_LOCAL_MACHINE, tHKEY_CURRENT_USER };
enum TTypeAccess { tKEY_READ, tKEY_WRITE, tKEY_ALL_ACCESS };

class TKsRegistry {
  public:
    TKsRegistry();
    ~TKsRegistry();
    // A registry object for a section, without owner.
    static std::unique_ptr<TKsRegistry> CreateSection(std::string_view section);

    const std::string& Section() const { return FSection; }
    void SetSection(std::string_view section) { FSection = section; }
    TTypeSection TypeSection() const { return FTypeSection; }
    void SetTypeSection(TTypeSection value);
    TTypeAccess TypeAccess() const { return FTypeAccess; }
    void SetTypeAccess(TTypeAccess value);
    // The platform's access mask of the current access type.
    std::uint32_t AccessMask() const;
    const std::string& RootSection() const { return FRootSection; }
    // A non-empty value gets a trailing backslash.
    void SetRootSection(std::string_view value);
    // "" leaves the section, "Empty" (any case) clears it, anything else becomes the section.
    void SetSectionWithRules(std::string_view section);
    // "HKEY_CURRENT_USER" + RootSection + Section.
    std::string FullPath() const;

    void Open();
    void Close();
    bool ValueExists(std::string_view name);
    bool DeleteKey();
    bool DeleteValue(std::string_view name);

    std::int32_t ReadInteger(std::string_view name);
    std::int32_t ReadInteger(std::string_view name, std::int32_t defaultValue);
    bool ReadBool(std::string_view name);
    bool ReadBool(std::string_view name, bool defaultValue);
    std::string ReadString(std::string_view name);
    std::string ReadString(std::string_view name, std::string_view defaultValue);
    double ReadFloat(std::string_view name);
    double ReadFloat(std::string_view name, double defaultValue);
    TDateTime ReadDate(std::string_view name);
    TDateTime ReadDate(std::string_view name, TDateTime defaultValue);
    TDateTime ReadTime(std::string_view name);
    TDateTime ReadTime(std::string_view name, TDateTime defaultValue);
    TDateTime ReadDateTime(std::string_view name);
    TDateTime ReadDateTime(std::string_view name, TDateTime defaultValue);
    // Currency: the value × 10000 as a signed 64-bit integer.
    std::int64_t ReadCurrency(std::string_view name);
    std::int64_t ReadCurrency(std::string_view name, std::int64_t defaultValue);
    // Copies at most `size` bytes into `buffer`; returns the number of bytes stored.
    int ReadBinaryData(std::string_view name, void* buffer, int size);

    void WriteInteger(std::string_view name, std::int32_t value);
    void WriteBool(std::string_view name, bool value);
    void WriteString(std::string_view name, std::string_view value);
    void WriteExpandString(std::string_view name, std::string_view value);
    void WriteFloat(std::string_view name, double value);
    void WriteDate(std::string_view name, TDateTime value);
    void WriteTime(std::string_view name, TDateTime value);
    void WriteDateTime(std::string_view name, TDateTime value);
    void WriteCurrency(std::string_view name, std::int64_t value);
    void WriteBinaryData(std::string_view name, const void* buffer, int size);

  private:
    TRegistry& Reg();
    void Require(std::string_view name);  // Open, then fail when the value is missing
    double ReadEight(std::string_view name);
    void WriteEight(std::string_view name, const void* bytes);
    template <typename F>
    void Write(F&& write);

    std::unique_ptr<TRegistry> FReg;
    std::string FSection;
    TTypeSection FTypeSection = tHKEY_CURRENT_USER;
    TTypeAccess FTypeAccess = tKEY_ALL_ACCESS;
    std::uint32_t FAccessMask = 0xF003F;
    std::string FRootSection = "\\Software\\";
};

}  // namespace velm
