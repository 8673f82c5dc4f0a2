/*
 * Maps store and container names to folders under the user's data folder and keeps each
 * certificate store as files on disk. AddToCertStore writes certificates as "<SHA-1 hex>.cer", and
 * ReadCertStore reads them back, keeping only files whose content hashes to their name.
 * SetCertKeyLink writes the "key=value" text that ReadLink parses back into a TCertKeyLink. Key
 * containers are folders whose names ContainerFolderName escapes and ListKeyContainers reverses.
 * FindKeyContainerFor and LinkHoldsKey compare a container's public key with the certificate's
 * SubjectPublicKeyInfo, and both removal and linking pass the thumbprint through NormalThumbprint
 * first.
 */
#include "quillhost/wcrypto/CertStoreFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "platform/Exception.h"
#include "platform/FileSystem.h"
#include "platform/Folders.h"
#include "platform/TextCase.h"
#include "quillhost/wcrypto/CApiInternal.h"

namespace velm {

namespace {

std::string VelmDataFolder() {
    return UserDataFolder() + "/velm";
}

void EnsurePrivateFolder(const std::string& path) {
    ForceDirectories(path);
    // ForceDirectories creates the path, then the 0700 mode is set on this final folder only, so a
    // store folder that already existed with wider rights is narrowed again on every add.
    if (::chmod(path.c_str(), 0700) != 0) {
        RaiseLastOSError("\r\n" + path);
    }
}

// Accepts hexadecimal digits in any case and returns them upper-cased, so "ab12…" and "AB12…" name
// the same file; a non-hex character or a length other than 40 (the hex width of a SHA-1) raises
// the invalid-parameter error, and an empty text counts as a wrong length.
std::string NormalThumbprint(std::string_view thumbprint) {
    std::string out;
    for (char c : thumbprint) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            throw EOSError(oserr::kInvalidParameter, "\r\nThumbprint: " + std::string(thumbprint));
        }
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (out.size() != 40) {
        throw EOSError(oserr::kInvalidParameter, "\r\nThumbprint: " + std::string(thumbprint));
    }
    return out;
}

bool ReadWholeFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    // A file that opens is read in full in binary mode; false comes only when it cannot be opened
    // or the stream reports bad afterwards.
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

std::optional<TCertKeyLink> ReadLink(const std::string& path) {
    std::string text;
    if (!ReadWholeFile(path, text)) {
        return std::nullopt;
    }
    TCertKeyLink link;
    std::istringstream lines(text);
    // Each line is split at its first '=', so a value may itself contain '='; lines without '='
    // and unknown keys are skipped, and a later line with the same key overwrites an earlier one.
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "Container") {
            link.Container = value;
        } else if (key == "Provider") {
            link.Provider = value;
        } else if (key == "ProviderType") {
            // strtoul in base 10 gives 0 for text without leading digits, so a damaged number
            // reads as 0 rather than failing the link.
            link.ProviderType =
                static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
        } else if (key == "KeySpec") {
            link.KeySpec = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
        }
    }
    // A link without a container name counts as no link, the same as a missing or unreadable .key
    // file.
    if (link.Container.empty()) {
        return std::nullopt;
    }
    return link;
}

}  // namespace

std::string CertStoreFolder(std::string_view storeName) {
    // Names of 1 to 64 letters, digits or '_' are accepted; the folder takes the upper-cased name,
    // so "my" and "MY" are the same store.
    const bool valid = !storeName.empty() && storeName.size() <= 64 &&
                       std::all_of(storeName.begin(), storeName.end(), [](char c) {
                           return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
                       });
    if (!valid) {
        throw EOSError(oserr::kInvalidParameter, "\r\nStore: " + std::string(storeName));
    }
    return VelmDataFolder() + "/SystemCertificates/" + UpperCase(storeName);
}

std::string KeyContainersFolder() {
    return VelmDataFolder() + "/KeyContainers";
}

// Example: "my key" becomes "my%20key" (space is 0x20, high nibble 2 and low nibble 0), and ".k"
// becomes "%2Ek" because a dot is kept only after the first character.
std::string ContainerFolderName(std::string_view container) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < container.size(); ++i) {
        const auto c = static_cast<unsigned char>(container[i]);
        // Keeping a leading dot escaped means no container folder starts with ".", which is what
        // lets ListKeyContainers skip such entries.
        const bool plain =
            std::isalnum(c) || (c == '.' && i > 0) ||
            std::string_view("-_{}").find(static_cast<char>(c)) != std::string_view::npos;
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        }
    }
    return out;
}

