// The quillhost program as a browser and local tools meet it: real processes on ephemeral
// loopback ports, plain HTTP and TLS with a throwaway certificate, real log files.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include "quillhost/wcrypto/Base64.h"
#include "quillhost/wcrypto/CApi.h"
#include "quillhost/wcrypto/Secret.h"
#include "quillhost/wcrypto/SoftKeyStore.h"
#include "tests/quillhost/TestSupport.h"
#include "tests/quillhost/TokenSupport.h"
#include "tests/support/AppServerProcess.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace velm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

struct THttpResult {
    long Status = 0;
    std::string Body;
    std::multimap<std::string, std::string> Headers;
    CURLcode Code = CURLE_OK;
    bool Has(const std::string& name) const { return Headers.count(name) > 0; }
    std::string Header(const std::string& name) const {
        const auto it = Headers.find(name);
        return it == Headers.end() ? std::string() : it->second;
    }
};

struct TCall {
    TCall(std::string url, std::string method = "GET", std::string body = {}, bool sendBody = false,
          std::vector<std::string> headers = {}, long timeoutMs = 10000)
        : Url(std::move(url)),
          Method(std::move(method)),
          Body(std::move(body)),
          SendBody(sendBody),
          Headers(std::move(headers)),
          TimeoutMs(timeoutMs) {}
    std::string Url;
    std::string Method;
    std::string Body;
    bool SendBody;
    std::vector<std::string> Headers;
    long TimeoutMs;
};

size_t AppendBody(char* p, size_t s, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, s * n);
    return s * n;
}

size_t AddHeader(char* p, size_t s, size_t n, void* out) {
    const std::string line(p, s * n);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.erase(0, 1);
        while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
            value.pop_back();
        static_cast<std::multimap<std::string, std::string>*>(out)->emplace(line.substr(0, colon),
                                                                            value);
    }
    return s * n;
}

THttpResult Fetch(const TCall& call) {
    THttpResult result;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, call.Url.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, call.TimeoutMs);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);  // the throwaway certificate
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    if (call.Method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (call.Method != "GET" || call.SendBody) {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.Method.c_str());
    }
    if (call.SendBody) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.Body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(call.Body.size()));
    }
    curl_slist* headers = nullptr;
    for (const auto& h : call.Headers)
        headers = curl_slist_append(headers, h.c_str());
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.Body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, AddHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.Headers);
    result.Code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.Status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return result;
}

// One running quillhost with its own profile, settings and ports.
class TQuillhostProcess {
  public:
    TQuillhostProcess(const std::string& home, std::map<std::string, std::string> env,
                      std::string program = VELM_QUILLHOST_PATH)
        : FHome(home) {
        env.emplace("HOME", home);
        env.emplace("USERPROFILE", home);
        env.emplace("XDG_CONFIG_HOME", home + "/config");
        env.emplace("XDG_DATA_HOME", home + "/data");
        env.emplace("XDG_RUNTIME_DIR", home + "/run");
        env.emplace("VELM_QUILLHOST_HTTP_PORT", "0");
        env.emplace("VELM_QUILLHOST_HTTPS_PORT", "0");
        env.emplace("VELM_QUILLHOST_PORTS_FILE", home + "/ports");
        env.emplace("VELM_QUILLHOST_CERT_FILE", home + "/none.pem");
        env.emplace("VELM_QUILLHOST_KEY_FILE", home + "/none.key");
        // The headless program: nobody answers questions here.
        env.emplace("DISPLAY", "");
        env.emplace("WAYLAND_DISPLAY", "");
        fs::create_directories(home + "/run");
        fs::remove(home + "/ports");
        std::vector<std::string> entries;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            if (!env.count(entry.substr(0, entry.find('='))))
                entries.push_back(entry);
        }
        for (const auto& [name, value] : env)
            entries.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (auto& e : entries)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        FPid = ::fork();
        if (FPid == 0) {
            char* argv[] = {program.data(), nullptr};
            ::execve(program.c_str(), argv, envp.data());
            ::_exit(127);
        }
    }
    ~TQuillhostProcess() {
        if (FPid > 0) {
            ::kill(FPid, SIGKILL);
            ::waitpid(FPid, nullptr, 0);
        }
    }
    // Waits for the ports file; false when the program ended first.
    bool WaitReady() {
        for (int i = 0; i < 500; ++i) {
            const std::string ports = test::ReadText(FHome + "/ports");
            if (!ports.empty()) {
                std::smatch m;
                if (std::regex_search(ports, m, std::regex("http=(\\d+)")))
                    FHttp = std::stoi(m[1]);
                if (std::regex_search(ports, m, std::regex("https=(\\d+)")))
                    FHttps = std::stoi(m[1]);
                return true;
            }
            if (Exited(0) >= 0)
                return false;
            std::this_thread::sleep_for(milliseconds(10));
        }
        return false;
    }
    // The exit status once the process has ended within `waitMs`; -1 otherwise.
    int Exited(int waitMs) {
        if (FPid <= 0)
            return FStatus;
        for (int i = 0; i <= waitMs / 10; ++i) {
            int status = 0;
            if (::waitpid(FPid, &status, WNOHANG) == FPid) {
                FPid = -1;
                FStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return FStatus;
            }
            if (waitMs > 0)
                std::this_thread::sleep_for(milliseconds(10));
        }
        return -1;
    }
    int Stop(int signal = SIGTERM) {
        if (FPid > 0)
            ::kill(FPid, signal);
        return Exited(10000);
    }
    pid_t Pid() const { return FPid; }
    int Http() const { return FHttp; }
    int Https() const { return FHttps; }
    std::string Url(const std::string& target, bool tls = false) const {
        return (tls ? "https://127.0.0.1:" + std::to_string(FHttps)
                    : "http://127.0.0.1:" + std::to_string(FHttp)) +
               target;
    }
    std::size_t OpenDescriptors() const {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e :
             fs::directory_iterator("/proc/" + std::to_string(FPid) + "/fd"))
            ++n;
        return n;
    }

  private:
    std::string FHome;
    pid_t FPid = -1;
    int FStatus = -1;
    int FHttp = 0;
    int FHttps = 0;
};

class QuillhostTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        curl_global_init(CURL_GLOBAL_ALL);
        certDir = new test::TempDir;
        certs = new test::TestCertificates(certDir->Path());
    }
    static void TearDownTestSuite() {
        delete certs;
        delete certDir;
    }
    std::unique_ptr<TQuillhostProcess> Start(std::map<std::string, std::string> env = {},
                                             const std::string& program = VELM_QUILLHOST_PATH) {
        env.emplace("VELM_QUILLHOST_CERT_FILE", certs->File("server.pem"));
        env.emplace("VELM_QUILLHOST_KEY_FILE", certs->File("server.key"));
        env.emplace("VELM_TEST_ADAPTER_LOG", AdapterLog());
        auto p = std::make_unique<TQuillhostProcess>(home.Path(), env, program);
        EXPECT_TRUE(p->WaitReady());
        return p;
    }
    std::string LogText() const {
        std::string text;
        for (const auto& e : fs::directory_iterator(home.Path() + "/.velm/quillhost/logs"))
            text += test::ReadText(e.path());
        return text;
    }
    std::string AdapterLog() const { return home.Path() + "/adapter.log"; }
    // How often the adapter's log holds the line.
    std::size_t AdapterCalls(const std::string& line) const {
        const std::string log = "\n" + test::ReadText(AdapterLog());
        std::size_t n = 0;
        for (std::size_t at = 0; (at = log.find("\n" + line, at)) != std::string::npos; ++at)
            ++n;
        return n;
    }
    void AllowOrigin(const std::string& line) const {
        test::WriteText(home.Path() + "/config/velm/quillhost/origins.conf", line + "\n");
    }
    // The password file of unattended use with these lines and permission bits; the setting
    // that names it.
    std::pair<std::string, std::string> PasswordFile(
        const std::string& lines,
        fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) const {
        const std::string path = home.Path() + "/passwords";
        test::WriteText(path, lines);
        fs::permissions(path, mode);
        return {"VELM_QUILLHOST_PASSWORD_FILE", path};
    }

    static inline test::TempDir* certDir = nullptr;
    static inline test::TestCertificates* certs = nullptr;
    test::TempDir home;
};

