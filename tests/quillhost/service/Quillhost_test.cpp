// The quillhost program as a browser and local tools meet it: real processes on ephemeral
// loopback ports, plain HTTP and TLS with a throwaway certificate, real log files.
// A CRL fixture is signed with the GOST engine's digest, an interface OpenSSL 3 marks deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <curl/curl.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "codec/Base64.h"
#include "quillhost/wcrypto/CApi.h"
#include "quillhost/wcrypto/Secret.h"
#include "quillhost/wcrypto/SoftKeyStore.h"
#include "tests/quillhost/TestSupport.h"
#include "tests/quillhost/TokenSupport.h"
#include "tests/quillhost/adapter/AdapterWorld.h"
#include "tests/support/AppServerProcess.h"
#include "tests/support/TempDir.h"

// The test's own environment, copied into every quillhost it starts, except the names the test
// sets itself.
extern char** environ;

namespace velm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// One curl exchange. Code is curl's transfer result, separate from Status, which stays 0 when no
// answer arrived. Headers keep repeated names, with the names exactly as the service sent them.
struct THttpResult {
    long Status = 0;
    std::string Body;
    std::multimap<std::string, std::string> Headers;
    CURLcode Code = CURLE_OK;
    bool Has(const std::string& name) const { return Headers.count(name) > 0; }
    // Returns an empty string both for a missing header and for an empty one; Has tells the two
    // apart.
    std::string Header(const std::string& name) const {
        const auto it = Headers.find(name);
        return it == Headers.end() ? std::string() : it->second;
    }
};

// One request to send. SendBody tells an empty body that is sent (Content-Length 0) apart from no
// body at all.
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

// curl body callback: returning s*n tells curl every byte was taken; any other count would abort
// the transfer.
size_t AppendBody(char* p, size_t s, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, s * n);
    return s * n;
}

// curl header callback, called once per raw header line. Lines without a colon, such as the status
// line and the blank line ending the head, are skipped; leading blanks and the trailing CR LF are
// cut from the value.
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

// Each call uses a new handle and forbids reuse, so every request gets a connection of its own, as
// the service's "Connection: close" answers expect.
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
        // The explicit size lets bodies with zero bytes pass whole; call.Body outlives the
        // transfer, since perform runs before Fetch returns.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.Body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(call.Body.size()));
    }
    curl_slist* headers = nullptr;
    for (const auto& h : call.Headers)
        headers = curl_slist_append(headers, h.c_str());
    // An empty "Expect:" keeps curl from adding "Expect: 100-continue" and waiting for an interim
    // answer before sending larger bodies.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.Body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, AddHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.Headers);
    result.Code = curl_easy_perform(curl);
    // Asked even after a failed transfer; Status then stays 0.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.Status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return result;
}

// A raw connection to the port on 127.0.0.1 or ::1; -1 when it fails.
int ConnectTo(int port, bool v6 = false) {
    // SOCK_CLOEXEC keeps these test connections out of any quillhost forked later.
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc = -1;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        a.sin6_addr = in6addr_loopback;
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Everything the service sends until it closes (or `timeoutMs` passes).
std::string ReadAll(int fd, int timeoutMs = 10000) {
    // SO_RCVTIMEO bounds each recv, not the whole read: the loop ends when the service closes (0)
    // or when one wait times out or fails (-1).
    timeval t{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

// Sends the bytes on a new connection and returns the answer.
std::string Exchange(int port, const std::string& bytes) {
    const int fd = ConnectTo(port);
    EXPECT_GE(fd, 0);
    for (std::size_t sent = 0; sent < bytes.size();) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;  // the service may refuse before reading it all
        sent += static_cast<std::size_t>(n);
    }
    const std::string answer = ReadAll(fd);
    ::close(fd);
    return answer;
}

int StatusOf(const std::string& answer) {
    // "HTTP/1.1 " is nine characters, so atoi reads the status code that follows; an empty answer
    // or another version gives 0.
    return answer.starts_with("HTTP/1.1 ") ? std::atoi(answer.c_str() + 9) : 0;
}

// One running quillhost with its own profile, settings and ports.
class TQuillhostProcess {
  public:
    // `runAs`: another user id to run the program as (the test runs as root then).
    TQuillhostProcess(const std::string& home, std::map<std::string, std::string> env,
                      std::string program = VELM_QUILLHOST_PATH, uid_t runAs = 0)
        : FHome(home) {
        // emplace adds nothing for a name the caller already gave, so the caller's values win over
        // these defaults.
        env.emplace("HOME", home);
        env.emplace("USERPROFILE", home);
        env.emplace("XDG_CONFIG_HOME", home + "/config");
        env.emplace("XDG_DATA_HOME", home + "/data");
        env.emplace("XDG_RUNTIME_DIR", home + "/run");
        // Port 0 lets the service take free ephemeral ports and report them in the ports file,
        // which WaitReady reads.
        env.emplace("VELM_QUILLHOST_HTTP_PORT", "0");
        env.emplace("VELM_QUILLHOST_HTTPS_PORT", "0");
        env.emplace("VELM_QUILLHOST_PORTS_FILE", home + "/ports");
        // Files that do not exist by default, so a test that gives no TLS pair sees what the
        // service does without one.
        env.emplace("VELM_QUILLHOST_CERT_FILE", home + "/none.pem");
        env.emplace("VELM_QUILLHOST_KEY_FILE", home + "/none.key");
        // The headless program: nobody answers questions here.
        env.emplace("DISPLAY", "");
        env.emplace("WAYLAND_DISPLAY", "");
        fs::create_directories(home + "/run");
        // A ports file left by an earlier run would make WaitReady read stale ports.
        fs::remove(home + "/ports");
        std::vector<std::string> entries;
        // Inherited entries whose name the map overrides are dropped, so no name appears twice in
        // the new environment.
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            if (!env.count(entry.substr(0, entry.find('='))))
                entries.push_back(entry);
        }
        for (const auto& [name, value] : env)
            entries.push_back(name + "=" + value);
        // envp points into the strings of entries; both stay alive in the child until execve
        // copies them.
        std::vector<char*> envp;
        for (auto& e : entries)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string errors = home + "/stderr";
        // In the child: stderr goes to home/stderr, groups, group and user are dropped in that
        // order (setuid last, since setgid needs the rights it takes away), then the program runs.
        // Exit 126 means the user could not be changed and 127 that exec failed.
        FPid = ::fork();
        if (FPid == 0) {
            // O_CLOEXEC closes only this descriptor at exec; the dup2 copy on STDERR_FILENO
            // carries no such flag and survives.
            const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (err >= 0)
                ::dup2(err, STDERR_FILENO);
            // The group id is set to the same number as the user id.
            if (runAs != 0 &&
                (::setgroups(0, nullptr) != 0 || ::setgid(runAs) != 0 || ::setuid(runAs) != 0))
                ::_exit(126);
            char* argv[] = {program.data(), nullptr};
            ::execve(program.c_str(), argv, envp.data());
            ::_exit(127);
        }
    }
    // SIGKILL and waitpid end and reap a copy that a test left running, so no process and no ports
    // outlive the test.
    ~TQuillhostProcess() {
        if (FPid > 0) {
            ::kill(FPid, SIGKILL);
            ::waitpid(FPid, nullptr, 0);
        }
    }
    // Waits for the ports file; false when the program ended first.
    bool WaitReady() {
        // Up to 500 tries 10 ms apart, about five seconds. The first non-empty ports file counts;
        // without "https=" FHttps stays 0.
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
            // A program that has already ended will never write the file, so waiting on is
            // pointless.
            if (Exited(0) >= 0)
                return false;
            std::this_thread::sleep_for(milliseconds(10));
        }
        return false;
    }
    // The exit status once the process has ended within `waitMs`; -1 otherwise.
    int Exited(int waitMs) {
        // After the process is reaped, the status is cached and FPid is -1, so later calls return
        // the same value without waiting.
        if (FPid <= 0)
            return FStatus;
        // waitMs / 10 + 1 polls about 10 ms apart; Exited(0) polls once without sleeping, and
        // Exited(10000) polls up to 1001 times.
        for (int i = 0; i <= waitMs / 10; ++i) {
            int status = 0;
            if (::waitpid(FPid, &status, WNOHANG) == FPid) {
                FPid = -1;
                // A normal exit gives its code; a signal gives 128 plus its number, so a kill by
                // SIGKILL shows as 137.
                FStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return FStatus;
            }
            if (waitMs > 0)
                std::this_thread::sleep_for(milliseconds(10));
        }
        return -1;
    }
    // Returns the exit status, or -1 if the program has not ended within ten seconds; the tests
    // expect 0 after SIGTERM or SIGINT.
    int Stop(int signal = SIGTERM) {
        if (FPid > 0)
            ::kill(FPid, signal);
        return Exited(10000);
    }
    pid_t Pid() const { return FPid; }
    // What the program wrote to standard error.
    std::string Errors() const { return test::ReadText(FHome + "/stderr"); }
    int Http() const { return FHttp; }
    int Https() const { return FHttps; }
    std::string Url(const std::string& target, bool tls = false) const {
        return (tls ? "https://127.0.0.1:" + std::to_string(FHttps)
                    : "http://127.0.0.1:" + std::to_string(FHttp)) +
               target;
    }
    // Counts the entries of /proc/<pid>/fd, all open descriptors, sockets and files alike; it
    // needs the process to be running.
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
    // Created once per suite: curl's global state and one throwaway certificate set shared by
    // every test; each test has its own home.
    static void SetUpTestSuite() {
        curl_global_init(CURL_GLOBAL_ALL);
        certDir = new test::TempDir;
        certs = new test::TestCertificates(certDir->Path());
    }
    static void TearDownTestSuite() {
        delete certs;
        delete certDir;
    }
    // The suite's certificate pair and the adapter log are added unless the caller gives them. A
    // failed start is reported but the process is returned anyway, so the test can still look at
    // it.
    std::unique_ptr<TQuillhostProcess> Start(std::map<std::string, std::string> env = {},
                                             const std::string& program = VELM_QUILLHOST_PATH) {
        env.emplace("VELM_QUILLHOST_CERT_FILE", certs->File("server.pem"));
        env.emplace("VELM_QUILLHOST_KEY_FILE", certs->File("server.key"));
        env.emplace("VELM_TEST_ADAPTER_LOG", AdapterLog());
        auto p = std::make_unique<TQuillhostProcess>(home.Path(), env, program);
        EXPECT_TRUE(p->WaitReady());
        return p;
    }
    // Joins every file of the log folder in directory order; empty when the service has not logged
    // yet.
    std::string LogText() const {
        std::string text;
        if (!fs::exists(home.Path() + "/.velm/quillhost/logs"))
            return text;
        for (const auto& e : fs::directory_iterator(home.Path() + "/.velm/quillhost/logs"))
            text += test::ReadText(e.path());
        return text;
    }
    std::string AdapterLog() const { return home.Path() + "/adapter.log"; }
    // How often the adapter's log holds the line.
    std::size_t AdapterCalls(const std::string& line) const {
        // A leading newline is put before the text so the first line matches as well; the match is
        // on the start of a line, so "CreateProvider" also counts "CreateProvider <name>
        // <version>".
        const std::string log = "\n" + test::ReadText(AdapterLog());
        std::size_t n = 0;
        for (std::size_t at = 0; (at = log.find("\n" + line, at)) != std::string::npos; ++at)
            ++n;
        return n;
    }
    // The signer of the fixtures in the user's store MY, linked to a container with its key.
    void PutSignerInStore() const {
        test::PutInMyStore(home.Path() + "/data", test::FixturePath("gost.der"), "VELM-SIGNER",
                           test::FixturePath("gost.key"));
    }
    // Replaces origins.conf with the given line or lines and a final newline.
    void AllowOrigin(const std::string& line) const {
        test::WriteText(home.Path() + "/config/velm/quillhost/origins.conf", line + "\n");
    }
    // The password file of unattended use with these lines and permission bits; the setting
    // that names it.
    std::pair<std::string, std::string> PasswordFile(
        const std::string& lines,
        fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) const {
        // The default mode is 0600, owner read and write only.
        const std::string path = home.Path() + "/passwords";
        test::WriteText(path, lines);
        fs::permissions(path, mode);
        return {"VELM_QUILLHOST_PASSWORD_FILE", path};
    }

    static inline test::TempDir* certDir = nullptr;
    static inline test::TestCertificates* certs = nullptr;
    test::TempDir home;
};

// The Content-Type expected on every JSON answer, with the charset in quotes.
const std::string kJson = "application/json; charset=\"utf-8\"";

