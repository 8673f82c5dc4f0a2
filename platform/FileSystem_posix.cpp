/*
 * Wraps POSIX file calls for the tool set: converting between backslash wire names and slash
 * paths, resolving relative names under a root without regard to case, status queries, folder
 * creation, and whole-file reading and writing. Descriptors are held by FileDescriptor or TNewFile
 * so they are closed on every exit path. Read and write loops go through ReadToEnd and WriteAll,
 * which retry after EINTR and raise through RaiseLastOSError with the path. Content that must
 * appear whole goes to a mkostemp temporary, which is synced and renamed over the target before
 * SyncFolder flushes the containing folder. Several calls open with O_NOFOLLOW or use lstat, so a
 * symbolic link at the name is not followed.
 */
#include "platform/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "platform/Exception.h"
#include "platform/TextCase.h"

namespace velm {

namespace {

// Owns one descriptor. A negative value means none, so a failed open can be wrapped before its
// result is checked, and the destructor then does nothing.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int Get() const { return fd_; }
    // Closes now and reports the failure a deferred write may only show here.
    bool Close() {
        // The descriptor is forgotten before closing, so the destructor never closes it a second
        // time, even when close fails.
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

  private:
    int fd_;
};

// Loops because write may accept only part of the text. Each round drops the bytes written, a call
// interrupted by EINTR is retried, and any other error raises with the path. Empty text writes
// nothing.
void WriteAll(int fd, std::string_view text, const std::string& path) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            RaiseLastOSError("\r\n" + path);
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads from the descriptor's current position to the end in blocks of up to 1 MiB.
void ReadToEnd(int fd, const std::string& path,
               const std::function<void(const unsigned char* data, std::size_t size)>& consume) {
    std::vector<unsigned char> buffer(std::size_t{1} << 20);
    for (;;) {
        // A count of 0 means end of file. Each positive count goes straight to consume, so consume
        // sees blocks of any size up to the buffer size, not always full ones.
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            RaiseLastOSError("\r\n" + path);
        }
        if (n == 0)
            break;
        consume(buffer.data(), static_cast<std::size_t>(n));
    }
}

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

// Splits at both slash kinds and keeps empty pieces: "a//b" gives "a", "", "b", and "a/" gives
// "a", "". Callers can therefore reject doubled or trailing separators. An empty name gives one
// empty piece.
std::vector<std::string_view> SplitComponents(std::string_view name) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || IsSeparator(name[i])) {
            parts.push_back(name.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// The entry of `folder` whose name equals `component` without regard to case; the exact
// spelling wins, otherwise the first match in byte order so that the choice is stable.
std::string FindEntry(const std::string& folder, std::string_view component) {
    // An entry with the exact spelling is taken without reading the folder. Because this is lstat,
    // a dangling link still counts as present.
    const std::string exact = folder + "/" + std::string(component);
    struct stat st {};
    if (::lstat(exact.c_str(), &st) == 0) {
        return std::string(component);
    }
    struct DirCloser {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    // A folder that is missing or cannot be opened leaves the spelling as given.
    if (!dir) {
        return std::string(component);
    }
    const std::string folded = FoldCase(component);
    std::string best;
    while (const dirent* entry = ::readdir(dir.get())) {
        std::string_view name = entry->d_name;
        // Among entries whose folded names match, the byte-smallest wins. For example "README"
        // comes before "ReadMe" because 'E' sorts before 'e'.
        if (FoldCase(name) == folded && (best.empty() || name < best)) {
            best = name;
        }
    }
    return best.empty() ? std::string(component) : best;
}

}  // namespace

// Every backslash becomes a slash, so "a\b" becomes "a/b". PathToWire does the reverse, and it
// also converts any slash already present in a name.
std::string WireToPath(std::string_view wire) {
    std::string path(wire);
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

std::string PathToWire(std::string_view path) {
    std::string wire(path);
    std::replace(wire.begin(), wire.end(), '/', '\\');
    return wire;
}

// Accepts only names that stay below the folder they are joined to. A name is refused if it has a
// leading separator, a drive letter, a control character (below 0x20, or DEL), or an empty, "." or
// ".." component. Because SplitComponents keeps empty pieces, "a//b" and "a/" are refused as well,
// while "a/b" passes.
bool IsConfinedRelativeName(std::string_view name) {
    if (name.empty() || IsSeparator(name.front())) {
        return false;  // empty, absolute or UNC
    }
    if (name.size() >= 2 && name[1] == ':') {
        return false;  // drive letter
    }
    for (char c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            return false;
        }
    }
    for (std::string_view part : SplitComponents(name)) {
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
    }
    return true;
}

// Walks the relative name one component at a time, respelling each component to the entry that
// exists on disk. Once a component is missing or is not a folder, the remaining components are
// appended as given. An intermediate component that is a symbolic link raises ELOOP; the last
// component is not checked. Example: root "/r/" and "Docs\a.txt", where /r/docs is a folder
// holding a.txt, gives "/r/docs/a.txt".
std::string ResolveCaseInsensitive(std::string_view root, std::string_view relative) {
    if (!IsConfinedRelativeName(relative)) {
        throw EOSError(oserr::kInvalidParameter, "\r\n" + std::string(relative));
    }
    std::string path(root);
    // Trailing slashes are trimmed while keeping a lone "/", so joining with "/" never doubles a
    // separator.
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    bool exists = DirectoryExists(path);
    const std::vector<std::string_view> parts = SplitComponents(relative);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string spelled = exists ? FindEntry(path, parts[i]) : std::string(parts[i]);
        path += "/";
        path += spelled;
        // After the last component, or once the path is known to be missing, no further lstat is
        // needed.
        if (!exists || i + 1 == parts.size()) {
            continue;
        }
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            exists = false;
        } else if (S_ISLNK(st.st_mode)) {
            RaiseOSErrorFromErrno(ELOOP, "\r\n" + path);
        } else {
            exists = S_ISDIR(st.st_mode);
        }
    }
    return path;
}

