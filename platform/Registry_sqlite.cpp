/*
 * Keeps the registry tree in one SQLite file per root, with two tables: keys holds each key's
 * folded path and first spelling, and vals holds each value under its folded key path and folded
 * name, with its spelling, type and data. TRegistry opens the database lazily in Database, where a
 * writable store also gets its folder and schema; each operation then cleans and folds the given
 * path so lookups ignore case. OpenKey must succeed before the value calls, which work on the
 * stored path of the open key. DeleteKey and CopyKey find a subtree by a range of path strings
 * inside one write transaction, and store failures surface as ERegistryException naming the file.
 */
#include "platform/Registry.h"

#include <sqlite3.h>

#include <cstring>

#include "platform/FileSystem.h"
#include "platform/Folders.h"
#include "platform/TextCase.h"

#ifndef VELM_MACHINE_REGISTRY
// Used only when the build defines no other path for the machine store.
#define VELM_MACHINE_REGISTRY "/etc/velm/registry.db"
#endif

namespace velm {

namespace {

// Lets unique_ptr finalize prepared statements on every exit, also when Fail throws in the middle
// of an operation.
struct StmtDeleter {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// "\Software\\QARN\" → "Software\QARN": no leading, trailing or doubled delimiters.
std::string CleanKeyPath(std::string_view key) {
    std::string result;
    for (char c : key) {
        // A forward slash counts as a delimiter too, so "/A//B\" becomes "A\B": a delimiter is
        // dropped at the start or right after another one, and trailing ones are trimmed below.
        const char d = c == '/' ? '\\' : c;
        if (d == '\\' && (result.empty() || result.back() == '\\')) {
            continue;
        }
        result += d;
    }
    while (!result.empty() && result.back() == '\\') {
        result.pop_back();
    }
    return result;
}

std::string InvalidType(std::string_view name) {
    return "Invalid data type for '" + std::string(name) + "'";
}

}  // namespace

// Owns the connection, and the destructor closes it; if sqlite3_open_v2 fails, Database throws
// while the Db is still owned, so any handle SQLite handed out is released as well.
struct TRegistry::Db {
    sqlite3* handle = nullptr;
    std::string path;  // named in every failure, with the store's own cause
    ~Db() { sqlite3_close(handle); }

    [[noreturn]] void Fail(std::string_view cause) const {
        throw ERegistryException("Registry store failure: " + path + ": " + std::string(cause));
    }

    // Each call prepares a fresh statement; a failed prepare throws, so callers only ever get a
    // usable statement.
    Stmt Prepare(const char* sql) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(handle, sql, -1, &s, nullptr) != SQLITE_OK) {
            Fail(sqlite3_errmsg(handle));
        }
        return Stmt(s);
    }
    void Exec(const char* sql) {
        char* error = nullptr;
        if (sqlite3_exec(handle, sql, nullptr, nullptr, &error) != SQLITE_OK) {
            std::string text = error != nullptr ? error : "unknown error";
            sqlite3_free(error);
            Fail(text);
        }
    }
    // Both SQLITE_ROW and SQLITE_DONE count as success, so this serves statements that return rows
    // as well as plain writes.
    void Step(sqlite3_stmt* s) {
        const int rc = sqlite3_step(s);
        if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
            Fail(sqlite3_errmsg(handle));
        }
    }
    static void Bind(sqlite3_stmt* s, int index, std::string_view text) {
        // SQLITE_TRANSIENT makes SQLite copy the text, so temporaries such as FoldCase results may
        // be destroyed before the statement is stepped.
        sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    // The empty folded path is the root, which has no row in keys and so exists in every store.
    bool Exists(const std::string& folded) {
        if (folded.empty()) {
            return true;  // the root key
        }
        Stmt s = Prepare("SELECT 1 FROM keys WHERE path = ?");
        Bind(s.get(), 1, folded);
        const int rc = sqlite3_step(s.get());
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            Fail(sqlite3_errmsg(handle));
        }
        return rc == SQLITE_ROW;
    }
    // Creates the key and its missing parents.
    void Create(const std::string& spelled) {
        Stmt s = Prepare("INSERT OR IGNORE INTO keys(path, name) VALUES(?, ?)");
        // Inserts each prefix that ends at a delimiter, then the full path: "Software\QARN" gives
        // "Software" and then "Software\QARN". INSERT OR IGNORE keeps rows that already exist,
        // along with their first spelling, and the one statement is reset before each new binding.
        for (std::size_t i = 0; i <= spelled.size(); ++i) {
            if (i == spelled.size() || spelled[i] == '\\') {
                const std::string prefix = spelled.substr(0, i);
                sqlite3_reset(s.get());
                Bind(s.get(), 1, FoldCase(prefix));
                Bind(s.get(), 2, prefix);
                Step(s.get());
            }
        }
    }
};

