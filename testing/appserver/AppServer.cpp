/*
 * A test HTTP application server that answers the client's POSTed tasks. A request arrives either
 * as a url-encoded form or as a body, possibly gzipv2-compressed, with method and sessionid
 * headers. CallMethod takes it from there: ProcessTask parses the task XML and checks its depth
 * and trust code, and Dispatch routes the root element to a registered provider. Sessions, tokens,
 * jobs, counters and release keys live in maps guarded by FMutex. FReleased wakes both the /hold
 * waits and the hostile pauses. A configured hostile mode can answer matching job_process calls
 * with faulty responses. Start binds the socket and starts the listener thread; Stop or the
 * destructor ends it.
 */
#include "testing/appserver/AppServer.h"

#include <httplib.h>
#include <iconv.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "client/common/IniFile.h"
#include "testing/appserver/ClientUpdate.h"
#include "testing/appserver/DataSetFetch.h"

namespace velm::appserver {

namespace {

// The HTTP library listens with a queue of 5 connections. A client that opens several at once
// (the updater opens one for each part in flight) would have the rest of its connection
// requests dropped and sent again a second later, as a production server with the system's
// queue never does: the listening socket of `port` gets that queue.
void WidenListenQueue(int port) {
    // Each entry of the directory is one open descriptor of this process, and its file name is the
    // descriptor number.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        int listening = 0;
        socklen_t length = sizeof listening;
        sockaddr_storage address{};
        socklen_t addressLength = sizeof address;
        // getsockopt fails on descriptors that are not sockets, and SO_ACCEPTCONN is zero on
        // sockets that do not listen, so only listening sockets go on.
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 ||
            listening == 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) != 0) {
            continue;
        }
        // Any family other than IPv4 is read as IPv6; both port fields are in network byte order.
        const int bound = address.ss_family == AF_INET
                              ? ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port)
                              : ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
        // Calling listen again on a socket that already listens only sets its larger backlog.
        if (bound == port) {
            ::listen(fd, SOMAXCONN);
        }
    }
}

// Answers longer than this many bytes are compressed when the task asks for it; shorter ones go
// out as plain text.
constexpr std::size_t kThreshold = 8192;

// High nibble first: the byte 0x3A gives "3a", or "3A" with upper set.
std::string Hex(const unsigned char* data, unsigned int length, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0xF]);
    }
    return out;
}

std::string Md5(const std::string& data, bool upper) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // For MD5, EVP_Digest sets length to 16, giving 32 hexadecimal characters.
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    return Hex(digest, length, upper);
}

std::string ToCp1251(const std::string& text) {
    // With //TRANSLIT, characters that have no CP1251 form are transliterated. If the conversion
    // cannot be opened, the UTF-8 text is returned as it is.
    iconv_t cd = iconv_open("CP1251//TRANSLIT", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return text;
    }
    // CP1251 uses one byte per character, so the output is usually shorter than the UTF-8 input;
    // the extra room is for transliterations that expand. If iconv stops early, the part converted
    // so far is returned.
    std::string out(text.size() * 2 + 16, '\0');
    char* in = const_cast<char*>(text.data());
    std::size_t inLeft = text.size();
    char* outPtr = out.data();
    std::size_t outLeft = out.size();
    iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    iconv_close(cd);
    // Drops the unused tail of the preallocated buffer.
    out.resize(out.size() - outLeft);
    return out;
}

std::string Xml(const pugi::xml_node& node) {
    std::ostringstream out;
    // format_raw adds no indentation or line breaks, and without a declaration the text is just
    // the element.
    node.print(out, "", pugi::format_raw | pugi::format_no_declaration);
    return out.str();
}

std::string Attr(const pugi::xml_node& node, const char* name) {
    // pugixml gives "" for a missing attribute, and also for any attribute of a null node.
    return node.attribute(name).value();
}

int IntAttr(const pugi::xml_node& node, const char* name, int fallback) {
    const std::string text = Attr(node, name);
    try {
        // Leading digits are enough for stoi, so "12x" gives 12. Text with no number, or a value
        // out of range, gives the fallback.
        return text.empty() ? fallback : std::stoi(text);
    } catch (const std::exception&) {
        return fallback;
    }
}

