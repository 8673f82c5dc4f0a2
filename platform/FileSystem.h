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

#include <cstddef>
#include <cstdint>
#include <functional>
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

// What the file system reports about an entry (symlinks followed).
struct TFileStatus {
    bool exists = false;
    bool isDirectory = false;
    bool isFile = false;
    std::int64_t size = 0;
    std::int64_t modifiedSeconds = 0;  // last-write time, seconds since 1970 (UTC)
    std::int32_t modifiedNanoseconds = 0;
};
TFileStatus GetFileStatus(const std::string& path);
// Lists a folder: each entry but "." and ".." whose name passes `accept` is handed to `visit`
// with its status; entries that vanish meanwhile are skipped. Fails with EOSError when the folder
// cannot be opened.
void ListDirectory(
    const std::string& folder, const std::function<bool(std::string_view name)>& accept,
    const std::function<void(std::string_view name, const TFileStatus& status)>& visit);

bool FileExists(const std::string& path);       // a regular file (symlinks followed)
bool DirectoryExists(const std::string& path);  // a directory (symlinks followed)
// Creates the folder with all missing parents; existing folders are fine.
void ForceDirectories(const std::string& path);
// Creates a folder only its owner may enter (mode 0700), with all missing parents, for secrets
// such as private keys. An existing folder is narrowed to 0700. Fails with EOSError (access
// denied) when the path is a symbolic link or a folder of another user.
void ForcePrivateDirectory(const std::string& path);
// Gives the owner write access, as clearing the read-only attribute would.
void MakeWritable(const std::string& path);
// The whole content of a file.
std::string ReadFileToString(const std::string& path);
// Reads a file from its start in blocks of up to 1 MiB and hands each block to `consume`.
void ReadFileBlocks(
    const std::string& path,
    const std::function<void(const unsigned char* data, std::size_t size)>& consume);
// Appends the text to a file (created when missing) with one write, so that concurrent writers
// keep their texts whole.
void AppendToFile(const std::string& path, std::string_view text);
// Replaces a file so that it holds either its old or its new content after any crash: writes a
// temporary file in the same folder with the permission bits `mode`, flushes it, renames it over
// the target and flushes the folder.
void WriteFileAtomic(const std::string& path, std::string_view content, unsigned mode = 0644);
// Creates a file that must not exist yet, in place (no other process can have made the name in
// between), with the permission bits `mode`, and flushes it and its folder. False, leaving
// nothing behind, when the file already exists; EOSError on any other failure (the partial file
// is removed).
bool CreateFileExclusive(const std::string& path, std::string_view content, unsigned mode);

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

// Flushes a folder's entries (created, renamed or removed names) to disk; failures are ignored.
void SyncFolder(const std::string& folder);

// An existing file opened for appending records that must survive the process being killed:
// every Append reaches the system at once; Sync also flushes it to disk. Not thread-safe.
class TAppendOnlyFile {
  public:
    // Fails with EOSError when the file cannot be opened.
    explicit TAppendOnlyFile(const std::string& path);
    ~TAppendOnlyFile();
    TAppendOnlyFile(const TAppendOnlyFile&) = delete;
    TAppendOnlyFile& operator=(const TAppendOnlyFile&) = delete;

    void Append(std::string_view text);
    void Sync();

  private:
    std::string path_;
    int fd_;
};

}  // namespace velm