// The table shows the rules: the parameter name "act" matches in any case (ACT=GetVersion), but
// the act itself does not, since "sign" answers like no act. PUT and DELETE answer Ok without
// running the act, and so does OPTIONS.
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
    // Every case runs twice, over plain HTTP and then over TLS, on the two ports of the same
    // process.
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
    // With TLS 1.1 offered alone, no cipher is agreed.
    const std::string old = test::Run(connect + " -tls1_1 2>&1");
    EXPECT_NE(old.find("Cipher is (NONE)"), std::string::npos) << old;
    // -msg prints the handshake messages, so a CertificateRequest would show if the service asked
    // for a client certificate.
    const std::string tls12 = test::Run(connect + " -tls1_2 -msg 2>&1");
    EXPECT_NE(tls12.find("Protocol  : TLSv1.2"), std::string::npos) << tls12;
    EXPECT_NE(tls12.find("], ServerHello"), std::string::npos) << tls12;
    EXPECT_EQ(tls12.find("], CertificateRequest"), std::string::npos) << tls12;
    // TLS 1.2 only with ephemeral keys and AEAD: no CBC, no SHA-1 MAC, no static RSA.
    for (const char* weak :
         {"ECDHE-RSA-AES128-SHA", "AES128-GCM-SHA256", "ECDHE-RSA-AES256-SHA384"}) {
        // Each of these is refused: the first uses CBC with a SHA-1 MAC, the second static RSA key
        // exchange, and the third CBC.
        const std::string refused = test::Run(connect + " -tls1_2 -cipher " + weak + " 2>&1");
        EXPECT_NE(refused.find("Cipher is (NONE)"), std::string::npos) << weak << refused;
    }
    const std::string aead =
        test::Run(connect + " -tls1_2 -cipher ECDHE-RSA-AES256-GCM-SHA384 2>&1");
    EXPECT_NE(aead.find("Cipher is ECDHE-RSA-AES256-GCM-SHA384"), std::string::npos) << aead;

    // HEAD gives status 200 and no body.
    const THttpResult head = Fetch({q->Url("/?act=GetVersion"), "HEAD"});
    EXPECT_EQ(head.Status, 200);
    EXPECT_EQ(head.Body, "");

    // A GOST provider makes "test" answer "ok".
    test::WriteText(
        home.Path() + "/config/velm/quillhost/providers.conf",
        test::SoftProviderConfig("Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider"));
    // The provider configuration is read while the process runs: no restart comes between the
    // write and this request.
    EXPECT_EQ(Fetch({q->Url("/?act=test")}).Body, "{\"result\": \"ok\"}");

    // One line per GET, POST or HEAD with the act as given; none for the other methods.
    const std::string log = LogText();
    // The request lines of the log are "<date> <time> >> <act>" with CR LF; the act is captured as
    // given, the empty one included.
    const std::regex line("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d >> ([^\r\n]*)\r\n");
    std::multiset<std::string> acts;
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
        acts.insert((*it)[1]);
    EXPECT_EQ(acts.count("sign"), 2u);
    EXPECT_EQ(acts.count(""), 2u);
    EXPECT_EQ(acts.count("GetVersion"), 5u);  // GET, POST (twice each) and HEAD
    EXPECT_EQ(acts.count("test"), 3u);
    // 20 lines. Each pass logs nine GET and POST requests (OPTIONS, PUT and DELETE none), 18 in
    // all, plus the HEAD and the last "test": for example GetVersion comes twice per pass and once
    // from HEAD, which makes 5.
    EXPECT_EQ(acts.size(), 20u) << log;
    EXPECT_EQ(q->Stop(), 0);
}

// Runs the program built without an adapter library beside it, with a signer in the store so that
// signing reaches the loading of the library.
TEST_F(QuillhostTest, ErrorsAreCompactJsonAnswersWithTheirCodes) {
    PutSignerInStore();
    auto q = Start({}, VELM_QUILLHOST_NO_ADAPTER);
    const std::string cert = Base64Encode(test::ReadFixture("gost.der"), false);
    const auto sign = [&](const std::string& body) {
        return Fetch(
            {q->Url("/?act=Sign"), "POST", body, true, {"Content-Type: application/json"}});
    };
    // No adapter library beside the program: the loader's system error with its code, even for
    // a document without anything to sign.
    THttpResult r = sign(R"({"Params":"","Cert":")" + cert + R"(","XMLData":"<r/>"})");
    // Errors still answer with status 200; the error lives in the body.
    EXPECT_EQ(r.Status, 200);
    EXPECT_TRUE(
        r.Body.starts_with("{\"ErrorCode\":\"126\",\"ErrorMsg\":\"System Error.  Code: 126.\\n"))
        << r.Body;
    EXPECT_EQ(r.Header("Content-Type"), kJson);
    // Broken XML is reported by the XML error, not by the missing library, so the document is
    // parsed before the library is loaded.
    r = sign("{\"Params\":\"\",\"Cert\":\"" + cert + "\",\"XMLData\":\"<a><b></a>\"}");
    EXPECT_TRUE(
        r.Body.starts_with("{\"ErrorCode\":\"4294967295\",\"ErrorMsg\":\"Error loading XML:\\n"))
        << r.Body;
    // Not JSON, invalid UTF-8, a JSON array, a number where text belongs, and a Cert that is not
    // Base64 each get the same two-field error object.
    for (const std::string& body :
         {std::string("not json"), std::string("{\"Params\":\"\xff\"}"), std::string("[]"),
          std::string("{\"Params\":1}"),
          std::string(R"({"Params":"","Cert":"%%%%","XMLData":"<a/>"})")}) {
        r = sign(body);
        EXPECT_EQ(r.Status, 200) << body;
        const auto json = nlohmann::json::parse(r.Body, nullptr, false);
        if (!json.is_object()) {
            ADD_FAILURE() << "not the error answer: " << r.Body.substr(0, 100);
            continue;
        }
        // Exactly two members, both strings: nothing else leaks into the error answer.
        EXPECT_EQ(json.size(), 2u);
        EXPECT_TRUE(json["ErrorCode"].is_string());
        EXPECT_TRUE(json["ErrorMsg"].is_string());
    }
    const std::string log = LogText();
    // The log escapes the CR LF inside the message as \r\n, so one error stays on its lines.
    EXPECT_NE(log.find(" ERROR\r\nError loading XML:\\r\\n"), std::string::npos) << log;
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
    // A Host naming another site is refused before any command runs.
    EXPECT_EQ(r.Status, 403);
    EXPECT_TRUE(r.Body.starts_with("{\"ErrorCode\":\"4294967295\""));
    EXPECT_FALSE(r.Has("Access-Control-Allow-Origin"));
    // "localhost" with the service's own port is accepted as a Host.
    r = Fetch({url, "GET", "", false, {"Host: localhost:" + std::to_string(q->Http())}});
    EXPECT_EQ(r.Status, 200);

    // An allowed origin gets its own origin back, and the private-network grant on pre-flight.
    r = Fetch({url, "GET", "", false, {"Origin: http://127.0.0.1:8080"}});
    // The allowed origin is echoed back exactly, with Vary: Origin so caches keep answers for
    // different origins apart.
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "http://127.0.0.1:8080");
    EXPECT_EQ(r.Header("Vary"), "Origin");
    // A pre-flight of an allowed origin that asks for the private network gets the grant and the
    // plain "Ok" body.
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
        // Refused origins get 403 for GET and pre-flight alike, with no Access-Control header at
        // all, so a browser exposes nothing to the page. The last origin differs from the allowed
        // one only by its trailing slash.
        for (const char* method : {"GET", "OPTIONS"}) {
            r = Fetch({url,
                       method,
                       "",
                       false,
                       {std::string("Origin: ") + origin,
                        "Access-Control-Request-Private-Network: true"}});
            // The allowed origin matches only byte for byte, so the trailing-slash form is refused
            // too.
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
    // Only two GetVersion lines: the localhost Host request and the allowed origin's GET; the
    // refused requests and the OPTIONS pre-flight log none.
    std::size_t commands = 0;
    for (std::size_t at = 0; (at = log.find(">> GetVersion\r\n", at)) != std::string::npos; ++at)
        ++commands;
    EXPECT_EQ(commands, 2u) << log;
}

// Limits lowered for the test: 64 KiB per body and 1.5 seconds each for reading a head and a body.
TEST_F(QuillhostTest, HeadsAndBodiesAreBounded) {
    auto q = Start({{"VELM_QUILLHOST_MAX_BODY_BYTES", "65536"},
                    {"VELM_QUILLHOST_HEAD_TIMEOUT_MS", "1500"},
                    {"VELM_QUILLHOST_BODY_TIMEOUT_MS", "1500"}});
    AllowOrigin("allow http://127.0.0.1:8080");
    // Requests here are written by hand, so each carries a Host line matching the service's own
    // address and port.
    const std::string host = "Host: 127.0.0.1:" + std::to_string(q->Http()) + "\r\n";
    // A POST of Sign with extra header lines; the body follows the blank line unframed, so the
    // fields must say how long it is.
    const auto post = [&](const std::string& fields, const std::string& body) {
        return "POST /?act=Sign HTTP/1.1\r\n" + host + fields + "\r\n" + body;
    };
    // manyLines holds 101 header lines, 102 with Host; bigHead holds 20 lines of about 4 KB, some
    // 80 KB in all, each line under the 8 KB line limit.
    std::string manyLines, bigHead;
    for (int i = 0; i < 101; ++i)
        manyLines += "X-" + std::to_string(i) + ": a\r\n";
    for (int i = 0; i < 20; ++i)
        bigHead += "X-" + std::to_string(i) + ": " + std::string(4000, 'b') + "\r\n";
    // One 7-byte chunk holding {"a":1}, then the zero chunk that ends the body.
    const std::string chunkedJson = "7\r\n{\"a\":1}\r\n0\r\n\r\n";
    // Twenty chunks of 0x1000 = 4096 bytes make 81920 bytes, more than the 65536 allowed.
    std::string bigChunks;
    for (int i = 0; i < 20; ++i)
        bigChunks += "1000\r\n" + std::string(4096, ' ') + "\r\n";
    // Each case pairs a raw request with the status the service must answer; the Origin cases
    // check that the header is compared exactly as sent.
    const struct {
        std::string what, request;
        int status;
    } cases[] = {
        {"request line over 8 KB",
         "GET /?act=" + std::string(9000, 'A') + " HTTP/1.1\r\n" + host + "\r\n", 414},
        {"header line over 8 KB",
         "GET / HTTP/1.1\r\n" + host + "X: " + std::string(9000, 'c') + "\r\n\r\n", 431},
        {"head over 64 KB", "GET / HTTP/1.1\r\n" + host + bigHead + "\r\n", 431},
        {"more than 100 header lines", "GET / HTTP/1.1\r\n" + host + manyLines + "\r\n", 431},
        {"a folded line", "GET / HTTP/1.1\r\n" + host + "X: a\r\n b\r\n\r\n", 400},
        {"HTTP/2.0", "GET / HTTP/2.0\r\n" + host + "\r\n", 505},
        {"Content-Length and chunked",
         post("Content-Length: 7\r\nTransfer-Encoding: chunked\r\n", chunkedJson), 400},
        {"two lengths", post("Content-Length: 7\r\nContent-Length: 7\r\n", "{\"a\":1}"), 400},
        {"an unknown coding", post("Transfer-Encoding: gzip\r\n", ""), 501},
        {"a declared 10 GB", post("Content-Length: 10000000000\r\n", ""), 413},
        {"chunks over the limit", post("Transfer-Encoding: chunked\r\n", bigChunks), 413},
        {"a chunked body", post("Transfer-Encoding: chunked\r\n", chunkedJson), 200},
        {"two Origins",
         "GET / HTTP/1.1\r\n" + host + "Origin: http://127.0.0.1:8080\r\nOrigin: http://a\r\n\r\n",
         400},
        // The Origin's bytes as sent: nothing trimmed or decoded.
        {"the allowed Origin",
         "GET / HTTP/1.1\r\n" + host + "Origin: http://127.0.0.1:8080\r\n\r\n", 200},
        {"Origin with a trailing blank",
         "GET / HTTP/1.1\r\n" + host + "Origin: http://127.0.0.1:8080 \r\n\r\n", 403},
        {"Origin URL-encoded",
         "GET / HTTP/1.1\r\n" + host + "Origin: http%3A%2F%2F127.0.0.1:8080\r\n\r\n", 403},
        {"Origin in other letter case",
         "GET / HTTP/1.1\r\n" + host + "Origin: HTTP://127.0.0.1:8080\r\n\r\n", 403},
    };
    // Every refusal is still a JSON answer that closes the connection.
    for (const auto& c : cases) {
        const std::string answer = Exchange(q->Http(), c.request);
        EXPECT_EQ(StatusOf(answer), c.status) << c.what << "\n" << answer.substr(0, 300);
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << c.what;
        EXPECT_NE(answer.find("\r\n\r\n{\""), std::string::npos) << c.what;  // a JSON answer
    }
    // The chunked body is decoded and reaches the Sign command, which then reports the missing
    // Params field.
    EXPECT_NE(Exchange(q->Http(), post("Transfer-Encoding: chunked\r\n", chunkedJson))
                  .find("The request has no field \\\"Params\\\""),
              std::string::npos);

    // The deadlines hold for the whole head and the whole body, however steadily a client
    // trickles: one line (or a few body bytes) every 300 ms does not keep a connection open.
    const auto trickle = [&](const std::string& start, const std::string& step) {
        // Sends the start, then one step at a time: each round sends the step and waits up to 300
        // ms for an answer. The loop ends when the service answers, when a send fails, or after
        // ten seconds, and it returns the status with the time taken.
        const int fd = ConnectTo(q->Http());
        const auto begin = steady_clock::now();
        ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
        std::string answer;
        while (steady_clock::now() - begin < seconds(10)) {
            pollfd p{fd, POLLIN, 0};
            // A failed send means the service has closed; whatever it sent before closing is still
            // read.
            if (::send(fd, step.data(), step.size(), MSG_NOSIGNAL) <= 0 || ::poll(&p, 1, 300) > 0) {
                answer = ReadAll(fd, 2000);
                break;
            }
        }
        ::close(fd);
        return std::make_pair(StatusOf(answer), steady_clock::now() - begin);
    };
    // Each header line comes well within 1.5 s of the previous one, so only a deadline for the
    // whole head can end this; the answer must come in under four seconds.
    auto [status, took] = trickle("GET / HTTP/1.1\r\n" + host, "X-Slow: 1\r\n");
    EXPECT_EQ(status, 408) << LogText();
    EXPECT_LT(took, milliseconds(4000));
    // Ten body bytes every 300 ms of a declared 60000 would take half an hour; the body deadline
    // must end it with 408.
    std::tie(status, took) = trickle(post("Content-Length: 60000\r\n", ""), "0123456789");
    EXPECT_EQ(status, 408);
    EXPECT_LT(took, milliseconds(4000));

    // Larger than the limit through the library of a local program, and deep JSON within it.
    THttpResult r = Fetch({q->Url("/?act=Sign"), "POST", std::string(200000, '{'), true});
    // 200000 bytes are over the 65536 limit. The answer is checked only when curl finished the
    // transfer, since the service may answer and close before the whole body was sent.
    if (r.Code == CURLE_OK) {
        EXPECT_EQ(r.Status, 413);
        EXPECT_TRUE(r.Body.starts_with("{\"ErrorCode\":\"4294967295\",\"ErrorMsg\":\"")) << r.Body;
    }
    // 60000 bytes fit the size limit, so the refusal comes from the JSON nesting depth.
    r = Fetch({q->Url("/?act=Sign"), "POST", std::string(60000, '['), true});
    EXPECT_EQ(r.Status, 200);
    EXPECT_NE(r.Body.find("nested deeper than 64"), std::string::npos) << r.Body.substr(0, 100);
    EXPECT_EQ(q->Stop(), 0);
}