std::vector<std::string> ListKeyContainers() {
    std::vector<std::string> names;
    const std::string folder = KeyContainersFolder();
    std::vector<std::string> folders;
    // Entries starting with '.' are filtered out before their status is looked at, and only
    // directories are collected.
    try {
        ListDirectory(
            folder, [](std::string_view name) { return name[0] != '.'; },
            [&](std::string_view name, const TFileStatus& status) {
                if (status.isDirectory) {
                    folders.emplace_back(name);
                }
            });
    } catch (const EOSError&) {
        return names;  // no key store yet
    }
    // Each folder name is decoded by turning "%XX" into one byte and copying everything else; a
    // '%' not followed by two hex digits stays as it is.
    for (const std::string_view encoded : folders) {
        std::string name;
        for (std::size_t i = 0; i < encoded.size(); ++i) {
            if (encoded[i] == '%' && i + 2 < encoded.size() &&
                std::isxdigit(static_cast<unsigned char>(encoded[i + 1])) &&
                std::isxdigit(static_cast<unsigned char>(encoded[i + 2]))) {
                name += static_cast<char>(
                    std::strtoul(std::string(encoded.substr(i + 1, 2)).c_str(), nullptr, 16));
                i += 2;
            } else {
                name += encoded[i];
            }
        }
        // Decoding then re-encoding must give back the exact folder name; "a%2e" decodes to "a.",
        // which encodes to "a.", so that folder is left out, as is any lower-case escape or any
        // escaped plain character.
        if (ContainerFolderName(name) == encoded) {
            names.push_back(name);  // only folders this store made
        }
    }
    // Sorting gives the same order on every run, whatever order the file system lists folders in.
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

// Parses the certificate with CreateContext only to take its SubjectPublicKeyInfo; the unique_ptr
// deletes the context on return, and a parse failure's der::CApiError code is rethrown as
// EOSError.
capi::detail::Bytes SpkiOf(const std::vector<std::uint8_t>& der) {
    try {
        std::unique_ptr<capi::detail::CertContextImpl> ctx(capi::detail::CreateContext(der));
        return ctx->spki;
    } catch (const der::CApiError& e) {
        throw EOSError(static_cast<std::int32_t>(e.code));
    }
}

}  // namespace

bool LinkHoldsKey(const TCertKeyLink& link, const std::vector<std::uint8_t>& der) {
    return capi::detail::ContainerHoldsPublicKey(link.Container, link.KeySpec, SpkiOf(der));
}

std::optional<TCertKeyLink> FindKeyContainerFor(const std::vector<std::uint8_t>& der) {
    // The SPKI is taken once before the loop, so data that is not a certificate raises before any
    // container is opened; with two matching containers the alphabetically first wins, since the
    // names come sorted.
    const auto spki = SpkiOf(der);
    for (const auto& container : ListKeyContainers()) {
        for (const capi::DWORD spec : {capi::AT_KEYEXCHANGE, capi::AT_SIGNATURE}) {
            if (capi::detail::ContainerHoldsPublicKey(container, spec, spki)) {
                return TCertKeyLink{container, "", 0, spec};
            }
        }
    }
    return std::nullopt;
}

void WriteFileAtomically(const std::string& path, std::string_view content, unsigned mode) {
    // A file that does not exist yet has no old content to keep: it is written in place, which
    // spares key generation a rename and a second folder flush.
    if (!CreateFileExclusive(path, content, mode)) {
        WriteFileAtomic(path, content, mode);
    }
}