std::string PercentDecode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Needs two characters after the "%". For example "a%20b" becomes "a b", while "%4" at the
        // end and "%zz" are copied unchanged. A "+" is kept and not turned into a blank.
        if (text[i] == '%' && i + 2 < text.size()) {
            const std::string hex = text.substr(i + 1, 2);
            char* end = nullptr;
            const long value = std::strtol(hex.c_str(), &end, 16);
            if (hex.size() == 2 && end == hex.c_str() + 2) {
                out.push_back(static_cast<char>(value));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::map<std::string, std::string> ParseForm(const std::string& body) {
    std::map<std::string, std::string> params;
    std::size_t start = 0;
    // The "<=" lets the piece after a trailing "&" be looked at. Empty pieces are skipped, so
    // "a=1&&b" gives a="1" and b="".
    while (start <= body.size()) {
        std::size_t end = body.find('&', start);
        if (end == std::string::npos) {
            end = body.size();
        }
        const std::string pair = body.substr(start, end - start);
        const auto equals = pair.find('=');
        if (!pair.empty()) {
            // Both key and value are percent-decoded. A later duplicate key overwrites the earlier
            // value.
            params[PercentDecode(pair.substr(0, equals))] =
                equals == std::string::npos ? "" : PercentDecode(pair.substr(equals + 1));
        }
        start = end + 1;
    }
    return params;
}

std::string Timestamp() {
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    // The reentrant form is used because handlers log from many threads at once.
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// "gzipv2" of a document that expands to `size` blanks inside one element, deflated block by
// block so that the server never holds the expanded text.
std::string BombAnswer(std::uint64_t size) {
    // 16 + MAX_WBITS makes zlib write a gzip member.
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    std::string out = "gzipv2";
    // One 1 MiB block of blanks is reused for every piece: a size of 2.5 MiB feeds pieces of 1, 1
    // and 0.5 MiB.
    std::string block(1 << 20, ' ');
    char buffer[65536];
    auto feed = [&](const std::string& data, int flush) {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        stream.avail_in = static_cast<uInt>(data.size());
        // Repeats while deflate fills the whole buffer. A buffer left partly empty means the input
        // was taken and the pending output was written.
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof(buffer);
            deflate(&stream, flush);
            out.append(buffer, sizeof(buffer) - stream.avail_out);
        } while (stream.avail_out == 0);
    };
    feed("<CLIENTUPDATE>", Z_NO_FLUSH);
    for (std::uint64_t left = size; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        feed(block.substr(0, n), Z_NO_FLUSH);
        left -= n;
    }
    // Z_FINISH flushes the rest and writes the gzip trailer.
    feed("</CLIENTUPDATE>", Z_FINISH);
    deflateEnd(&stream);
    return out;
}

}  // namespace

std::string ServerCompress(std::string_view data, int level) {
    // zlib writes the gzip member's header and trailer; the header says time 0 and system 0 like
    // the client's (zlib marks the fastest and the best level in its extra flags).
    z_stream stream{};
    // The level comes from the caller, and the configuration holds it to 1 to 9. 16 + MAX_WBITS
    // selects the gzip wrapper.
    deflateInit2(&stream, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    gz_header header{};
    deflateSetHeader(&stream, &header);
    const std::size_t at = 6;
    // deflateBound is the largest output of one Z_FINISH call for this input, so the single
    // deflate below fits. The first 6 characters hold the "gzipv2" marker.
    std::string out(at + deflateBound(&stream, data.size()), '\0');
    out.replace(0, at, "gzipv2");
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + at);
    stream.avail_out = static_cast<uInt>(out.size() - at);
    deflate(&stream, Z_FINISH);
    // total_out counts only the compressed bytes written after the marker.
    out.resize(at + stream.total_out);
    deflateEnd(&stream);
    return out;
}

std::string ServerDecompress(const std::string& data, std::size_t maxSize) {
    // A body without the marker is plain text and is returned unchanged.
    if (data.rfind("gzipv2", 0) != 0) {
        return data;
    }
    z_stream stream{};
    // 16 + MAX_WBITS accepts only a gzip wrapper.
    inflateInit2(&stream, 16 + MAX_WBITS);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + 6));
    stream.avail_in = static_cast<uInt>(data.size() - 6);
    std::string out;
    char buffer[65536];
    int rc = Z_OK;
    do {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof(buffer);
        rc = inflate(&stream, Z_NO_FLUSH);
        const std::size_t produced = sizeof(buffer) - stream.avail_out;
        // The room left is computed so it cannot wrap below zero. With maxSize 100000, 98304 bytes
        // so far and a 65536-byte chunk, the room is 1696, so the call throws before appending.
        if (produced > maxSize - std::min(out.size(), maxSize)) {
            inflateEnd(&stream);
            throw std::length_error("expanded request body larger than " + std::to_string(maxSize) +
                                    " bytes");
        }
        out.append(buffer, produced);
    } while (rc == Z_OK);
    inflateEnd(&stream);
    if (rc != Z_STREAM_END) {
        throw std::runtime_error("corrupt gzipv2 request");
    }
    return out;
}

// The walk goes depth first with a loop rather than recursion, so a deeply nested document cannot
// use up the stack. Depth counts steps below the root element, and text nodes count as children.
// With limit 2, <A><B><C/></B></A> reaches depth 2 and passes, while one more level gives 3 and
// returns true.
bool NestedDeeperThan(const pugi::xml_document& doc, int limit) {
    int depth = 0;
    pugi::xml_node node = doc.first_child();
    while (node) {
        if (pugi::xml_node child = node.first_child()) {
            if (++depth > limit) {
                return true;
            }
            node = child;
            continue;
        }
        // Climbs until it finds an ancestor with a next sibling. Reaching the document node means
        // every node was visited.
        while (node && !node.next_sibling()) {
            node = node.parent();
            --depth;
            if (node == doc) {
                return false;
            }
        }
        if (node) {
            node = node.next_sibling();
        }
    }
    return false;
}

// The client must send exactly this form in PASSWORD: "ver3:" followed by the upper-case MD5 of
// the password's CP1251 bytes.
std::string ServerPasswordDigest(const std::string& password) {
    return "ver3:" + Md5(ToCp1251(password), true);
}

// Concatenates the element name with the six attribute values in this order, using "" for missing
// ones, and takes the lower-case MD5. A TEST element with only action="echo" hashes "TESTecho".
std::string ServerTrustCode(const pugi::xml_node& element) {
    std::string text = element.name();
    for (const char* name :
         {"action", "ID", "VERSION", "DOCUMENT_ID", "DOCUMENTCLASS_ID", "ref_name"}) {
        text += element.attribute(name).value();
    }
    return Md5(text, false);
}

