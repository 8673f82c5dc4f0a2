// The settings store of the current user (and the read-only store of the machine): keys in a
// tree, each with typed values, as the Windows registry keeps them.
//
// Here each root is an SQLite database: the user's at $XDG_CONFIG_HOME/velm/registry.db (default
// ~/.config/velm/registry.db), the machine's at a path fixed when the tool set is built, which is
// only ever read. Key paths use the backslash ("\Software\QARN\..."; leading and trailing
// backslashes do not matter). Key and value names compare without regard to case; the spelling
// of the first write is kept. Value types are kept, and a read of another type fails with
// ERegistryException "Invalid data type for '<name>'", as the platform accessor reports it.
//
// `TRegistry` is the platform accessor: one open key at a time. An object belongs to one thread;
// several objects and processes may use the same database at once (SQLite locking, with a busy
// wait of a few seconds).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Exception.h"

namespace velm {

class ERegistryException : public Exception {
  public:
    using Exception::Exception;
    const char* ClassName() const override { return "ERegistryException"; }
};

enum class TRootKey { CurrentUser, LocalMachine };

// The value types the store keeps, with the numbers of the platform.
enum class TRegDataType : int { None = 0, String = 1, ExpandString = 2, Binary = 3, Integer = 4 };

// The database file behind a root.
std::string RegistryDatabasePath(TRootKey root);

class TRegistry {
  public:
    explicit TRegistry(TRootKey root = TRootKey::CurrentUser, bool readOnly = false);
    ~TRegistry();
    TRegistry(const TRegistry&) = delete;
    TRegistry& operator=(const TRegistry&) = delete;

    TRootKey RootKey() const { return root_; }
    // Opens a key, creating it (and its parents) when `canCreate` is set. False when the key
    // does not exist and may not be created, or the store cannot be opened or written.
    bool OpenKey(std::string_view key, bool canCreate);
    // Why the last OpenKey failed when the store itself failed (it names the store's file and
    // gives its cause); empty otherwise.
    const std::string& LastError() const { return lastError_; }
    void CloseKey();
    bool HasCurrentKey() const { return !current_.empty(); }
    bool KeyExists(std::string_view key);
    // Deletes the key with all its values and subkeys; false when it did not exist.
    bool DeleteKey(std::string_view key);
    // Copies the key with all its values and subkeys to `to`, in one transaction; `to` must not
    // exist. False when `from` does not exist or `to` does.
    bool CopyKey(std::string_view from, std::string_view to);

    // In the open key:
    bool ValueExists(std::string_view name);
    TRegDataType GetDataType(std::string_view name);
    bool DeleteValue(std::string_view name);
    std::int32_t ReadInteger(std::string_view name);
    std::string ReadString(std::string_view name);  // String or ExpandString
    std::vector<std::uint8_t> ReadBinary(std::string_view name);
    void WriteInteger(std::string_view name, std::int32_t value);
    void WriteString(std::string_view name, std::string_view value);
    void WriteExpandString(std::string_view name, std::string_view value);
    void WriteBinary(std::string_view name, const std::vector<std::uint8_t>& value);

  private:
    struct Db;
    struct ValueRow;
    // The value of the open key with that name; type None when there is none.
    ValueRow ReadValue(std::string_view name);
    void Write(std::string_view name, TRegDataType type, const void* data, std::size_t size,
               std::int64_t integer);
    Db& Database();

    TRootKey root_;
    bool readOnly_;
    std::unique_ptr<Db> db_;
    std::string current_;  // folded path of the open key, empty when none
    std::string lastError_;
};

}  // namespace velm
