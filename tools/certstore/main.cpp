// velm-certstore: the current user's certificate store from the command line.
//
//   velm-certstore list [--store NAME]
//   velm-certstore import FILE [--store NAME] [--container NAME] [--provider NAME]
//                          [--password-file FILE]
//   velm-certstore remove THUMBPRINT [--store NAME]
//   velm-certstore link THUMBPRINT CONTAINER [--store NAME] [--provider NAME]
//                       [--keyspec exchange|signature]
//   velm-certstore unlink THUMBPRINT [--store NAME]
//   velm-certstore import-key KEYFILE CONTAINER [--keyspec exchange|signature] [--provider NAME]
//                             [--exportable] [--password-file FILE | --no-password]
//   velm-certstore protect CONTAINER [--password-file FILE]
//   velm-certstore passwd CONTAINER [--password-file FILE]
//   velm-certstore tokens
//   velm-certstore --help | --version
//
// The store is "MY" unless --store says otherwise. Exit status 0 on success, 1 on a failure
// (its message on standard error), 2 on a usage error.
//
// Passwords are read from the terminal (/dev/tty) with echo off, a new one twice; for scripts,
// --password-file names a file whose first line is the password (for passwd: the current one,
// and the second line the new one). A password never comes from the command line or the
// environment, where other programs of the machine could read it.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/Exception.h"
#include "platform/TextCase.h"
#include "quillhost/wcrypto/CertStoreFolder.h"
#include "quillhost/wcrypto/Pkcs11Tokens.h"
#include "quillhost/wcrypto/ProviderConfig.h"
#include "quillhost/wcrypto/Secret.h"
#include "quillhost/wcrypto/SoftKeyStore.h"
#include "quillhost/wcrypto/WCryptoCertCtx.h"
#include "quillhost/wcrypto/WCryptoUtils.h"
#include "tools/common/ToolSwitches.h"