void LoadConfigFile(const std::string& fileName, TServerConfig& config) {
    std::ifstream file(fileName, std::ios::binary);
    if (!file) {
        throw std::runtime_error("cannot read the configuration file " + fileName);
    }
    std::stringstream text;
    text << file.rdbuf();
    const TIniFile ini = TIniFile::Parse(text.str());
    // Only keys present in SERVER overwrite the config, so missing keys keep their earlier values.
    auto value = [&](const char* key, std::string& target) {
        if (ini.ValueExists("SERVER", key)) {
            target = ini.ReadString("SERVER", key);
        }
    };
    std::string port, tls, year;
    value("Port", port);
    value("TLS", tls);
    value("Cert", config.CertFile);
    value("Key", config.KeyFile);
    value("ClientCA", config.ClientCAFile);
    value("PortFile", config.PortFile);
    value("Log", config.LogFile);
    value("Publish", config.PublishFolder);
    value("BudgetYear", year);
    if (!port.empty()) {
        config.Port = std::stoi(port);
    }
    if (!tls.empty()) {
        // Any other text, such as "yes", turns TLS off.
        config.TLS = tls == "1" || tls == "true" || tls == "TRUE";
    }
    if (!year.empty()) {
        config.BudgetYear = std::stoi(year);
    }
    std::string maxBody, maxExpanded, level, keepAlive;
    value("KeepAliveMax", keepAlive);
    if (!keepAlive.empty()) {
        // stoul throws on text that is not a number, and 0 is refused so that a connection can
        // serve at least one request.
        config.KeepAliveMax = std::stoul(keepAlive);
        if (config.KeepAliveMax == 0) {
            throw std::runtime_error("KeepAliveMax must be 1 or more");
        }
    }
    value("CompressLevel", level);
    if (!level.empty()) {
        config.CompressLevel = std::stoi(level);
        if (config.CompressLevel < 1 || config.CompressLevel > 9) {
            throw std::runtime_error("CompressLevel must be 1 to 9, not " + level);
        }
    }
    value("MaxBodySize", maxBody);
    value("MaxExpandedBodySize", maxExpanded);
    if (!maxBody.empty()) {
        config.MaxBodySize = std::stoull(maxBody);
    }
    if (!maxExpanded.empty()) {
        config.MaxExpandedBodySize = std::stoull(maxExpanded);
    }
    // Action, Mode and Location are assigned from HOSTILE every time the file is loaded. Skip,
    // Size and Interval change only when given.
    auto hostile = [&](const char* key) { return ini.ReadString("HOSTILE", key); };
    config.Hostile.Action = hostile("Action");
    config.Hostile.Mode = hostile("Mode");
    config.Hostile.Location = hostile("Location");
    if (!hostile("Skip").empty()) {
        config.Hostile.Skip = std::stoi(hostile("Skip"));
    }
    if (!hostile("Size").empty()) {
        config.Hostile.Size = std::stoull(hostile("Size"));
    }
    if (!hostile("Interval").empty()) {
        config.Hostile.Interval = std::stoi(hostile("Interval"));
    }
    // Each line is "name=password"; a line without "=" makes the whole line a user with an empty
    // password.
    for (const auto& line : ini.ReadSectionValues("USERS")) {
        const auto equals = line.find('=');
        config.Users[line.substr(0, equals)] =
            equals == std::string::npos ? "" : line.substr(equals + 1);
    }
    for (const auto& line : ini.ReadSectionValues("USEROPTIONS")) {
        const auto equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        std::stringstream options(line.substr(equals + 1));
        std::string option;
        // For example, "alice=multiaccount,nooverwrite" gives alice two options. Blanks around the
        // options are not trimmed.
        while (std::getline(options, option, ',')) {
            config.UserOptions[line.substr(0, equals)].insert(option);
        }
    }
}

TServerConfig ParseCommandLine(int argc, char** argv) {
    TServerConfig config;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        // Takes the next argument as the flag's value; a value-taking flag in last position
        // throws.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw std::runtime_error("missing value of " + flag);
            }
            return argv[++i];
        };
        if (flag == "--config") {
            // The file is applied at its place among the flags: flags before --config can be
            // overwritten by its keys, and flags after it win.
            config.ConfigFile = next();
            LoadConfigFile(config.ConfigFile, config);
        } else if (flag == "--port") {
            config.Port = std::stoi(next());
        } else if (flag == "--tls") {
            config.TLS = true;
        } else if (flag == "--cert") {
            config.CertFile = next();
        } else if (flag == "--key") {
            config.KeyFile = next();
        } else if (flag == "--client-ca") {
            config.ClientCAFile = next();
        } else if (flag == "--port-file") {
            config.PortFile = next();
        } else if (flag == "--log") {
            config.LogFile = next();
        } else if (flag == "--publish") {
            config.PublishFolder = next();
        } else if (flag == "--user") {
            const std::string user = next();
            const auto equals = user.find('=');
            config.Users[user.substr(0, equals)] =
                equals == std::string::npos ? "" : user.substr(equals + 1);
        } else {
            throw std::runtime_error("unknown flag " + flag);
        }
    }
    // Checked after all flags, so --tls may come before or after --cert and --key.
    if (config.TLS && (config.CertFile.empty() || config.KeyFile.empty())) {
        throw std::runtime_error("--tls needs --cert and --key");
    }
    return config;
}

// Holds the library server and the listener thread that Start creates and Stop joins.
struct TAppServer::TImpl {
    std::unique_ptr<httplib::Server> Server;
    std::thread Thread;
};

TAppServer::TAppServer(TServerConfig config)
    : FConfig(std::move(config)), FImpl(std::make_unique<TImpl>()) {
    // emplace does not overwrite, so a configured password for "nobody" stays; otherwise "nobody"
    // logs in with an empty password.
    FConfig.Users.emplace("nobody", "");
    FProviders["SESSIONPROVIDER"] = [](TAppServer& server, TRequest& request) {
        return server.SessionProvider(request);
    };
    FProviders["TEST"] = [](TAppServer& server, TRequest& request) {
        return server.TestProvider(request);
    };
    // Only verify_cert with a non-empty cert attribute succeeds; any other PUBLIC request gets
    // error 2.
    FProviders["PUBLIC"] = [](TAppServer&, TRequest& request) {
        if (Attr(request.Element, "action") == "verify_cert" &&
            !Attr(request.Element, "cert").empty()) {
            return std::string("<PUBLIC/>");
        }
        return ErrorText(2, "Сертификат не прошёл проверку");
    };
    RegisterClientUpdate(*this);
    RegisterDataSetFetch(*this);
}

TAppServer::~TAppServer() {
    Stop();
}

void TAppServer::RegisterProvider(const std::string& elementName, TProviderProc provider) {
    // Guarded because Dispatch reads the map from the handler threads.
    std::lock_guard lock(FMutex);
    FProviders[elementName] = std::move(provider);
}

void TAppServer::Log(const std::string& line) {
    // The timestamp and text are built outside the lock; FLogMutex only serializes the output.
    const std::string text = Timestamp() + " " + line + "\n";
    std::lock_guard lock(FLogMutex);
    if (FConfig.LogFile.empty()) {
        std::cerr << text << std::flush;
        return;
    }
    if (!FLog.is_open()) {
        // The log file is opened on the first line and appended to, so earlier runs' lines stay.
        FLog.open(FConfig.LogFile, std::ios::app);
    }
    FLog << text << std::flush;
}

// Answers "error:" followed by <ERROR code=...> with the message in CDATA. Batch and job_start
// recognise failures by that prefix.
std::string TAppServer::ErrorText(int code, const std::string& message,
                                  const std::string& alterMsg) {
    pugi::xml_document doc;
    pugi::xml_node error = doc.append_child("ERROR");
    error.append_attribute("code") = code;
    error.append_child("MESSAGE").append_child(pugi::node_cdata).set_value(message.c_str());
    if (!alterMsg.empty()) {
        error.append_child("ALTERMSG").append_child(pugi::node_cdata).set_value(alterMsg.c_str());
    }
    return "error:" + Xml(error);
}