const std::string kJson = "application/json; charset=\"utf-8\"";

TEST_F(QuillhostTest, AnswersOverPlainHttpAndTls) {
    auto q = Start();
    ASSERT_GT(q->Https(), 0);
    const struct {
        std::string method, target, body;
        bool sendBody;
        std::string answer;
    } cases[] = {
        {"GET", "/?act=GetVersion", "", false, "{\"result\": \"" VELM_PROJECT_VERSION "\"}"},
        {"POST", "/any/path?x=1&ACT=GetVersion", "", true,
         "{\"result\": \"" VELM_PROJECT_VERSION "\"}"},
        {"GET", "/", "", false, "{\"result\": \"Ok\"}"},
        {"GET", "/?act=sign", "", false, "{\"result\": \"Ok\"}"},
        {"GET", "/?act=Sign", "", false, ""},
        {"POST", "/?act=Sign", "", true, ""},
        {"POST", "/?act=GenerateKeys", "", true, ""},
        {"OPTIONS", "/some/path", "", false, "{\"result\": \"Ok\"}"},
        {"PUT", "/?act=GetVersion", "{}", true, "{\"result\": \"Ok\"}"},
        {"DELETE", "/", "", false, "{\"result\": \"Ok\"}"},
        {"GET", "/?act=getSystemCertificates", "", false, "[]"},
        {"GET", "/?act=test", "", false, "{\"result\": \"error\"}"},
    };
    for (const bool tls : {false, true}) {
        for (const auto& c : cases) {
            const THttpResult r = Fetch({q->Url(c.target, tls), c.method, c.body, c.sendBody});
            const std::string what = c.method + " " + c.target + (tls ? " (TLS)" : "");
            ASSERT_EQ(r.Code, CURLE_OK) << what;
            EXPECT_EQ(r.Status, 200) << what;
            EXPECT_EQ(r.Body, c.answer) << what;
            EXPECT_EQ(r.Header("Content-Type"), kJson) << what;
            EXPECT_EQ(r.Header("Cache-Control"), "no-cache") << what;
            EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "POST, GET, OPTIONS") << what;
            EXPECT_EQ(r.Header("Access-Control-Allow-Headers"),
                      "X-Requested-With, X-Requested-Sign, Content-Type")
                << what;
            EXPECT_EQ(r.Header("Access-Control-Max-Age"), "86400") << what;
            EXPECT_FALSE(r.Has("Access-Control-Allow-Origin")) << what;  // no Origin sent
            EXPECT_EQ(r.Header("Connection"), "close") << what;
        }
    }
    // TLS 1.2 at least, and no client certificate is asked for.
    const std::string connect =
        "echo | " + test::OpenSsl() + " s_client -connect 127.0.0.1:" + std::to_string(q->Https());
    const std::string old = test::Run(connect + " -tls1_1 2>&1");
    EXPECT_NE(old.find("Cipher is (NONE)"), std::string::npos) << old;
    const std::string tls12 = test::Run(connect + " -tls1_2 -msg 2>&1");
    EXPECT_NE(tls12.find("Protocol  : TLSv1.2"), std::string::npos) << tls12;
    EXPECT_NE(tls12.find("], ServerHello"), std::string::npos) << tls12;
    EXPECT_EQ(tls12.find("], CertificateRequest"), std::string::npos) << tls12;

    const THttpResult head = Fetch({q->Url("/?act=GetVersion"), "HEAD"});
    EXPECT_EQ(head.Status, 200);
    EXPECT_EQ(head.Body, "");

    // A GOST provider makes "test" answer "ok".
    test::WriteText(
        home.Path() + "/config/velm/quillhost/providers.conf",
        test::SoftProviderConfig("Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider"));
    EXPECT_EQ(Fetch({q->Url("/?act=test")}).Body, "{\"result\": \"ok\"}");

    // One line per GET, POST or HEAD with the act as given; none for the other methods.
    const std::string log = LogText();
    const std::regex line("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d >> ([^\r\n]*)\r\n");
    std::multiset<std::string> acts;
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
        acts.insert((*it)[1]);
    EXPECT_EQ(acts.count("sign"), 2u);
    EXPECT_EQ(acts.count(""), 2u);
    EXPECT_EQ(acts.count("GetVersion"), 5u);  // GET, POST (twice each) and HEAD
    EXPECT_EQ(acts.count("test"), 3u);
    EXPECT_EQ(acts.size(), 20u) << log;
    EXPECT_EQ(q->Stop(), 0);
}

TEST_F(QuillhostTest, ErrorsAreCompactJsonAnswersWithTheirCodes) {
    auto q = Start({}, VELM_QUILLHOST_NO_ADAPTER);
    const std::string cert = Base64Encode(test::ReadFixture("gost.der"), false);
    const auto sign = [&](const std::string& body) {
        return Fetch(
            {q->Url("/?act=Sign"), "POST", body, true, {"Content-Type: application/json"}});
    };
    // No adapter library beside the program: the loader's system error with its code, even for
    // a document without anything to sign.
    THttpResult r = sign(R"({"Params":"","Cert":")" + cert + R"(","XMLData":"<r/>"})");
    EXPECT_EQ(r.Status, 200);
    EXPECT_TRUE(
        r.Body.starts_with("{\"ErrorCode\":\"126\",\"ErrorMsg\":\"System Error.  Code: 126.\\n"))
        << r.Body;
    EXPECT_EQ(r.Header("Content-Type"), kJson);
    r = sign("{\"Params\":\"\",\"Cert\":\"" + cert + "\",\"XMLData\":\"<a><b></a>\"}");
    EXPECT_TRUE(
        r.Body.starts_with("{\"ErrorCode\":\"4294967295\",\"ErrorMsg\":\"Error loading XML:\\n"))
        << r.Body;
    for (const std::string& body :
         {std::string("not json"), std::string("{\"Params\":\"\xff\"}"), std::string("[]"),
          std::string("{\"Params\":1}"),
          std::string(R"({"Params":"","Cert":"%%%%","XMLData":"<a/>"})")}) {
        r = sign(body);
        EXPECT_EQ(r.Status, 200) << body;
        const auto json = nlohmann::json::parse(r.Body, nullptr, false);
        ASSERT_TRUE(json.is_object()) << r.Body;
        EXPECT_EQ(json.size(), 2u);
        EXPECT_TRUE(json["ErrorCode"].is_string());
        EXPECT_TRUE(json["ErrorMsg"].is_string());
    }
    const std::string log = LogText();
    EXPECT_NE(log.find(" ERROR\r\nError loading XML:\r\n"), std::string::npos) << log;
    // The program is still there.
    EXPECT_EQ(Fetch({q->Url("/?act=GetVersion")}).Status, 200);
}

