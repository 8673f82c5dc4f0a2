#include "platform/DynLibrary.h"

#include <dlfcn.h>
#include <unistd.h>

#include <string_view>
#include <utility>

#include "platform/Exception.h"

namespace velm {

namespace {

// The Windows code nearest to a failed dlopen. The loader only gives a text, so the cause is
// read from it: a missing file (ours or a needed one) is "module not found", an unresolved
// symbol "procedure not found", anything else a file that is no loadable library.
int LoadFailureCode(const std::string& path, std::string_view error) {
    if (::access(path.c_str(), F_OK) != 0) {
        return oserr::kModuleNotFound;
    }
    if (::access(path.c_str(), R_OK) != 0) {
        return oserr::kAccessDenied;
    }
    if (error.find("undefined symbol") != std::string_view::npos) {
        return oserr::kProcNotFound;
    }
    if (error.find("cannot open shared object file") != std::string_view::npos) {
        return oserr::kModuleNotFound;
    }
    return oserr::kBadExeFormat;
}

}  // namespace

TDynLibrary::TDynLibrary(const std::string& path) : FPath(path) {
    FHandle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (FHandle == nullptr) {
        const char* error = ::dlerror();
        throw EOSError(LoadFailureCode(path, error != nullptr ? error : ""), "\r" + path);
    }
}

TDynLibrary::~TDynLibrary() {
    Close();
}

TDynLibrary::TDynLibrary(TDynLibrary&& other) noexcept
    : FHandle(std::exchange(other.FHandle, nullptr)), FPath(std::move(other.FPath)) {}

TDynLibrary& TDynLibrary::operator=(TDynLibrary&& other) noexcept {
    if (this != &other) {
        Close();
        FHandle = std::exchange(other.FHandle, nullptr);
        FPath = std::move(other.FPath);
    }
    return *this;
}

void* TDynLibrary::Symbol(const char* name) const {
    return FHandle != nullptr ? ::dlsym(FHandle, name) : nullptr;
}

void* TDynLibrary::RequiredSymbol(const char* name) const {
    void* address = Symbol(name);
    if (address == nullptr) {
        throw EOSError(oserr::kProcNotFound, "\r" + FPath);
    }
    return address;
}

void TDynLibrary::Close() {
    if (FHandle != nullptr) {
        ::dlclose(std::exchange(FHandle, nullptr));
    }
}

}  // namespace velm