// Runs lstat on every component except the last, and returns false if any of them is an existing
// symbolic link. Missing components count as inside. Example: "a/b/c" checks only root/a and
// root/a/b.
bool StaysInsideRoot(std::string_view root, std::string_view relative) {
    std::string path(root);
    const std::vector<std::string_view> parts = SplitComponents(relative);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        path += "/";
        path += parts[i];
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            return false;
        }
    }
    return true;
}

namespace {

// Sets exists to true. When the stat call fails, callers return a value-initialized TFileStatus
// instead of calling this.
TFileStatus StatusOf(const struct stat& st) {
    TFileStatus status;
    status.exists = true;
    status.isDirectory = S_ISDIR(st.st_mode);
    status.isFile = S_ISREG(st.st_mode);
    status.isLink = S_ISLNK(st.st_mode);
    status.size = st.st_size;
    status.modifiedSeconds = st.st_mtim.tv_sec;
    status.modifiedNanoseconds = static_cast<std::int32_t>(st.st_mtim.tv_nsec);
    return status;
}

}  // namespace

// Uses stat, which follows links, so isLink never comes out set here. GetLinkStatus uses lstat and
// reports the link itself.
TFileStatus GetFileStatus(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? StatusOf(st) : TFileStatus{};
}

TFileStatus GetLinkStatus(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? StatusOf(st) : TFileStatus{};
}

// Skips ".", "..", and any name that accept refuses, before paying for a stat. Each remaining
// entry is examined with fstatat relative to the open directory's descriptor, so the folder path
// is not resolved again per name. Entries arrive in readdir order, which is unspecified.
void ListDirectory(
    const std::string& folder, const std::function<bool(std::string_view name)>& accept,
    const std::function<void(std::string_view name, const TFileStatus& status)>& visit,
    bool followLinks) {
    struct DirCloser {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir) {
        RaiseLastOSError("\r\n" + folder);
    }
    const int dirFd = ::dirfd(dir.get());
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || !accept(name)) {
            continue;
        }
        struct stat st {};
        if (::fstatat(dirFd, entry->d_name, &st, followLinks ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
            continue;  // vanished since it was listed, or a dangling link
        }
        visit(name, StatusOf(st));
    }
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void ForceDirectories(const std::string& path) {
    if (path.empty() || DirectoryExists(path)) {
        return;
    }
    // The search starts before the final character so that a trailing slash is passed over.
    // "/a/b/" recurses on "/a". A slash at index 0 is the root and is not recursed on.
    const auto slash = path.find_last_of('/', path.size() - 2);
    if (slash != std::string::npos && slash > 0) {
        ForceDirectories(path.substr(0, slash));
    }
    // If another process creates the folder between the existence check and mkdir, mkdir reports
    // EEXIST, which is accepted below when a folder is now there.
    if (::mkdir(path.c_str(), 0777) != 0) {
        const int err = errno;
        // A file (or a link to one) where a folder must be: say which entry is in the way.
        if (err != EEXIST || !DirectoryExists(path)) {
            RaiseOSErrorFromErrno(err == EEXIST ? ENOTDIR : err, "\r\n" + path);
        }
    }
}