namespace velm {
namespace {

// Parsed command line: positional holds the command word followed by its operands, in order, and
// options maps each switch name without its leading "--" to its value, or to "1" for the two
// value-less flags.
struct TArgs {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;
};

// The short synopsis, written to standard error with exit status 2 whenever the arguments do not
// fit a command.
constexpr char kUsage[] =
    "usage: velm-certstore list [--store NAME]\n"
    "       velm-certstore import FILE [--store NAME] [--container NAME] [--provider NAME]\n"
    "                             [--password-file FILE]\n"
    "       velm-certstore remove THUMBPRINT [--store NAME]\n"
    "       velm-certstore link THUMBPRINT CONTAINER [--store NAME] [--provider NAME]"
    " [--keyspec exchange|signature]\n"
    "       velm-certstore unlink THUMBPRINT [--store NAME]\n"
    "       velm-certstore import-key KEYFILE CONTAINER [--keyspec exchange|signature]"
    " [--provider NAME] [--exportable] [--password-file FILE | --no-password]\n"
    "       velm-certstore protect CONTAINER [--password-file FILE]\n"
    "       velm-certstore passwd CONTAINER [--password-file FILE]\n"
    "       velm-certstore tokens\n";

// The full text handed to the standard switch handler in main, which shows it for --help.
constexpr char kHelp[] =
    "velm-certstore: the current user's certificate store and key containers.\n"
    "\n"
    "usage: velm-certstore list [--store NAME]\n"
    "       velm-certstore import FILE [--store NAME] [--container NAME] [--provider NAME]\n"
    "                             [--password-file FILE]\n"
    "       velm-certstore remove THUMBPRINT [--store NAME]\n"
    "       velm-certstore link THUMBPRINT CONTAINER [--store NAME] [--provider NAME]\n"
    "                           [--keyspec exchange|signature]\n"
    "       velm-certstore unlink THUMBPRINT [--store NAME]\n"
    "       velm-certstore import-key KEYFILE CONTAINER [--keyspec exchange|signature]\n"
    "                                 [--provider NAME] [--exportable]\n"
    "                                 [--password-file FILE | --no-password]\n"
    "       velm-certstore protect CONTAINER [--password-file FILE]\n"
    "       velm-certstore passwd CONTAINER [--password-file FILE]\n"
    "       velm-certstore tokens\n"
    "       velm-certstore --help | --version\n"
    "\n"
    "  list        every certificate of the store with its key link\n"
    "  import      adds a certificate (DER, PEM or Base64) and links it to the container\n"
    "              that holds its key; a certificate whose key pair is on a token is written\n"
    "              onto that token instead (after its PIN when the token asks for it)\n"
    "  remove      deletes a certificate and its link\n"
    "  link        links a certificate to the container that holds its key; unlink undoes it\n"
    "  import-key  puts an unencrypted GOST key pair into a key container, encrypted\n"
    "              with a new container password unless --no-password is given\n"
    "  protect     encrypts the keys of a container made without a password\n"
    "  passwd      changes the password of a container\n"
    "  tokens      the hardware tokens present and their objects (keys are never exported)\n"
    "\n"
    "Passwords and PINs are asked for on the terminal without echo; --password-file FILE reads\n"
    "them from the first line of FILE (passwd: the current password, then the new one).\n"
    "\n"
    "The store is MY unless --store names another. Exit status 0 on success, 1 on a failure,\n"
    "2 on a usage error.\n";

// Splits argv into positional words and --name options and rejects any option outside the known
// set. For example, "import a.der --store Root" gives positional {import, a.der} and options
// {store: Root}.
bool ParseArgs(int argc, char** argv, TArgs& args) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Only these two switches take no value; every other switch consumes the next argument.
        if (arg == "--exportable" || arg == "--no-password") {
            args.options[arg.substr(2)] = "1";
        } else if (arg.starts_with("--")) {
            // A switch as the last argument has no value, so the whole line is a usage error.
            if (i + 1 >= argc) {
                return false;
            }
            // The next argument is taken as the value even if it starts with "--". A repeated
            // switch keeps its last value.
            args.options[arg.substr(2)] = argv[++i];
        } else {
            args.positional.push_back(arg);
        }
    }
    // The check runs after parsing, so an unknown switch is rejected wherever it appears.
    for (const auto& [key, value] : args.options) {
        if (key != "store" && key != "container" && key != "provider" && key != "keyspec" &&
            key != "exportable" && key != "no-password" && key != "password-file") {
            return false;
        }
    }
    // No positional word means there is no command, and Run indexes positional[0] only after this
    // check.
    return !args.positional.empty();
}

// Gives the fallback only when the switch is absent; a switch given with an empty value yields the
// empty string.
std::string Option(const TArgs& args, const std::string& name, const std::string& fallback) {
    const auto it = args.options.find(name);
    return it == args.options.end() ? fallback : it->second;
}

// The provider recorded in a link: the one given, else the first configured software store.
std::string LinkProvider(const TArgs& args, std::uint32_t& type) {
    // Walks the configured providers in file order and stops at the first match.
    const auto providers = ReadProviderConfig(ProviderConfigFiles());
    const std::string wanted = Option(args, "provider", "");
    for (const auto& p : providers) {
        // Without --provider, the first entry whose Backend is "softgost" wins; with it, only an
        // exact Name match counts.
        if (wanted.empty() ? p.Backend == "softgost" : p.Name == wanted) {
            type = p.Type;
            return p.Name;
        }
    }
    // No match: the type is 0 and the name is whatever was asked for, which may be empty, so the
    // link still records it.
    type = 0;
    return wanted;
}

// Converts a day count since 1899-12-30 to YYYY-MM-DD. The fraction (time of day) is truncated
// away.
std::string DateText(TDateTime value) {
    // Days since 1899-12-30 to a civil date.
    long z = static_cast<long>(value) - 25569 + 719468;
    // The day count is shifted to start on 1 March, so the leap day falls at the end of each
    // shifted year. Floor division then finds the 400-year era. Example: value 25569 gives
    // z=719468, era 4, doe 135080.
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const long doe = z - era * 146097;
    // Continuing the example, yoe=(135080-92+3-0)/365=369 and doy=135080-(134685+92-3)=306.
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp counts months from March. In the example, mp=(1532)/153=10, d=306-306+1=1, m=10-9=1, and
    // y=369+1600+1=1970, so the result is 1970-01-01.
    const long mp = (5 * doy + 2) / 153;
    const long d = doy - (153 * mp + 2) / 5 + 1;
    const long m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the next civil year, because the shifted year began in March.
    const long y = yoe + era * 400 + (m <= 2);
    char text[64];
    std::snprintf(text, sizeof text, "%04ld-%02ld-%02ld", y, m, d);
    return text;
}

