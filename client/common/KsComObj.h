// The COM class table: component classes created straight from their library files, without a
// system registration, so that the updater can use a private copy of a library while the file in
// the client folder is replaced.
//
// Two process-wide dictionaries: class name ("LIBRARY.COCLASS", upper-cased) -> class id, and
// class id -> library file. A class missing from the table can still be made when the user has
// registered its library in the per-user registry store, under
// "\Software\Classes\CLSID\{id}\InprocServer32" (default value: the library's file), the place
// the platform's own registration uses.
//
// Threads: the table is filled during start-up on the main thread and read afterwards; it has no
// lock. Loaded libraries stay loaded until `UnloadComLibrary` or process end; objects made from a
// library must be released before it is unloaded.
#pragma once

#include <string>

#include "client/common/ComAbi.h"
#include "platform/Exception.h"

namespace velm {

// A failed COM call: the library's (or our) message and the COM result code.
class EOleException : public Exception {
  public:
    EOleException(const std::string& message, com::HRESULT code)
        : Exception(message), FErrorCode(code) {}
    com::HRESULT ErrorCode() const { return FErrorCode; }
    const char* ClassName() const override { return "EOleException"; }

  private:
    com::HRESULT FErrorCode;
};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper-case hex digits).
std::string GUIDToString(const com::TGUID& id);
// Parses the braced form (either letter case); false for anything else.
bool StringToGUID(std::string_view text, com::TGUID& id);

// Records the co-classes of the library's type library; the system's error when the file is no
// such library.
void RegisterTypeLib(const std::string& fileName);
// `RegisterTypeLib` for every entry of the folder matching the mask (without regard to case); a
// folder that does not exist has no entries.
void RegisterTypeLibsInFolder(const std::string& folder, const std::string& mask);
// The class id of a registered name; EOleException "Класс <name> не зарегистрирован." otherwise.
com::TGUID GetClassID(const std::string& className);
bool FindClassLibrary(const com::TGUID& classID, std::string& fileName);
com::TComPtr<com::IComUnknown> CreateComObjectByName(const std::string& className);
// From the table's library, else from the per-user registration; EOleException
// "Класс {id} не зарегистрирован." when neither makes it.
com::TComPtr<com::IComUnknown> CreateComObjectByID(const com::TGUID& classID);
com::TComPtr<com::IComUnknown> CreateFromLibrary(const com::TGUID& classID,
                                                 const std::string& fileName);

// Records the library's classes in the per-user registry store (what a user does to make a
// library known to every program of the tool set).
void RegisterComServerForUser(const std::string& fileName);
// Unloads a library that `CreateFromLibrary` loaded; nothing when it is not loaded.
void UnloadComLibrary(const std::string& fileName);
// Nothing for a success; for a failure EOleException with the library's own text of the failed
// call (when the loaded library gives one), else "OLE error XXXXXXXX".
void OleCheck(com::HRESULT code, const std::string& libraryFile);

}  // namespace velm