TEST_F(QuillhostTest, HostAndOriginChecks) {
    auto q = Start();
    AllowOrigin("allow http://127.0.0.1:8080\ndeny https://blocked.example");
    const std::string url = q->Url("/?act=GetVersion");
    // DNS rebinding: the page's own name arrives as Host.
    THttpResult r =
        Fetch({url, "GET", "", false, {"Host: attacker.example:" + std::to_string(q->Http())}});
    EXPECT_EQ(r.Status, 403);
    EXPECT_TRUE(r.Body.starts_with("{\"ErrorCode\":\"4294967295\""));
    EXPECT_FALSE(r.Has("Access-Control-Allow-Origin"));
    r = Fetch({url, "GET", "", false, {"Host: localhost:" + std::to_string(q->Http())}});
    EXPECT_EQ(r.Status, 200);

    // An allowed origin gets its own origin back, and the private-network grant on pre-flight.
    r = Fetch({url, "GET", "", false, {"Origin: http://127.0.0.1:8080"}});
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "http://127.0.0.1:8080");
    EXPECT_EQ(r.Header("Vary"), "Origin");
    r = Fetch({q->Url("/?act=Sign"),
               "OPTIONS",
               "",
               false,
               {"Origin: http://127.0.0.1:8080", "Access-Control-Request-Method: POST",
                "Access-Control-Request-Private-Network: true"}});
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, "{\"result\": \"Ok\"}");
    EXPECT_EQ(r.Header("Access-Control-Allow-Private-Network"), "true");
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "http://127.0.0.1:8080");

    // Denied, unknown (nobody to ask without a display) and malformed origins are refused.
    for (const char* origin :
         {"https://blocked.example", "https://unknown.example", "null", "http://127.0.0.1:8080/"}) {
        for (const char* method : {"GET", "OPTIONS"}) {
            r = Fetch({url,
                       method,
                       "",
                       false,
                       {std::string("Origin: ") + origin,
                        "Access-Control-Request-Private-Network: true"}});
            EXPECT_EQ(r.Status, 403) << origin;
            EXPECT_TRUE(r.Body.starts_with("{\"ErrorCode\":\"4294967295\",\"ErrorMsg\":\""));
            for (const auto& [name, value] : r.Headers)
                EXPECT_FALSE(name.starts_with("Access-Control")) << origin << " " << name;
        }
    }
    // Headless refusals are not remembered: a user with a display may still be asked later.
    EXPECT_EQ(test::ReadText(home.Path() + "/config/velm/quillhost/origins.conf"),
              "allow http://127.0.0.1:8080\ndeny https://blocked.example\n");
    // Refused requests never reach a command: the one by name and the allowed origin's GET.
    const std::string log = LogText();
    std::size_t commands = 0;
    for (std::size_t at = 0; (at = log.find(">> GetVersion\r\n", at)) != std::string::npos; ++at)
        ++commands;
    EXPECT_EQ(commands, 2u) << log;
}

TEST_F(QuillhostTest, BoundsOnBodiesTargetsAndSlowClients) {
    auto q = Start({{"VELM_QUILLHOST_MAX_BODY_BYTES", "65536"}});
    // Larger than the limit: the error answer (or, while the body is still being sent, a closed
    // connection), and the service stays.
    const std::string huge(200000, '{');
    THttpResult r = Fetch({q->Url("/?act=Sign"), "POST", huge, true});
    if (r.Code == CURLE_OK) {
        EXPECT_EQ(r.Status, 413);
        EXPECT_TRUE(r.Body.starts_with("{\"ErrorCode\":\"4294967295\",\"ErrorMsg\":\"")) << r.Body;
    }
    // A declared length of 10 GB is refused before anything is read.
    r = Fetch({q->Url("/?act=Sign"), "POST", "{}", true, {"Content-Length: 10000000000"}, 1500});
    EXPECT_TRUE(r.Code != CURLE_OK || r.Status == 413) << r.Status;
    // Deeply nested JSON within the limit.
    r = Fetch({q->Url("/?act=Sign"), "POST", std::string(60000, '['), true});
    EXPECT_EQ(r.Status, 200);
    EXPECT_TRUE(r.Body.starts_with("{\"ErrorCode\":\"4294967295\"")) << r.Body.substr(0, 100);
    // A very long act.
    r = Fetch({q->Url("/?act=" + std::string(100000, 'A'))});
    EXPECT_TRUE(r.Code != CURLE_OK || r.Status >= 400) << r.Status;
    if (r.Code == CURLE_OK) {
        EXPECT_TRUE(r.Body.starts_with("{\"ErrorCode\":\""));
    }

    // Stalled connections (one that never finishes its request, one that never starts its TLS
    // handshake) do not hold up anybody else.
    const auto stall = [](int port, const std::string& bytes) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        if (!bytes.empty()) {
            EXPECT_GT(::send(fd, bytes.data(), bytes.size(), 0), 0);
        }
        return fd;
    };
    std::vector<int> stalled;
    for (int i = 0; i < 8; ++i) {
        stalled.push_back(stall(q->Http(), "POST /?act=Sign HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
        stalled.push_back(stall(q->Https(), ""));
    }
    const auto start = steady_clock::now();
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(Fetch({q->Url("/?act=GetVersion"), "GET", "", false, {}, 2000}).Status, 200);
        EXPECT_EQ(Fetch({q->Url("/?act=GetVersion", true), "GET", "", false, {}, 2000}).Status,
                  200);
    }
    EXPECT_LT(steady_clock::now() - start, seconds(5));
    for (const int fd : stalled)
        ::close(fd);
    EXPECT_EQ(q->Stop(), 0);
}