std::string RegistryDatabasePath(TRootKey root) {
    if (root == TRootKey::LocalMachine) {
        return VELM_MACHINE_REGISTRY;
    }
    return UserConfigFolder() + "/velm/registry.db";
}

// The machine store is always opened read-only, whatever the caller asks for.
TRegistry::TRegistry(TRootKey root, bool readOnly)
    : root_(root), readOnly_(readOnly || root == TRootKey::LocalMachine) {}

TRegistry::~TRegistry() = default;

// Opens the store on first use and caches it in db_; a failure throws and leaves db_ empty, so the
// next call tries again.
TRegistry::Db& TRegistry::Database() {
    if (db_) {
        return *db_;
    }
    const std::string path = RegistryDatabasePath(root_);
    auto db = std::make_unique<Db>();
    db->path = path;
    int flags = SQLITE_OPEN_FULLMUTEX;
    if (readOnly_) {
        flags |= SQLITE_OPEN_READONLY;
    } else {
        // A writable store may not exist yet: its folder is created here, and SQLITE_OPEN_CREATE
        // makes the file.
        ForceDirectories(path.substr(0, path.find_last_of('/')));
        flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    }
    if (sqlite3_open_v2(path.c_str(), &db->handle, flags, nullptr) != SQLITE_OK) {
        throw ERegistryException(
            "Registry store cannot be opened: " + path + ": " +
            (db->handle != nullptr ? sqlite3_errmsg(db->handle) : "out of memory"));
    }
    // Waits up to 5000 ms on a lock held by another connection or process before a step reports
    // busy.
    sqlite3_busy_timeout(db->handle, 5000);
    if (!readOnly_) {
        // The schema is created only where the store may be written; a read-only store is used
        // with whatever tables it already has.
        db->Exec(
            "CREATE TABLE IF NOT EXISTS keys(path TEXT PRIMARY KEY, name TEXT NOT NULL);"
            "CREATE TABLE IF NOT EXISTS vals(key TEXT NOT NULL, name TEXT NOT NULL,"
            " spelled TEXT NOT NULL, type INTEGER NOT NULL, data BLOB,"
            " PRIMARY KEY(key, name));");
    }
    db_ = std::move(db);
    return *db_;
}

bool TRegistry::OpenKey(std::string_view key, bool canCreate) {
    CloseKey();
    lastError_.clear();
    // The spelled path is what Create stores as names, and the folded path is what every lookup
    // and row key uses.
    const std::string spelled = CleanKeyPath(key);
    const std::string folded = FoldCase(spelled);
    try {
        Db& db = Database();
        if (!db.Exists(folded)) {
            // A read-only accessor never creates keys, so a missing key gives a plain false with
            // LastError left empty.
            if (!canCreate || readOnly_) {
                return false;
            }
            db.Create(spelled);
        }
    } catch (const Exception& e) {
        // Only store failures reach this point, so LastError is set just for them.
        lastError_ = e.what();
        return false;
    }
    // The leading '\' marks a key as open. Value calls strip it again with substr(1), so the
    // values of the root key are stored under the empty key path.
    current_ = "\\" + folded;  // never empty while open, also for the root key
    return true;
}

void TRegistry::CloseKey() {
    current_.clear();
}

bool TRegistry::KeyExists(std::string_view key) {
    try {
        // A store that cannot be opened or read counts as a missing key here instead of throwing.
        return Database().Exists(FoldCase(CleanKeyPath(key)));
    } catch (const Exception&) {
        return false;
    }
}

bool TRegistry::DeleteKey(std::string_view key) {
    const std::string folded = FoldCase(CleanKeyPath(key));
    Db& db = Database();
    // The root key cannot be deleted, so an empty path gives false.
    if (folded.empty() || !db.Exists(folded)) {
        return false;
    }
    // Each descendant path starts with the key plus '\', so it sorts between low and high: for
    // "a\b" the range runs from "a\b\" up to "a\b]", which takes "a\b\c" but not "a\bc".
    const std::string low = folded + "\\";
    const std::string high = folded + "]";  // ']' follows '\' in byte order
    // BEGIN IMMEDIATE takes the write lock at once, so both deletes commit together; on any throw
    // they are rolled back before the exception goes on.
    db.Exec("BEGIN IMMEDIATE");
    try {
        Stmt k = db.Prepare("DELETE FROM keys WHERE path = ?1 OR (path >= ?2 AND path < ?3)");
        Stmt v = db.Prepare("DELETE FROM vals WHERE key = ?1 OR (key >= ?2 AND key < ?3)");
        for (sqlite3_stmt* s : {k.get(), v.get()}) {
            Db::Bind(s, 1, folded);
            Db::Bind(s, 2, low);
            Db::Bind(s, 3, high);
            db.Step(s);
        }
        db.Exec("COMMIT");
    } catch (...) {
        db.Exec("ROLLBACK");
        throw;
    }
    return true;
}

