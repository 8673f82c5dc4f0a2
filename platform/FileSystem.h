// File-system services of the tool set.
//
// Two path forms exist: the wire form (backslash-separated, as inventory keys, resource masks and
// server names are stored and sent) and the file-system form ("/"-separated). Convert between
// them only with `WireToPath` and `PathToWire`.
//
// Windows file names are case-insensitive; `ResolveCaseInsensitive` maps a relative name to the
// spelling that already exists on disk so that "PAVANE" replaces an existing "Pavane" instead of
// creating a second file. All functions are thread-safe; failures are EOSError.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velm {

// "a\\b\\c" → "a/b/c".
std::string WireToPath(std::string_view wire);
// "a/b/c" → "a\\b\\c".
std::string PathToWire(std::string_view path);

// True when a relative name from outside stays inside its root: not empty, not absolute, no drive
// letter, no UNC prefix, no "." or ".." component, no empty component, no control character.
// Both separators count as separators.
bool IsConfinedRelativeName(std::string_view name);

// Joins root and a relative name (either separator), resolving every component against the
// existing entries without regard to case and keeping the spelling found on disk. Components that
// do not exist keep the given spelling. Fails with EOSError (invalid parameter) when the name is
// not confined (see `IsConfinedRelativeName`).
std::string ResolveCaseInsensitive(std::string_view root, std::string_view relative);

bool FileExists(const std::string& path);       // a regular file (symlinks followed)
bool DirectoryExists(const std::string& path);  // a directory (symlinks followed)
// Creates the folder with all missing parents; existing folders are fine.
void ForceDirectories(const std::string& path);
// Gives the owner write access, as clearing the read-only attribute would.
void MakeWritable(const std::string& path);
// The whole content of a file.
std::string ReadFileToString(const std::string& path);
// Replaces a file so that it holds either its old or its new content after any crash: writes a
// temporary file in the same folder, flushes it, renames it over the target and flushes the
// folder.
void WriteFileAtomic(const std::string& path, std::string_view content);

// Renames a file or folder like the platform's plain rename: fails (false, errno set) when the
// target already exists instead of replacing it.
bool RenameFile(const std::string& from, const std::string& to);
// Removes a file; false (errno set) when that fails.
bool DeleteFile(const std::string& path);
// Copies a file over `to` (replacing it), keeping the source's permissions and last-write time.
// Fails with EOSError naming the file that could not be read or written.
void CopyFileKeepingTime(const std::string& from, const std::string& to);
// Lets everyone who may read the file also run it (a program arriving as plain bytes); false
// (errno set) when that fails.
bool SetExecutable(const std::string& path);
// True when the file may be run by its owner.
bool IsExecutableFile(const std::string& path);
// Sets the last-write time (seconds since 1970, UTC) of a file; false (errno set) when that fails.
bool SetFileLastWriteTime(const std::string& path, std::int64_t unixSeconds);

}  // namespace velm
