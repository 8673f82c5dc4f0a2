// Libraries loaded at run time by their full path (the crypto adapter library).
//
// `TDynLibrary` owns one loaded library: it is opened in the constructor, closed in the
// destructor, not copyable, and a move leaves the source empty. Failures are EOSError with the
// codes the original platform gives: 126 when the library (or a library it needs) cannot be
// found, 127 when a function it needs is missing, 193 when the file is no library of this
// platform, 5 when it may not be read; the additional text is CR + the path.
//
// Loading and closing are thread-safe; one object is used by one thread at a time.
#pragma once

#include <string>

namespace velm {

class TDynLibrary {
  public:
    TDynLibrary() = default;
    // Loads the library with every symbol resolved at once and kept private to it.
    explicit TDynLibrary(const std::string& path);
    ~TDynLibrary();
    TDynLibrary(const TDynLibrary&) = delete;
    TDynLibrary& operator=(const TDynLibrary&) = delete;
    TDynLibrary(TDynLibrary&& other) noexcept;
    TDynLibrary& operator=(TDynLibrary&& other) noexcept;

    bool Loaded() const { return FHandle != nullptr; }
    const std::string& Path() const { return FPath; }
    // The address of an exported symbol; null when the library does not export it.
    void* Symbol(const char* name) const;
    // The address of an exported symbol; EOSError 127 with CR + path when it is missing.
    void* RequiredSymbol(const char* name) const;
    // Unloads now (idempotent).
    void Close();

  private:
    void* FHandle = nullptr;
    std::string FPath;
};

}  // namespace velm