// Prints four lines per certificate and returns 0 even for an empty store.
int List(const std::string& store) {
    for (const auto& stored : ReadCertStore(store)) {
        TWCertContext cert(stored.Der);
        std::cout << stored.Thumbprint << "  " << DateText(cert.GetValidTo()) << "  "
                  << cert.GetSubjectName() << "\n";
        std::cout << "    Issuer: " << cert.GetIssuerName() << "\n";
        std::cout << "    Serial: " << cert.GetSerialNumber() << "\n";
        if (!stored.Link) {
            std::cout << "    Key:    none\n";
        } else {
            std::cout << "    Key:    " << stored.Link->Container;
            if (!stored.Link->Provider.empty()) {
                std::cout << " (" << stored.Link->Provider << ")";
            }
            // The link is tested against the certificate itself, so a container that was removed
            // or replaced shows as key missing.
            std::cout << (LinkHoldsKey(*stored.Link, stored.Der) ? "" : " [key missing]") << "\n";
        }
    }
    return 0;
}

// Expects positional {link, THUMBPRINT, CONTAINER}. The keyspec is checked first, so a bad value
// exits 2 before the store is read.
int Link(const TArgs& args, const std::string& store) {
    const std::string thumb = args.positional.at(1);
    TCertKeyLink link;
    link.Container = args.positional.at(2);
    const std::string spec = Option(args, "keyspec", "exchange");
    if (spec != "exchange" && spec != "signature") {
        std::cerr << kUsage;
        return 2;
    }
    link.KeySpec = spec == "exchange" ? capi::AT_KEYEXCHANGE : capi::AT_SIGNATURE;
    link.Provider = LinkProvider(args, link.ProviderType);
    for (const auto& stored : ReadCertStore(store)) {
        // The thumbprint is matched without regard to case, and the link is then written under the
        // store's own spelling of it.
        if (EqualsNoCase(stored.Thumbprint, thumb)) {
            // A link is stored only after the container proves it holds the certificate's key
            // under the chosen key spec.
            if (!LinkHoldsKey(link, stored.Der)) {
                throw Exception("The key container \"" + link.Container +
                                "\" does not hold the key of the certificate " + stored.Thumbprint);
            }
            SetCertKeyLink(store, stored.Thumbprint, link);
            return 0;
        }
    }
    throw Exception("No certificate " + thumb + " in the store " + store);
}

// The lines of a password file: the first (and for passwd the second) line, without the line
// ends. The file's bytes are wiped after reading.
std::vector<TSecret> ReadPasswordFile(const std::string& path, std::size_t count) {
    // Reads the first count lines of the file. Example: "old\r\nnew\n" with count 2 gives {"old",
    // "new"}.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        RaiseLastOSError("\r\n" + path);
    }
    std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<TSecret> lines;
    std::string_view rest = content;
    // Reading stops at count lines, so the bytes after them are never copied into a secret.
    while (lines.size() < count && !rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // Only one trailing carriage return is dropped, so files with CRLF line ends work.
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        // Each line is copied into a secret here, before the buffer it points into is wiped.
        lines.emplace_back(line);
    }
    // The wipe comes before the emptiness check, so the plain copy is erased on the failure path
    // too.
    OPENSSL_cleanse(content.data(), content.size());
    // An empty or short file fails the size test first, so back() is reached only when at least
    // one line was read. Only the last wanted line is tested for emptiness.
    if (lines.size() < count || lines.back().Empty()) {
        throw Exception("The password file " + path + " has no password on line " +
                        std::to_string(count));
    }
    return lines;
}