// Many clients that never finish their requests do not keep the user's own request waiting:
// the service closes the oldest of them to make room.
TEST_F(QuillhostTest, SlowClientsDoNotKeepTheUserOut) {
    // 300 connections, every other one over ::1, each with a head that is never finished.
    auto q = Start();
    std::vector<int> slow;
    // The slow connections are opened and sent their first line one after another, before any real
    // request is made.
    for (int i = 0; i < 300; ++i) {
        const int fd = ConnectTo(q->Http(), i % 2 == 1);
        ASSERT_GE(fd, 0);
        // The head lacks its blank line, so the service waits for more.
        const std::string line = "GET /?act=GetVersion HTTP/1.1\r\nX-Slow: 1\r\n";
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        slow.push_back(fd);
    }
    std::atomic<bool> done{false};
    // Every two seconds (20 × 100 ms) one more header line goes to each slow connection, so none
    // stays idle long enough for a per-line timer to close it.
    std::thread trickler([&] {
        while (!done) {
            for (const int fd : slow)
                ::send(fd, "X-More: 1\r\n", 11, MSG_NOSIGNAL | MSG_DONTWAIT);
            // Sleeping in short steps lets the thread end within 100 ms once done is set.
            for (int i = 0; i < 20 && !done; ++i)
                std::this_thread::sleep_for(milliseconds(100));
        }
    });
    // Half a second for the service to accept and register the slow connections before the real
    // requests.
    std::this_thread::sleep_for(milliseconds(500));
    for (int i = 0; i < 10; ++i) {
        // Ten requests, alternating plain and TLS, each with a two-second timeout: room must be
        // made for them, not found by waiting.
        const THttpResult r =
            Fetch({q->Url("/?act=GetVersion", i % 2 == 1), "GET", "", false, {}, 2000});
        EXPECT_EQ(r.Code, CURLE_OK) << i;
        EXPECT_EQ(r.Status, 200) << i;
    }
    // The connections open at once stay within the limit.
    EXPECT_LE(q->OpenDescriptors(), 256u + 32u);
    // The trickler stops before the slow connections are closed, so it never sends on a closed
    // descriptor.
    done = true;
    trickler.join();
    for (const int fd : slow)
        ::close(fd);
    EXPECT_EQ(q->Stop(), 0);
}

// A browser marks requests of other pages; without an Origin they are refused like an unknown
// origin. Local programs send neither.
TEST_F(QuillhostTest, RequestsThatABrowserMarksAsFromAnotherSiteAreRefused) {
    // Only this origin is allowed, for the case that sends it with Sec-Fetch-Site.
    auto q = Start();
    AllowOrigin("allow http://127.0.0.1:8080");
    // Without Origin, cross-site and same-site are refused, while same-origin, none and no header
    // pass. With an allowed Origin even cross-site passes, so the Origin check decides.
    const struct {
        std::vector<std::string> headers;
        long status;
    } cases[] = {
        {{"Sec-Fetch-Site: cross-site"}, 403},
        {{"Sec-Fetch-Site: same-site"}, 403},
        {{"Sec-Fetch-Site: same-origin"}, 200},
        {{"Sec-Fetch-Site: none"}, 200},
        {{}, 200},
        {{"Sec-Fetch-Site: cross-site", "Origin: http://127.0.0.1:8080"}, 200},
    };
    // The first header names the case in a failure message.
    for (const auto& c : cases) {
        const THttpResult r = Fetch({q->Url("/?act=GetVersion"), "GET", "", false, c.headers});
        EXPECT_EQ(r.Status, c.status) << (c.headers.empty() ? "" : c.headers.front());
    }
    EXPECT_NE(LogText().find("Refused: Sec-Fetch-Site \"same-site\" without Origin"),
              std::string::npos);
}