std::vector<TStoredCertificate> ReadCertStore(std::string_view storeName) {
    const std::string folder = CertStoreFolder(storeName);
    std::vector<TStoredCertificate> result;
    std::vector<std::string> names;
    try {
        ListDirectory(
            folder,
            [](std::string_view name) { return name.size() == 44 && name.ends_with(".cer"); },
            [&](std::string_view name, const TFileStatus&) {
                names.emplace_back(name.substr(0, 40));
            });
    } catch (const EOSError&) {
        return result;  // no store yet
    }
    // Sorting the names gives thumbprint order.
    std::sort(names.begin(), names.end());
    for (const auto& thumb : names) {
        std::string bytes;
        // A file that vanished or cannot be read between listing and reading is skipped.
        if (!ReadWholeFile(folder + "/" + thumb + ".cer", bytes)) {
            continue;
        }
        TStoredCertificate cert;
        cert.Der.assign(bytes.begin(), bytes.end());
        // The upper-case hex SHA-1 of the content must equal the name, so a file with a lower-case
        // name or altered content is not listed.
        if (capi::detail::HexUpper(capi::detail::Sha1(cert.Der)) != thumb) {
            continue;  // not a file this store wrote
        }
        cert.Thumbprint = thumb;
        // A missing .key file, or one without a container, leaves Link empty.
        cert.Link = ReadLink(folder + "/" + thumb + ".key");
        result.push_back(std::move(cert));
    }
    return result;
}

std::string AddToCertStore(std::string_view storeName, const std::vector<std::uint8_t>& der) {
    // CertCreateCertificateContext parses the DER only to check that it is a certificate; the
    // context is freed at once, and a failure raises the call's last error before any folder or
    // file is created.
    capi::PCCERT_CONTEXT ctx =
        capi::CertCreateCertificateContext(capi::X509_ASN_ENCODING | capi::PKCS_7_ASN_ENCODING,
                                           der.data(), static_cast<capi::DWORD>(der.size()));
    if (ctx == nullptr) {
        throw EOSError(static_cast<std::int32_t>(capi::GetLastError()));
    }
    capi::CertFreeCertificateContext(ctx);
    const std::string folder = CertStoreFolder(storeName);
    EnsurePrivateFolder(folder);
    // The thumbprint has the upper-case hex SHA-1 form that ReadCertStore checks, so adding the
    // same certificate again rewrites the same file with the same bytes.
    const std::string thumb = capi::detail::HexUpper(capi::detail::Sha1(der));
    WriteFileAtomically(folder + "/" + thumb + ".cer",
                        std::string_view(reinterpret_cast<const char*>(der.data()), der.size()),
                        0600);
    return thumb;
}

bool RemoveFromCertStore(std::string_view storeName, std::string_view thumbprint) {
    const std::string base = CertStoreFolder(storeName) + "/" + NormalThumbprint(thumbprint);
    // A missing .cer is the only failure reported as false, and other unlink errors raise with the
    // path; the .key link is then unlinked with its result ignored, since a certificate need not
    // have one.
    if (::unlink((base + ".cer").c_str()) != 0) {
        if (errno == ENOENT) {
            return false;
        }
        RaiseLastOSError("\r\n" + base + ".cer");
    }
    ::unlink((base + ".key").c_str());
    return true;
}

void SetCertKeyLink(std::string_view storeName, std::string_view thumbprint,
                    const std::optional<TCertKeyLink>& link) {
    const std::string base = CertStoreFolder(storeName) + "/" + NormalThumbprint(thumbprint);
    // Linking requires the certificate file to exist; otherwise the not-found error names the
    // thumbprint as it was given.
    if (!FileExists(base + ".cer")) {
        throw EOSError(static_cast<std::int32_t>(capi::CRYPT_E_NOT_FOUND),
                       "\r\nThumbprint: " + std::string(thumbprint));
    }
    if (!link) {
        // Unlinking when no .key is present is not an error, so removing a link twice has the same
        // result as removing it once.
        if (::unlink((base + ".key").c_str()) != 0 && errno != ENOENT) {
            RaiseLastOSError("\r\n" + base + ".key");
        }
        return;
    }
    // ReadLink splits the file at line ends, so a CR or LF in the container or provider name would
    // be read back as another line; such names are refused.
    for (const std::string* text : {&link->Container, &link->Provider}) {
        if (text->find_first_of("\r\n") != std::string::npos) {
            throw EOSError(oserr::kInvalidParameter);
        }
    }
    // Numbers are written in decimal to match the base-10 strtoul in ReadLink; container "C" with
    // KeySpec 2 and no provider writes "Container=C\nProvider=\nProviderType=0\nKeySpec=2\n".
    const std::string content = "Container=" + link->Container + "\nProvider=" + link->Provider +
                                "\nProviderType=" + std::to_string(link->ProviderType) +
                                "\nKeySpec=" + std::to_string(link->KeySpec) + "\n";
    WriteFileAtomically(base + ".key", content, 0600);
}

}  // namespace velm
