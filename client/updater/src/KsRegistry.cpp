/*
 * Implements TKsRegistry on top of a TRegistry (FReg) that is created on first use and dropped
 * whenever the root or the access kind changes, so the next call rebuilds it with the new
 * settings. Reads open the key through Open or Require and leave it open. Writes go through Write,
 * which opens the key, runs the given step and closes it again, even when the step throws. Floats,
 * dates and currency are all kept as binary values of exactly eight raw bytes.
 */
#include "client/updater/src/KsRegistry.h"

#include <cstring>

#include "platform/Exception.h"
#include "platform/TextCase.h"

namespace velm {

TKsRegistry::TKsRegistry() = default;
TKsRegistry::~TKsRegistry() = default;

std::unique_ptr<TKsRegistry> TKsRegistry::CreateSection(std::string_view section) {
    auto reg = std::make_unique<TKsRegistry>();
    reg->SetSection(section);
    return reg;
}

void TKsRegistry::SetTypeSection(TTypeSection value) {
    // Dropping FReg only on a real change makes Reg() build a new TRegistry on the new root; any
    // key the old one held open goes with it.
    if (value != FTypeSection) {
        FTypeSection = value;
        FReg.reset();
    }
}

void TKsRegistry::SetTypeAccess(TTypeAccess value) {
    if (value == FTypeAccess) {
        return;
    }
    FTypeAccess = value;
    // FReg is reset because Reg() fixes the read-only flag when it constructs the TRegistry, so a
    // stale instance would keep the old access.
    FAccessMask = value == tKEY_READ ? 0x20019 : value == tKEY_WRITE ? 0x20006 : 0xF003F;
    FReg.reset();
}

std::uint32_t TKsRegistry::AccessMask() const {
    return FAccessMask;
}

void TKsRegistry::SetRootSection(std::string_view value) {
    FRootSection = value;
    // The backslash lets FRootSection + FSection join into one path, e.g. "\\Software\\App" plus
    // "Main" gives "\\Software\\App\\Main"; an empty root stays empty.
    if (!FRootSection.empty() && FRootSection.back() != '\\') {
        FRootSection += '\\';
    }
}

void TKsRegistry::SetSectionWithRules(std::string_view section) {
    if (section.empty()) {
        return;
    }
    if (EqualsNoCase(section, "Empty")) {
        FSection.clear();
    } else {
        FSection = section;
    }
}

std::string TKsRegistry::FullPath() const {
    // Used only in error texts; the default root "\\Software\\" already starts with a backslash,
    // giving "HKEY_CURRENT_USER\\Software\\..." without an extra separator.
    return std::string(FTypeSection == tHKEY_LOCAL_MACHINE ? "HKEY_LOCAL_MACHINE"
                                                           : "HKEY_CURRENT_USER") +
           FRootSection + FSection;
}

TRegistry& TKsRegistry::Reg() {
    if (!FReg) {
        // Only tKEY_READ opens read-only; tKEY_WRITE and tKEY_ALL_ACCESS both get a writable
        // instance.
        FReg = std::make_unique<TRegistry>(
            FTypeSection == tHKEY_LOCAL_MACHINE ? TRootKey::LocalMachine : TRootKey::CurrentUser,
            FTypeAccess == tKEY_READ);
    }
    return *FReg;
}

void TKsRegistry::Open() {
    // Closing first releases any key left open by an earlier read; OpenKey's true argument creates
    // a missing key.
    Close();
    if (!Reg().OpenKey(FRootSection + FSection, true)) {
        // The store's own failure (a corrupt or unreadable file) follows the text, naming the
        // file and the cause.
        const std::string& cause = Reg().LastError();
        throw Exception("Impossible to open section in the registry, the path:  " + FullPath() +
                        (cause.empty() ? std::string() : "\r\r" + cause));
    }
}

void TKsRegistry::Close() {
    if (FReg) {
        FReg->CloseKey();
    }
}

bool TKsRegistry::ValueExists(std::string_view name) {
    Open();
    return Reg().ValueExists(name);
}

bool TKsRegistry::DeleteKey() {
    // Closes first so the key being deleted is not held open by this object.
    Close();
    return Reg().DeleteKey(FRootSection + FSection);
}

bool TKsRegistry::DeleteValue(std::string_view name) {
    // Works only on a key left open by an earlier read or Open; right after a write, which closes
    // the key, this returns false without opening it.
    if (!Reg().HasCurrentKey()) {
        return false;
    }
    return Reg().DeleteValue(name);
}

void TKsRegistry::Require(std::string_view name) {
    Open();
    if (!Reg().ValueExists(name)) {
        throw Exception("Parameter " + std::string(name) +
                        " not found in the registry, the path: " + FullPath());
    }
}

template <typename F>
void TKsRegistry::Write(F&& write) {
    Open();
    try {
        write(Reg());
    } catch (...) {
        Close();
        throw;
    }
    Close();
}

std::int32_t TKsRegistry::ReadInteger(std::string_view name) {
    Require(name);
    return Reg().ReadInteger(name);
}

std::int32_t TKsRegistry::ReadInteger(std::string_view name, std::int32_t defaultValue) {
    Open();
    return Reg().ValueExists(name) ? Reg().ReadInteger(name) : defaultValue;
}

bool TKsRegistry::ReadBool(std::string_view name) {
    return ReadInteger(name) != 0;
}

bool TKsRegistry::ReadBool(std::string_view name, bool defaultValue) {
    // The default becomes 1 or 0; any nonzero stored integer reads as true.
    return ReadInteger(name, defaultValue ? 1 : 0) != 0;
}

std::string TKsRegistry::ReadString(std::string_view name) {
    Require(name);
    return Reg().ReadString(name);
}

std::string TKsRegistry::ReadString(std::string_view name, std::string_view defaultValue) {
    Open();
    return Reg().ValueExists(name) ? Reg().ReadString(name) : std::string(defaultValue);
}

double TKsRegistry::ReadEight(std::string_view name) {
    // Does not open the key itself; every caller opens it first through Require or Open. A value
    // of any size other than 8 throws.
    const std::vector<std::uint8_t> bytes = Reg().ReadBinary(name);
    if (bytes.size() != 8) {
        throw ERegistryException("Invalid data type for '" + std::string(name) + "'");
    }
    double value = 0;
    std::memcpy(&value, bytes.data(), 8);
    return value;
}

// Reads exactly eight bytes from `bytes`, so every caller passes the address of an eight-byte
// value.
void TKsRegistry::WriteEight(std::string_view name, const void* bytes) {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    const std::vector<std::uint8_t> data(p, p + 8);
    Write([&](TRegistry& reg) { reg.WriteBinary(name, data); });
}

double TKsRegistry::ReadFloat(std::string_view name) {
    Require(name);
    return ReadEight(name);
}

double TKsRegistry::ReadFloat(std::string_view name, double defaultValue) {
    Open();
    return Reg().ValueExists(name) ? ReadEight(name) : defaultValue;
}

TDateTime TKsRegistry::ReadDate(std::string_view name) {
    return ReadFloat(name);
}
TDateTime TKsRegistry::ReadDate(std::string_view name, TDateTime defaultValue) {
    return ReadFloat(name, defaultValue);
}
TDateTime TKsRegistry::ReadTime(std::string_view name) {
    return ReadFloat(name);
}
TDateTime TKsRegistry::ReadTime(std::string_view name, TDateTime defaultValue) {
    return ReadFloat(name, defaultValue);
}
TDateTime TKsRegistry::ReadDateTime(std::string_view name) {
    return ReadFloat(name);
}
TDateTime TKsRegistry::ReadDateTime(std::string_view name, TDateTime defaultValue) {
    return ReadFloat(name, defaultValue);
}

std::int64_t TKsRegistry::ReadCurrency(std::string_view name) {
    // The stored bytes are reinterpreted, not converted. WriteCurrency stores the int64's own
    // bytes, so 12345 written comes back as 12345 exactly.
    const double bits = ReadFloat(name);
    std::int64_t value = 0;
    std::memcpy(&value, &bits, 8);
    return value;
}

std::int64_t TKsRegistry::ReadCurrency(std::string_view name, std::int64_t defaultValue) {
    Open();
    return Reg().ValueExists(name) ? ReadCurrency(name) : defaultValue;
}

int TKsRegistry::ReadBinaryData(std::string_view name, void* buffer, int size) {
    Require(name);
    const std::vector<std::uint8_t> bytes = Reg().ReadBinary(name);
    // A stored value longer than `size` throws; a shorter one is copied in full. For example, 4
    // stored bytes with size 8 copies 4 bytes and returns 4. An empty value leaves the buffer
    // untouched and returns 0.
    if (static_cast<int>(bytes.size()) > size) {
        throw ERegistryException("Invalid data type for '" + std::string(name) + "'");
    }
    if (!bytes.empty()) {
        std::memcpy(buffer, bytes.data(), bytes.size());
    }
    return static_cast<int>(bytes.size());
}

void TKsRegistry::WriteInteger(std::string_view name, std::int32_t value) {
    Write([&](TRegistry& reg) { reg.WriteInteger(name, value); });
}

void TKsRegistry::WriteBool(std::string_view name, bool value) {
    WriteInteger(name, value ? 1 : 0);
}

void TKsRegistry::WriteString(std::string_view name, std::string_view value) {
    Write([&](TRegistry& reg) { reg.WriteString(name, value); });
}

void TKsRegistry::WriteExpandString(std::string_view name, std::string_view value) {
    Write([&](TRegistry& reg) { reg.WriteExpandString(name, value); });
}

void TKsRegistry::WriteFloat(std::string_view name, double value) {
    WriteEight(name, &value);
}
void TKsRegistry::WriteDate(std::string_view name, TDateTime value) {
    WriteEight(name, &value);
}
void TKsRegistry::WriteTime(std::string_view name, TDateTime value) {
    WriteEight(name, &value);
}
void TKsRegistry::WriteDateTime(std::string_view name, TDateTime value) {
    WriteEight(name, &value);
}
void TKsRegistry::WriteCurrency(std::string_view name, std::int64_t value) {
    WriteEight(name, &value);
}

void TKsRegistry::WriteBinaryData(std::string_view name, const void* buffer, int size) {
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    // A zero or negative size writes an empty binary value.
    const std::vector<std::uint8_t> data(p, p + (size > 0 ? size : 0));
    Write([&](TRegistry& reg) { reg.WriteBinary(name, data); });
}

}  // namespace velm