// Another account on the machine gets nothing: not over HTTP, not over TLS, not on ::1, and
// root no more than others unless a setting says so.
TEST_F(QuillhostTest, OnlyTheUserWhoRunsItIsServed) {
    // Root is needed to start the service under another user and to run curl as that user.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the service and its clients as other users";
    if (test::Run("command -v setpriv").empty())
        GTEST_SKIP() << "setpriv (util-linux) is not installed";
    // The user id 65534; its group is given the same number.
    constexpr uid_t kNobody = 65534;
    // A separate home owned by that user, since the service must read its TLS pair and write its
    // run folder and logs.
    test::TempDir nobodyHome;
    fs::copy_file(certs->File("server.pem"), nobodyHome.Path() + "/server.pem");
    fs::copy_file(certs->File("server.key"), nobodyHome.Path() + "/server.key");
    fs::create_directories(nobodyHome.Path() + "/run");
    // Every entry, the certificate and key included, goes to that user.
    for (const auto& e : fs::recursive_directory_iterator(nobodyHome.Path()))
        ASSERT_EQ(::chown(e.path().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(nobodyHome.Path().c_str(), kNobody, kNobody), 0);
    const std::map<std::string, std::string> env = {
        {"VELM_QUILLHOST_CERT_FILE", nobodyHome.Path() + "/server.pem"},
        {"VELM_QUILLHOST_KEY_FILE", nobodyHome.Path() + "/server.key"}};
    // runAs makes the child drop to this user before exec.
    auto q =
        std::make_unique<TQuillhostProcess>(nobodyHome.Path(), env, VELM_QUILLHOST_PATH, kNobody);
    ASSERT_TRUE(q->WaitReady()) << q->Errors();
    ASSERT_GT(q->Https(), 0);
    const std::string version = "{\"result\": \"" VELM_PROJECT_VERSION "\"}";
    // -g stops curl from taking the brackets of [::1] as a pattern, -k accepts the throwaway
    // certificate, and -s keeps its progress output out of the result.
    const auto asNobody = [&](const std::string& url) {
        return test::Run("setpriv --reuid=65534 --regid=65534 --clear-groups curl -sk -g '" + url +
                         "'");
    };
    // The same checks run over IPv4, over ::1 and over TLS.
    const std::string http = "http://127.0.0.1:" + std::to_string(q->Http());
    const std::string http6 = "http://[::1]:" + std::to_string(q->Http());
    const std::string https = "https://127.0.0.1:" + std::to_string(q->Https());
    for (const std::string& base : {http, http6, https}) {
        EXPECT_EQ(asNobody(base + "/?act=GetVersion"), version) << base;
        // From this process, running as root: the fixed Host lets the request pass the Host check
        // on every base, so the refusal comes from the check on the connecting user.
        const THttpResult r =
            Fetch({base + "/?act=secret-act", "POST", "{\"secret\":1}", true, {"Host: 127.0.0.1"}});
        EXPECT_EQ(r.Status, 403) << base;
        EXPECT_EQ(r.Body,
                  "{\"ErrorCode\":\"4294967295\",\"ErrorMsg\":\"Сервис ЭП обслуживает только "
                  "своего пользователя\"}")
            << base;
    }
    // The logs of the service's own home, which belongs to the other user.
    std::string log;
    for (const auto& e : fs::directory_iterator(nobodyHome.Path() + "/.velm/quillhost/logs"))
        log += test::ReadText(e.path());
    EXPECT_NE(log.find("Refused: a connection of user 0 (this service serves user 65534)"),
              std::string::npos)
        << log;
    // The refused request's act and body never reach the log.
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
    EXPECT_EQ(q->Stop(), 0);

    // With VELM_QUILLHOST_ALLOW_ROOT=1, root's requests are served.
    auto env2 = env;
    env2.emplace("VELM_QUILLHOST_ALLOW_ROOT", "1");
    q = std::make_unique<TQuillhostProcess>(nobodyHome.Path(), env2, VELM_QUILLHOST_PATH, kNobody);
    ASSERT_TRUE(q->WaitReady());
    EXPECT_EQ(Fetch({"http://127.0.0.1:" + std::to_string(q->Http()) + "/?act=GetVersion"}).Body,
              version);
    EXPECT_EQ(q->Stop(), 0);
}

// The answer with a new key container that never reached anybody takes the container with it.
TEST_F(QuillhostTest, AKeyContainerWhoseAnswerWasLostIsRemoved) {
    // A software GOST provider, with the password file as the only source of a key password.
    test::WriteText(
        home.Path() + "/config/velm/quillhost/providers.conf",
        test::SoftProviderConfig("Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider"));
    // PasswordFile returns the setting's name and path as a pair, which Start's map takes as one
    // entry.
    auto q = Start({PasswordFile("*=пароль\n")});  // nobody to ask here
    const std::string body = R"({"serialNumber":"","params":"","certAttrs":"CN=a",)"
                             R"("enhancedKeyUsage":"","exportable":false})";
    // Written by hand over a raw socket, so the connection can be closed right after the request.
    const std::string request =
        "POST /?act=GenerateKeys HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(q->Http()) +
        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // The container is made while nobody is left to read the answer.
    const int fd = ConnectTo(q->Http());
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    ::close(fd);  // gone before the answer
    // Each key container is one entry of this folder.
    const std::string containers = home.Path() + "/data/velm/KeyContainers";
    // Up to ten seconds (500 × 20 ms) for the service to notice that its answer went nowhere.
    for (int i = 0; i < 500 && LogText().find("did not reach the client") == std::string::npos; ++i)
        std::this_thread::sleep_for(milliseconds(20));
    EXPECT_NE(LogText().find("did not reach the client; the container was removed"),
              std::string::npos)
        << LogText();
    // Counts the containers; zero when the folder does not exist.
    const auto count = [&] {
        std::size_t n = 0;
        if (fs::exists(containers))
            for ([[maybe_unused]] const auto& e : fs::directory_iterator(containers))
                ++n;
        return n;
    };
    EXPECT_EQ(count(), 0u);
    // A delivered answer keeps its container: the certificate will be issued for it.
    const THttpResult r = Fetch({q->Url("/?act=GenerateKeys"), "POST", body, true});
    // A delivered answer names the container, which stays: the count goes from 0 to 1.
    EXPECT_NE(r.Body.find("keyContainer=VELM-"), std::string::npos) << r.Body;
    EXPECT_EQ(count(), 1u);
    // So does an answer read whole over TLS by a client that then resets the connection,
    // leaving the service's closing alert unread.
    {
        // A plain TLS client that does not check the certificate, so it can read the answer whole
        // and then drop the connection.
        const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(
            SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
        const int tlsFd = ConnectTo(q->Https());
        const std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
        SSL_set_fd(ssl.get(), tlsFd);
        ASSERT_EQ(SSL_connect(ssl.get()), 1);
        const std::string tlsRequest =
            "POST /?act=GenerateKeys HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(q->Https()) +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        ASSERT_EQ(SSL_write(ssl.get(), tlsRequest.data(), static_cast<int>(tlsRequest.size())),
                  static_cast<int>(tlsRequest.size()));
        std::string answer;
        char chunk[4096];
        // The answer is read up to the ";\"}" that ends the result text, so no more is read; the
        // service's closing alert is left unread.
        while (answer.find(";\"}") == std::string::npos) {
            const int n = SSL_read(ssl.get(), chunk, sizeof chunk);
            if (n <= 0)
                break;
            answer.append(chunk, static_cast<std::size_t>(n));
        }
        EXPECT_NE(answer.find("keyContainer=VELM-"), std::string::npos) << answer;
        // Linger on with zero time makes close send a reset instead of a normal close.
        const linger reset{1, 0};
        ::setsockopt(tlsFd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(tlsFd);
    }
    // Stopped, the service has ended every connection's work.
    EXPECT_EQ(q->Stop(), 0) << q->Errors() << LogText();
    // Two containers remain: the delivered one over HTTP and the one over TLS, whose answer was
    // read whole before the reset.
    EXPECT_EQ(count(), 2u) << LogText();
}

// The budget counts the body bytes that have arrived, whatever the framing.
TEST_F(QuillhostTest, BodiesInFlightShareOneBudget) {
    // Each body may be up to 1000 bytes, and all bodies being read at once together up to 1500.
    auto q = Start({{"VELM_QUILLHOST_MAX_BODY_BYTES", "1000"},
                    {"VELM_QUILLHOST_MAX_BODY_BYTES_IN_FLIGHT", "1500"}});
    const std::string host = "Host: 127.0.0.1:" + std::to_string(q->Http()) + "\r\n";
    // 900 bytes of body; "384" in the chunked form is the hexadecimal size of the same 900.
    const std::string part(900, ' ');
    for (const std::string& stalled :
         {"POST /?act=Sign HTTP/1.1\r\n" + host + "Content-Length: 1000\r\n\r\n" + part,
          "POST /?act=Sign HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n384\r\n" +
              part + "\r\n"}) {
        // A client that has sent 900 bytes of its body and then stalls holds them.
        int fd = -1;
        // A full 1000-byte body: with the stalled 900 held, 1900 is over 1500, so this request
        // must get 503.
        const std::string body(1000, ' ');
        THttpResult r;
        // Up to 250 rounds until the service has read the stalled bytes and the full body is
        // refused.
        for (int i = 0; i < 250; ++i) {  // until the stalled bytes have been read
            pollfd answered{fd, POLLIN, 0};
            // An answer on the stalled connection means it was refused itself, when one of this
            // test's own requests held the budget as it arrived; it is sent again.
            if (fd < 0 || ::poll(&answered, 1, 0) > 0) {
                // Refused itself: a request of ours held the budget when its bytes were read.
                if (fd >= 0)
                    ::close(fd);
                fd = ConnectTo(q->Http());
                ASSERT_EQ(::send(fd, stalled.data(), stalled.size(), 0),
                          static_cast<ssize_t>(stalled.size()));
                std::this_thread::sleep_for(milliseconds(20));
            }
            // A 200 here means the stalled bytes were not yet counted, so the loop tries again.
            r = Fetch({q->Url("/?act=Sign"), "POST", body, true});
            if (r.Status == 503)
                break;
            std::this_thread::sleep_for(milliseconds(20));
        }
        EXPECT_EQ(r.Status, 503) << LogText();
        EXPECT_TRUE(r.Body.starts_with("{\"ErrorCode\":\"4294967295\",\"ErrorMsg\":\"")) << r.Body;
        // Small bodies still fit, and the bytes are given back when the connection ends.
        EXPECT_EQ(Fetch({q->Url("/?act=Sign"), "POST", "{}", true}).Status, 200);
        ::close(fd);
        // Closing the stalled connection gives its 900 bytes back; the full body then fits again
        // within about two seconds.
        for (int i = 0; i < 100; ++i) {
            r = Fetch({q->Url("/?act=Sign"), "POST", body, true});
            if (r.Status == 200)
                break;
            std::this_thread::sleep_for(milliseconds(20));
        }
        EXPECT_EQ(r.Status, 200);
    }
    EXPECT_EQ(q->Stop(), 0);
}

TEST_F(QuillhostTest, BothLoopbackAddressesAndTheStatusesOfAFailedStart) {
    auto first = Start();
    // The first copy's ports as text, for the other copies' settings and for the messages
    // expected.
    const std::string http = std::to_string(first->Http()), https = std::to_string(first->Https());
    // The line follows the ports file, which the start waited for.
    for (int i = 0; i < 250 && first->Errors().find("listening on") == std::string::npos; ++i)
        std::this_thread::sleep_for(milliseconds(20));
    // One line tells both addresses, both ports, TLS and the log folder.
    EXPECT_NE(first->Errors().find("quillhost: listening on 127.0.0.1 and ::1, HTTP port " + http +
                                   ", HTTPS port " + https + " (TLS on), log folder " +
                                   home.Path() + "/.velm/quillhost/logs/"),
              std::string::npos)
        << first->Errors();
    // ::1 is served too, so nobody else can take the port there.
    EXPECT_EQ(Fetch({"http://[::1]:" + http + "/?act=GetVersion"}).Status, 200);
    EXPECT_EQ(Fetch({"https://[::1]:" + https + "/?act=GetVersion"}).Status, 200);

    // The same user's second copy: the named lock tells, status 3.
    TQuillhostProcess again(home.Path(), {});
    // A second copy with the same home and default settings exits with status 3 before taking
    // ports.
    EXPECT_EQ(again.Exited(10000), 3);
    EXPECT_NE(again.Errors().find("another quillhost of this user already runs"),
              std::string::npos);
    // Somebody else holds the port (here: the first copy, seen from another profile), status 4.
    test::TempDir otherHome;
    // Another home, so no lock is shared; only the ports collide.
    TQuillhostProcess second(otherHome.Path(),
                             {{"VELM_QUILLHOST_HTTP_PORT", http},
                              {"VELM_QUILLHOST_HTTPS_PORT", https},
                              {"VELM_QUILLHOST_CERT_FILE", certs->File("server.pem")},
                              {"VELM_QUILLHOST_KEY_FILE", certs->File("server.key")}});
    // Status 4 when a port is taken; the message names the port.
    EXPECT_EQ(second.Exited(10000), 4);
    EXPECT_NE(second.Errors().find("port " + http + " is held by another program"),
              std::string::npos)
        << second.Errors();
    std::string otherLog;
    for (const auto& e : fs::directory_iterator(otherHome.Path() + "/.velm/quillhost/logs"))
        otherLog += test::ReadText(e.path());
    EXPECT_NE(otherLog.find(" port " + http + " is held by another program\r\n"),
              std::string::npos);
    EXPECT_EQ(Fetch({first->Url("/?act=GetVersion")}).Status, 200);
    EXPECT_EQ(first->Stop(SIGINT), 0);

    // A program that holds only [::1] at the port is found as well.
    const int holder = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof a;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &length);
    // The port the system chose, read back from the socket.
    const std::string held = std::to_string(ntohs(a.sin6_port));
    TQuillhostProcess third(otherHome.Path(), {{"VELM_QUILLHOST_HTTP_PORT", held}});
    EXPECT_EQ(third.Exited(10000), 4);
    EXPECT_NE(third.Errors().find("port " + held + " is held by another program"),
              std::string::npos)
        << third.Errors();
    ::close(holder);

    // Without its TLS files the service serves HTTPS with the pair made for the user.
    TQuillhostProcess own(home.Path(), {});
    // These copies use the default "none.pem" and "none.key", files that do not exist.
    ASSERT_TRUE(own.WaitReady());
    EXPECT_NE(own.Https(), 0);
    // The pair it made lies in the user's data folder.
    EXPECT_TRUE(fs::exists(home.Path() + "/data/velm/quillhost/tls/server.pem"));
    EXPECT_EQ(Fetch({own.Url("/?act=GetVersion", true)}).Status, 200);
    EXPECT_EQ(own.Stop(SIGTERM), 0);

    // When not even that pair can be made, it runs on plain HTTP and says so in the log.
    fs::remove_all(home.Path() + "/data/velm/quillhost/tls");
    // A plain file where the TLS folder should be, so no pair can be written.
    test::WriteText(home.Path() + "/data/velm/quillhost/tls", "not a folder");
    // The same defaults again, but now no pair can be made.
    TQuillhostProcess plain(home.Path(), {});
    ASSERT_TRUE(plain.WaitReady());
    // No HTTPS port is reported, and plain HTTP still serves.
    EXPECT_EQ(plain.Https(), 0);
    EXPECT_EQ(Fetch({plain.Url("/?act=GetVersion")}).Status, 200);
    EXPECT_NE(LogText().find("Plain HTTP only"), std::string::npos);
    EXPECT_EQ(plain.Stop(SIGTERM), 0);
}

// Many browsers at once, a new connection per request: no failure, no descriptor left behind.
// scripts and bench/quillhost_load.sh run the same for a minute.
TEST_F(QuillhostTest, LoadWithoutFailuresOrLeaks) {
    // Runs for VELM_QH_LOAD_SECONDS seconds, 10 when the variable is not set.
    auto q = Start();
    const int seconds =
        std::atoi(std::getenv("VELM_QH_LOAD_SECONDS") ? std::getenv("VELM_QH_LOAD_SECONDS") : "10");
    // Warm up so that the descriptors of lazily opened files are counted before the run.
    for (int i = 0; i < 4; ++i)
        Fetch({q->Url("/?act=GetVersion", i % 2)});
    // Taken after the warm-up, so files opened on first use already count as before.
    const std::size_t before = q->OpenDescriptors();
    std::atomic<long> ok{0}, failed{0};
    const auto end = steady_clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> clients;
    // 64 client threads; every fourth one uses TLS. Each request is a new connection, since Fetch
    // forbids reuse.
    for (int c = 0; c < 64; ++c) {
        clients.emplace_back([&, c] {
            while (steady_clock::now() < end) {
                // A request counts as good only with curl success, status 200 and the exact
                // version body.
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
    // Up to five seconds (100 × 50 ms) for connection threads to close their descriptors after the
    // clients are gone.
    for (int i = 0; i < 100 && after > before; ++i) {
        std::this_thread::sleep_for(milliseconds(50));
        after = q->OpenDescriptors();
    }
    // No more descriptors than before the load: none leaked.
    EXPECT_LE(after, before);
    EXPECT_EQ(q->Stop(), 0);
}

// A Sign request body with the fixture signer's certificate and the given Params and XML.
std::string SignRequest(const std::string& params, const std::string& xml) {
    return nlohmann::json{{"Params", params},
                          {"Cert", Base64Encode(test::ReadFixture("gost.der"), true)},
                          {"XMLData", xml}}
        .dump();
}

// Base64 of a text's bytes, for documents and for expected signatures.
std::string B64(const std::string& text) {
    return Base64Encode(std::vector<std::uint8_t>(text.begin(), text.end()), false);
}

// The recording adapter signs by echoing its input after a prefix, so the answer shows which call
// got which bytes.
TEST_F(QuillhostTest, SignsEveryDocThroughTheAdapterLibrary) {
    PutSignerInStore();
    auto q = Start({}, VELM_QUILLHOST_WITH_ADAPTER);
    // Two doc elements, the second nested deeper and marked isHash="1"; their strings are Base64
    // of "abc" and "def". The title holds double quotes inside single quotes.
    const std::string xml =
        "<pack><doc id=\"1\" title='a \"quoted\" name'><stringForSign><![CDATA[YWJj]]>"
        "</stringForSign></doc><sub><doc id=\"2\" isHash=\"1\"><stringForSign><![CDATA[ZGVm]]>"
        "</stringForSign></doc></sub></pack>";
    // The same request over plain HTTP and then over TLS, with the same process and library.
    for (const bool tls : {false, true}) {
        const THttpResult r =
            Fetch({q->Url("/?act=Sign", tls), "POST",
                   SignRequest("PKCS7_SIGN=1;PKCS7_INCLUDE_CERTIFICATE=1", xml), true});
        EXPECT_EQ(r.Status, 200);
        // Each doc's attributes come back in order with "sign" added; the isHash doc goes to
        // SignHash and the other to SignData, and the quotes in the title are escaped in the JSON.
        EXPECT_EQ(r.Body, "[{\"id\":\"1\",\"title\":\"a \\\"quoted\\\" name\",\"sign\":\"" +
                              B64("SIGNDATA:abc") +
                              "\"},{\"id\":\"2\",\"isHash\":\"1\",\"sign\":\"" +
                              B64("SIGNHASH:def") + "\"}]");
    }
    // One library and one provider for both requests; the PKCS#7 parameters reached it.
    EXPECT_EQ(AdapterCalls("CreateProvider"), 1u);
    // At least once, since each request may set the parameters again.
    EXPECT_GE(AdapterCalls("SetParam PKCS7_SIGN=1"), 1u);
    EXPECT_GE(AdapterCalls("SetParam PKCS7_INCLUDE_CERTIFICATE=1"), 1u);
    const std::string log = LogText();
    EXPECT_NE(log.find("Params:\r\nPKCS7_SIGN=1;PKCS7_INCLUDE_CERTIFICATE=1\r\n"),
              std::string::npos);
    EXPECT_NE(log.find("Result:\r\n[{\"id\":\"1\""), std::string::npos);

    // A library error: the adapter's message with CR LF line breaks, sent as \n, and its code in
    // the log only.
    q->Stop();
    // A new process with an adapter that fails SignData with this code, text and operation name.
    q = Start({{"VELM_TEST_ADAPTER_FAIL", "SignData"},
               {"VELM_TEST_ADAPTER_CODE", "-2146893816"},
               {"VELM_TEST_ADAPTER_TEXT", "first\nsecond"},
               {"VELM_TEST_ADAPTER_OPERATION", "SignData"}},
              VELM_QUILLHOST_WITH_ADAPTER);
    const THttpResult r = Fetch({q->Url("/?act=Sign"), "POST", SignRequest("", xml), true});
    // The answer carries the operation name and the text, whose line break is sent as \n; the
    // adapter's code is not in the answer.
    EXPECT_EQ(r.Body,
              "{\"ErrorCode\":\"4294967295\",\"ErrorMsg\":\"Ошибка криптографии. SignData\\n"
              "first\\nsecond\"}");
    // In the log the text's line breaks are CR LF, escaped, followed by the adapter's own code.
    EXPECT_NE(LogText().find("first\\r\\nsecond\\r\\nErrorCode: -2146893816"), std::string::npos)
        << LogText();
}

// A body of megabytes grows in place as it arrives: every framing gives the signer the very
// document, whatever the sizes of the pieces (the recording adapter signs by echoing the data).
TEST_F(QuillhostTest, LargeBodiesArriveWholeInEveryFraming) {
    // The recording adapter echoes the data, so the expected signature is the prefix plus the
    // whole document.
    PutSignerInStore();
    auto q = Start({}, VELM_QUILLHOST_WITH_ADAPTER);
    // 3 << 20 = 3 MiB of bytes, so the Base64 body is about 4 MiB.
    std::string document(3 << 20, '\0');
    // A fixed seed gives the same bytes on every run; each step keeps the top eight bits of the
    // 32-bit state, which wraps on overflow.
    std::uint32_t seed = 7;
    for (char& c : document)
        c = static_cast<char>((seed = seed * 1664525u + 1013904223u) >> 24);
    // The document goes in as Base64 inside CDATA.
    const std::string body =
        SignRequest("", "<docs><doc id=\"1\"><stringForSign><![CDATA[" + B64(document) +
                            "]]></stringForSign></doc></docs>");
    const std::string expected =
        "[{\"id\":\"1\",\"sign\":\"" + B64("SIGNDATA:" + document) + "\"}]";
    // Four runs: plain HTTP or TLS, each with Content-Length or with chunked framing.
    for (const bool tls : {false, true}) {
        for (const bool chunked : {false, true}) {
            const THttpResult r =
                Fetch({q->Url("/?act=Sign", tls), "POST", body, true,
                       chunked ? std::vector<std::string>{"Transfer-Encoding: chunked"}
                               : std::vector<std::string>{}});
            EXPECT_EQ(r.Status, 200) << tls << chunked;
            EXPECT_TRUE(r.Body == expected) << tls << chunked << " " << r.Body.substr(0, 200);
        }
    }
    // Chunks of odd sizes, from one byte to more than the body holds at the moment they come.
    std::string chunks;
    // Sizes cycle through these values; 2 << 20 is a 2 MiB chunk, more than the body the service
    // has received before it arrives.
    const std::size_t sizes[] = {1, 4095, 70001, 300007, 1, 2 << 20};
    // The last chunk is cut to what remains of the body.
    for (std::size_t at = 0, i = 0; at < body.size(); ++i) {
        const std::size_t n = std::min(sizes[i % std::size(sizes)], body.size() - at);
        char line[32];
        // The size line is in hexadecimal, for example 4095 as "fff" and 70001 as "11171".
        std::snprintf(line, sizeof line, "%zx\r\n", n);
        chunks += line + body.substr(at, n) + "\r\n";
        at += n;
    }
    // Sent over a raw socket, since curl chooses its own chunk sizes.
    const std::string answer = Exchange(
        q->Http(), "POST /?act=Sign HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(q->Http()) +
                       "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks + "0\r\n\r\n");
    EXPECT_EQ(StatusOf(answer), 200);
    // The answer after the head must be exactly the expected JSON.
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + expected)) << answer.substr(0, 300);
    EXPECT_EQ(q->Stop(), 0);
}

TEST_F(QuillhostTest, TheAdapterLibraryIsUnloadedWhenIdle) {
    // The idle interval is a setting; two seconds stand in for sixty.
    PutSignerInStore();
    // The library is released once two seconds pass without a request.
    auto q = Start({{"VELM_QUILLHOST_IDLE_RELEASE_MS", "2000"}}, VELM_QUILLHOST_WITH_ADAPTER);
    const std::string body =
        SignRequest("", "<r><doc><stringForSign><![CDATA[YQ==]]></stringForSign></doc></r>");
    const std::string url = q->Url("/?act=Sign");
    EXPECT_EQ(Fetch({url, "POST", body, true}).Status, 200);
    EXPECT_EQ(Fetch({url, "POST", body, true}).Status, 200);  // well within the interval
    // Both requests used the same provider.
    EXPECT_EQ(AdapterCalls("CreateProvider"), 1u);
    EXPECT_EQ(AdapterCalls("Unloaded"), 0u);
    // Up to five seconds (100 × 50 ms) for the idle release.
    for (int i = 0; i < 100 && AdapterCalls("Unloaded") == 0; ++i)
        std::this_thread::sleep_for(milliseconds(50));
    // ReleaseLibrary is called once, before the library is unloaded.
    EXPECT_EQ(AdapterCalls("ReleaseLibrary"), 1u);
    EXPECT_EQ(AdapterCalls("Unloaded"), 1u);
    // A request after the release loads the library and makes a provider again.
    EXPECT_EQ(Fetch({url, "POST", body, true}).Status, 200);  // loads it again
    EXPECT_EQ(AdapterCalls("CreateProvider"), 2u);
    EXPECT_EQ(q->Stop(), 0);
    // The program unloads the library it loaded again when it stops, so "Unloaded" now counts two.
    EXPECT_EQ(AdapterCalls("Unloaded"), 2u);  // released at the end of the program
}

TEST_F(QuillhostTest, KeyPairsAndTheCertificateListFromTheSoftwareStore) {
    test::WriteText(
        home.Path() + "/config/velm/quillhost/providers.conf",
        test::SoftProviderConfig("Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider"));
    // The "*" line gives the new key its password, since nobody can be asked.
    auto q = Start({PasswordFile("*=пароль\n")});
    // The subject holds Cyrillic names, and an extended key usage and an exportable key are
    // requested.
    THttpResult r = Fetch({q->Url("/?act=GenerateKeys"), "POST",
                           R"({"serialNumber":"","params":"","certAttrs":"CN=Иванов;O=Бюджет",)"
                           R"("enhancedKeyUsage":"1.3.6.1.5.5.7.3.2","exportable":true})",
                           true});
    EXPECT_EQ(r.Status, 200);
    std::smatch m;
    // The result text: an empty request_id, the request in Base64, and a container named VELM-
    // plus 36 characters of hexadecimal digits and hyphens.
    ASSERT_TRUE(std::regex_match(
        r.Body, m,
        std::regex(
            R"(\{"result": "request_id=;request=([A-Za-z0-9+/=]+);keyContainer=(VELM-[0-9A-F-]{36});"\})")))
        << r.Body;
    const std::vector<std::uint8_t> der = Base64Decode(m[1].str());
    test::WriteText(home.Path() + "/req.der", std::string(der.begin(), der.end()));
    int status = -1;
    // openssl checks the request's signature with its own key and prints the subject; exit status
    // 0 means it verified.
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
        // A renewal request whose certificate is given as Base64 in cert; the other fields stay
        // empty.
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
    // PEM text, even in Base64, is refused: the certificate must be DER.
    EXPECT_TRUE(
        renew(B64(test::ReadText(test::FixturePath("gost.pem")))).starts_with("{\"ErrorCode\":\""));
    // The fixture's issuer asks for the VIPNET tool, and only the CryptoPro provider is configured
    // yet.
    EXPECT_EQ(renew(gost),
              "{\"ErrorCode\":\"4294967295\",\"ErrorMsg\":\"Необходимый криптопровайдер не "
              "установлен\"}");
    // With the Infotecs provider configured, the same renewal makes a request.
    test::WriteText(home.Path() + "/config/velm/quillhost/providers.conf",
                    test::SoftProviderConfig("Infotecs Cryptographic Service Provider", 2));
    const std::string renewed = renew(gost);
    EXPECT_TRUE(renewed.starts_with("{\"result\": \"request_id=;request=")) << renewed;

    // The personal store: one certificate, DER in Base64 on one line.
    const std::string storeFolder = home.Path() + "/data/velm/SystemCertificates/MY";
    // The store folder is made by hand here, with one certificate file in it.
    fs::create_directories(storeFolder);
    // openssl prints "SHA1 Fingerprint=" and colon-separated hexadecimal pairs.
    std::string thumbprint =
        test::Run(test::OpenSsl() + " x509 -inform DER -in " + test::FixturePath("gost.der") +
                  " -noout -fingerprint -sha1");
    // The regex drops everything up to "=", the colons and whitespace, leaving the bare
    // hexadecimal thumbprint for the file name.
    thumbprint = std::regex_replace(thumbprint, std::regex("^.*=|:|\\s"), "");
    fs::copy_file(test::FixturePath("gost.der"), storeFolder + "/" + thumbprint + ".cer");
    // Each certificate file of MY comes back as Base64 of its DER on one line.
    r = Fetch({q->Url("/?act=getSystemCertificates")});
    EXPECT_EQ(r.Body, "[\"" + Base64Encode(test::ReadFixture("gost.der"), false) + "\"]");
}

// The whole path with the crypto adapter library beside the program: a key pair made through
// the service, a certificate issued for it by the fixture CA, then a signature through the
// service that openssl verifies.
TEST_F(QuillhostTest, SignatureOfTheAdapterLibraryVerifiesWithOpenssl) {
    // The software GOST provider with the password file for new keys.
    test::WriteText(
        home.Path() + "/config/velm/quillhost/providers.conf",
        test::SoftProviderConfig("Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider"));
    // The key is generated over TLS.
    auto q = Start({PasswordFile("*=пароль\n")});
    THttpResult r = Fetch({q->Url("/?act=GenerateKeys", true), "POST",
                           R"({"serialNumber":"","params":"","certAttrs":"CN=Подписант",)"
                           R"("enhancedKeyUsage":"","exportable":false})",
                           true});
    std::smatch m;
    // The container name runs up to the next semicolon of the result text.
    ASSERT_TRUE(std::regex_search(r.Body, m, std::regex("keyContainer=([^;]+);"))) << r.Body;
    const std::string container = m[1].str();
    ASSERT_TRUE(std::regex_search(r.Body, m, std::regex("request=([A-Za-z0-9+/=]+);"))) << r.Body;
    const std::vector<std::uint8_t> request = Base64Decode(m[1].str());
    const std::string dir = home.Path();
    // The new key lies encrypted under the password (the file's "*" line): openssl opens it with
    // that password only.
    std::smatch c;
    // Matches the container name again, this time only as VELM- with hexadecimal digits and
    // hyphens.
    ASSERT_TRUE(std::regex_search(r.Body, c, std::regex("keyContainer=(VELM-[0-9A-F-]+)")));
    const std::string keyFile = dir + "/data/velm/KeyContainers/" + c[1].str() + "/exchange.key";
    // No "BEGIN PRIVATE KEY" block means the key is not stored in the clear.
    EXPECT_EQ(test::ReadText(keyFile).find("BEGIN PRIVATE KEY"), std::string::npos);
    // sed prints from the first BEGIN line to the end, so asn1parse sees only the PEM block.
    const std::string asn1 = test::Run("sed -n '/-----BEGIN/,$p' " + keyFile + " | " +
                                       test::OpenSsl() + " asn1parse 2>&1");
    EXPECT_NE(asn1.find(":PBES2"), std::string::npos) << asn1;
    // openssl's exit status with the right password must be 0, and with another one non-zero.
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
    // The fixture CA signs the request into a 30-day certificate in DER with a fixed serial.
    std::string out = test::Run(
        test::OpenSsl() + " x509 " + test::Engine() + " -req -inform DER -in " + dir +
            "/req.der -CA " + test::FixturePath("ca.pem") + " -CAkey " +
            test::FixturePath("ca.key") +
            " -md_gost94 -set_serial 0x5151 -days 30 -outform DER -out " + dir + "/signer.der 2>&1",
        &status);
    ASSERT_EQ(status, 0) << out;
    // Linked to the container, so the service finds the key for it.
    test::PutInMyStore(dir + "/data", dir + "/signer.der", container);
    const std::string der = test::ReadText(dir + "/signer.der");
    const std::string certB64 =
        Base64Encode(std::vector<std::uint8_t>(der.begin(), der.end()), false);
    // The store now holds only the issued certificate.
    EXPECT_EQ(Fetch({q->Url("/?act=getSystemCertificates")}).Body, "[\"" + certB64 + "\"]");

    // Non-ASCII text, so the signature covers the UTF-8 bytes exactly.
    const std::string document = "Платёжное поручение № 1";
    // A PKCS#7 signature over TLS with the certificate included, so cms can verify without another
    // copy.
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
    // -binary keeps openssl from changing line ends in the content; the chain is checked against
    // the fixture CA, and any purpose is accepted.
    out =
        test::Run(test::OpenSsl() + " cms " + test::Engine() + " -verify -binary -inform DER -in " +
                      dir + "/sig.der -content " + dir + "/document.txt -CAfile " +
                      test::FixturePath("ca.pem") + " -purpose any -out /dev/null 2>&1",
                  &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Verification successful"), std::string::npos) << out;
    // Another document does not verify with it.
    test::WriteText(dir + "/document.txt", document + ".");
    // The same check with one byte added to the document must fail.
    test::Run(test::OpenSsl() + " cms " + test::Engine() + " -verify -binary -inform DER -in " +
                  dir + "/sig.der -content " + dir + "/document.txt -CAfile " +
                  test::FixturePath("ca.pem") + " -purpose any -out /dev/null 2>&1",
              &status);
    EXPECT_NE(status, 0);
    EXPECT_EQ(q->Stop(), 0);
}

// A time-stamp authority as a broken or misconfigured one answers: the answers of the real
// stand-in pass through `alter` on their way back.
class TTsaRelay {
  public:
    TTsaRelay(int target, std::function<std::string(const std::string&)> alter)
        : FTarget(target), FAlter(std::move(alter)) {
        // Every path is taken and passed on unchanged.
        FServer.Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
            httplib::Client client("127.0.0.1", FTarget);
            client.set_connection_timeout(10);
            client.set_read_timeout(30);
            const auto answer =
                client.Post(request.path, request.body, "application/timestamp-query");
            // An absent answer or any status but 200 becomes 502 with no body.
            if (!answer || answer->status != 200) {
                response.status = 502;
                return;
            }
            response.set_content(FAlter(answer->body), "application/timestamp-reply");
        });
        FPort = FServer.bind_to_any_port("127.0.0.1");
        // listen_after_bind runs until stop is called.
        FThread = std::thread([this] { FServer.listen_after_bind(); });
        // stop() before the loop has begun would not end it.
        while (!FServer.is_running())
            std::this_thread::sleep_for(milliseconds(5));
    }
    // stop ends the listening loop; join waits for the thread before the members it uses go away.
    ~TTsaRelay() {
        FServer.stop();
        FThread.join();
    }
    TTsaRelay(const TTsaRelay&) = delete;
    TTsaRelay& operator=(const TTsaRelay&) = delete;
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(FPort) + "/tsp"; }

  private:
    int FTarget;
    std::function<std::string(const std::string&)> FAlter;
    httplib::Server FServer;
    int FPort = 0;
    std::thread FThread;
};

// DER header of a SEQUENCE around `content`.
std::string Sequence(const std::string& content) {
    // Builds the big-endian bytes of the length, dropping leading zeros; a length of 0 gives no
    // bytes, and the next step replaces them anyway.
    std::string length;
    for (std::size_t n = content.size(); n > 0; n >>= 8)
        length.insert(length.begin(), static_cast<char>(n & 0xFF));
    if (content.size() < 0x80)
        length = std::string(1, static_cast<char>(content.size()));
    else
        length.insert(length.begin(), static_cast<char>(0x80 | length.size()));
    // Short form below 0x80: one byte with the length. Long form: 0x80 plus the count of length
    // bytes, then the bytes; for 300 bytes that is 82 01 2C.
    return "\x30" + length + content;
}

// CAdES-X Long Type 1 through the program, the crypto adapter library beside it and the
// time-stamp and CRL stand-ins: what it refuses to embed, and what it embeds as strict readers
// expect.
class QuillhostXLongTest : public test::TAdapterWorldTest {
  protected:
    // Two time-stamp servers for the suite: one with the tsa-gost certificate and one with
    // tsa-forged. Each test also gets its own quillhost, stopped in TearDown.
    static void SetUpTestSuite() {
        TAdapterWorldTest::SetUpTestSuite();
        gostTsa_ = new test::AppServerProcess(VELM_TSASERVER_PATH);
        gostTsa_->Start({"--cert", Cert("tsa-gost"), "--key", Cert("tsa-gost", ".key")});
        forgedTsa_ = new test::AppServerProcess(VELM_TSASERVER_PATH);
        forgedTsa_->Start({"--cert", Cert("tsa-forged"), "--key", Cert("tsa-forged", ".key")});
    }
    static void TearDownTestSuite() {
        delete forgedTsa_;
        delete gostTsa_;
        TAdapterWorldTest::TearDownTestSuite();
    }
    // The process runs with no extra settings, so it uses the defaults that TQuillhostProcess
    // sets.
    void SetUp() override {
        q_ = std::make_unique<TQuillhostProcess>(home_->Path(),
                                                 std::map<std::string, std::string>{});
        ASSERT_TRUE(q_->WaitReady());
    }
    // Every test must leave a service that exits with status 0.
    void TearDown() override { EXPECT_EQ(q_->Stop(), 0); }

    // A CAdES-X Long Type 1 signature of kDocument with the given certificate and time-stamp
    // server.
    THttpResult Sign(const std::string& cert, const std::string& tsaUrl) const {
        const std::vector<std::uint8_t> der = CertDer(cert);
        return Fetch(
            {q_->Url("/?act=Sign"), "POST",
             nlohmann::json{
                 {"Params", "CADES_SIGN_TYPE=CADES_X_LONG_TYPE_1;CADES_TIME_STAMP_SERVER=" +
                                tsaUrl + ";HASH_ALG_ID=1.2.643.7.1.1.2.2"},
                 {"Cert", Base64Encode(der, false)},
                 {"XMLData", "<docs><doc id=\"1\"><stringForSign><![CDATA[" + B64(kDocument) +
                                 "]]></stringForSign></doc></docs>"}}
                 .dump(),
             true});
    }
    // The signature of a successful answer; empty (and a failure) otherwise.
    static std::vector<std::uint8_t> SignatureOf(const THttpResult& r) {
        // Expects an answer of exactly one signature for id 1.
        std::smatch m;
        if (!std::regex_match(r.Body, m,
                              std::regex(R"re(\[\{"id":"1","sign":"([A-Za-z0-9+/=]+)"\}\])re"))) {
            ADD_FAILURE() << r.Body;
            return {};
        }
        return Base64Decode(m[1].str());
    }
    static std::string LogText() {
        std::string text;
        std::error_code none;  // no folder before the first request
        for (const auto& e : fs::directory_iterator(home_->Path() + "/.velm/quillhost/logs", none))
            text += test::ReadText(e.path());
        return text;
    }
    // Every file under the user's data folder (keys, certificate stores) with its content.
    static std::map<std::string, std::string> DataSnapshot() {
        // Maps every path to its content; folders map to an empty string.
        std::map<std::string, std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(home_->Path() + "/data"))
            files[e.path().string()] = e.is_regular_file() ? test::ReadText(e.path()) : "";
        return files;
    }

    // The document every signature in these tests covers.
    static inline const std::string kDocument = "Платёжное поручение № 23";
    static inline test::AppServerProcess* gostTsa_ = nullptr;
    static inline test::AppServerProcess* forgedTsa_ = nullptr;
    std::unique_ptr<TQuillhostProcess> q_;
};

TEST_F(QuillhostXLongTest, RefusesWhatWouldMakeTheSignatureInvalid) {
    // The token ends with its signature value (the stand-in adds no unsigned attributes).
    TTsaRelay flipped(tsa_->Port(), [](std::string answer) {
        // Flips the lowest bit of the token's last byte, which lies in its signature value.
        answer.back() = static_cast<char>(answer.back() ^ 0x01);
        return answer;
    });
    // The same time-stamp signed again, by a certificate without the timeStamping usage, or by
    // the authority's own but without the signed link to its certificate.
    const auto resigned = [](const std::string& cert, bool essLink) {
        // Takes the token out of the reply, verifies nothing, takes the signed content out, and
        // signs it again with the given certificate. -cades adds the signed link to the signer's
        // certificate only when essLink is set.
        return [cert, essLink](const std::string& answer) {
            const std::string dir = home_->Path(), openssl = test::OpenSsl();
            // The relay's work files lie in home_ and are overwritten by each answer.
            test::WriteText(dir + "/relay.tsr", answer);
            test::Run(openssl + " ts -reply -in " + dir + "/relay.tsr -token_out -out " + dir +
                      "/relay-token.der 2>&1");
            test::Run(openssl + " cms -verify -noverify -binary -inform DER -in " + dir +
                      "/relay-token.der -out " + dir + "/relay-tstinfo.der 2>&1");
            test::Run(openssl + " cms -sign -binary -nodetach " + (essLink ? "-cades " : "") +
                      "-econtent_type 1.2.840.113549.1.9.16.1.4 -md sha256 -signer " + Cert(cert) +
                      " -inkey " + Cert(cert, ".key") + " -in " + dir +
                      "/relay-tstinfo.der -outform DER -out " + dir + "/relay-resigned.der 2>&1");
            // The new token follows a fixed five-byte element inside one SEQUENCE, giving the
            // reply the relay sends back.
            return Sequence(std::string("\x30\x03\x02\x01\x00", 5) +
                            test::ReadText(dir + "/relay-resigned.der"));
        };
    };
    // One relay re-signs with a certificate without the timeStamping usage, the other with the
    // authority's own certificate but without the link.
    TTsaRelay noUsage(tsa_->Port(), resigned("tsa-noeku", true));
    TTsaRelay noLink(tsa_->Port(), resigned("tsa", false));
    // One refusal: the signer's certificate, the server used, the code the log must show, and the
    // texts the message must hold.
    struct TCase {
        const char* cert;
        std::string tsaUrl;
        std::int32_t code;
        std::vector<std::string> texts;
    };
    // The codes as the log writes them, signed.
    constexpr auto kBadMsg = static_cast<std::int32_t>(0x8009200D),
                   kExpired = static_cast<std::int32_t>(0x800B0101),
                   kRevocationOffline = static_cast<std::int32_t>(0x80092013);
    // The real time-stamp server, for the cases where the certificate is at fault.
    const std::string tsp = tsa_->Url("/tsp");
    const std::string expired = "Истек или не наступил срок действия требуемого сертификата";
    // Four cases fail on the time-stamp and four on the signer's certificate path: validity dates,
    // an expired CA and a CRL not yet in force.
    const TCase cases[] = {
        {"g256",
         flipped.Url(),
         kBadMsg,
         {"Сервер штампов времени " + flipped.Url() + ": подпись штампа времени неверна"}},
        {"g256",
         noUsage.Url(),
         kBadMsg,
         {"Сервер штампов времени " + noUsage.Url() +
          ": сертификат службы штампов времени \"TSA without timeStamping\" не предназначен для "
          "штампов времени"}},
        {"g256",
         noLink.Url(),
         kBadMsg,
         {"Сервер штампов времени " + noLink.Url() +
          ": подпись штампа времени не ссылается на сертификат службы штампов времени \"Test "
          "TSA\""}},
        // Issued in the name of the CA that the user's root store holds, but not with its key.
        {"g256",
         forgedTsa_->Url("/tsp"),
         kBadMsg,
         {"Сервер штампов времени " + forgedTsa_->Url("/tsp") +
          ": цепочка сертификата службы штампов времени \"Forged TSA\" не проверена"}},
        {"expired", tsp, kExpired, {expired, "Сертификат \"Подписант expired\" действителен с"}},
        {"notyet", tsp, kExpired, {expired, "Сертификат \"Подписант notyet\" действителен с"}},
        {"oldleaf", tsp, kExpired, {expired, "Сертификат \"Expired CA\" действителен с"}},
        {"early", tsp, kRevocationOffline, {"/early.crl: список ещё не действует"}},
    };
    // Taken before the cases: a refused signature must not change any file under data.
    const auto data = DataSnapshot();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cert) + " " + c.tsaUrl);
        // The log's length before the request, so only this request's lines are searched.
        const std::size_t logged = LogText().size();
        const THttpResult r = Sign(c.cert, c.tsaUrl);
        EXPECT_EQ(r.Status, 200);
        const auto json = nlohmann::json::parse(r.Body, nullptr, false);
        if (!json.is_object()) {
            ADD_FAILURE() << "not the error answer: " << r.Body.substr(0, 100);
            continue;
        }
        EXPECT_EQ(json.size(), 2u) << r.Body;
        // The answer's code is the same for every case; the real code is in the log only.
        EXPECT_EQ(json.value("ErrorCode", ""), "4294967295") << r.Body;
        const std::string message = json.value("ErrorMsg", "");
        EXPECT_TRUE(message.starts_with("Ошибка криптографии. SignData\n")) << message;
        for (const auto& text : c.texts)
            EXPECT_NE(message.find(text), std::string::npos) << text << "\n" << message;
        // Only the lines this request added.
        const std::string log = LogText().substr(logged);
        EXPECT_NE(log.find("ErrorCode: " + std::to_string(c.code) + "\r\n"), std::string::npos)
            << log;
        // A refused request logs no Result.
        EXPECT_EQ(log.find("Result:"), std::string::npos) << log;
    }
    // Nothing was added, removed or changed under data by the refused signatures.
    EXPECT_EQ(DataSnapshot(), data);
}