std::string TAppServer::OpenSession(const std::string& login, const std::string& userID) {
    // operator[] adds an empty option set for a login that has none.
    const auto& options = FConfig.UserOptions[login];
    std::int64_t id = 0;
    {
        std::lock_guard lock(FMutex);
        // Sessions of "nobody" are never replaced, so any number of them can exist at once.
        if (login != "nobody") {
            // A new session of a user replaces the old one.
            for (auto it = FSessions.begin(); it != FSessions.end();) {
                // erase returns the iterator after the removed entry, which keeps the loop valid
                // while it removes.
                it = it->second.Login == login ? FSessions.erase(it) : std::next(it);
            }
        }
        id = FNextSession++;
        FSessions[id] = {login, userID};
    }
    pugi::xml_document doc;
    pugi::xml_node answer = doc.append_child("SESSIONPROVIDER");
    // The "nosessionid" user option leaves SESSION_ID out of the answer.
    if (!options.contains("nosessionid")) {
        answer.append_attribute("SESSION_ID") = std::to_string(id).c_str();
    }
    answer.append_attribute("USER_NAME") = login.c_str();
    answer.append_attribute("BUDGET_CAPTION") = ("Бюджет " + login).c_str();
    answer.append_attribute("BUDGET_YEAR") = FConfig.BudgetYear;
    answer.append_attribute("IS_LOCAL") = "0";
    return Xml(answer);
}

std::string TAppServer::SessionProvider(TRequest& request) {
    const pugi::xml_node element = request.Element;
    const std::string action = Attr(element, "action");
    if (action == "check_sessions_count") {
        const std::string login = Attr(element, "LOGIN");
        const std::string userID = Attr(element, "USER_ID");
        bool exists = false;
        {
            std::lock_guard lock(FMutex);
            for (const auto& [id, session] : FSessions) {
                // A session matches on its login (except "nobody") or on USER_ID.
                if ((!login.empty() && login != "nobody" && session.Login == login) ||
                    (!userID.empty() && session.UserID == userID)) {
                    exists = true;
                }
            }
        }
        // The "nooverwrite" user option answers can_overwrite_session="0".
        const bool noOverwrite = FConfig.UserOptions[login].contains("nooverwrite");
        return std::string("<SESSIONPROVIDER session_already_exists=\"") + (exists ? "1" : "0") +
               "\" can_overwrite_session=\"" + (noOverwrite ? "0" : "1") + "\"/>";
    }
    if (action == "authentication") {
        const std::string login = Attr(element, "LOGIN");
        const auto user = FConfig.Users.find(login);
        // An unknown login and a wrong digest get the same error 1.
        if (user == FConfig.Users.end() ||
            ServerPasswordDigest(user->second) != Attr(element, "PASSWORD")) {
            return ErrorText(1, "Неверное имя пользователя или пароль");
        }
        if (element.attribute("NEW_PASSWORD")) {
            // The stored password becomes the literal text "(changed)", not NEW_PASSWORD, so the
            // old password stops working.
            FConfig.Users[login] = "(changed)";
        }
        if (FConfig.UserOptions[login].contains("multiaccount")) {
            // The token depends only on the login and the current second, so two authentications
            // of one login within a second get the same token.
            const std::string token = "token-" + Md5(login + Timestamp(), false);
            {
                std::lock_guard lock(FMutex);
                FTokens[token] = login;
            }
            // The client then sends action "login" with this TOKEN and one of the USER_IDs.
            return "<SESSIONPROVIDER TOKEN=\"" + token +
                   "\"><ACCOUNT USER_ID=\"1\"/><ACCOUNT USER_ID=\"2\"/></SESSIONPROVIDER>";
        }
        return OpenSession(login, {});
    }
    if (action == "login") {
        std::string login;
        {
            std::lock_guard lock(FMutex);
            // Tokens stay in FTokens after use, so one token can open several sessions.
            const auto token = FTokens.find(Attr(element, "TOKEN"));
            if (token != FTokens.end()) {
                login = token->second;
            }
        }
        if (login.empty()) {
            return ErrorText(1, "Неверный маркер входа");
        }
        return OpenSession(login, Attr(element, "USER_ID"));
    }
    if (action == "crtlogin") {
        // A stand-in check: a certificate and a signed phrase must be present.
        if (Attr(element, "CERTIFICATE").empty() || Attr(element, "SIGNEDPHRASE").empty()) {
            return ErrorText(1, "Вход по сертификату невозможен");
        }
        const std::string shown = Attr(element, "CERTSN");
        // A non-empty CERTSN becomes the session's login; otherwise LOGIN does.
        return OpenSession(shown.empty() ? Attr(element, "LOGIN") : shown, {});
    }
    if (action == "logout") {
        std::lock_guard lock(FMutex);
        // An unknown session id is ignored, and the answer is the same.
        FSessions.erase(request.SessionID);
        return "<SESSIONPROVIDER/>";
    }
    return ErrorText(3, "Действие не поддерживается: " + action);
}

std::string TAppServer::StartServerJob(const std::string& answer, int steps, bool compress) {
    std::lock_guard lock(FMutex);
    const std::int32_t id = FNextJob++;
    // Negative steps become 0, which makes the job complete from the start. The fields are the
    // answer, the step count, steps done, cancelled and compress.
    FJobs[id] = {answer, std::max(steps, 0), 0, false, compress};
    return std::to_string(id);
}

