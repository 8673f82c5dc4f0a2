// Platform-specific parts of the names of files the tool set starts or loads, kept in one place.
// The texts name programs and libraries as "Pavane.exe" and "corvo.dll"; here programs carry no
// suffix and libraries end in ".so". Build every such name through these helpers.
#pragma once

#include <string>
#include <string_view>

namespace velm {

// Suffix of program files ("" here, ".exe" on Windows).
inline constexpr std::string_view kProgramSuffix = "";
// Suffix of loadable libraries (".so" here, ".dll" on Windows).
inline constexpr std::string_view kLibrarySuffix = ".so";
// The separator of file-system paths.
inline constexpr char kPathDelim = '/';

inline std::string ProgramFileName(std::string_view stem) {
    return std::string(stem) + std::string(kProgramSuffix);
}
inline std::string LibraryFileName(std::string_view stem) {
    return std::string(stem) + std::string(kLibrarySuffix);
}

}  // namespace velm