TEST_F(QuillhostTest, BodiesInFlightShareOneBudget) {
    auto q = Start({{"VELM_QUILLHOST_MAX_BODY_BYTES", "1000"},
                    {"VELM_QUILLHOST_MAX_BODY_BYTES_IN_FLIGHT", "1500"}});
    // A client that announces 1000 bytes and sends none holds its reservation.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(q->Http()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string head =
        "POST /?act=Sign HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(q->Http()) +
        "\r\nContent-Length: 1000\r\n\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    const std::string body(1000, ' ');
    THttpResult r;
    for (int i = 0; i < 100; ++i) {  // until the stalled request has been admitted
        r = Fetch({q->Url("/?act=Sign"), "POST", body, true});
        if (r.Status == 503)
            break;
        std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_EQ(r.Status, 503);
    EXPECT_TRUE(r.Body.starts_with("{\"ErrorCode\":\"4294967295\",\"ErrorMsg\":\"")) << r.Body;
    // Small bodies still fit, and the reservation ends with its connection.
    EXPECT_EQ(Fetch({q->Url("/?act=Sign"), "POST", "{}", true}).Status, 200);
    ::close(fd);
    for (int i = 0; i < 100; ++i) {
        r = Fetch({q->Url("/?act=Sign"), "POST", body, true});
        if (r.Status == 200)
            break;
        std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(q->Stop(), 0);
}

TEST_F(QuillhostTest, ASecondCopyEndsByItselfAndSignalsEndTheService) {
    auto first = Start();
    const std::string ports = test::ReadText(home.Path() + "/ports");
    test::TempDir otherHome;
    TQuillhostProcess second(otherHome.Path(),
                             {{"VELM_QUILLHOST_HTTP_PORT", std::to_string(first->Http())},
                              {"VELM_QUILLHOST_HTTPS_PORT", std::to_string(first->Https())},
                              {"VELM_QUILLHOST_CERT_FILE", certs->File("server.pem")},
                              {"VELM_QUILLHOST_KEY_FILE", certs->File("server.key")}});
    EXPECT_EQ(second.Exited(10000), 1);
    EXPECT_FALSE(fs::exists(otherHome.Path() + "/.velm"));  // nothing logged
    EXPECT_EQ(Fetch({first->Url("/?act=GetVersion")}).Status, 200);
    EXPECT_EQ(first->Stop(SIGINT), 0);

    // Without its TLS files the service serves HTTPS with the pair made for the user.
    TQuillhostProcess own(home.Path(), {});
    ASSERT_TRUE(own.WaitReady());
    EXPECT_NE(own.Https(), 0);
    EXPECT_TRUE(fs::exists(home.Path() + "/data/velm/quillhost/tls/server.pem"));
    EXPECT_EQ(Fetch({own.Url("/?act=GetVersion", true)}).Status, 200);
    EXPECT_EQ(own.Stop(SIGTERM), 0);

    // When not even that pair can be made, it runs on plain HTTP and says so in the log.
    fs::remove_all(home.Path() + "/data/velm/quillhost/tls");
    test::WriteText(home.Path() + "/data/velm/quillhost/tls", "not a folder");
    TQuillhostProcess plain(home.Path(), {});
    ASSERT_TRUE(plain.WaitReady());
    EXPECT_EQ(plain.Https(), 0);
    EXPECT_EQ(Fetch({plain.Url("/?act=GetVersion")}).Status, 200);
    EXPECT_NE(LogText().find("Plain HTTP only"), std::string::npos);
    EXPECT_EQ(plain.Stop(SIGTERM), 0);
}

// Many browsers at once, a new connection per request: no failure, no descriptor left behind.
// scripts and bench/quillhost_load.sh run the same for a minute.
TEST_F(QuillhostTest, LoadWithoutFailuresOrLeaks) {
    auto q = Start();
    const int seconds =
        std::atoi(std::getenv("VELM_QH_LOAD_SECONDS") ? std::getenv("VELM_QH_LOAD_SECONDS") : "10");
    // Warm up so that the descriptors of lazily opened files are counted before the run.
    for (int i = 0; i < 4; ++i)
        Fetch({q->Url("/?act=GetVersion", i % 2)});
    const std::size_t before = q->OpenDescriptors();
    std::atomic<long> ok{0}, failed{0};
    const auto end = steady_clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> clients;
    for (int c = 0; c < 64; ++c) {
        clients.emplace_back([&, c] {
            while (steady_clock::now() < end) {
                const THttpResult r = Fetch({q->Url("/?act=GetVersion", c % 4 == 0)});
                if (r.Code == CURLE_OK && r.Status == 200 &&
                    r.Body == "{\"result\": \"" VELM_PROJECT_VERSION "\"}")
                    ++ok;
                else
                    ++failed;
            }
        });
    }
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(failed, 0);
    EXPECT_GT(ok, 64);
    // Connection threads end once their client has gone.
    std::size_t after = q->OpenDescriptors();
    for (int i = 0; i < 100 && after > before; ++i) {
        std::this_thread::sleep_for(milliseconds(50));
        after = q->OpenDescriptors();
    }
    EXPECT_LE(after, before);
    EXPECT_EQ(q->Stop(), 0);
}

std::string SignRequest(const std::string& params, const std::string& xml) {
    return nlohmann::json{{"Params", params},
                          {"Cert", Base64Encode(test::ReadFixture("gost.der"), true)},
                          {"XMLData", xml}}
        .dump();
}

std::string B64(const std::string& text) {
    return Base64Encode(std::vector<std::uint8_t>(text.begin(), text.end()), false);
}

TEST_F(QuillhostTest, SignsEveryDocThroughTheAdapterLibrary) {
    auto q = Start({}, VELM_QUILLHOST_WITH_ADAPTER);
    const std::string xml =
        "<pack><doc id=\"1\" title='a \"quoted\" name'><stringForSign><![CDATA[YWJj]]>"
        "</stringForSign></doc><sub><doc id=\"2\" isHash=\"1\"><stringForSign><![CDATA[ZGVm]]>"
        "</stringForSign></doc></sub></pack>";
    for (const bool tls : {false, true}) {
        const THttpResult r =
            Fetch({q->Url("/?act=Sign", tls), "POST",
                   SignRequest("PKCS7_SIGN=1;PKCS7_INCLUDE_CERTIFICATE=1", xml), true});
        EXPECT_EQ(r.Status, 200);
        EXPECT_EQ(r.Body, "[{\"id\":\"1\",\"title\":\"a \\\"quoted\\\" name\",\"sign\":\"" +
                              B64("SIGNDATA:abc") +
                              "\"},{\"id\":\"2\",\"isHash\":\"1\",\"sign\":\"" +
                              B64("SIGNHASH:def") + "\"}]");
    }
    // One library and one provider for both requests; the PKCS#7 parameters reached it.
    EXPECT_EQ(AdapterCalls("CreateProvider"), 1u);
    EXPECT_GE(AdapterCalls("SetParam PKCS7_SIGN=1"), 1u);
    EXPECT_GE(AdapterCalls("SetParam PKCS7_INCLUDE_CERTIFICATE=1"), 1u);
    const std::string log = LogText();
    EXPECT_NE(log.find("Params:\r\nPKCS7_SIGN=1;PKCS7_INCLUDE_CERTIFICATE=1\r\n"),
              std::string::npos);
    EXPECT_NE(log.find("Result:\r\n[{\"id\":\"1\""), std::string::npos);

    // A library error: the adapter's message with CR LF line breaks, sent as \n, and its code in
    // the log only.
    q->Stop();
    q = Start({{"VELM_TEST_ADAPTER_FAIL", "SignData"},
               {"VELM_TEST_ADAPTER_CODE", "-2146893816"},
               {"VELM_TEST_ADAPTER_TEXT", "first\nsecond"},
               {"VELM_TEST_ADAPTER_OPERATION", "SignData"}},
              VELM_QUILLHOST_WITH_ADAPTER);
    const THttpResult r = Fetch({q->Url("/?act=Sign"), "POST", SignRequest("", xml), true});
    EXPECT_EQ(r.Body,
              "{\"ErrorCode\":\"4294967295\",\"ErrorMsg\":\"Ошибка криптографии. SignData\\n"
              "first\\nsecond\"}");
    EXPECT_NE(LogText().find("first\r\nsecond\r\nErrorCode: -2146893816\r\n"), std::string::npos)
        << LogText();
}

TEST_F(QuillhostTest, TheAdapterLibraryIsUnloadedWhenIdle) {
    // The idle interval is a setting; two seconds stand in for sixty.
    auto q = Start({{"VELM_QUILLHOST_IDLE_RELEASE_MS", "2000"}}, VELM_QUILLHOST_WITH_ADAPTER);
    const std::string body =
        SignRequest("", "<r><doc><stringForSign><![CDATA[YQ==]]></stringForSign></doc></r>");
    const std::string url = q->Url("/?act=Sign");
    EXPECT_EQ(Fetch({url, "POST", body, true}).Status, 200);
    EXPECT_EQ(Fetch({url, "POST", body, true}).Status, 200);  // well within the interval
    EXPECT_EQ(AdapterCalls("CreateProvider"), 1u);
    EXPECT_EQ(AdapterCalls("Unloaded"), 0u);
    for (int i = 0; i < 100 && AdapterCalls("Unloaded") == 0; ++i)
        std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(AdapterCalls("ReleaseLibrary"), 1u);
    EXPECT_EQ(AdapterCalls("Unloaded"), 1u);
    EXPECT_EQ(Fetch({url, "POST", body, true}).Status, 200);  // loads it again
    EXPECT_EQ(AdapterCalls("CreateProvider"), 2u);
    EXPECT_EQ(q->Stop(), 0);
    EXPECT_EQ(AdapterCalls("Unloaded"), 2u);  // released at the end of the program
}

TEST_F(QuillhostTest, KeyPairsAndTheCertificateListFromTheSoftwareStore) {
    test::WriteText(
        home.Path() + "/config/velm/quillhost/providers.conf",
        test::SoftProviderConfig("Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider"));
    auto q = Start({PasswordFile("*=пароль\n")});
    THttpResult r = Fetch({q->Url("/?act=GenerateKeys"), "POST",
                           R"({"serialNumber":"","params":"","certAttrs":"CN=Иванов;O=Бюджет",)"
                           R"("enhancedKeyUsage":"1.3.6.1.5.5.7.3.2","exportable":true})",
                           true});
    EXPECT_EQ(r.Status, 200);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        r.Body, m,
        std::regex(
            R"(\{"result": "request_id=;request=([A-Za-z0-9+/=]+);keyContainer=(VELM-[0-9A-F-]{36});"\})")))
        << r.Body;
    const std::vector<std::uint8_t> der = Base64Decode(m[1].str());
    test::WriteText(home.Path() + "/req.der", std::string(der.begin(), der.end()));
    int status = -1;
    const std::string text =
        test::Run(test::OpenSsl() + " req " + test::Engine() + " -inform DER -in " + home.Path() +
                      "/req.der -verify -noout -subject 2>&1",
                  &status);
    EXPECT_EQ(status, 0) << text;
    EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
    EXPECT_TRUE(fs::exists(home.Path() + "/data/velm/KeyContainers/" + m[2].str()));

    // Renewal: DER only, and the CSP the issuer's signing tool asks for (VIPNET here) must be
    // installed.
    const auto renew = [&](const std::string& cert) {
        return Fetch({q->Url("/?act=ReGenerateKeys"), "POST",
                      nlohmann::json{{"params", ""},
                                     {"issuer", ""},
                                     {"serialNumber", ""},
                                     {"exportable", false},
                                     {"cert", cert}}
                          .dump(),
                      true})
            .Body;
    };
    const std::string gost = Base64Encode(test::ReadFixture("gost.der"), false);
    EXPECT_TRUE(
        renew(B64(test::ReadText(test::FixturePath("gost.pem")))).starts_with("{\"ErrorCode\":\""));
    EXPECT_EQ(renew(gost),
              "{\"ErrorCode\":\"4294967295\",\"ErrorMsg\":\"Необходимый криптопровайдер не "
              "установлен\"}");
    test::WriteText(home.Path() + "/config/velm/quillhost/providers.conf",
                    test::SoftProviderConfig("Infotecs Cryptographic Service Provider", 2));
    const std::string renewed = renew(gost);
    EXPECT_TRUE(renewed.starts_with("{\"result\": \"request_id=;request=")) << renewed;

    // The personal store: one certificate, DER in Base64 on one line.
    const std::string storeFolder = home.Path() + "/data/velm/SystemCertificates/MY";
    fs::create_directories(storeFolder);
    std::string thumbprint =
        test::Run(test::OpenSsl() + " x509 -inform DER -in " + test::FixturePath("gost.der") +
                  " -noout -fingerprint -sha1");
    thumbprint = std::regex_replace(thumbprint, std::regex("^.*=|:|\\s"), "");
    fs::copy_file(test::FixturePath("gost.der"), storeFolder + "/" + thumbprint + ".cer");
    r = Fetch({q->Url("/?act=getSystemCertificates")});
    EXPECT_EQ(r.Body, "[\"" + Base64Encode(test::ReadFixture("gost.der"), false) + "\"]");
}