std::string TAppServer::TestProvider(TRequest& request) {
    pugi::xml_node element = request.Element;
    const std::string action = Attr(element, "action");
    if (action == "echo") {
        return Xml(element);
    }
    if (action == "big") {
        // An answer of the size asked for, optionally followed by blanks and line breaks.
        const int size = IntAttr(element, "size", 10000);
        std::string body = "<TEST><DATA>";
        const std::string tail = "</DATA></TEST>";
        // Padding with letters makes the total exactly size for sizes from 26 up, since the frame
        // is 12 + 14 characters. Size 30 gives the body "abcd", and smaller sizes give just the
        // frame.
        const int fill = std::max(0, size - static_cast<int>(body.size() + tail.size()));
        for (int i = 0; i < fill; ++i) {
            body.push_back(static_cast<char>('a' + i % 26));
        }
        return body + tail + (Attr(element, "trail") == "1" ? " \r\n \r\n" : "");
    }
    if (action == "error" || action == "exception") {
        std::set<std::string> ignored;
        for (pugi::xml_node marker : element.children("ignore_exception")) {
            ignored.insert(Attr(marker, "id"));
        }
        const std::string code = Attr(element, "code").empty() ? "100" : Attr(element, "code");
        // Any code in `ignored` makes the set non-empty, so this holds whenever the element has an
        // ignore attribute and at least one ignore_exception child. The ids are then listed in
        // sorted order.
        if (element.attribute("ignore") && (ignored.contains(code) || !ignored.empty())) {
            std::string list;
            for (const auto& id : ignored) {
                list += (list.empty() ? "" : ",") + id;
            }
            return "<TEST ignored=\"" + list + "\"/>";
        }
        pugi::xml_document doc;
        pugi::xml_node error = doc.append_child("ERROR");
        // nocode="1" leaves the code attribute out.
        if (Attr(element, "nocode") != "1") {
            error.append_attribute("code") = code.c_str();
        }
        const std::string message =
            Attr(element, "message").empty() ? "Ошибка сервера" : Attr(element, "message");
        error.append_child("MESSAGE").append_child(pugi::node_cdata).set_value(message.c_str());
        if (!Attr(element, "altermsg").empty()) {
            error.append_child("ALTERMSG")
                .append_child(pugi::node_cdata)
                .set_value(Attr(element, "altermsg").c_str());
        }
        if (element.attribute("ignore")) {
            // "CODE:PARAM;CODE:PARAM"; an empty list makes the error ignorable without
            // parameters.
            pugi::xml_node params = error.append_child("IGNORE_PARAMS");
            // For example, ignore="5:a;7" adds two inner IGNORE_PARAMS elements: CODE=5 with
            // PARAM=a, and CODE=7 with PARAM="".
            std::stringstream list(Attr(element, "ignore"));
            std::string item;
            while (std::getline(list, item, ';')) {
                if (item.empty()) {
                    continue;
                }
                const auto colon = item.find(':');
                pugi::xml_node param = params.append_child("IGNORE_PARAMS");
                param.append_attribute("CODE") = item.substr(0, colon).c_str();
                param.append_attribute("PARAM") =
                    colon == std::string::npos ? "" : item.substr(colon + 1).c_str();
            }
        }
        // Only the "error:" prefix counts as a failure in Batch and job_start; "exception:"
        // answers pass through as ordinary answers.
        return (action == "error" ? "error:" : "exception:") + Xml(error);
    }
    if (action == "velm") {
        return Attr(element, "text");
    }
    if (action == "status") {
        // The status travels back through the request to ProcessTask, which hands it to
        // CallMethod.
        request.HttpStatus = IntAttr(element, "status", 500);
        return "failure " + std::to_string(request.HttpStatus);
    }
    if (action == "corrupt") {
        // The marker followed by bytes that are no gzip member.
        request.RawAnswer = true;
        return "gzipv2\x1F\x8B\x08\x00broken";
    }
    if (action == "notxml") {
        return "this is not XML";
    }
    if (action == "count") {
        // How often the key was asked for; fails until the count reaches "succeed_at".
        const std::string key = Attr(element, "key");
        int count = 0;
        {
            std::lock_guard lock(FMutex);
            // Counters live as long as the server and are shared by every session.
            count = ++FCounters[key];
        }
        // With succeed_at 3, the first two calls get errors naming attempts 1 and 2, and the third
        // answers count="3".
        if (count < IntAttr(element, "succeed_at", 1)) {
            return ErrorText(IntAttr(element, "code", 100), "Попытка " + std::to_string(count));
        }
        return "<TEST count=\"" + std::to_string(count) + "\"/>";
    }
    if (action == "job") {
        // A server job of "steps" status polls whose answer is that of the "then" action.
        pugi::xml_document doc;
        // Works on a copy so the renamed action does not change the request's own element.
        pugi::xml_node inner = doc.append_copy(element);
        const std::string then = Attr(element, "then");
        inner.attribute("action").set_value(then.empty() ? "echo" : then.c_str());
        TRequest innerRequest{inner, request.SessionID, 200};
        // The inner answer is computed now; the job later only replays it, and the inner status is
        // discarded.
        const std::string answer = TestProvider(innerRequest);
        // The "job started:" prefix tells job_start to answer with the job id instead of the text.
        return "job started:" + StartServerJob(answer, IntAttr(element, "steps", 3),
                                               Attr(element, "compress_result") == "1");
    }
    if (action == "fail") {
        return ErrorText(IntAttr(element, "code", 100),
                         Attr(element, "message").empty() ? "Ошибка" : Attr(element, "message"));
    }
    // A missing action counts as "ok".
    if (action == "ok" || action.empty()) {
        return "<TEST result=\"ok\"/>";
    }
    return ErrorText(3, "Действие не поддерживается: " + action);
}

std::string TAppServer::Batch(TRequest& request) {
    pugi::xml_document doc;
    pugi::xml_node results = doc.append_child("TASK");
    // Only element children become sub-requests; text and the ignore_exception markers are
    // skipped.
    for (pugi::xml_node child : request.Element.children()) {
        if (child.type() != pugi::node_element || std::string(child.name()) == "ignore_exception") {
            continue;
        }
        TRequest sub{child, request.SessionID, 200};
        // Each child goes through Dispatch with the batch's session, so a nested TASK recurses
        // into Batch again; ProcessTask's depth check bounds this.
        const std::string answer = Dispatch(sub);
        pugi::xml_node result = results.append_child(child.name());
        if (answer.rfind("error:", 0) == 0) {
            result.append_attribute("completed") = "false";
            result.append_child("errStr")
                .append_child(pugi::node_cdata)
                .set_value(answer.substr(6).c_str());
        } else {
            result.append_attribute("completed") = "true";
        }
    }
    return Xml(results);
}

