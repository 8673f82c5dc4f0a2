// The test settings of the server's get_file (section [CLIENTUPDATE]): busy_limit, delay_ms,
// part_limit and fault=early_finish, through real form and binary calls to an in-process server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "client/common/NXMLUtils.h"
#include "client/serverconn/CompressionUtils.h"
#include "client/serverconn/HTTPClient.h"
#include "client/serverconn/NServerMain.h"
#include "testing/appserver/AppServer.h"
#include "tests/support/TempDir.h"

namespace velm {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr std::int64_t kBigSize = 250000;

std::string ReadFile(const std::string& name) {
    std::ifstream in(name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A server publishing BIG.BIN (250 000 bytes) and small.txt with the [CLIENTUPDATE] settings,
// and a session of "nobody".
class ClientUpdateSettings {
  public:
    explicit ClientUpdateSettings(const std::string& settings) {
        std::string big(kBigSize, '\0');
        for (std::size_t i = 0; i < big.size(); ++i) {
            big[i] = static_cast<char>(i * 7 % 251);
        }
        folder_.Write("published/BIG.BIN", big);
        folder_.Write("published/small.txt", "small");
        appserver::TServerConfig config;
        config.PublishFolder = folder_ / "published";
        config.LogFile = folder_ / "log";
        config.ConfigFile = folder_.Write("server.ini", "[CLIENTUPDATE]\n" + settings);
        server_ = std::make_unique<appserver::TAppServer>(config);
        url_ = "http://127.0.0.1:" + std::to_string(server_->Start()) + "/";
        const TXMLNode login = NewXMLRoot("SESSIONPROVIDER");
        login.SetAttr("action", "authentication");
        login.SetAttr("LOGIN", "nobody");
        login.SetAttr("PASSWORD", PasswordTransform(""));
        const std::string answer = Call(Stamped(login), false)->Document();
        const auto at = answer.find("SESSION_ID=\"");
        session_ = answer.substr(at + 12, answer.find('"', at + 12) - at - 12);
    }

    // A get_file call, as a form or binary POST; the answer body comes back expanded.
    std::shared_ptr<IfxHttpResponse> GetFile(const std::string& name, std::int64_t offset,
                                             bool binary = false,
                                             std::int64_t maxSize = 100000) const {
        const TXMLNode request = NewXMLRoot("CLIENTUPDATE");
        request.SetAttr("action", "get_file");
        request.SetAttr("file_name", name);
        request.SetAttr("max_size", std::to_string(maxSize));
        request.SetAttr("offset", std::to_string(offset));
        return Call(Stamped(request, true), binary);
    }

    std::string Log() const { return ReadFile(folder_ / "log"); }
    std::string Published(const std::string& name) const { return folder_ / ("published/" + name); }

    // Waits (up to ten seconds) until the log has the line.
    bool Logged(const std::string& line) const {
        for (int i = 0; i < 1000 && Log().find(line) == std::string::npos; ++i) {
            std::this_thread::sleep_for(milliseconds(10));
        }
        return Log().find(line) != std::string::npos;
    }

  private:
    static std::string Stamped(const TXMLNode& element, bool compress = false) {
        StampRequest(element, false, compress);
        return element.Xml();
    }

    std::shared_ptr<IfxHttpResponse> Call(const std::string& task, bool binary) const {
        auto request = CreateHttpRequest(CreateHttpLib(THttpLibKind::Request));
        std::shared_ptr<IfxHttpResponse> response;
        if (binary) {
            request->CustomHeaders() = {"method=job_process", "sessionid=" + session_};
            request->PostBinary(url_, task, {}, response);
        } else {
            TfxHttpParams params;
            params.AddParam("method", std::string("job_process"));
            params.AddParam("sessionid", std::string(session_.empty() ? "0" : session_));
            params.AddParam("task", task);
            request->PostForm(url_, params.GetURLStr(), {}, response);
        }
        return response;
    }

    test::TempDir folder_;
    std::unique_ptr<appserver::TAppServer> server_;
    std::string url_;
    std::string session_;
};

// part_size and finished of a get_file answer.
std::pair<std::int64_t, std::string> PartOf(const IfxHttpResponse& response) {
    const std::string answer = DecompressData(response.Document());
    auto attr = [&](const std::string& name) {
        const auto at = answer.find(name + "=\"");
        return at == std::string::npos
                   ? std::string("(none)")
                   : answer.substr(at + name.size() + 2,
                                   answer.find('"', at + name.size() + 2) - at - name.size() - 2);
    };
    return {std::atoll(attr("part_size").c_str()), attr("finished")};
}

TEST(ClientUpdateSettings, PartLimitAndEarlyFinish) {
    struct Case {
        std::string settings;
        std::string name;
        std::int64_t offset;
        std::int64_t maxSize;
        std::int64_t partSize;
        std::string finished;
    };
    const std::vector<Case> cases = {
        // Smaller parts than asked for; the last part finishes as usual.
        {"part_limit=30000\n", "BIG.BIN", 0, 100000, 30000, "false"},
        {"part_limit=30000\n", "big.bin", 240000, 100000, 10000, "true"},
        {"part_limit=30000\n", "BIG.BIN", 0, 20000, 20000, "false"},
        // A part that claims the end of a file that goes on, at that offset only.
        {"fault=early_finish\nfault_file=big.bin\nfault_offset=100000\n", "BIG.BIN", 100000, 100000,
         100000, "true"},
        {"fault=early_finish\nfault_file=big.bin\nfault_offset=100000\n", "BIG.BIN", 0, 100000,
         100000, "false"},
        {"fault=early_finish\nfault_file=big.bin\nfault_offset=100000\n", "BIG.BIN", 200000, 100000,
         50000, "true"},
        {"fault=early_finish\nfault_file=big.bin\n", "BIG.BIN", 0, 100000, 100000, "true"},
        {"fault=early_finish\nfault_file=small.txt\n", "BIG.BIN", 0, 100000, 100000, "false"},
    };
    for (const Case& c : cases) {
        ClientUpdateSettings server(c.settings);
        const auto response = server.GetFile(c.name, c.offset, false, c.maxSize);
        ASSERT_EQ(response->StatusCode(), 200) << c.settings;
        const auto [partSize, finished] = PartOf(*response);
        EXPECT_EQ(partSize, c.partSize) << c.settings << c.name << " " << c.offset;
        EXPECT_EQ(finished, c.finished) << c.settings << c.name << " " << c.offset;
    }
}

// A FIFO in the published folder is no file to send: the answer says so at once rather than
// waiting for a writer.
TEST(ClientUpdateSettings, FifoIsNotFound) {
    ClientUpdateSettings server("");
    const std::string fifo = server.Published("pipe.bin");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto answer = std::async(std::launch::async, [&] { return server.GetFile("pipe.bin", 0); });
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "get_file of a FIFO waits for a writer";
        ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // lets it go
    }
    EXPECT_NE(answer.get()->Document().find("code=\"23\""), std::string::npos);
}

// A held get_file fills the limit of one: further ones, form or binary, are answered 503 with
// an empty body until it is done.
TEST(ClientUpdateSettings, BusyLimitAnswers503WhileFull) {
    ClientUpdateSettings server(
        "busy_limit=1\ndelay_ms=2000\ndelay_name=BIG.BIN\ndelay_offset=0\n");
    auto held = std::async(std::launch::async, [&] { return server.GetFile("\\big.bin", 0); });
    ASSERT_TRUE(server.Logged("CLIENTUPDATE get_file big.bin offset=0"));
    for (const bool binary : {false, true}) {
        const auto refused = server.GetFile("small.txt", 0, binary);
        EXPECT_EQ(refused->StatusCode(), 503) << binary;
        EXPECT_EQ(refused->StatusText(), "Service Unavailable");
        EXPECT_EQ(refused->Document(), "");
    }
    EXPECT_NE(server.Log().find("CLIENTUPDATE get_file busy"), std::string::npos);
    EXPECT_EQ(held.get()->StatusCode(), 200);
    // The place is free again, and the refusals took none.
    EXPECT_EQ(server.GetFile("small.txt", 0)->StatusCode(), 200);
    EXPECT_EQ(server.GetFile("BIG.BIN", 100000, true)->StatusCode(), 200);
}

// Only the named part is held back: the parts after it overtake it.
TEST(ClientUpdateSettings, DelayedPartIsOvertaken) {
    ClientUpdateSettings server("delay_ms=1500\ndelay_name=big.bin\ndelay_offset=0\n");
    const auto start = steady_clock::now();
    auto held = std::async(std::launch::async, [&] { return server.GetFile("BIG.BIN", 0); });
    ASSERT_TRUE(server.Logged("CLIENTUPDATE get_file BIG.BIN offset=0"));
    EXPECT_EQ(PartOf(*server.GetFile("BIG.BIN", 100000, true)).first, 100000);
    EXPECT_EQ(PartOf(*server.GetFile("small.txt", 0)).first, 5);
    EXPECT_EQ(held.wait_for(milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(PartOf(*held.get()).first, 100000);
    EXPECT_GE(steady_clock::now() - start, milliseconds(1500));
}

}  // namespace
}  // namespace velm