bool TRegistry::CopyKey(std::string_view from, std::string_view to) {
    const std::string fromFolded = FoldCase(CleanKeyPath(from));
    const std::string toSpelled = CleanKeyPath(to);
    const std::string toFolded = FoldCase(toSpelled);
    Db& db = Database();
    // The existence checks run inside the same write transaction as the copy, so no other writer
    // can create `to` or remove `from` in between; the early false rolls that transaction back.
    db.Exec("BEGIN IMMEDIATE");
    try {
        if (fromFolded.empty() || !db.Exists(fromFolded) || db.Exists(toFolded)) {
            db.Exec("ROLLBACK");
            return false;
        }
        // Creates the target and its missing parents with the caller's spelling; the statements
        // below copy only rows strictly below `from`.
        db.Create(toSpelled);
        // Subkeys and values keep their paths below the new key: the folded prefix is replaced
        // in both the folded and the spelled path (the spelled prefix has the same length).
        const std::string low = fromFolded + "\\";
        const std::string high = fromFolded + "]";
        // SQLite's substr counts from 1, so starting at the prefix length plus one keeps the
        // delimiter: copying "a\b" to "x" turns "a\b\c" into "x\c".
        const int cut = static_cast<int>(fromFolded.size()) + 1;
        Stmt k = db.Prepare(
            "INSERT INTO keys(path, name) SELECT ?4 || substr(path, ?5), ?6 || substr(name, ?5)"
            " FROM keys WHERE path >= ?2 AND path < ?3");
        Db::Bind(k.get(), 2, low);
        Db::Bind(k.get(), 3, high);
        Db::Bind(k.get(), 4, toFolded);
        sqlite3_bind_int(k.get(), 5, cut);
        Db::Bind(k.get(), 6, toSpelled);
        db.Step(k.get());
        // Values of `from` itself match key = ?1: substr past the end gives an empty text, so for
        // "a\b" copied to "x" the new key is exactly "x".
        Stmt v = db.Prepare(
            "INSERT INTO vals(key, name, spelled, type, data)"
            " SELECT ?4 || substr(key, ?5), name, spelled, type, data FROM vals"
            " WHERE key = ?1 OR (key >= ?2 AND key < ?3)");
        Db::Bind(v.get(), 1, fromFolded);
        Db::Bind(v.get(), 2, low);
        Db::Bind(v.get(), 3, high);
        Db::Bind(v.get(), 4, toFolded);
        sqlite3_bind_int(v.get(), 5, cut);
        db.Step(v.get());
        db.Exec("COMMIT");
    } catch (...) {
        db.Exec("ROLLBACK");
        throw;
    }
    return true;
}

// One stored value: integer holds the data of an Integer value, bytes holds the text or blob of
// the other types, and None marks a missing value.
struct TRegistry::ValueRow {
    TRegDataType type = TRegDataType::None;
    std::int64_t integer = 0;
    std::string bytes;
};

// Value operations need an open key; without one they throw instead of acting on some other key.
#define VELM_REQUIRE_KEY()                                   \
    if (current_.empty()) {                                  \
        throw ERegistryException("No registry key is open"); \
    }

// Goes through GetDataType, so it also throws when no key is open.
bool TRegistry::ValueExists(std::string_view name) {
    return GetDataType(name) != TRegDataType::None;
}

TRegistry::ValueRow TRegistry::ReadValue(std::string_view name) {
    Db& db = Database();
    Stmt s = db.Prepare("SELECT type, data FROM vals WHERE key = ? AND name = ?");
    // The open key's path without its '\' marker; the value name is folded to match the stored
    // name column.
    Db::Bind(s.get(), 1, current_.substr(1));
    Db::Bind(s.get(), 2, FoldCase(name));
    ValueRow row;
    const int rc = sqlite3_step(s.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        db.Fail(sqlite3_errmsg(db.handle));
    }
    if (rc == SQLITE_ROW) {
        row.type = static_cast<TRegDataType>(sqlite3_column_int(s.get(), 0));
        // Both forms are read from the one data column: the integer serves Integer values, the
        // bytes serve the others, and a null blob gives an empty text.
        row.integer = sqlite3_column_int64(s.get(), 1);
        const void* blob = sqlite3_column_blob(s.get(), 1);
        row.bytes.assign(
            static_cast<const char*>(blob),
            blob != nullptr ? static_cast<std::size_t>(sqlite3_column_bytes(s.get(), 1)) : 0);
    }
    return row;
}