std::string TAppServer::Dispatch(TRequest& request) {
    const std::string name = request.Element.name();
    // A batch skips the session check here; each of its children is checked in its own Dispatch.
    if (name == "TASK") {
        return Batch(request);
    }
    TProviderProc provider;
    {
        std::lock_guard lock(FMutex);
        const auto found = FProviders.find(name);
        if (found != FProviders.end()) {
            provider = found->second;
        }
        // The session check comes before the check for an unknown name, so an unknown element sent
        // without a session gets code 10 rather than 3.
        if (name != "SESSIONPROVIDER" && name != "PUBLIC" &&
            !FSessions.contains(request.SessionID)) {
            return ErrorText(10, "Сессия не найдена");
        }
    }
    if (!provider) {
        return ErrorText(3, "Неизвестный запрос: " + name);
    }
    // The provider runs outside the lock because providers take FMutex themselves.
    return provider(*this, request);
}

std::string TAppServer::ProcessTask(const std::string& task, std::int64_t sessionID,
                                    int& httpStatus) {
    pugi::xml_document doc;
    // Empty text and text that does not parse get code 4.
    if (!doc.load_buffer(task.data(), task.size()) || !doc.document_element()) {
        return ErrorText(4, "Запрос не является документом XML");
    }
    // Batches (TASK) are answered by recursion, one level per nesting: a request from anyone
    // must not decide how deep that goes.
    if (NestedDeeperThan(doc, kMaxRequestDepth)) {
        return ErrorText(4,
                         "Запрос вложен глубже " + std::to_string(kMaxRequestDepth) + " уровней");
    }
    pugi::xml_node element = doc.document_element();
    // Only the root element is checked: its TRUST_CODE must equal ServerTrustCode of that element,
    // and IS_TOLVEN_CLIENT must be "1".
    if (Attr(element, "TRUST_CODE") != ServerTrustCode(element) ||
        Attr(element, "IS_TOLVEN_CLIENT") != "1") {
        return ErrorText(5, "Запрос не прошёл проверку");
    }
    TRequest request{element, sessionID, 200};
    std::string answer = Dispatch(request);
    httpStatus = request.HttpStatus;
    if (request.RawAnswer) {
        httpStatus = -httpStatus;  // tells CallMethod to leave the bytes alone
    }
    return answer;
}

std::string TAppServer::CallMethod(const std::string& method, std::int64_t sessionID,
                                   const std::map<std::string, std::string>& params,
                                   const std::string& body, int& httpStatus) {
    auto param = [&](const char* name) {
        const auto found = params.find(name);
        return found == params.end() ? std::string() : found->second;
    };
    // Parses the task again just to read compress_result on its root element.
    auto compressAsked = [](const std::string& task) {
        pugi::xml_document doc;
        return doc.load_buffer(task.data(), task.size()) &&
               std::string(doc.document_element().attribute("compress_result").value()) == "1";
    };
    if (method == "job_process") {
        // The task comes from the form field when there is one, otherwise from the decompressed
        // body.
        const std::string task = params.contains("task") ? param("task") : body;
        std::string answer = ProcessTask(task, sessionID, httpStatus);
        if (httpStatus < 0) {
            httpStatus = -httpStatus;
            return answer;
        }
        // For example, an answer of 8192 bytes goes out plain and one of 8193 bytes is compressed.
        if (compressAsked(task) && answer.size() > kThreshold) {
            return ServerCompress(answer, FConfig.CompressLevel);
        }
        return answer;  // moved, not copied
    }
    if (method == "job_start") {
        const std::string task = param("task");
        const std::string answer = ProcessTask(task, sessionID, httpStatus);
        if (answer.rfind("job started:", 0) == 0) {
            // "job started:" is 12 characters long; the rest is the job id.
            return "<JOB job_id=\"" + answer.substr(12) + "\"/>";
        }
        if (answer.rfind("error:", 0) == 0) {
            return answer;  // a refused job has no id
        }
        // Any other answer becomes a job with 0 steps that is complete at once; compression is
        // decided from the task.
        return "<JOB job_id=\"" + StartServerJob(answer, 0, compressAsked(task)) + "\"/>";
    }
    if (method != "job_cancel" && method != "get_metadata" && method != "job_get_status" &&
        method != "job_fetch") {
        httpStatus = 400;
        return "Unknown method";
    }
    // A missing or non-numeric job_id gives 0.
    const std::int32_t jobID = std::atoi(param("job_id").c_str());
    // The lock is held for the rest of the method, including the metadata call.
    std::lock_guard lock(FMutex);
    const auto job = FJobs.find(jobID);
    if (method == "job_cancel") {
        // Only an unfinished job that is not already cancelled can be cancelled, so a job with 0
        // steps answers ok="0".
        const bool ok = job != FJobs.end() && !job->second.Cancelled &&
                        job->second.Completed < job->second.WorkAmount;
        if (ok) {
            job->second.Cancelled = true;
        }
        return std::string("<JOB ok=\"") + (ok ? "1" : "0") + "\"/>";
    }
    if (method == "get_metadata") {
        // get_metadata needs no job and answers even when job_id finds nothing.
        return DataSetMetadata(FConfig, param("provider_name"));
    }
    if (job == FJobs.end()) {
        return ErrorText(6, "Задание не найдено: " + std::to_string(jobID));
    }
    if (method == "job_get_status") {
        // Each status request moves the job one step on, so that tests need no timing.
        TJob& state = job->second;
        // With 3 steps, polls report 1, 2 and 3 and then stay at 3; a cancelled job stops
        // counting.
        if (state.Completed < state.WorkAmount && !state.Cancelled) {
            ++state.Completed;
        }
        std::ostringstream out;
        out << "<JOB><status global_work_amount=\"" << state.WorkAmount
            << "\" global_completion_status=\"" << state.Completed << "\" global_task_name=\"Шаг "
            << state.Completed << "\" local_work_amount=\"0\" local_completion_status=\"0\""
            << " local_task_name=\"\"/></JOB>";
        return out.str();
    }
    if (method == "job_fetch") {
        // Fetching removes the job, so a second fetch with the same id gets code 6.
        const std::string answer =
            job->second.Cancelled ? ErrorText(7, "Задание отменено") : job->second.Answer;
        const bool compress = job->second.Compress;
        FJobs.erase(job);
        return compress && answer.size() > kThreshold
                   ? ServerCompress(answer, FConfig.CompressLevel)
                   : answer;
    }
    return {};
}