// Creates the parents with the default mode, then the last folder with 0700. An existing folder is
// accepted only when lstat shows a real folder owned by the real user id.
void ForcePrivateDirectory(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        ForceDirectories(path.substr(0, slash));
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        RaiseLastOSError("\r\n" + path);
    }
    // lstat: a link planted in place of the folder would send the secrets elsewhere.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        RaiseLastOSError("\r\n" + path);
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        throw EOSError(oserr::kAccessDenied, "\r\n" + path);
    }
    // All other bits are cleared, including setgid and sticky; 0755, for example, becomes 0700.
    if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
        RaiseLastOSError("\r\n" + path);
    }
}

// Adds the owner write bit and keeps every other mode bit. A file that already has the bit is left
// alone. O_NONBLOCK lets a FIFO open without waiting for a writer.
void MakeWritable(const std::string& path) {
    // Through a descriptor of the entry itself: a name swapped for a link meanwhile fails to
    // open instead of handing its target's mode over.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (file.Get() >= 0) {
        if (::fstat(file.Get(), &st) != 0) {
            RaiseLastOSError("\r\n" + path);
        }
        if ((st.st_mode & S_IWUSR) == 0 &&
            ::fchmod(file.Get(), (st.st_mode & 07777) | S_IWUSR) != 0) {
            RaiseLastOSError("\r\n" + path);
        }
        return;
    }
    if (errno == ELOOP) {
        return;  // a link: nothing of its own to change
    }
    // Unreadable for us (mode 0200 and the like): the mode is changed by name, on the entry
    // itself once it is known not to be a link.
    if (::lstat(path.c_str(), &st) != 0) {
        RaiseLastOSError("\r\n" + path);
    }
    if (S_ISLNK(st.st_mode)) {
        return;
    }
    // Example: 0444 becomes 0644.
    if ((st.st_mode & S_IWUSR) == 0 && ::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0) {
        RaiseLastOSError("\r\n" + path);
    }
}

// With followLinks false, O_NOFOLLOW makes a symbolic link at the final name fail to open and
// raise, instead of reading its target. The whole file is read into memory.
std::string ReadFileToString(const std::string& path, bool followLinks) {
    FileDescriptor file(
        ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW)));
    if (file.Get() < 0) {
        RaiseLastOSError("\r\n" + path);
    }
    std::string content;
    ReadToEnd(file.Get(), path, [&](const unsigned char* data, std::size_t size) {
        content.append(reinterpret_cast<const char*>(data), size);
    });
    return content;
}

void ReadFileBlocks(
    const std::string& path,
    const std::function<void(const unsigned char* data, std::size_t size)>& consume) {
    // Follows links. consume receives each block as it is read, so the whole file is never held in
    // memory at once.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0) {
        RaiseLastOSError("\r\n" + path);
    }
    ReadToEnd(file.Get(), path, consume);
}

// When the file is missing it is created with mode, less the creation mask. O_APPEND makes every
// write land at the current end even when others append too. Nothing is synced.
void AppendToFile(const std::string& path, std::string_view text, unsigned mode) {
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode));
    if (file.Get() < 0) {
        RaiseLastOSError("\r\n" + path);
    }
    WriteAll(file.Get(), text, path);
}