TRegDataType TRegistry::GetDataType(std::string_view name) {
    VELM_REQUIRE_KEY();
    return ReadValue(name).type;
}

bool TRegistry::DeleteValue(std::string_view name) {
    VELM_REQUIRE_KEY();
    Db& db = Database();
    Stmt s = db.Prepare("DELETE FROM vals WHERE key = ? AND name = ?");
    Db::Bind(s.get(), 1, current_.substr(1));
    Db::Bind(s.get(), 2, FoldCase(name));
    db.Step(s.get());
    // sqlite3_changes tells whether a row was there, so deleting a missing value gives false.
    return sqlite3_changes(db.handle) > 0;
}

std::int32_t TRegistry::ReadInteger(std::string_view name) {
    VELM_REQUIRE_KEY();
    const ValueRow row = ReadValue(name);
    if (row.type != TRegDataType::Integer) {
        throw ERegistryException(InvalidType(name));
    }
    // Write receives Integer only from WriteInteger, which passes 32-bit values, so narrowing back
    // returns the value that was written.
    return static_cast<std::int32_t>(row.integer);
}

std::string TRegistry::ReadString(std::string_view name) {
    VELM_REQUIRE_KEY();
    const ValueRow row = ReadValue(name);
    if (row.type != TRegDataType::String && row.type != TRegDataType::ExpandString) {
        throw ERegistryException(InvalidType(name));
    }
    // Both string types come back as the same stored text.
    return row.bytes;
}

std::vector<std::uint8_t> TRegistry::ReadBinary(std::string_view name) {
    VELM_REQUIRE_KEY();
    const ValueRow row = ReadValue(name);
    if (row.type != TRegDataType::Binary) {
        throw ERegistryException(InvalidType(name));
    }
    return std::vector<std::uint8_t>(row.bytes.begin(), row.bytes.end());
}

void TRegistry::Write(std::string_view name, TRegDataType type, const void* data, std::size_t size,
                      std::int64_t integer) {
    VELM_REQUIRE_KEY();
    // A read-only accessor, which includes every machine-store accessor, fails with the same
    // message as a failed store write.
    if (readOnly_) {
        throw ERegistryException("Failed to set data for '" + std::string(name) + "'");
    }
    Db& db = Database();
    // The spelling of the first write stays, as the platform keeps it.
    Stmt s = db.Prepare(
        "INSERT INTO vals(key, name, spelled, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
        " ON CONFLICT(key, name) DO UPDATE SET type = excluded.type, data = excluded.data");
    Db::Bind(s.get(), 1, current_.substr(1));
    Db::Bind(s.get(), 2, FoldCase(name));
    Db::Bind(s.get(), 3, name);
    sqlite3_bind_int(s.get(), 4, static_cast<int>(type));
    if (type == TRegDataType::Integer) {
        sqlite3_bind_int64(s.get(), 5, integer);
    } else if (type == TRegDataType::Binary) {
        // A zero-length blob is bound from "" rather than from a data pointer that may be null, so
        // it is stored as an empty blob and not as a null.
        sqlite3_bind_blob(s.get(), 5, size == 0 ? "" : data, static_cast<int>(size),
                          SQLITE_TRANSIENT);
    } else {
        // An empty text is still a text, not a null.
        sqlite3_bind_text(s.get(), 5, data == nullptr ? "" : static_cast<const char*>(data),
                          static_cast<int>(size), SQLITE_TRANSIENT);
    }
    // A failed step is reported with the platform's write message, and the store's own cause is
    // dropped.
    try {
        db.Step(s.get());
    } catch (const ERegistryException&) {
        throw ERegistryException("Failed to set data for '" + std::string(name) + "'");
    }
}

// The four public writers all funnel into Write, which chooses the binding by type.
void TRegistry::WriteInteger(std::string_view name, std::int32_t value) {
    Write(name, TRegDataType::Integer, nullptr, 0, value);
}

void TRegistry::WriteString(std::string_view name, std::string_view value) {
    Write(name, TRegDataType::String, value.data(), value.size(), 0);
}

void TRegistry::WriteExpandString(std::string_view name, std::string_view value) {
    Write(name, TRegDataType::ExpandString, value.data(), value.size(), 0);
}

void TRegistry::WriteBinary(std::string_view name, const std::vector<std::uint8_t>& value) {
    Write(name, TRegDataType::Binary, value.data(), value.size(), 0);
}

}  // namespace velm