int TAppServer::Start() {
    if (FConfig.TLS) {
        FImpl->Server = std::make_unique<httplib::SSLServer>(
            FConfig.CertFile.c_str(), FConfig.KeyFile.c_str(),
            FConfig.ClientCAFile.empty() ? nullptr : FConfig.ClientCAFile.c_str());
        if (!FImpl->Server->is_valid()) {
            throw std::runtime_error("cannot load the TLS certificate or key");
        }
    } else {
        FImpl->Server = std::make_unique<httplib::Server>();
    }
    httplib::Server& server = *FImpl->Server;
    // Limits the library's own checks; the content readers below enforce the same cap themselves.
    server.set_payload_max_length(FConfig.MaxBodySize);
    {
        std::lock_guard lock(FMutex);
        // Reset so that after a restart, the hostile pauses wait again.
        FStopping = false;
    }
    // The hostile mode: true when the fault answered the request.
    auto hostile = [this](const std::string& method, const std::string& task,
                          httplib::Response& res, const std::function<std::string()>& real) {
        const THostileConfig& fault = FConfig.Hostile;
        // Faults apply only to job_process and only when a mode is configured.
        if (fault.Mode.empty() || method != "job_process") {
            return false;
        }
        pugi::xml_document doc;
        // If parsing fails, document_element is null, Attr gives "", and only an empty configured
        // Action matches.
        doc.load_buffer(task.data(), task.size());
        if (Attr(doc.document_element(), "action") != fault.Action) {
            return false;
        }
        {
            std::lock_guard lock(FMutex);
            // Counts matching calls over the server's life: with Skip 2, the first two matches get
            // normal answers and the third gets the fault.
            if (++FHostileMatches <= fault.Skip) {
                return false;
            }
        }
        Log("HOSTILE " + fault.Mode + " " + fault.Action);
        // Waits that end early when the server stops; false then.
        auto pause = [this](int milliseconds) {
            std::unique_lock lock(FMutex);
            // wait_for with a predicate returns the predicate's value, so pause gives false when
            // Stop woke it and true after a full wait.
            return !FReleased.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                       [this] { return FStopping; });
        };
        if (fault.Mode == "silence") {
            // Holds the call for up to ten minutes, or until Stop, then answers 500 with no body.
            pause(600000);
            res.status = 500;
        } else if (fault.Mode == "trickle") {
            res.set_content_provider(
                4096, "text/plain",
                [pause, interval = fault.Interval](size_t, size_t, httplib::DataSink& sink) {
                    // Announces 4096 bytes but writes one "<" per Interval milliseconds. Returning
                    // false after Stop ends the transfer.
                    return pause(interval) && sink.write("<", 1);
                });
        } else if (fault.Mode == "truncate") {
            // Announces the real answer's full length but sends only its first half, then ends the
            // transfer: a 1000-byte answer stops after 500 bytes.
            auto answer = std::make_shared<std::string>(real());
            res.set_content_provider(answer->size(), "text/plain",
                                     [answer](size_t offset, size_t, httplib::DataSink& sink) {
                                         const std::size_t half = answer->size() / 2;
                                         return offset < half &&
                                                sink.write(answer->data() + offset, half - offset);
                                     });
        } else if (fault.Mode == "deep") {
            std::string text = "<CLIENTUPDATE>";
            // Size nested FILE elements, sent compressed at the default level of ServerCompress.
            for (std::uint64_t i = 0; i < fault.Size; ++i) {
                text += "<FILE>";
            }
            for (std::uint64_t i = 0; i < fault.Size; ++i) {
                text += "</FILE>";
            }
            res.set_content(ServerCompress(text + "</CLIENTUPDATE>"), "text/plain");
        } else if (fault.Mode == "bomb") {
            // FBomb was built once in Start, before binding.
            res.set_content(FBomb, "text/plain");
        } else if (fault.Mode == "huge") {
            res.set_content_provider(
                fault.Size, "text/plain", [](size_t, size_t length, httplib::DataSink& sink) {
                    static const std::string block(65536, 'a');
                    return sink.write(block.data(), std::min(length, block.size()));
                });
        } else if (fault.Mode == "exit") {
            std::_Exit(3);  // the connection goes down with the process, unanswered
        } else if (fault.Mode == "redirect") {
            res.status = 302;
            // The target comes from the HOSTILE Location key.
            res.set_header("Location", fault.Location);
        } else {
            res.status = 500;
            res.set_content("unknown hostile mode " + fault.Mode, "text/plain");
        }
        return true;
    };
    server.set_tcp_nodelay(true);
    // Answers are built on the connection's own thread, several at once: a client that keeps
    // requests in flight on several connections gets a thread for each.
    // A kept-alive connection holds its thread while it is idle: room for two updaters with the
    // largest window.
    const unsigned threads = std::max(40u, 4 * std::thread::hardware_concurrency());
    server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    // The number of requests one kept-alive connection may carry.
    server.set_keep_alive_max_count(FConfig.KeepAliveMax);
    // The body is read through a content reader: cpp-httplib refuses form bodies above 8 KB
    // on its ordinary path, and a task of the client is often larger.
    auto handle = [this, hostile](const httplib::Request& req, httplib::Response& res,
                                  const std::string& requestBody) {
        std::string method;
        std::int64_t sessionID = 0;
        std::map<std::string, std::string> params;
        std::string body;
        const std::string contentType = req.get_header_value("Content-Type");
        // A form carries the method, session id and task as fields, and body stays empty.
        // Otherwise the method and session id come from headers and the body holds the task.
        if (contentType.rfind("application/x-www-form-urlencoded", 0) == 0) {
            params = ParseForm(requestBody);
            method = params["method"];
            // A missing sessionid gives 0.
            sessionID = std::atoll(params["sessionid"].c_str());
        } else {
            method = req.get_header_value("method");
            sessionID = std::atoll(req.get_header_value("sessionid").c_str());
            try {
                // Over-large expansions are answered 413 here. A corrupt body throws
                // runtime_error, which the exception handler answers with 500.
                body = ServerDecompress(requestBody, FConfig.MaxExpandedBodySize);
            } catch (const std::length_error& error) {
                res.status = 413;
                res.set_content(error.what(), "text/plain");
                Log(req.method + " " + req.path + " refused: " + error.what());
                return;
            }
        }
        int status = 200;
        // The real answer is passed as a callback, so only the truncate mode computes it.
        if (hostile(method, params.contains("task") ? params["task"] : body, res,
                    [&] { return CallMethod(method, sessionID, params, body, status); })) {
            return;
        }
        std::string answer = CallMethod(method, sessionID, params, body, status);
        const std::size_t size = answer.size();
        res.status = status;
        res.body = std::move(answer);  // set_content would copy it
        res.set_header("Content-Type", "text/plain; charset=utf-8");
        Log(req.method + " " + req.path + " method=" + method +
            " sessionid=" + std::to_string(sessionID) + " status=" + std::to_string(status) +
            " bytes=" + std::to_string(size));
    };
    // Stops reading at the cap (the library's own payload limit does not cover content
    // readers); the exception handler answers 413.
    auto readBody = [this](const httplib::ContentReader& reader) {
        std::string body;
        bool tooLarge = false;
        // The library stops before the receiver when the announced length is above its limit.
        const bool read = reader([&](const char* data, size_t length) {
            // The same wrap-free room check as in ServerDecompress, applied to the raw body
            // against MaxBodySize.
            if (length > FConfig.MaxBodySize - std::min(body.size(), FConfig.MaxBodySize)) {
                tooLarge = true;
                return false;
            }
            body.append(data, length);
            return true;
        });
        // read is false when the library stopped reading, either because the receiver returned
        // false or because the transfer failed.
        if (!read || tooLarge) {
            throw std::length_error("request body larger than " +
                                    std::to_string(FConfig.MaxBodySize) + " bytes");
        }
        return body;
    };
    server.Post("/redirect/(\\d+)", [this, handle, readBody](const httplib::Request& req,
                                                             httplib::Response& res,
                                                             const httplib::ContentReader& reader) {
        // The body is read before answering, even for a redirect, so the request is fully consumed
        // from the connection.
        const std::string body = readBody(reader);
        // For example, /redirect/2 answers 302 to /redirect/1, that to /redirect/0, and
        // /redirect/0 is handled as an ordinary call.
        const int left = std::stoi(req.matches[1]);
        if (left > 0) {
            res.status = 302;
            // Blanks around the target: the client trims them.
            res.set_header("Location", "  /redirect/" + std::to_string(left - 1) + "  ");
            Log("POST " + req.path + " redirect");
            return;
        }
        handle(req, res, body);
    });
    // Transport checks: a call held until another one releases it (two connections at once),
    // and the cookies a client sends.
    server.Post("/hold/(\\w+)",
                [this, readBody](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) {
                    readBody(reader);
                    std::unique_lock lock(FMutex);
                    // Waits up to 30 seconds and answers "held" either way. Keys are never
                    // removed, so a later hold on a released key returns at once.
                    FReleased.wait_for(lock, std::chrono::seconds(30),
                                       [&] { return FReleasedKeys.contains(req.matches[1]); });
                    res.set_content("held", "text/plain");
                });
    server.Post("/release/(\\w+)",
                [this, readBody](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) {
                    readBody(reader);
                    {
                        std::lock_guard lock(FMutex);
                        FReleasedKeys.insert(req.matches[1]);
                    }
                    // Notifies after the lock is released, so the woken holds can take FMutex at
                    // once.
                    FReleased.notify_all();
                    res.set_content("released", "text/plain");
                });
    server.Post("/cookies", [readBody](const httplib::Request& req, httplib::Response& res,
                                       const httplib::ContentReader& reader) {
        readBody(reader);
        res.set_header("Set-Cookie", "server=3; Path=/");
        // Echoes the Cookie header the client sent, while also setting a cookie for its next
        // request.
        res.set_content(req.get_header_value("Cookie"), "text/plain");
    });
    // The published folder as plain files, for comparisons with ordinary HTTP clients.
    if (!FConfig.PublishFolder.empty()) {
        server.set_mount_point("/published", FConfig.PublishFolder);
    }
    // Registered after the specific routes so that they are matched first; every other POST path
    // is a task call.
    server.Post(".*", [handle, readBody](const httplib::Request& req, httplib::Response& res,
                                         const httplib::ContentReader& reader) {
        handle(req, res, readBody(reader));
    });
    server.set_exception_handler(
        [this](const httplib::Request& req, httplib::Response& res, std::exception_ptr error) {
            std::string message = "internal error";
            res.status = 500;
            try {
                std::rethrow_exception(error);
            } catch (const std::length_error& e) {
                message = e.what();
                res.status = 413;
            } catch (const std::exception& e) {
                message = e.what();
            } catch (...) {
            }
            res.set_content(message, "text/plain");
            Log(req.method + " " + req.path + " failed: " + message);
        });
    if (FConfig.Hostile.Mode == "bomb") {
        FBomb = BombAnswer(FConfig.Hostile.Size);  // made once: it takes a while
    }
    // Port 0 binds to any free port, which the caller learns from the return value; a failed bind
    // gives -1.
    FPort = FConfig.Port == 0
                ? server.bind_to_any_port(FConfig.Host)
                : (server.bind_to_port(FConfig.Host, FConfig.Port) ? FConfig.Port : -1);
    if (FPort <= 0) {
        throw std::runtime_error("cannot bind to " + FConfig.Host + ":" +
                                 std::to_string(FConfig.Port));
    }
    // Runs after binding and before accepting starts, so the listening socket already exists.
    WidenListenQueue(FPort);
    // The thread refers to the server object held in FImpl, which stays until the TAppServer is
    // destroyed.
    FImpl->Thread = std::thread([&server] { server.listen_after_bind(); });
    return FPort;
}

void TAppServer::Stop() {
    {
        std::lock_guard lock(FMutex);
        // Set under the lock so that a hostile pause waiting on FReleased sees it when notified.
        FStopping = true;
    }
    FReleased.notify_all();
    if (FImpl->Server) {
        // stop makes listen_after_bind return, which lets the join below finish.
        FImpl->Server->stop();
    }
    if (FImpl->Thread.joinable()) {
        FImpl->Thread.join();
    }
}

void TAppServer::Wait() {
    // Blocks until the listener ends, that is, until Stop is called from another thread.
    if (FImpl->Thread.joinable()) {
        FImpl->Thread.join();
    }
}

}  // namespace velm::appserver