// One line typed at the terminal with echo off; the typed bytes never stay in a plain buffer.
TSecret AskTerminal(const std::string& prompt) {
    // The terminal is opened directly, so piped standard input is never taken as a password.
    // O_NOCTTY keeps the terminal from becoming the controlling terminal.
    const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (tty < 0) {
        throw Exception("No terminal to ask for the password on; use --password-file FILE");
    }
    // Restores the saved modes and closes the descriptor on every way out of this function,
    // including a throw from Append. It also writes the newline that the unechoed Enter did not
    // show.
    struct TTerminal {
        int fd;
        termios saved{};
        bool restore = false;
        ~TTerminal() {
            if (restore) {
                ::tcsetattr(fd, TCSAFLUSH, &saved);
                (void)!::write(fd, "\n", 1);
            }
            ::close(fd);
        }
    } terminal{tty};
    (void)!::write(tty, prompt.data(), prompt.size());
    // When the descriptor is not a terminal the modes cannot be read, so nothing is changed,
    // restore stays false, and input is read with echo as it is.
    if (::tcgetattr(tty, &terminal.saved) == 0) {
        termios quiet = terminal.saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH discards input typed before the prompt, so earlier keystrokes do not leak into
        // the password.
        terminal.restore = ::tcsetattr(tty, TCSAFLUSH, &quiet) == 0;
    }
    TSecret typed;
    // Reads one byte at a time, so nothing after the newline is consumed and the line never sits
    // in a plain buffer.
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(tty, &c, 1);
        // A signal interrupting the read retries it instead of ending the line.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of input or a read error ends the line like Enter does, which may leave it empty;
        // callers decide whether empty is allowed.
        if (n <= 0 || c == '\n') {
            break;
        }
        if (c != '\r') {
            typed.Append(std::string_view(&c, 1));
        }
        c = 0;
    }
    return typed;
}

// A secret that is there already: the first line of the password file, or typed after `prompt`.
TSecret GivenSecret(const TArgs& args, const std::string& prompt) {
    // The password file wins over the terminal. Only its first line is used, which serves both as
    // a token PIN and as a container's current password.
    const std::string file = Option(args, "password-file", "");
    if (!file.empty()) {
        return std::move(ReadPasswordFile(file, 1)[0]);
    }
    return AskTerminal(prompt);
}

// A new password for a container: line `line` of the password file, or typed twice.
TSecret NewPassword(const TArgs& args, const std::string& container, std::size_t line) {
    const std::string file = Option(args, "password-file", "");
    // The file's line is used without a second confirmation; ReadPasswordFile has already refused
    // an empty one.
    if (!file.empty()) {
        return std::move(ReadPasswordFile(file, line)[line - 1]);
    }
    // Both prompts are always shown before either check, and emptiness is reported ahead of a
    // mismatch.
    TSecret first = AskTerminal("New password of the key container " + container + ": ");
    const TSecret again = AskTerminal("The new password again: ");
    if (first.Empty()) {
        throw Exception("An empty password protects nothing; nothing was changed");
    }
    if (!(first == again)) {
        throw Exception("The passwords do not match; nothing was changed");
    }
    return first;
}

