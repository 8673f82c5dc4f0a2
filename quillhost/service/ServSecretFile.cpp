/*
 * Reads the password file through one descriptor, checks its type, owner, mode and size on that
 * descriptor, and returns the whole content as a TSecret. Find then scans the lines for the exact
 * name, keeping the first "*" line as a fallback. The file is opened and checked again on every
 * Find, and the read buffer is wiped after reading and on each read failure.
 */
#include "quillhost/service/ServSecretFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/crypto.h>

#include "platform/Exception.h"

namespace velm {

namespace {

constexpr std::size_t kMaxFileBytes = 64 * 1024;

// The whole file in a secret, after the checks of the header.
TSecret ReadChecked(const std::string& path) {
    // O_NOFOLLOW refuses a symbolic link as the last path component. O_NONBLOCK keeps open from
    // blocking on a FIFO before fstat can reject it as not a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        throw Exception("Файл паролей " + path + " не открывается: " + std::strerror(errno));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // Checking the opened descriptor rather than the path means the checks describe the same file
    // that is then read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        throw Exception("Файл паролей " + path + " не является обычным файлом");
    }
    if (st.st_uid != ::geteuid()) {
        throw Exception("Файл паролей " + path + " принадлежит другому пользователю");
    }
    if ((st.st_mode & 077) != 0) {
        throw Exception("Файл паролей " + path +
                        " доступен группе или другим пользователям; нужны права 0600");
    }
    if (static_cast<std::size_t>(st.st_size) > kMaxFileBytes) {
        throw Exception("Файл паролей " + path + " больше 64 КиБ");
    }
    TSecret content;
    char buffer[4096];
    // The size is checked again while reading because the file can grow after fstat; a read
    // interrupted by a signal (EINTR) is simply retried.
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            OPENSSL_cleanse(buffer, sizeof buffer);
            throw Exception("Файл паролей " + path + " не читается: " + std::strerror(errno));
        }
        if (n == 0) {
            break;
        }
        content.Append(std::string_view(buffer, static_cast<std::size_t>(n)));
        if (content.Size() > kMaxFileBytes) {
            OPENSSL_cleanse(buffer, sizeof buffer);
            throw Exception("Файл паролей " + path + " больше 64 КиБ");
        }
    }
    OPENSSL_cleanse(buffer, sizeof buffer);
    return content;
}

}  // namespace

// The first line whose key equals name exactly wins, even when a "*" line comes before it: with
// "*=a" then "box=b", Find("box") returns b and Find("other") returns a. Keys are not trimmed, so
// in "box =b" the key is "box ".
std::optional<TSecret> TSecretFile::Find(std::string_view name) const {
    const TSecret content = ReadChecked(FPath);
    std::string_view rest = content.View();
    std::optional<TSecret> fallback;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        const std::size_t eq = line.find('=');
        // A line such as "box=" yields an empty secret rather than no match.
        if (line.empty() || line.front() == '#' || eq == std::string_view::npos) {
            continue;
        }
        const std::string_view key = line.substr(0, eq);
        if (key == name) {
            return TSecret(line.substr(eq + 1));
        }
        if (key == "*" && !fallback) {
            fallback = TSecret(line.substr(eq + 1));
        }
    }
    return fallback;
}

}  // namespace velm