// The whole path with the crypto adapter library beside the program: a key pair made through
// the service, a certificate issued for it by the fixture CA, then a signature through the
// service that openssl verifies.
TEST_F(QuillhostTest, SignatureOfTheAdapterLibraryVerifiesWithOpenssl) {
    test::WriteText(
        home.Path() + "/config/velm/quillhost/providers.conf",
        test::SoftProviderConfig("Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider"));
    auto q = Start({PasswordFile("*=пароль\n")});
    THttpResult r = Fetch({q->Url("/?act=GenerateKeys", true), "POST",
                           R"({"serialNumber":"","params":"","certAttrs":"CN=Подписант",)"
                           R"("enhancedKeyUsage":"","exportable":false})",
                           true});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.Body, m, std::regex("request=([A-Za-z0-9+/=]+);"))) << r.Body;
    const std::vector<std::uint8_t> request = Base64Decode(m[1].str());
    const std::string dir = home.Path();
    // The new key lies encrypted under the password (the file's "*" line): openssl opens it with
    // that password only.
    std::smatch c;
    ASSERT_TRUE(std::regex_search(r.Body, c, std::regex("keyContainer=(VELM-[0-9A-F-]+)")));
    const std::string keyFile = dir + "/data/velm/KeyContainers/" + c[1].str() + "/exchange.key";
    EXPECT_EQ(test::ReadText(keyFile).find("BEGIN PRIVATE KEY"), std::string::npos);
    const std::string asn1 = test::Run("sed -n '/-----BEGIN/,$p' " + keyFile + " | " +
                                       test::OpenSsl() + " asn1parse 2>&1");
    EXPECT_NE(asn1.find(":PBES2"), std::string::npos) << asn1;
    int opened = -1;
    test::Run(test::OpenSsl() + " pkey " + test::Engine() + " -in " + keyFile +
                  " -passin pass:пароль -noout 2>&1",
              &opened);
    EXPECT_EQ(opened, 0);
    test::Run(test::OpenSsl() + " pkey " + test::Engine() + " -in " + keyFile +
                  " -passin pass:другой -noout 2>&1",
              &opened);
    EXPECT_NE(opened, 0);
    test::WriteText(dir + "/req.der", std::string(request.begin(), request.end()));
    int status = -1;
    std::string out = test::Run(
        test::OpenSsl() + " x509 " + test::Engine() + " -req -inform DER -in " + dir +
            "/req.der -CA " + test::FixturePath("ca.pem") + " -CAkey " +
            test::FixturePath("ca.key") +
            " -md_gost94 -set_serial 0x5151 -days 30 -outform DER -out " + dir + "/signer.der 2>&1",
        &status);
    ASSERT_EQ(status, 0) << out;
    std::string thumbprint = test::Run(test::OpenSsl() + " x509 -inform DER -in " + dir +
                                       "/signer.der -noout -fingerprint -sha1");
    thumbprint = std::regex_replace(thumbprint, std::regex("^.*=|:|\\s"), "");
    const std::string store = dir + "/data/velm/SystemCertificates/MY";
    fs::create_directories(store);
    fs::copy_file(dir + "/signer.der", store + "/" + thumbprint + ".cer");
    const std::string der = test::ReadText(dir + "/signer.der");
    const std::string certB64 =
        Base64Encode(std::vector<std::uint8_t>(der.begin(), der.end()), false);
    EXPECT_EQ(Fetch({q->Url("/?act=getSystemCertificates")}).Body, "[\"" + certB64 + "\"]");

    const std::string document = "Платёжное поручение № 1";
    r = Fetch({q->Url("/?act=Sign", true), "POST",
               nlohmann::json{{"Params", "PKCS7_SIGN=1;PKCS7_INCLUDE_CERTIFICATE=1"},
                              {"Cert", certB64},
                              {"XMLData", "<docs><doc id=\"7\"><stringForSign><![CDATA[" +
                                              B64(document) + "]]></stringForSign></doc></docs>"}}
                   .dump(),
               true});
    ASSERT_TRUE(std::regex_match(r.Body, m,
                                 std::regex(R"re(\[\{"id":"7","sign":"([A-Za-z0-9+/=]+)"\}\])re")))
        << r.Body;
    const std::vector<std::uint8_t> signature = Base64Decode(m[1].str());
    test::WriteText(dir + "/sig.der", std::string(signature.begin(), signature.end()));
    test::WriteText(dir + "/document.txt", document);
    out =
        test::Run(test::OpenSsl() + " cms " + test::Engine() + " -verify -binary -inform DER -in " +
                      dir + "/sig.der -content " + dir + "/document.txt -CAfile " +
                      test::FixturePath("ca.pem") + " -purpose any -out /dev/null 2>&1",
                  &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Verification successful"), std::string::npos) << out;
    // Another document does not verify with it.
    test::WriteText(dir + "/document.txt", document + ".");
    test::Run(test::OpenSsl() + " cms " + test::Engine() + " -verify -binary -inform DER -in " +
                  dir + "/sig.der -content " + dir + "/document.txt -CAfile " +
                  test::FixturePath("ca.pem") + " -purpose any -out /dev/null 2>&1",
              &status);
    EXPECT_NE(status, 0);
    EXPECT_EQ(q->Stop(), 0);
}