// Expects positional {import, FILE}. It either writes the certificate onto a token and stops, or
// adds it to the store and, where a key is found, links it.
int Import(const TArgs& args, const std::string& store) {
    std::ifstream in(args.positional.at(1), std::ios::binary);
    if (!in) {
        RaiseLastOSError("\r\n" + args.positional.at(1));
    }
    const TBytes raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // What the user gave is checked before the store is touched, and a file that is no
    // certificate is named as such, not by the decoder's error code.
    TBytes der;
    // Constructing a context from the decoded bytes proves they parse as a certificate. Any
    // std::exception from either step becomes one message naming the file.
    try {
        der = TWCertContext::DecodeBlob(raw);
        const TWCertContext parsed(der);
    } catch (const std::exception&) {
        throw Exception(args.positional.at(1) + ": не сертификат X.509 (DER или PEM)");
    }
    // The certificate of a key pair on a token completes the pair there.
    if (store == "MY" && !args.options.count("container") && !FindKeyContainerFor(der)) {
        const TWCertContext cert(der);
        if (const auto onToken = p11::PutCertificateOnToken(
                p11::Bytes(der.begin(), der.end()), cert.GetSubjectName(),
                [&args](const p11::TToken& token) {
                    // The PIN callback uses the same source as other secrets: the password file's
                    // first line, or the terminal.
                    return GivenSecret(
                        args, "PIN of the token \"" + token.Label + "\" (" + token.Serial + "): ");
                })) {
            std::cout << "written onto the token \"" << onToken->Token.Label << "\" ("
                      << onToken->Token.Serial << ") as " << onToken->Container << "\n";
            // A certificate written onto a token is not added to the software store.
            return 0;
        }
    }
    const std::string thumb = AddToCertStore(store, der);
    std::optional<TCertKeyLink> link;
    const std::string container = Option(args, "container", "");
    if (!container.empty()) {
        // Exchange is tried before signature, and the !link guard keeps the first spec that
        // matches.
        for (const std::uint32_t keySpec : {capi::AT_KEYEXCHANGE, capi::AT_SIGNATURE}) {
            if (!link && LinkHoldsKey(TCertKeyLink{container, "", 0, keySpec}, der)) {
                link = TCertKeyLink{container, "", 0, keySpec};
            }
        }
        if (!link) {
            throw Exception("The key container \"" + container +
                            "\" does not hold the key of the certificate " + thumb);
        }
    } else {
        // Without --container the link is searched for and may be absent, in which case only the
        // thumbprint is printed.
        link = FindKeyContainerFor(der);
    }
    if (link) {
        // The provider is filled in after the search, replacing the empty name and zero type that
        // the candidate links carried.
        link->Provider = LinkProvider(args, link->ProviderType);
        SetCertKeyLink(store, thumb, link);
    }
    std::cout << thumb << (link ? "  linked to " + link->Container : std::string()) << "\n";
    return 0;
}

int Protect(const TArgs& args) {
    const std::string& container = args.positional.at(1);
    std::uint32_t type = 0;
    // The engine path is derived from the same provider choice that links record.
    const std::string engine = softkey::EnginePathOf(LinkProvider(args, type));
    const TSecret password = NewPassword(args, container, 1);
    softkey::SetContainerPassword(container, nullptr, password, engine);
    std::cout << "protected " << container << "\n";
    return 0;
}

int ChangePassword(const TArgs& args) {
    const std::string& container = args.positional.at(1);
    std::uint32_t type = 0;
    const std::string engine = softkey::EnginePathOf(LinkProvider(args, type));
    const TSecret current = GivenSecret(args, "Password of the key container " + container + ": ");
    const TSecret password = NewPassword(args, container, 2);
    softkey::SetContainerPassword(container, &current, password, engine);
    std::cout << "password changed for " << container << "\n";
    return 0;
}