// The CAdES-C references as strict readers take them: a CRL that writes its thisUpdate as
// GeneralizedTime is referenced with a UTCTime. The time-stamps come from an authority whose
// GOST certificate chains to the user's root store.
TEST_F(QuillhostXLongTest, ReferencesCrlTimesAsUtcTimeAndAcceptsAChainedAuthority) {
    // The CA's CRL signed again with its thisUpdate as GeneralizedTime.
    const std::string caCrl = test::ReadText(crlDir_ + "/ca.crl");
    // d2i moves p, so a copy of the pointer is passed.
    const auto* p = reinterpret_cast<const unsigned char*>(caCrl.data());
    std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> crl(
        d2i_X509_CRL(nullptr, &p, static_cast<long>(caCrl.size())), X509_CRL_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> keyFile(BIO_new_file(Cert("ca", ".key").c_str(), "r"),
                                                      BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> caKey(
        PEM_read_bio_PrivateKey(keyFile.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    ASSERT_TRUE(crl && caKey);
    // An hour ago, so the list is already in force when the signature is made.
    const std::time_t issued = std::time(nullptr) - 3600;
    std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> generalized(
        ASN1_GENERALIZEDTIME_set(nullptr, issued), ASN1_TIME_free);
    // ASN1_GENERALIZEDTIME_set always writes GeneralizedTime, even for a year that UTCTime could
    // hold.
    ASSERT_TRUE(X509_CRL_set1_lastUpdate(crl.get(), generalized.get()));
    // Changing the list breaks its signature, so the CA signs it again with the GOST engine's
    // digest.
    ASSERT_GT(X509_CRL_sign(crl.get(), caKey.get(),
                            ENGINE_get_digest(softkey::GostEngine(), NID_id_GostR3411_2012_256)),
              0);
    // i2d allocates the buffer when der is null; OPENSSL_free releases it after the copy is
    // written.
    unsigned char* der = nullptr;
    const int n = i2d_X509_CRL(crl.get(), &der);
    ASSERT_GT(n, 0);
    test::WriteText(crlDir_ + "/gentime.crl", std::string(reinterpret_cast<char*>(der), n));
    OPENSSL_free(der);
    const auto parsed = [](const std::string& file) {
        return test::Run(test::OpenSsl() + " asn1parse -inform DER -in " + file);
    };
    // Makes sure the list really carries GeneralizedTime before the signature refers to it.
    ASSERT_NE(parsed(crlDir_ + "/gentime.crl").find("GENERALIZEDTIME"), std::string::npos);

    // The "gentime" certificate points to this list; the authority's GOST certificate chains to
    // the user's root store.
    const std::vector<std::uint8_t> signature = SignatureOf(Sign("gentime", gostTsa_->Url("/tsp")));
    ASSERT_FALSE(signature.empty());
    const std::string file = Save("gentime.p7s", signature);
    const std::string dataFile = Save("document.txt", {kDocument.begin(), kDocument.end()});
    int status = -1;
    // The full signature verifies as CAdES.
    const std::string out = Verify(signature, dataFile, true, "", status);
    EXPECT_EQ(status, 0) << out;
    // The revocation references lie between their OID and that of the certificate values.
    const std::string text = parsed(file);
    // Only the revocation references lie between these two OIDs in asn1parse's output.
    const std::size_t from = text.find(":id-smime-aa-ets-RevocationRefs"),
                      to = text.find(":id-smime-aa-ets-certValues");
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos && from < to) << text;
    const std::string refs = text.substr(from, to - from);
    // Two-digit year, then month, day, hour, minute, second and Z: the form of UTCTime, in UTC.
    char utc[16];
    std::tm tm{};
    gmtime_r(&issued, &tm);
    std::strftime(utc, sizeof utc, "%y%m%d%H%M%SZ", &tm);
    EXPECT_NE(refs.find(std::string("UTCTIME           :") + utc), std::string::npos) << refs;
    // No GeneralizedTime remains in the references.
    EXPECT_EQ(refs.find("GENERALIZEDTIME"), std::string::npos) << refs;
}

// The certificate's thumbprint, after putting it into the user's store MY.
std::string AddToMy(const std::string& home, const TBytes& der) {
    // The thumbprint names the file in the store, as the service finds it.
    const std::string file = home + "/added.der";
    test::WriteText(file, std::string(der.begin(), der.end()));
    std::string thumbprint =
        test::Run(test::OpenSsl() + " x509 -inform DER -in " + file + " -noout -fingerprint -sha1");
    thumbprint = std::regex_replace(thumbprint, std::regex("^.*=|:|\\s"), "");
    const std::string store = home + "/data/velm/SystemCertificates/MY";
    fs::create_directories(store);
    // Overwriting lets a test add the same certificate again.
    fs::copy_file(file, store + "/" + thumbprint + ".cer", fs::copy_options::overwrite_existing);
    return thumbprint;
}

// Without a display nobody can answer: a protected key signs and a key is created only with the
// password file of unattended use, which must be readable by the user alone; an old key without
// a password still signs, with one warning in the log.
TEST_F(QuillhostTest, WithoutADisplayOnlyThePasswordFileAnswers) {
    // The provider name is needed again by certstore link.
    const std::string provider = "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider";
    test::WriteText(home.Path() + "/config/velm/quillhost/providers.conf",
                    test::SoftProviderConfig(provider));
    // A container of an earlier version: its key unencrypted.
    ::setenv("XDG_DATA_HOME", (home.Path() + "/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.Path() + "/config").c_str(), 1);
    // The container and certificate are made in this process, so its XDG variables set just before
    // point at the test's home.
    const TBytes old =
        test::IssueCertificateForNewContainer(home.Path(), provider, "OLD", "Старый");
    // Linked to its container, as certstore import does: only such a certificate of MY signs.
    int linked = -1;
    // certstore links the certificate in MY to the OLD container; the command fails the test if it
    // exits non-zero.
    const std::string linkOut =
        test::Run(std::string(VELM_CERTSTORE_TOOL) + " link " + AddToMy(home.Path(), old) +
                      " OLD --provider \"" + provider + "\" 2>&1",
                  &linked);
    ASSERT_EQ(linked, 0) << linkOut;
    const std::string certB64 = Base64Encode(old, false);
    // A PKCS#7 signature of a short text with the old certificate; returns only the body.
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
    // Asks for a new key pair; returns only the body.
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
    // The second sign call inside the message runs only when the check fails.
    EXPECT_TRUE(sign(*q).starts_with("[{\"sign\":\"")) << sign(*q);
    std::string body = generate(*q);
    EXPECT_TRUE(body.starts_with(notAuthenticated)) << body;
    EXPECT_NE(body.find("без экрана"), std::string::npos) << body;
    // At most one container, OLD: GenerateKeys made none.
    EXPECT_FALSE(fs::exists(home.Path() + "/data/velm/KeyContainers") &&
                 std::distance(fs::directory_iterator(home.Path() + "/data/velm/KeyContainers"),
                               fs::directory_iterator()) > 1);
    // Counts "has no password" in the log; two sign calls gave one warning.
    std::string log = LogText();
    std::size_t warnings = 0;
    for (std::size_t at = 0; (at = log.find("has no password", at)) != std::string::npos; ++at)
        ++warnings;
    EXPECT_EQ(warnings, 1u) << log;

    // Protected (as certstore protect does it): now the key needs the password.
    const TSecret oldPassword("старый");
    // Done from this process while the service runs; the next request finds the key encrypted.
    softkey::SetContainerPassword("OLD", nullptr, oldPassword);
    body = sign(*q);
    // With no password file and no display, the protected key cannot sign.
    EXPECT_TRUE(body.starts_with(notAuthenticated)) << body;
    // The log says the process cannot ask the user; it is checked after stopping, so the lines are
    // written.
    q->Stop();
    EXPECT_NE(LogText().find("No display: requests that need the user's answer"),
              std::string::npos);

    // A password file that others may read is refused as a whole.
    q = Start({PasswordFile("*=общий\nOLD=старый\n",
                            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read)});
    // Group and others may read, so both requests are refused and the message names 0600.
    for (const std::string& refused : {sign(*q), generate(*q)}) {
        EXPECT_TRUE(refused.starts_with(notAuthenticated)) << refused;
        EXPECT_NE(refused.find("0600"), std::string::npos) << refused;
    }
    // Mode 0600: the container's own line signs, the "*" line makes a new protected key.
    PasswordFile("*=общий\nOLD=старый\n");
    // The file was rewritten with mode 0600 while the same process ran; the next request reads it
    // anew.
    body = sign(*q);
    EXPECT_TRUE(body.starts_with("[{\"sign\":\"")) << body;
    // The new key takes the "*" password.
    body = generate(*q);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(body, m, std::regex("keyContainer=(VELM-[0-9A-F-]+)"))) << body;
    const TSecret common("общий");
    // The key is stored encrypted, and this process can open it with the "*" password.
    EXPECT_TRUE(softkey::IsKeyEncrypted(m[1].str(), capi::AT_KEYEXCHANGE));
    EVP_PKEY* created = softkey::LoadPrivateKey(m[1].str(), capi::AT_KEYEXCHANGE, {}, &common);
    EXPECT_NE(created, nullptr);
    EVP_PKEY_free(created);
    // A wrong password in the file; no line for the container and no "*" line.
    PasswordFile("*=общий\nOLD=неверный\n");
    // A wrong password gives its own code, not the one for a missing password.
    body = sign(*q);
    EXPECT_TRUE(body.starts_with(wrongPassword)) << body;
    // With no line for OLD and no "*" line, no password is found at all.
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
    // For the suite: a CRL server, the certificates made by make-certs.sh with their CRL links
    // pointing at it, and a time-stamp server with the tsa pair they made.
    static void SetUpTestSuite() {
        QuillhostTest::SetUpTestSuite();
        world = new test::TempDir;
        crl = new test::AppServerProcess(VELM_CRLSERVER_PATH);
        crl->Start({"--dir", world->Path() + "/crl"});
        int status = -1;
        // The script is given the folder for certificates, the GOST engine, the CRL server's URL
        // and the folder that server serves.
        const std::string made = test::Run(std::string(VELM_ADAPTER_FIXTURES) + "/make-certs.sh " +
                                               world->Path() + "/certs " + VELM_GOST_ENGINE +
                                               " http://127.0.0.1:" + std::to_string(crl->Port()) +
                                               " " + world->Path() + "/crl 2>&1",
                                           &status);
        ASSERT_EQ(status, 0) << made;
        // Started only after the script made its certificate and key.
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
    // Each test gets its own token folder and PIN file in a fresh home; the token provider
    // replaces any software provider.
    void SetUp() override {
        // Tokens are made in this folder; StartWithTokens points the service at it.
        tokens = home.Path() + "/tokens";
        test::WriteText(home.Path() + "/config/velm/quillhost/providers.conf",
                        test::TokenProviderConfig("GOST token", test::TokenModulePath()));
        // The CA for the certificate path of CAdES-X Long Type 1.
        Certstore("import " + Certs("ca.pem") + " --store ROOT");
        // The PINs are given by token label; mode 0600 is required for the file to be read.
        pins = home.Path() + "/pins";
        test::WriteText(pins, "Бухгалтерия=1111\nКазначейство=2222\n");
        fs::permissions(pins, fs::perms::owner_read | fs::perms::owner_write);
    }
    // Runs the certstore tool with the test's data and configuration folders and fails the test on
    // a non-zero exit.
    void Certstore(const std::string& arguments) const {
        int status = -1;
        const std::string out =
            test::Run("XDG_DATA_HOME=" + home.Path() + "/data XDG_CONFIG_HOME=" + home.Path() +
                          "/config " + VELM_CERTSTORE_TOOL + " " + arguments + " 2>&1",
                      &status);
        ASSERT_EQ(status, 0) << arguments << ": " << out;
    }
    // No display, so the PIN can only come from the file.
    std::unique_ptr<TQuillhostProcess> StartWithTokens() {
        return Start({{"VELM_P11TOKEN_DIR", tokens},
                      {"VELM_QUILLHOST_PASSWORD_FILE", pins},
                      {"DISPLAY", ""},
                      {"WAYLAND_DISPLAY", ""}});
    }
    // Over TLS with a 60-second timeout, since X Long Type 1 also fetches a time-stamp and
    // revocation data.
    THttpResult Sign(const TQuillhostProcess& q, const std::string& params, const std::string& cert,
                     const std::string& document) const {
        // The certificate goes by its name under the suite's certificates folder.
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
        // An answer that is not one signature sets status -1 and returns the body, so the failure
        // shows it.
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
    // The digits of ErrorCode, or the whole body when there is none, so a failed comparison shows
    // the answer.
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

// Two tokens, each labelled as in the PIN file, each holding one key with its certificate.
TEST_F(QuillhostTokenTest, TokenCertificatesAreListedAndSignInEveryFormat) {
    test::TTestToken t2001(tokens, 0, "Бухгалтерия", "B-2001", "1111");
    t2001.AddKeyPair(Certs("g2001.key"), FileBytes(Certs("g2001.der")), {0x20, 0x01});
    test::TTestToken t256(tokens, 1, "Казначейство", "K-256", "2222");
    t256.AddKeyPair(Certs("g256.key"), FileBytes(Certs("g256.der")), {0x02, 0x56});
    auto q = StartWithTokens();
    // Only a token provider is configured.
    EXPECT_EQ(Fetch({q->Url("/?act=test")}).Body, "{\"result\": \"ok\"}");
    // The certificates of both tokens, in token order.
    EXPECT_EQ(Fetch({q->Url("/?act=getSystemCertificates")}).Body,
              "[\"" + CertB64("g2001") + "\",\"" + CertB64("g256") + "\"]");
    // PKCS#7 is verified without -cades, the two CAdES forms with it.
    const struct {
        std::string params;
        bool cades;
    } formats[] = {
        {"PKCS7_SIGN=1;PKCS7_INCLUDE_CERTIFICATE=1", false},
        {"CADES_SIGN_TYPE=CADES_BES", true},
        {"CADES_SIGN_TYPE=CADES_X_LONG_TYPE_1;CADES_TIME_STAMP_SERVER=" + tsa->Url("/tsp"), true},
    };
    // Each key signs with its own hash identifier.
    const struct {
        const char* cert;
        const char* hash;
    } keys[] = {{"g2001", "1.2.643.2.2.9"}, {"g256", "1.2.643.7.1.1.2.2"}};
    // Six signatures: two keys times three formats.
    for (const auto& [cert, hash] : keys) {
        for (const auto& f : formats) {
            SCOPED_TRACE(std::string(cert) + " " + f.params);
            const std::string document = std::string("Заявка на кассовый расход ") + cert;
            const THttpResult r = Sign(*q, f.params + ";HASH_ALG_ID=" + hash, cert, document);
            int status = -1;
            const std::string out = Verify(r, document, f.cades, status);
            EXPECT_EQ(status, 0) << out;
            // One more byte in the document must fail to verify.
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
    // The token already counts ten failures, so its PIN is locked.
    test::WriteText(locked.Dir() + "/pin-fails", "10\n");
    // Its label is absent from the PIN file.
    test::TTestToken unknown(tokens, 2, "Склад", "S-512", "3333");  // not in the file
    unknown.AddKeyPair(Certs("g512.key"), FileBytes(Certs("g512.der")), {0x03});
    auto q = StartWithTokens();
    const std::string pkcs7 = "PKCS7_SIGN=1;PKCS7_INCLUDE_CERTIFICATE=1";

    // A wrong PIN: refused with the count the token reports now.
    THttpResult r = Sign(*q, pkcs7, "g2001", "a");
    // A wrong PIN gives this code and a warning that few tries are left.
    EXPECT_EQ(ErrorCode(r), std::to_string(0x8010006Bu)) << r.Body;
    EXPECT_NE(r.Body.find("осталось мало попыток"), std::string::npos) << r.Body;
    // The token counted one failed try.
    EXPECT_EQ(wrong.PinFails(), 1);
    // A locked PIN: a clear error, and no PIN is tried.
    r = Sign(*q, pkcs7, "g256", "a");
    EXPECT_EQ(ErrorCode(r), std::to_string(0x8010006Cu)) << r.Body;
    EXPECT_NE(r.Body.find("заблокирован"), std::string::npos) << r.Body;
    // Still ten: no PIN was tried on the locked token.
    EXPECT_EQ(locked.PinFails(), 10);
    // Nobody to type the PIN and none in the file.
    r = Sign(*q, pkcs7, "g512", "a");
    EXPECT_EQ(ErrorCode(r), std::to_string(0x8010006Fu)) << r.Body;
    // No PIN was tried on the unknown token either.
    EXPECT_EQ(unknown.PinFails(), 0);

    // The right PIN in the file signs; the token pulled out is named; put back, it signs again.
    test::WriteText(wrong.Dir() + "/token.conf", "label=Бухгалтерия\nserial=B-2001\npin=1111\n");
    int status = -1;
    // The comma runs Verify, then compares the status it set.
    EXPECT_EQ((Verify(Sign(*q, pkcs7, "g2001", "b"), "b", false, status), status), 0);
    // The successful login resets the failure count to zero.
    EXPECT_EQ(wrong.PinFails(), 0);
    // The token is taken out while the service runs.
    wrong.Remove();
    r = Sign(*q, pkcs7, "g2001", "c");
    EXPECT_EQ(ErrorCode(r), std::to_string(0x8010000Cu)) << r.Body;
    EXPECT_NE(r.Body.find("Вставьте токен «Бухгалтерия»"), std::string::npos) << r.Body;
    // Put back, it signs without a restart.
    wrong.Insert();
    const std::string out = Verify(Sign(*q, pkcs7, "g2001", "d"), "d", false, status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(q->Stop(), 0);
}

// A key pair made on the token through GenerateKeys, its certificate issued by the CA from the
// request, written onto the token by certstore, then signing with it.
TEST_F(QuillhostTokenTest, GenerateKeysOnTheTokenImportTheCertificateThenSign) {
    // A token provider under the CryptoPro name, so GenerateKeys makes the key on the token.
    test::WriteText(
        home.Path() + "/config/velm/quillhost/providers.conf",
        test::TokenProviderConfig("Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider",
                                  test::TokenModulePath()));
    test::TTestToken token(tokens, 0, "Бухгалтерия", "B-2001", "1111");
    auto q = StartWithTokens();
    // The key pair is generated over TLS on the only token present.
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
    // certstore with the token folder and the test's data and configuration folders.
    const std::string certstore = "VELM_P11TOKEN_DIR=" + tokens + " XDG_DATA_HOME=" + dir +
                                  "/data XDG_CONFIG_HOME=" + dir + "/config " + VELM_CERTSTORE_TOOL;
    out = test::Run(certstore + " tokens 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("public key  ID "), std::string::npos) << out;
    EXPECT_NE(out.find("\"" + container + "\""), std::string::npos) << out;
    // No container path yet, since the token has no certificate.
    EXPECT_EQ(out.find("container \\\\.\\"), std::string::npos) << out;  // no certificate yet

    // The CA issues a five-day certificate from the request, with a fixed serial.
    out = test::Run(test::OpenSsl() + " x509 " + test::Engine() + " -req -inform DER -in " + dir +
                        "/req.der -CA " + Certs("ca.pem") + " -CAkey " + Certs("ca.key") +
                        " -md_gost12_256 -set_serial 0x7777 -days 5 -outform DER -out " + dir +
                        "/issued.der 2>&1",
                    &status);
    ASSERT_EQ(status, 0) << out;
    // This token writes objects only after its PIN: certstore asks for it, and a wrong one
    // writes nothing.
    token.WriteOnlyAfterLogin();
    // A wrong PIN: the import must exit 1 and write nothing.
    test::WriteText(dir + "/wrong-pin", "2222\n");
    out = test::Run(
        certstore + " import " + dir + "/issued.der --password-file " + dir + "/wrong-pin 2>&1",
        &status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("Неверный PIN-код токена «Бухгалтерия» (B-2001)"), std::string::npos) << out;
    // No certificate object appears on the token.
    EXPECT_EQ(test::Run(certstore + " tokens 2>&1", &status).find("certificate  ID "),
              std::string::npos);
    // The right PIN writes the certificate onto the token.
    test::WriteText(dir + "/pin", "1111\n");
    out = test::Run(
        certstore + " import " + dir + "/issued.der --password-file " + dir + "/pin 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("written onto the token \"Бухгалтерия\" (B-2001)"), std::string::npos)
        << out;
    out = test::Run(certstore + " tokens 2>&1", &status);
    EXPECT_NE(out.find("certificate  ID "), std::string::npos) << out;
    EXPECT_NE(out.find("container \\\\.\\Бухгалтерия B-2001\\"), std::string::npos) << out;

    // The service lists the certificate from the token.
    const std::string issued = Base64Encode(FileBytes(dir + "/issued.der"), false);
    EXPECT_EQ(Fetch({q->Url("/?act=getSystemCertificates")}).Body, "[\"" + issued + "\"]");
    // Signing with the new certificate, in CAdES-BES.
    r = Fetch({q->Url("/?act=Sign", true), "POST",
               nlohmann::json{{"Params", "CADES_SIGN_TYPE=CADES_BES"},
                              {"Cert", issued},
                              {"XMLData", "<docs><doc id=\"1\"><stringForSign><![CDATA[" +
                                              B64("док") + "]]></stringForSign></doc></docs>"}}
                   .dump(),
               true});
    out = Verify(r, "док", true, status);
    EXPECT_EQ(status, 0) << out;

    // Renewing that certificate makes the new key pair on the token as well, after the PIN.
    r = Fetch({q->Url("/?act=ReGenerateKeys", true), "POST",
               nlohmann::json{{"params", ""},
                              {"issuer", ""},
                              {"serialNumber", ""},
                              {"exportable", false},
                              {"cert", issued}}
                   .dump(),
               true});
    // The renewal makes a new key pair with a container name of its own.
    ASSERT_TRUE(std::regex_search(
        r.Body, m, std::regex("request=([A-Za-z0-9+/=]+);keyContainer=(VELM-[0-9A-F-]{36});")))
        << r.Body;
    // A different container from the first key pair's.
    EXPECT_NE(m[2].str(), container);
    EXPECT_FALSE(fs::exists(dir + "/data/velm/KeyContainers"));
    out = test::Run(certstore + " tokens 2>&1", &status);
    EXPECT_NE(out.find("\"" + m[2].str() + "\""), std::string::npos) << out;
    EXPECT_EQ(q->Stop(), 0) << q->Errors();
}

}  // namespace
}  // namespace velm