// The certificate's thumbprint, after putting it into the user's store MY.
std::string AddToMy(const std::string& home, const TBytes& der) {
    const std::string file = home + "/added.der";
    test::WriteText(file, std::string(der.begin(), der.end()));
    std::string thumbprint =
        test::Run(test::OpenSsl() + " x509 -inform DER -in " + file + " -noout -fingerprint -sha1");
    thumbprint = std::regex_replace(thumbprint, std::regex("^.*=|:|\\s"), "");
    const std::string store = home + "/data/velm/SystemCertificates/MY";
    fs::create_directories(store);
    fs::copy_file(file, store + "/" + thumbprint + ".cer", fs::copy_options::overwrite_existing);
    return thumbprint;
}

// Without a display nobody can answer: a protected key signs and a key is created only with the
// password file of unattended use, which must be readable by the user alone; an old key without
// a password still signs, with one warning in the log.
TEST_F(QuillhostTest, WithoutADisplayOnlyThePasswordFileAnswers) {
    const std::string provider = "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider";
    test::WriteText(home.Path() + "/config/velm/quillhost/providers.conf",
                    test::SoftProviderConfig(provider));
    // A container of an earlier version: its key unencrypted.
    ::setenv("XDG_DATA_HOME", (home.Path() + "/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.Path() + "/config").c_str(), 1);
    const TBytes old =
        test::IssueCertificateForNewContainer(home.Path(), provider, "OLD", "Старый");
    AddToMy(home.Path(), old);
    const std::string certB64 = Base64Encode(old, false);
    const auto sign = [&](TQuillhostProcess& q) {
        return Fetch({q.Url("/?act=Sign"), "POST",
                      nlohmann::json{{"Params", "PKCS7_SIGN=1"},
                                     {"Cert", certB64},
                                     {"XMLData", "<docs><doc><stringForSign>" + B64("текст") +
                                                     "</stringForSign></doc></docs>"}}
                          .dump(),
                      true})
            .Body;
    };
    const auto generate = [&](TQuillhostProcess& q) {
        return Fetch({q.Url("/?act=GenerateKeys"), "POST",
                      R"({"serialNumber":"","params":"","certAttrs":"CN=Новый",)"
                      R"("enhancedKeyUsage":"","exportable":false})",
                      true})
            .Body;
    };
    const std::string notAuthenticated = "{\"ErrorCode\":\"2148532335\"";  // 0x8010006F
    const std::string wrongPassword = "{\"ErrorCode\":\"2148532331\"";     // 0x8010006B

    // No password file: the old key signs (one warning per container), nothing is created.
    auto q = Start();
    EXPECT_TRUE(sign(*q).starts_with("[{\"sign\":\"")) << sign(*q);
    std::string body = generate(*q);
    EXPECT_TRUE(body.starts_with(notAuthenticated)) << body;
    EXPECT_NE(body.find("без экрана"), std::string::npos) << body;
    EXPECT_FALSE(fs::exists(home.Path() + "/data/velm/KeyContainers") &&
                 std::distance(fs::directory_iterator(home.Path() + "/data/velm/KeyContainers"),
                               fs::directory_iterator()) > 1);
    std::string log = LogText();
    std::size_t warnings = 0;
    for (std::size_t at = 0; (at = log.find("has no password", at)) != std::string::npos; ++at)
        ++warnings;
    EXPECT_EQ(warnings, 1u);

    // Protected (as certstore protect does it): now the key needs the password.
    const TSecret oldPassword("старый");
    softkey::SetContainerPassword("OLD", nullptr, oldPassword);
    body = sign(*q);
    EXPECT_TRUE(body.starts_with(notAuthenticated)) << body;
    q->Stop();
    EXPECT_NE(LogText().find("No display: requests that need the user's answer"),
              std::string::npos);

    // A password file that others may read is refused as a whole.
    q = Start({PasswordFile("*=общий\nOLD=старый\n",
                            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read)});
    for (const std::string& refused : {sign(*q), generate(*q)}) {
        EXPECT_TRUE(refused.starts_with(notAuthenticated)) << refused;
        EXPECT_NE(refused.find("0600"), std::string::npos) << refused;
    }
    // Mode 0600: the container's own line signs, the "*" line makes a new protected key.
    PasswordFile("*=общий\nOLD=старый\n");
    body = sign(*q);
    EXPECT_TRUE(body.starts_with("[{\"sign\":\"")) << body;
    body = generate(*q);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(body, m, std::regex("keyContainer=(VELM-[0-9A-F-]+)"))) << body;
    const TSecret common("общий");
    EXPECT_TRUE(softkey::IsKeyEncrypted(m[1].str(), capi::AT_KEYEXCHANGE));
    EVP_PKEY* created = softkey::LoadPrivateKey(m[1].str(), capi::AT_KEYEXCHANGE, {}, &common);
    EXPECT_NE(created, nullptr);
    EVP_PKEY_free(created);
    // A wrong password in the file; no line for the container and no "*" line.
    PasswordFile("*=общий\nOLD=неверный\n");
    body = sign(*q);
    EXPECT_TRUE(body.starts_with(wrongPassword)) << body;
    PasswordFile("OTHER=старый\n");
    body = sign(*q);
    EXPECT_TRUE(body.starts_with(notAuthenticated)) << body;
    // Nothing of the passwords reaches the log.
    log = LogText();
    for (const char* secret : {"старый", "общий", "неверный"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(q->Stop(), 0);
}

// Keys on GOST tokens (the token stand-in): certificates made by the crypto adapter tests'
// script with its CRL and time-stamp stand-ins, their keys only on the tokens, the PIN from the
// password file of the headless program.
class QuillhostTokenTest : public QuillhostTest {
  protected:
    static void SetUpTestSuite() {
        QuillhostTest::SetUpTestSuite();
        world = new test::TempDir;
        crl = new test::AppServerProcess(VELM_CRLSERVER_PATH);
        crl->Start({"--dir", world->Path() + "/crl"});
        int status = -1;
        const std::string made = test::Run(std::string(VELM_ADAPTER_FIXTURES) + "/make-certs.sh " +
                                               world->Path() + "/certs " + VELM_GOST_ENGINE +
                                               " http://127.0.0.1:" + std::to_string(crl->Port()) +
                                               " " + world->Path() + "/crl 2>&1",
                                           &status);
        ASSERT_EQ(status, 0) << made;
        tsa = new test::AppServerProcess(VELM_TSASERVER_PATH);
        tsa->Start({"--cert", Certs("tsa.pem"), "--key", Certs("tsa.key")});
    }
    static void TearDownTestSuite() {
        delete tsa;
        delete crl;
        delete world;
        QuillhostTest::TearDownTestSuite();
    }
    static std::string Certs(const std::string& name) { return world->Path() + "/certs/" + name; }
    static TBytes FileBytes(const std::string& path) {
        const std::string text = test::ReadText(path);
        return TBytes(text.begin(), text.end());
    }
    static std::string CertB64(const std::string& name) {
        return Base64Encode(FileBytes(Certs(name + ".der")), false);
    }
    void SetUp() override {
        tokens = home.Path() + "/tokens";
        test::WriteText(home.Path() + "/config/velm/quillhost/providers.conf",
                        test::TokenProviderConfig("GOST token", test::TokenModulePath()));
        // The CA for the certificate path of CAdES-X Long Type 1.
        Certstore("import " + Certs("ca.pem") + " --store ROOT");
        pins = home.Path() + "/pins";
        test::WriteText(pins, "Бухгалтерия=1111\nКазначейство=2222\n");
        fs::permissions(pins, fs::perms::owner_read | fs::perms::owner_write);
    }
    void Certstore(const std::string& arguments) const {
        int status = -1;
        const std::string out =
            test::Run("XDG_DATA_HOME=" + home.Path() + "/data XDG_CONFIG_HOME=" + home.Path() +
                          "/config " + VELM_CERTSTORE_TOOL + " " + arguments + " 2>&1",
                      &status);
        ASSERT_EQ(status, 0) << arguments << ": " << out;
    }
    std::unique_ptr<TQuillhostProcess> StartWithTokens() {
        return Start({{"VELM_P11TOKEN_DIR", tokens},
                      {"VELM_QUILLHOST_PASSWORD_FILE", pins},
                      {"DISPLAY", ""},
                      {"WAYLAND_DISPLAY", ""}});
    }
    THttpResult Sign(const TQuillhostProcess& q, const std::string& params, const std::string& cert,
                     const std::string& document) const {
        return Fetch(
            {q.Url("/?act=Sign", true),
             "POST",
             nlohmann::json{{"Params", params},
                            {"Cert", CertB64(cert)},
                            {"XMLData", "<docs><doc id=\"1\"><stringForSign><![CDATA[" +
                                            B64(document) + "]]></stringForSign></doc></docs>"}}
                 .dump(),
             true,
             {},
             60000});
    }
    // `openssl cms -verify` of the one signature of a Sign answer; its output, status in `status`.
    std::string Verify(const THttpResult& r, const std::string& document, bool cades,
                       int& status) const {
        std::smatch m;
        if (!std::regex_match(r.Body, m,
                              std::regex(R"re(\[\{"id":"1","sign":"([A-Za-z0-9+/=]+)"\}\])re"))) {
            status = -1;
            return r.Body;
        }
        const std::vector<std::uint8_t> sig = Base64Decode(m[1].str());
        test::WriteText(home.Path() + "/sig.der", std::string(sig.begin(), sig.end()));
        test::WriteText(home.Path() + "/document.txt", document);
        return test::Run(test::OpenSsl() + " cms " + test::Engine() +
                             " -verify -binary -inform DER -in " + home.Path() +
                             "/sig.der -content " + home.Path() + "/document.txt -CAfile " +
                             Certs("ca.pem") + " -purpose any " + (cades ? "-cades " : "") +
                             "-out /dev/null 2>&1",
                         &status);
    }
    static std::string ErrorCode(const THttpResult& r) {
        std::smatch m;
        return std::regex_search(r.Body, m, std::regex(R"re("ErrorCode":"(\d+)")re")) ? m[1].str()
                                                                                      : r.Body;
    }

    static inline test::TempDir* world = nullptr;
    static inline test::AppServerProcess* crl = nullptr;
    static inline test::AppServerProcess* tsa = nullptr;
    std::string tokens, pins;
};

TEST_F(QuillhostTokenTest, TokenCertificatesAreListedAndSignInEveryFormat) {
    test::TTestToken t2001(tokens, 0, "Бухгалтерия", "B-2001", "1111");
    t2001.AddKeyPair(Certs("g2001.key"), FileBytes(Certs("g2001.der")), {0x20, 0x01});
    test::TTestToken t256(tokens, 1, "Казначейство", "K-256", "2222");
    t256.AddKeyPair(Certs("g256.key"), FileBytes(Certs("g256.der")), {0x02, 0x56});
    auto q = StartWithTokens();
    // Only a token provider is configured.
    EXPECT_EQ(Fetch({q->Url("/?act=test")}).Body, "{\"result\": \"ok\"}");
    EXPECT_EQ(Fetch({q->Url("/?act=getSystemCertificates")}).Body,
              "[\"" + CertB64("g2001") + "\",\"" + CertB64("g256") + "\"]");
    const struct {
        std::string params;
        bool cades;
    } formats[] = {
        {"PKCS7_SIGN=1;PKCS7_INCLUDE_CERTIFICATE=1", false},
        {"CADES_SIGN_TYPE=CADES_BES", true},
        {"CADES_SIGN_TYPE=CADES_X_LONG_TYPE_1;CADES_TIME_STAMP_SERVER=" + tsa->Url("/tsp"), true},
    };
    const struct {
        const char* cert;
        const char* hash;
    } keys[] = {{"g2001", "1.2.643.2.2.9"}, {"g256", "1.2.643.7.1.1.2.2"}};
    for (const auto& [cert, hash] : keys) {
        for (const auto& f : formats) {
            SCOPED_TRACE(std::string(cert) + " " + f.params);
            const std::string document = std::string("Заявка на кассовый расход ") + cert;
            const THttpResult r = Sign(*q, f.params + ";HASH_ALG_ID=" + hash, cert, document);
            int status = -1;
            const std::string out = Verify(r, document, f.cades, status);
            EXPECT_EQ(status, 0) << out;
            Verify(r, document + ".", f.cades, status);
            EXPECT_NE(status, 0);
        }
    }
    // The private keys never left the tokens: no key container was made.
    EXPECT_FALSE(fs::exists(home.Path() + "/data/velm/KeyContainers"));
    EXPECT_EQ(q->Stop(), 0);
}

TEST_F(QuillhostTokenTest, WrongAndLockedPinsAndATokenPulledOutBetweenRequests) {
    test::TTestToken wrong(tokens, 0, "Бухгалтерия", "B-2001", "9999");  // the file says 1111
    wrong.AddKeyPair(Certs("g2001.key"), FileBytes(Certs("g2001.der")), {0x01});
    test::TTestToken locked(tokens, 1, "Казначейство", "K-256", "2222");
    locked.AddKeyPair(Certs("g256.key"), FileBytes(Certs("g256.der")), {0x02});
    test::WriteText(locked.Dir() + "/pin-fails", "10\n");
    test::TTestToken unknown(tokens, 2, "Склад", "S-512", "3333");  // not in the file
    unknown.AddKeyPair(Certs("g512.key"), FileBytes(Certs("g512.der")), {0x03});
    auto q = StartWithTokens();
    const std::string pkcs7 = "PKCS7_SIGN=1;PKCS7_INCLUDE_CERTIFICATE=1";

    // A wrong PIN: refused with the count the token reports now.
    THttpResult r = Sign(*q, pkcs7, "g2001", "a");
    EXPECT_EQ(ErrorCode(r), std::to_string(0x8010006Bu)) << r.Body;
    EXPECT_NE(r.Body.find("осталось мало попыток"), std::string::npos) << r.Body;
    EXPECT_EQ(wrong.PinFails(), 1);
    // A locked PIN: a clear error, and no PIN is tried.
    r = Sign(*q, pkcs7, "g256", "a");
    EXPECT_EQ(ErrorCode(r), std::to_string(0x8010006Cu)) << r.Body;
    EXPECT_NE(r.Body.find("заблокирован"), std::string::npos) << r.Body;
    EXPECT_EQ(locked.PinFails(), 10);
    // Nobody to type the PIN and none in the file.
    r = Sign(*q, pkcs7, "g512", "a");
    EXPECT_EQ(ErrorCode(r), std::to_string(0x8010006Fu)) << r.Body;
    EXPECT_EQ(unknown.PinFails(), 0);

    // The right PIN in the file signs; the token pulled out is named; put back, it signs again.
    test::WriteText(wrong.Dir() + "/token.conf", "label=Бухгалтерия\nserial=B-2001\npin=1111\n");
    int status = -1;
    EXPECT_EQ((Verify(Sign(*q, pkcs7, "g2001", "b"), "b", false, status), status), 0);
    EXPECT_EQ(wrong.PinFails(), 0);
    wrong.Remove();
    r = Sign(*q, pkcs7, "g2001", "c");
    EXPECT_EQ(ErrorCode(r), std::to_string(0x8010000Cu)) << r.Body;
    EXPECT_NE(r.Body.find("Вставьте токен «Бухгалтерия»"), std::string::npos) << r.Body;
    wrong.Insert();
    const std::string out = Verify(Sign(*q, pkcs7, "g2001", "d"), "d", false, status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(q->Stop(), 0);
}

// A key pair made on the token through GenerateKeys, its certificate issued by the CA from the
// request, written onto the token by certstore, then signing with it.
TEST_F(QuillhostTokenTest, GenerateKeysOnTheTokenImportTheCertificateThenSign) {
    test::WriteText(
        home.Path() + "/config/velm/quillhost/providers.conf",
        test::TokenProviderConfig("Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider",
                                  test::TokenModulePath()));
    test::TTestToken token(tokens, 0, "Бухгалтерия", "B-2001", "1111");
    auto q = StartWithTokens();
    THttpResult r = Fetch({q->Url("/?act=GenerateKeys", true), "POST",
                           R"({"serialNumber":"","params":"","certAttrs":"CN=Подписант на токене",)"
                           R"("enhancedKeyUsage":"","exportable":true})",
                           true});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        r.Body, m, std::regex("request=([A-Za-z0-9+/=]+);keyContainer=(VELM-[0-9A-F-]{36});")))
        << r.Body;
    const std::string container = m[2].str();
    const std::vector<std::uint8_t> request = Base64Decode(m[1].str());
    const std::string dir = home.Path();
    test::WriteText(dir + "/req.der", std::string(request.begin(), request.end()));
    int status = -1;
    std::string out = test::Run(test::OpenSsl() + " req " + test::Engine() + " -inform DER -in " +
                                    dir + "/req.der -verify -noout 2>&1",
                                &status);
    EXPECT_EQ(status, 0) << out;
    // The key pair is on the token, named by the container; nothing went to the software store.
    EXPECT_FALSE(fs::exists(dir + "/data/velm/KeyContainers"));
    const std::string certstore = "VELM_P11TOKEN_DIR=" + tokens + " XDG_DATA_HOME=" + dir +
                                  "/data XDG_CONFIG_HOME=" + dir + "/config " + VELM_CERTSTORE_TOOL;
    out = test::Run(certstore + " tokens 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("public key  ID "), std::string::npos) << out;
    EXPECT_NE(out.find("\"" + container + "\""), std::string::npos) << out;
    EXPECT_EQ(out.find("container \\\\.\\"), std::string::npos) << out;  // no certificate yet

    out = test::Run(test::OpenSsl() + " x509 " + test::Engine() + " -req -inform DER -in " + dir +
                        "/req.der -CA " + Certs("ca.pem") + " -CAkey " + Certs("ca.key") +
                        " -md_gost12_256 -set_serial 0x7777 -days 5 -outform DER -out " + dir +
                        "/issued.der 2>&1",
                    &status);
    ASSERT_EQ(status, 0) << out;
    out = test::Run(certstore + " import " + dir + "/issued.der 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("written onto the token \"Бухгалтерия\" (B-2001)"), std::string::npos)
        << out;
    out = test::Run(certstore + " tokens 2>&1", &status);
    EXPECT_NE(out.find("certificate  ID "), std::string::npos) << out;
    EXPECT_NE(out.find("container \\\\.\\Бухгалтерия B-2001\\"), std::string::npos) << out;

    const std::string issued = Base64Encode(FileBytes(dir + "/issued.der"), false);
    EXPECT_EQ(Fetch({q->Url("/?act=getSystemCertificates")}).Body, "[\"" + issued + "\"]");
    r = Fetch({q->Url("/?act=Sign", true), "POST",
               nlohmann::json{{"Params", "CADES_SIGN_TYPE=CADES_BES"},
                              {"Cert", issued},
                              {"XMLData", "<docs><doc id=\"1\"><stringForSign><![CDATA[" +
                                              B64("док") + "]]></stringForSign></doc></docs>"}}
                   .dump(),
               true});
    out = Verify(r, "док", true, status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(q->Stop(), 0);
}

}  // namespace
}  // namespace velm