// Puts a key pair made elsewhere (openssl genpkey) into a container of the software store. The
// key file is read here and wiped after use; only the container name is printed.
int ImportKey(const TArgs& args) {
    // Expects positional {import-key, KEYFILE, CONTAINER}. A bad keyspec, or --no-password
    // together with --password-file, exits 2 before the key bytes are read.
    const std::string spec = Option(args, "keyspec", "exchange");
    if (spec != "exchange" && spec != "signature") {
        std::cerr << kUsage;
        return 2;
    }
    std::ifstream in(args.positional.at(1), std::ios::binary);
    if (!in) {
        RaiseLastOSError("\r\n" + args.positional.at(1));
    }
    const bool withPassword = args.options.count("no-password") == 0;
    if (!withPassword && args.options.count("password-file") != 0) {
        std::cerr << kUsage;
        return 2;
    }
    std::string key{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::uint32_t type = 0;
    const std::string provider = LinkProvider(args, type);
    // Any exception, including a failed password prompt, wipes the key bytes before it propagates;
    // the normal path wipes them after the import.
    try {
        const TSecret password =
            withPassword ? NewPassword(args, args.positional.at(2), 1) : TSecret();
        if (!withPassword) {
            std::cerr
                << "velm-certstore: warning: the key is stored without a password; any program "
                   "of this user can read it (velm-certstore protect encrypts it later)\n";
        }
        softkey::ImportPrivateKey(
            args.positional.at(2), spec == "exchange" ? capi::AT_KEYEXCHANGE : capi::AT_SIGNATURE,
            key, args.options.count("exportable") != 0, softkey::EnginePathOf(provider),
            withPassword ? &password : nullptr);
    } catch (...) {
        OPENSSL_cleanse(key.data(), key.size());
        throw;
    }
    OPENSSL_cleanse(key.data(), key.size());
    std::cout << "imported into " << args.positional.at(2) << "\n";
    return 0;
}

// The tokens present now and what they hold. Only public objects can be seen without the PIN;
// no key value is ever read.
int Tokens() {
    // Returns 0 even when no token is present.
    const auto tokens = p11::ListTokens();
    if (tokens.empty()) {
        std::cout << "no token present\n";
    }
    for (const auto& token : tokens) {
        const std::string status = token.PinStatus();
        std::cout << token.Name() << "  provider \"" << token.Provider << "\"  module "
                  << token.Module << (status.empty() ? "" : "  [" + status + "]") << "\n";
        // Only the objects listed without a PIN are printed; a Value that does not parse as a
        // certificate is marked, not fatal.
        for (const auto& o : p11::ListObjects(token)) {
            std::cout << "  " << o.Class << "  ID " << BytesToHexStr(o.Id);
            if (!o.KeyType.empty()) {
                std::cout << "  " << o.KeyType;
            }
            if (!o.Label.empty()) {
                std::cout << "  \"" << o.Label << "\"";
            }
            if (!o.Value.empty()) {
                try {
                    std::cout
                        << "  "
                        << TWCertContext(TBytes(o.Value.begin(), o.Value.end())).GetSubjectName();
                } catch (const Exception&) {
                    std::cout << "  (not an X.509 certificate)";
                }
            }
            std::cout << "\n";
        }
        // All certificates are listed again for each token and filtered by token name, so each
        // token shows only its own containers.
        for (const auto& c : p11::ListCertificates()) {
            if (c.Token.Name() == token.Name()) {
                std::cout << "  container " << c.Container << "\n";
            }
        }
    }
    return 0;
}

// Dispatches on the command word and the exact number of positional words. Any other combination
// prints the synopsis and returns 2.
int Run(int argc, char** argv) {
    TArgs args;
    if (!ParseArgs(argc, argv, args)) {
        std::cerr << kUsage;
        return 2;
    }
    // The store defaults to MY for every command, including those that ignore it.
    const std::string store = Option(args, "store", "MY");
    const std::string& command = args.positional[0];
    const std::size_t count = args.positional.size();
    if (command == "list" && count == 1) {
        return List(store);
    }
    if (command == "import" && count == 2) {
        return Import(args, store);
    }
    if (command == "remove" && count == 2) {
        // A thumbprint that is not in the store becomes an exception, which main reports with exit
        // status 1.
        if (!RemoveFromCertStore(store, args.positional[1])) {
            throw Exception("No certificate " + args.positional[1] + " in the store " + store);
        }
        return 0;
    }
    if (command == "link" && count == 3) {
        return Link(args, store);
    }
    if (command == "import-key" && count == 3) {
        return ImportKey(args);
    }
    if (command == "tokens" && count == 1) {
        return Tokens();
    }
    if (command == "protect" && count == 2) {
        return Protect(args);
    }
    if (command == "passwd" && count == 2) {
        return ChangePassword(args);
    }
    if (command == "unlink" && count == 2) {
        // Passing no link clears the certificate's link.
        SetCertKeyLink(store, args.positional[1], std::nullopt);
        return 0;
    }
    std::cerr << kUsage;
    return 2;
}

}  // namespace
}  // namespace velm

// Standard switches such as --help and --version are handled first. When one is handled, its
// status is returned and Run is never entered.
int main(int argc, char** argv) {
    if (const auto status =
            velm::HandleStandardSwitches(argc, argv, "velm-certstore", velm::kHelp)) {
        return *status;
    }
    // Both exception kinds are printed with the program name prefix, and either one leads to exit
    // status 1.
    try {
        return velm::Run(argc, argv);
    } catch (const velm::Exception& e) {
        std::cerr << "velm-certstore: " << e.Message() << "\n";
    } catch (const std::exception& e) {
        std::cerr << "velm-certstore: " << e.what() << "\n";
    }
    return 1;
}
