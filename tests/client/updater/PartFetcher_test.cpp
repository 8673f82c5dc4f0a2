// The guesses of the part fetcher against a connection that answers every get_file with its file
// name and offset: which requests go out, in which order the update gets them, and what load
// refusals do. The whole update against the real server is in ServerUpdate_test.cpp.
#include "client/updater/src/PartFetcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "client/common/NXMLUtils.h"
#include "client/serverconn/HTTPClient.h"
#include "client/serverconn/NServerMain.h"
#include "client/ui/MainThread.h"

namespace velm {
namespace {

constexpr int kPart = 100000;

// Answers "NAME@OFFSET"; refuses with 503 while `busyAbove` requests are already in flight
// (-1: never, 0: always). Each request takes a little while, so that they overlap.
class PartsConnection : public INServerConnection {
  public:
    explicit PartsConnection(int busyAbove) : busyAbove_(busyAbove) {}

    std::string ProcessJob(const std::string& task, bool) override {
        const TXMLNode request = GetXMLRoot(task);
        const std::string name = request.Raw().attribute("file_name").value();
        const std::string offset = request.Raw().attribute("offset").value();
        const int running = ++inFlight_;
        struct Leave {
            std::atomic<int>& count;
            ~Leave() { --count; }
        } leave{inFlight_};
        {
            std::lock_guard lock(mutex_);
            ++sent_[name + "@" + offset];
        }
        if (busyAbove_ >= 0 && running > busyAbove_) {
            ++refused_;
            throw EHttpProtocolError(503, "HTTP/1.1 503 Service Unavailable");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return name + "@" + offset;
    }
    std::map<std::string, int> Sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    int Refused() const { return refused_; }

    std::string GetConnectionMode() override { return "HTTP"; }
    void Connect(const std::string&, bool) override {}
    void Disconnect() override {}
    void SetSessionID(std::int64_t) override {}
    void BeforeLogout() override {}
    std::int32_t StartJob(const std::string&) override { return -1; }
    bool CancelJob(std::int32_t) override { return false; }
    TNServerVariant GetJobStatus(std::int32_t) override { return std::string(); }
    std::string FetchJob(std::int32_t) override { return {}; }
    TNServerVariant GetMetadata(const std::string&) override { return std::string(); }

  private:
    const int busyAbove_;
    std::atomic<int> inFlight_{0};
    std::atomic<int> refused_{0};
    std::mutex mutex_;
    std::map<std::string, int> sent_;  // guarded by mutex_
};

struct File {
    std::string name;
    std::int64_t size;
    bool guessed = true;
};

class PartFetcherTest : public ::testing::Test {
  protected:
    void Connect(int busyAbove) {
        SetMainThread();
        connection_ = std::make_shared<PartsConnection>(busyAbove);
        server_.Init(connection_);
    }

    // Takes every part of every file as the update does; the outcomes it got, in order
    // ("-" where it was to send the request itself).
    std::vector<std::string> Download(const std::vector<File>& files, int window) {
        std::vector<TPartFetcher::TFile> names;
        for (const File& file : files) {
            names.push_back({file.name, file.guessed});
        }
        TPartFetcher fetcher(server_, names, window, kPart);
        std::vector<std::string> outcomes;
        for (std::size_t i = 0; i < files.size(); ++i) {
            std::int64_t offset = 0;
            do {
                const std::optional<std::string> outcome = fetcher.Take(i, offset);
                outcomes.push_back(outcome.value_or("-"));
                offset += std::min<std::int64_t>(kPart, files[i].size - offset);
            } while (offset < files[i].size);
        }
        return outcomes;
    }

    TNServer server_;
    std::shared_ptr<PartsConnection> connection_;
};

TEST_F(PartFetcherTest, EveryPartArrivesInTurnAndFewGuessesMiss) {
    Connect(-1);
    const std::vector<File> files = {{"big", 350000}, {"a", 10}, {"staged", 10, false},
                                     {"two", 150000}, {"b", 10}, {"c", 10}};
    const std::vector<std::string> expected = {"big@0", "big@100000", "big@200000", "big@300000",
                                               "a@0",   "staged@0",   "two@0",      "two@100000",
                                               "b@0",   "c@0"};
    for (const int window : {2, 4, 8}) {
        SCOPED_TRACE("window " + std::to_string(window));
        Connect(-1);
        EXPECT_EQ(Download(files, window), expected);
        int pastTheEnd = 0;
        for (const auto& [request, count] : connection_->Sent()) {
            EXPECT_EQ(count, 1) << request;  // nothing goes out twice
            const bool taken =
                std::find(expected.begin(), expected.end(), request) != expected.end();
            pastTheEnd += taken ? 0 : 1;
            // Small files are never asked beyond their first part.
            EXPECT_TRUE(taken || request.starts_with("big@") || request.starts_with("two@"))
                << request;
        }
        // Each file of several parts costs at most a window less one of guesses past its end.
        EXPECT_LE(pastTheEnd, 2 * (window - 1));
    }
}

TEST_F(PartFetcherTest, LoadRefusalsLeaveFewerInFlightAndNeverLoseAPart) {
    Connect(1);  // one at a time
    const std::vector<File> files = {{"big", 450000}, {"a", 10}, {"b", 10}, {"c", 10}};
    const std::vector<std::string> outcomes = Download(files, 4);
    EXPECT_EQ(outcomes, (std::vector<std::string>{"big@0", "big@100000", "big@200000", "big@300000",
                                                  "big@400000", "a@0", "b@0", "c@0"}));
}

TEST_F(PartFetcherTest, ARefusalWhileAloneLeavesTheRestToTheUpdate) {
    Connect(0);  // a server that refuses everything
    const std::vector<File> files = {{"big", 250000}, {"a", 10}};
    const std::vector<std::string> outcomes = Download(files, 4);
    EXPECT_EQ(outcomes, std::vector<std::string>(4, "-"));
    // A refusal leaves the window below the one it was sent with, and one sent alone ends the
    // sending ahead: at most 4 + 3 + 2 + 1 refusals.
    EXPECT_LE(connection_->Refused(), 10);
}

}  // namespace
}  // namespace velm