// Readers see either the old content or the new, never a partial file. The content goes to a
// temporary next to the target, gets its mode, is fsynced and closed, and only then is renamed
// over path. beforeRename runs after the data is durable and before the switch; if it throws, the
// temporary is removed and the target stays as it was.
void WriteFileAtomic(const std::string& path, std::string_view content, unsigned mode,
                     const std::function<void()>& beforeRename) {
    const auto slash = path.find_last_of('/');
    // The folder keeps its trailing slash ("/d/f" gives "/d/"), and a bare name uses ".". It is
    // synced after the rename so that the new name itself is durable.
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    std::string temporary = path + ".XXXXXX";
    // mkostemp replaces the six X characters in place, so temporary holds the real name
    // afterwards, in the shape IsAtomicWriteTemporary looks for.
    FileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (file.Get() < 0) {
        RaiseLastOSError("\r\n" + path);
    }
    try {
        WriteAll(file.Get(), content, temporary);
        // The result of Close is checked because a deferred write error may surface only there.
        // fchmod sets exactly mode, since mkostemp creates the file with 0600.
        if (::fchmod(file.Get(), mode & 07777) != 0 || ::fsync(file.Get()) != 0 || !file.Close()) {
            RaiseLastOSError("\r\n" + temporary);
        }
        if (beforeRename) {
            beforeRename();
        }
        if (::rename(temporary.c_str(), path.c_str()) != 0) {
            RaiseLastOSError("\r\n" + path);
        }
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    SyncFolder(folder);
}

// Recognizes leftovers of WriteFileAtomic for target: target, a dot, then six letters or digits.
// For "cfg", "cfg.aB3x9Z" matches, while "cfg.tmp" (wrong length) and "cfg.aB3x9_" do not.
bool IsAtomicWriteTemporary(std::string_view name, std::string_view target) {
    // mkostemp's six characters are letters and digits.
    constexpr std::size_t kRandom = 6;
    if (name.size() != target.size() + 1 + kRandom || !name.starts_with(target) ||
        name[target.size()] != '.') {
        return false;
    }
    return std::all_of(name.end() - kRandom, name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

// Returns false without touching anything when path already exists, because O_EXCL makes the check
// and the creation one step. If writing or syncing fails, the half-written file is removed and the
// error is rethrown. On success the folder is synced so that the new entry is durable.
bool CreateFileExclusive(const std::string& path, std::string_view content, unsigned mode) {
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0777));
    if (file.Get() < 0) {
        if (errno == EEXIST) {
            return false;
        }
        RaiseLastOSError("\r\n" + path);
    }
    try {
        WriteAll(file.Get(), content, path);
        // The creation mask may have taken bits away.
        if (::fchmod(file.Get(), mode & 07777) != 0 || ::fsync(file.Get()) != 0 || !file.Close()) {
            RaiseLastOSError("\r\n" + path);
        }
    } catch (...) {
        ::unlink(path.c_str());
        throw;
    }
    const auto slash = path.find_last_of('/');
    SyncFolder(slash == std::string::npos ? "." : path.substr(0, slash + 1));
    return true;
}

// Renames without replacing an existing target, returning false with errno set on failure; for
// example, errno is EEXIST when to already exists.
bool RenameFile(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    // Only EINVAL and ENOSYS mean the flag is unsupported here; any other error is a real failure.
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
    // File systems without RENAME_NOREPLACE: a hard link fails on an existing target just the
    // same, and the old name is dropped afterwards. Folders cannot be linked; those are renamed
    // after an existence check.
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) {
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        if (::lstat(to.c_str(), &st) == 0) {
            errno = EEXIST;
            return false;
        }
        return ::rename(from.c_str(), to.c_str()) == 0;
    }
    if (::link(from.c_str(), to.c_str()) != 0) {
        return false;
    }
    ::unlink(from.c_str());
    return true;
}

// Removes a name but not a folder; returns false with errno set on failure.
bool DeleteFile(const std::string& path) {
    return ::unlink(path.c_str()) == 0;
}

