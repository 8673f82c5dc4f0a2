/*
 * Keeps a process-wide registry of component classes. It maps upper-cased "Library.Class" names to
 * class IDs and class IDs to library files, and RegisterTypeLib fills both from each library's
 * exported type-library description. To create an object, the code looks up the class ID, loads
 * the library once through LoadedLibraries, asks the library's exported class-object entry for a
 * factory, and has that factory make the object. A class missing from the table falls back to a
 * per-user registry entry. Failures while loading or creating are rethrown with the library and
 * class named in the message. The tables are function-local statics accessed without locks.
 */
#include "client/common/KsComObj.h"

#include <fnmatch.h>

#include <cstdio>
#include <map>
#include <memory>

#include "client/common/Utils.h"
#include "platform/DynLibrary.h"
#include "platform/FileSystem.h"
#include "platform/Registry.h"
#include "platform/TextCase.h"

namespace velm {

namespace {

// A byte-wise order; the maps only need some strict ordering for lookup by exact ID.
struct GUIDLess {
    bool operator()(const com::TGUID& a, const com::TGUID& b) const {
        return std::memcmp(&a, &b, sizeof(com::TGUID)) < 0;
    }
};

// Created on first use and kept to process end, like the module's dictionaries.
std::map<std::string, com::TGUID>& ClassNames() {
    // Never deleted, so the table stays usable even from code that runs during static destruction.
    static auto* table = new std::map<std::string, com::TGUID>;
    return *table;
}
std::map<com::TGUID, std::string, GUIDLess>& ClassLibraries() {
    static auto* table = new std::map<com::TGUID, std::string, GUIDLess>;
    return *table;
}
// Libraries loaded to make objects; objects keep code of them, so they stay until unloaded on
// purpose or the process ends.
std::map<std::string, std::unique_ptr<TDynLibrary>>& LoadedLibraries() {
    static auto* table = new std::map<std::string, std::unique_ptr<TDynLibrary>>;
    return *table;
}

// A braced class-ID string and "\\InprocServer32" are appended to form a class key.
constexpr const char* kUserClassesKey = "\\Software\\Classes\\CLSID\\";

std::string NotRegistered(const std::string& what) {
    return "Класс " + what + " не зарегистрирован.";
}

// Keyed by the exact file-name string, so two spellings of one path load separately. If the
// constructor throws, nothing is inserted.
TDynLibrary& LoadLibraryOnce(const std::string& fileName) {
    auto& loaded = LoadedLibraries();
    auto it = loaded.find(fileName);
    if (it == loaded.end()) {
        it = loaded.emplace(fileName, std::make_unique<TDynLibrary>(fileName)).first;
    }
    return *it->second;
}

std::string UserRegisteredLibrary(const com::TGUID& classID) {
    try {
        TRegistry registry(TRootKey::CurrentUser, true);
        // The false means the key is not created; RegisterComServerForUser passes true to create
        // it.
        if (!registry.OpenKey(kUserClassesKey + GUIDToString(classID) + "\\InprocServer32",
                              false)) {
            return {};
        }
        // The empty name reads the key's default value, the one RegisterComServerForUser writes.
        return registry.ReadString("");
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

std::string GUIDToString(const com::TGUID& id) {
    char text[40];
    // The 38 characters plus the terminator fit in 40; Data4 prints as two bytes before the last
    // dash and six after.
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", id.Data1,
                  id.Data2, id.Data3, id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3],
                  id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
    return text;
}

bool StringToGUID(std::string_view text, com::TGUID& id) {
    // Positions of the hex digits in "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
    if (text.size() != 38 || text.front() != '{' || text.back() != '}' || text[9] != '-' ||
        text[14] != '-' || text[19] != '-' || text[24] != '-') {
        return false;
    }
    std::uint8_t bytes[16];
    int n = 0;
    // Digits are read in pairs, with i advanced twice per byte; a dash anywhere other than the
    // four checked places fails as a non-hex digit.
    for (std::size_t i = 1; i < 37; ++i) {
        if (text[i] == '-') {
            continue;
        }
        auto digit = [](char c) -> int {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            if (c >= 'A' && c <= 'F')
                return c - 'A' + 10;
            return -1;
        };
        const int hi = digit(text[i]);
        const int lo = i + 1 < 37 ? digit(text[i + 1]) : -1;
        if (hi < 0 || lo < 0 || n == 16) {
            return false;
        }
        bytes[n++] = static_cast<std::uint8_t>(hi * 16 + lo);
        ++i;
    }
    if (n != 16) {
        return false;
    }
    // Digits are read in text order, so "{01234567-..." gives Data1 0x01234567, and Data4 keeps
    // its textual byte order.
    id.Data1 = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
               (std::uint32_t{bytes[2]} << 8) | bytes[3];
    id.Data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
    id.Data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
    std::memcpy(id.Data4, bytes + 8, 8);
    return true;
}

void RegisterTypeLib(const std::string& fileName) {
    TDynLibrary library(fileName);
    const auto describe = reinterpret_cast<com::TComGetTypeLibInfo>(
        library.RequiredSymbol(com::kComGetTypeLibInfoName));
    const com::TComTypeLibInfo* info = describe();
    // A description without a name, or with a class count but no array, is rejected; a class
    // without a name is skipped.
    if (!info || !info->Name || (info->ClassCount > 0 && !info->Classes)) {
        throw EOSError(oserr::kBadExeFormat, "\r" + fileName);
    }
    // Names and IDs are copied into the tables, so no pointer into the library's data is kept.
    const std::string libraryName = info->Name;
    for (std::uint32_t i = 0; i < info->ClassCount; ++i) {
        const com::TComCoClassInfo& coClass = info->Classes[i];
        if (!coClass.Name) {
            continue;
        }
        // Stored upper-cased, and GetClassID upper-cases too, so lookup ignores case. Registering
        // the same class again overwrites it, and the last file wins.
        ClassNames()[UpperCase(libraryName + "." + coClass.Name)] = coClass.ClassID;
        ClassLibraries()[coClass.ClassID] = fileName;
    }
}

void RegisterTypeLibsInFolder(const std::string& folder, const std::string& mask) {
    std::string path = NormalizePath(folder);
    const std::string pattern = NormalizePath(mask);
    // A trailing slash is ensured so that path + name forms a file path; fnmatch with FNM_CASEFOLD
    // lets "*.SO" match lower-case names.
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    std::vector<std::string> names;
    try {
        ListDirectory(
            path,
            [&](std::string_view name) {
                return fnmatch(pattern.c_str(), std::string(name).c_str(), FNM_CASEFOLD) == 0;
            },
            [&](std::string_view name, const TFileStatus&) { names.emplace_back(name); });
    } catch (const EOSError& error) {
        // A folder that is not there has no entries: a stale entry of the client's library list
        // registers nothing and stops nothing. A folder that cannot be read is a fault to report.
        const std::int32_t code = error.ErrorCode();
        if (code != oserr::kFileNotFound && code != oserr::kPathNotFound &&
            code != oserr::kDirectory) {
            throw;
        }
    }
    // Registration starts only after listing ends, and the first library that fails stops the
    // loop, so later names stay unregistered.
    for (const std::string& name : names) {
        RegisterTypeLib(path + name);
    }
}

com::TGUID GetClassID(const std::string& className) {
    const auto it = ClassNames().find(UpperCase(className));
    if (it == ClassNames().end()) {
        throw EOleException(NotRegistered(className), com::REGDB_E_CLASSNOTREG);
    }
    return it->second;
}

bool FindClassLibrary(const com::TGUID& classID, std::string& fileName) {
    const auto it = ClassLibraries().find(classID);
    if (it == ClassLibraries().end()) {
        return false;
    }
    fileName = it->second;
    return true;
}

com::TComPtr<com::IComUnknown> CreateComObjectByName(const std::string& className) {
    return CreateComObjectByID(GetClassID(className));
}

com::TComPtr<com::IComUnknown> CreateComObjectByID(const com::TGUID& classID) {
    std::string fileName;
    // The in-process table comes first; the per-user registry is consulted only for IDs it lacks.
    if (FindClassLibrary(classID, fileName)) {
        return CreateFromLibrary(classID, fileName);
    }
    const std::string registered = UserRegisteredLibrary(classID);
    if (!registered.empty()) {
        try {
            return CreateFromLibrary(classID, registered);
        } catch (const std::exception&) {
            // The registration's own failure is replaced by the message of an unknown class.
        }
    }
    throw EOleException(NotRegistered(GUIDToString(classID)), com::REGDB_E_CLASSNOTREG);
}

com::TComPtr<com::IComUnknown> CreateFromLibrary(const com::TGUID& classID,
                                                 const std::string& fileName) {
    try {
        // The library stays in LoadedLibraries even when creation fails.
        TDynLibrary& library = LoadLibraryOnce(fileName);
        const auto getClassObject = reinterpret_cast<com::TDllGetClassObject>(
            library.RequiredSymbol(com::kDllGetClassObjectName));
        com::TComPtr<com::IComClassFactory> factory;
        const com::HRESULT found =
            getClassObject(&classID, &com::IID_IComClassFactory, factory.OutVoid());
        // A failing code and a success code with a null factory both raise, carrying the returned
        // code.
        if (com::Failed(found) || !factory) {
            throw EOleException(
                "Не найдена подходящая class factory. Возможно, класс неправильно "
                "зарегистрирован",
                found);
        }
        com::TComPtr<com::IComUnknown> object;
        // Passing fileName lets OleCheck take the error text from that library's own error-text
        // export.
        OleCheck(factory->CreateInstance(nullptr, com::IID_IComUnknown, object.OutVoid()),
                 fileName);
        if (!object) {
            // Success without an object is reported as E_POINTER.
            throw EOleException("OLE error 80004003", com::E_POINTER);
        }
        return object;
    } catch (const Exception& error) {
        // Every velm Exception is rethrown with the library and class appended, using "\r"
        // separators; other exception types pass through unchanged.
        const std::string extended = error.Message() + "\r\rОшибка при создании COM-объекта:\r" +
                                     "Библиотека: " + fileName +
                                     "\rКласс: " + GUIDToString(classID);
        if (const auto* ole = dynamic_cast<const EOleException*>(&error)) {
            throw EOleException(extended, ole->ErrorCode());
        }
        if (const auto* os = dynamic_cast<const EOSError*>(&error)) {
            // An OS error code becomes an HRESULT of the 0x8007xxxx form from its low 16 bits, so
            // code 2 gives 0x80070002.
            throw EOleException(
                extended, static_cast<com::HRESULT>(0x80070000u | (os->ErrorCode() & 0xFFFF)));
        }
        // Any other Exception loses its specific type and becomes a plain Exception.
        throw Exception(extended);
    }
}

void RegisterComServerForUser(const std::string& fileName) {
    TDynLibrary library(fileName);
    const auto describe = reinterpret_cast<com::TComGetTypeLibInfo>(
        library.RequiredSymbol(com::kComGetTypeLibInfoName));
    const com::TComTypeLibInfo* info = describe();
    if (!info) {
        throw EOSError(oserr::kBadExeFormat, "\r" + fileName);
    }
    TRegistry registry(TRootKey::CurrentUser);
    for (std::uint32_t i = 0; i < info->ClassCount; ++i) {
        // Each class gets a key whose default value is the file name, the entry that
        // UserRegisteredLibrary reads back.
        const std::string key =
            kUserClassesKey + GUIDToString(info->Classes[i].ClassID) + "\\InprocServer32";
        if (!registry.OpenKey(key, true)) {
            throw ERegistryException("Failed to create key " + key);
        }
        registry.WriteString("", fileName);
        // Closed before the next class key is opened.
        registry.CloseKey();
    }
}

void UnloadComLibrary(const std::string& fileName) {
    // Erases by exact name; a name never loaded does nothing.
    LoadedLibraries().erase(fileName);
}

void OleCheck(com::HRESULT code, const std::string& libraryFile) {
    if (com::Succeeded(code)) {
        return;
    }
    // Error text is asked of the library only when it is loaded under exactly this name and
    // exports the optional text entry.
    std::string text;
    const auto it = LoadedLibraries().find(libraryFile);
    if (it != LoadedLibraries().end()) {
        if (auto getText = reinterpret_cast<com::TComGetErrorText>(
                it->second->Symbol(com::kComGetErrorTextName))) {
            char* message = nullptr;
            if (getText(&message) == com::S_OK && message) {
                text = message;
            }
            // The returned buffer is freed whether or not text was taken from it.
            com::ComTaskMemFree(message);
        }
    }
    if (text.empty()) {
        char buffer[32];
        // Fallback text, for example 0x80004005 gives "OLE error 80004005".
        std::snprintf(buffer, sizeof buffer, "OLE error %08X", static_cast<unsigned>(code));
        text = buffer;
    }
    throw EOleException(text, code);
}

}  // namespace velm
