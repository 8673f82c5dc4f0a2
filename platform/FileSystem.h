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
// not confined (see `IsConfinedRelativeName`), and with EOSError (ELOOP's code) when a folder on
// the way is a symbolic link: a link would lead the name out of the root. The last component may
// be a link; callers that act on it act on the link itself.
std::string ResolveCaseInsensitive(std::string_view root, std::string_view relative);
// True when no folder on the way from root to root/relative (the last component excluded) is a
// symbolic link.
bool StaysInsideRoot(std::string_view root, std::string_view relative);

// What the file system reports about an entry (symlinks followed unless said otherwise).
struct TFileStatus {
    bool exists = false;
    bool isDirectory = false;
    bool isFile = false;
    bool isLink = false;  // only where links are not followed
    std::int64_t size = 0;
    std::int64_t modifiedSeconds = 0;  // last-write time, seconds since 1970 (UTC)
    std::int32_t modifiedNanoseconds = 0;
};
TFileStatus GetFileStatus(const std::string& path);
// The entry itself: a symbolic link is reported as a link, not as what it points to.
TFileStatus GetLinkStatus(const std::string& path);
// Lists a folder: each entry but "." and ".." whose name passes `accept` is handed to `visit`
// with its status; entries that vanish meanwhile are skipped. Without `followLinks` a link is
// reported as a link (isLink, neither file nor folder). Fails with EOSError when the folder
// cannot be opened.
void ListDirectory(
    const std::string& folder, const std::function<bool(std::string_view name)>& accept,
    const std::function<void(std::string_view name, const TFileStatus& status)>& visit,
    bool followLinks = true);

bool FileExists(const std::string& path);       // a regular file (symlinks followed)
bool DirectoryExists(const std::string& path);  // a directory (symlinks followed)
// Creates the folder with all missing parents; existing folders are fine. An existing entry on
// the way that is not a folder fails with EOSError naming it.
void ForceDirectories(const std::string& path);
// Creates a folder only its owner may enter (mode 0700), with all missing parents, for secrets
// such as private keys. An existing folder is narrowed to 0700. Fails with EOSError (access
// denied) when the path is a symbolic link or a folder of another user.
void ForcePrivateDirectory(const std::string& path);
// Gives the owner write access, as clearing the read-only attribute would. The entry itself is
// changed: a symbolic link is left alone (it has no mode of its own), never what it points to.
void MakeWritable(const std::string& path);
// The whole content of a file; without `followLinks` a symbolic link at the name fails.
std::string ReadFileToString(const std::string& path, bool followLinks = true);
// Reads a file from its start in blocks of up to 1 MiB and hands each block to `consume`.
void ReadFileBlocks(
    const std::string& path,
    const std::function<void(const unsigned char* data, std::size_t size)>& consume);
// Appends the text to a file (created when missing) with one write, so that concurrent writers
// keep their texts whole.
void AppendToFile(const std::string& path, std::string_view text, unsigned mode = 0644);
// Replaces a file so that it holds either its old or its new content after any crash: writes a
// temporary file in the same folder with the permission bits `mode`, flushes it, renames it over
// the target and flushes the folder. The temporary file is named `path` + "." + six letters and
// digits (`IsAtomicWriteTemporary`); a process killed before the rename leaves it behind.
// `beforeRename`, when given, runs once the temporary file is complete (fault-injection tests).
void WriteFileAtomic(const std::string& path, std::string_view content, unsigned mode = 0644,
                     const std::function<void()>& beforeRename = {});
// True when `name` is a name WriteFileAtomic gives the temporary file of `target` (both names
// without folder).
bool IsAtomicWriteTemporary(std::string_view name, std::string_view target);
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
// Copies a file over `to`, keeping the source's permissions and last-write time. Whatever had the
// name `to` (a file, a link) is removed and the copy created afresh (see `TNewFile`); a source
// that is a symbolic link is refused. Fails with EOSError naming the file that could not be read
// or written.
void CopyFileKeepingTime(const std::string& from, const std::string& to);

// A file written from scratch. Whatever had the name before (a file or a symbolic link) is
// removed first and the name is created exclusively without following links, so nothing planted
// at the name can redirect the writes to another file. Every operation fails with EOSError
// naming the file. The file is closed on destruction; Close reports a failed deferred write.
// Not thread-safe.
class TNewFile {
  public:
    TNewFile(const std::string& path, unsigned mode);
    ~TNewFile();
    TNewFile(const TNewFile&) = delete;
    TNewFile& operator=(const TNewFile&) = delete;

    void Write(std::string_view data);
    // Lets everyone who may read the file also run it.
    void MakeExecutable();
    // The last-write time (seconds since 1970, UTC); false when it cannot be set.
    bool SetLastWriteTime(std::int64_t unixSeconds);
    void Close();

  private:
    friend void CopyFileKeepingTime(const std::string& from, const std::string& to);
    std::string path_;
    int fd_;
};

// The same file (device and file number) under both names, links followed; false when either
// does not exist.
bool IsSameFile(const std::string& a, const std::string& b);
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
    // Fails with EOSError when the file cannot be opened or is a symbolic link.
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