// Copies the contents, the mode, and the access and modification times of from into a freshly
// created to. The source is opened without following links. copy_file_range lets the kernel do the
// copying, and plain reads and writes take over when it cannot.
void CopyFileKeepingTime(const std::string& from, const std::string& to) {
    FileDescriptor source(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (source.Get() < 0) {
        RaiseLastOSError("\r\n" + from);
    }
    struct stat st {};
    if (::fstat(source.Get(), &st) != 0) {
        RaiseLastOSError("\r\n" + from);
    }
    // Owner write is added so that the copy can be written even when the source is read-only.
    // TNewFile first removes any existing to.
    TNewFile target(to, (st.st_mode & 0777) | S_IWUSR);
    off_t remaining = st.st_size;
    bool kernelCopy = true;
    while (remaining > 0 && kernelCopy) {
        const ssize_t n = ::copy_file_range(source.Get(), nullptr, target.fd_, nullptr,
                                            static_cast<std::size_t>(remaining), 0);
        // These errors mean the kernel cannot copy between these two files. Since the offsets are
        // the descriptors' own, the plain loop resumes at the source's current position.
        if (n < 0 &&
            (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
            kernelCopy = false;
            break;
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            RaiseLastOSError("\r\n" + to);
        }
        // A count of 0 means the source ended early. remaining stays above zero, so the read loop
        // below confirms the end.
        if (n == 0)
            break;
        remaining -= n;
    }
    if (!kernelCopy || remaining > 0) {
        // Either the kernel cannot copy between these files or the source grew or shrank while
        // being copied: finish with plain reads from the current position.
        ReadToEnd(source.Get(), from, [&](const unsigned char* data, std::size_t size) {
            target.Write(std::string_view(reinterpret_cast<const char*>(data), size));
        });
    }
    // The time is set last so that a copy cut short never looks like a finished one.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    // The exact source mode replaces the creation mode, which may drop the write bit added for
    // copying; the descriptor that is already open is unaffected.
    if (::fchmod(target.fd_, st.st_mode & 07777) != 0 || ::futimens(target.fd_, times) != 0) {
        RaiseLastOSError("\r\n" + to);
    }
    target.Close();
}

// Removes whatever holds the name, a link included without following it. It then creates a new
// file exclusively, so on success the file never shares content with an older file through a hard
// link. ENOENT from unlink only means there was nothing to remove.
TNewFile::TNewFile(const std::string& path, unsigned mode) : path_(path), fd_(-1) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        RaiseLastOSError("\r\n" + path);
    }
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
    if (fd_ < 0) {
        RaiseLastOSError("\r\n" + path);
    }
}

TNewFile::~TNewFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void TNewFile::Write(std::string_view data) {
    WriteAll(fd_, data, path_);
}

// Grants execute to exactly the classes that may read: each read bit shifted right by two is the
// matching execute bit. So 0644 becomes 0755 and 0640 becomes 0750.
void TNewFile::MakeExecutable() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        RaiseLastOSError("\r\n" + path_);
    }
    const mode_t read = st.st_mode & (S_IRUSR | S_IRGRP | S_IROTH);
    if (::fchmod(fd_, (st.st_mode & 07777) | (read >> 2)) != 0) {
        RaiseLastOSError("\r\n" + path_);
    }
}

bool TNewFile::SetLastWriteTime(std::int64_t unixSeconds) {
    // UTIME_OMIT leaves the access time unchanged; the modification time is set in whole seconds.
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(unixSeconds), 0}};
    return ::futimens(fd_, times) == 0;
}

// Forgets the descriptor before closing, so the destructor cannot close it again and a second
// Close does nothing.
void TNewFile::Close() {
    const int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) {
        RaiseLastOSError("\r\n" + path_);
    }
}

// Compares device and inode after following links. Hard links, or a link and its target, therefore
// count as the same file. Returns false if either name does not exist.
bool IsSameFile(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Applies the same read-to-execute rule as TNewFile::MakeExecutable, but by name and following
// links.
bool SetExecutable(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return false;
    }
    const mode_t read = st.st_mode & (S_IRUSR | S_IRGRP | S_IROTH);
    return ::chmod(path.c_str(), (st.st_mode & 07777) | (read >> 2)) == 0;
}

// Checks only the owner execute bit of a regular file reached through links, not whether the
// caller may actually run it.
bool IsExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

bool SetFileLastWriteTime(const std::string& path, std::int64_t unixSeconds) {
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(unixSeconds), 0}};
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// Flushes the folder's entries so that a new or renamed name is durable. A folder that cannot be
// opened is skipped, and the result of fsync is not checked.
void SyncFolder(const std::string& folder) {
    FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() >= 0) {
        ::fsync(dir.Get());
    }
}

// No O_CREAT, so the file must already exist, and it must not be a link at the name; otherwise
// construction raises with the path.
TAppendOnlyFile::TAppendOnlyFile(const std::string& path)
    : path_(path), fd_(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC)) {
    if (fd_ < 0) {
        RaiseLastOSError("\r\n" + path_);
    }
}

TAppendOnlyFile::~TAppendOnlyFile() {
    ::close(fd_);
}

void TAppendOnlyFile::Append(std::string_view text) {
    WriteAll(fd_, text, path_);
}

// fdatasync flushes the data and the metadata needed to read it back, not necessarily the times.
void TAppendOnlyFile::Sync() {
    ::fdatasync(fd_);
}

}  // namespace velm
