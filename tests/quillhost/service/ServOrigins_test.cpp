#include "quillhost/service/ServOrigins.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/quillhost/TestSupport.h"
#include "tests/support/TempDir.h"

namespace velm {
namespace {

TEST(OriginPolicy, ListsAndOneQuestionPerOrigin) {
    test::TempDir dir;
    const std::string system = dir / "system.conf", user = dir / "user/origins.conf";
    test::WriteText(system,
                    "# deployed by the administrator\nallow https://buh.example.org\n"
                    "deny http://127.0.0.1:9000\n");
    test::WriteText(user,
                    "allow http://127.0.0.1:9000\ndeny https://buh.example.org\n"
                    "allow  https://spaced.example  \n");
    std::atomic<int> asked{0};
    std::atomic<bool> answer{true};
    TOriginPolicy policy(
        system, user,
        [&](const std::string&) {
            ++asked;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return answer.load();
        },
        8);
    // The system-wide list wins over the user's.
    EXPECT_TRUE(policy.IsAllowed("https://buh.example.org"));
    EXPECT_FALSE(policy.IsAllowed("http://127.0.0.1:9000"));
    EXPECT_TRUE(policy.IsAllowed("https://spaced.example"));
    EXPECT_EQ(asked, 0);

    // Concurrent requests of a new origin lead to one question; the answer is kept.
    std::vector<std::thread> requests;
    std::atomic<int> allowed{0};
    for (int i = 0; i < 8; ++i)
        requests.emplace_back([&] { allowed += policy.IsAllowed("https://new.example:8443"); });
    for (auto& t : requests)
        t.join();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(allowed, 8);
    EXPECT_TRUE(policy.IsListedAllowed("https://new.example:8443"));

    // A refusal is kept too.
    answer = false;
    EXPECT_FALSE(policy.IsAllowed("https://other.example"));
    EXPECT_FALSE(policy.IsAllowed("https://other.example"));
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(test::ReadText(user).ends_with(
        "allow https://new.example:8443\ndeny https://other.example\n"));

    // A list made by the service is the user's alone.
    const std::string made = dir / "made/velm/origins.conf";
    TOriginPolicy fresh("", made, [](const std::string&) { return true; });
    EXPECT_TRUE(fresh.IsAllowed("https://fresh.example"));
    EXPECT_EQ(std::filesystem::status(made).permissions(), std::filesystem::perms(0600));
    EXPECT_EQ(std::filesystem::status(dir / "made/velm").permissions(),
              std::filesystem::perms(0700));

    // Texts that are no origin are refused without a question and never written.
    for (const char* bad : {"null", "", "file://", "https://a.example/path", "https://a b",
                            "https://a.example\nallow https://evil", "ftp://a.example",
                            "https://a.example:", "https://a.example:123456", "https://[zz]"}) {
        EXPECT_FALSE(policy.IsAllowed(bad)) << bad;
    }
    EXPECT_EQ(asked, 2);
    // Host names as long as DNS allows, and no longer.
    const std::string label(63, 'a');
    const std::string longest = label + "." + label + "." + label + "." + std::string(61, 'b');
    ASSERT_EQ(longest.size(), 253u);
    EXPECT_TRUE(IsWellFormedOrigin("https://" + longest + ":65535"));
    EXPECT_FALSE(IsWellFormedOrigin("https://" + longest + "b"));
    EXPECT_FALSE(IsWellFormedOrigin("https://" + label + "a.example"));
    EXPECT_FALSE(IsWellFormedOrigin("https://a..example"));
    EXPECT_FALSE(IsWellFormedOrigin("https://[" + std::string(60, '1') + "]"));
    EXPECT_TRUE(IsWellFormedOrigin("http://[::1]:8080"));
    EXPECT_TRUE(IsWellFormedOrigin("https://xn--80a.example"));
}

// One question at a time, and no more than the bound waiting for it: further new origins are
// refused at once until the queue drains.
TEST(OriginPolicy, PendingQuestionsAreBounded) {
    test::TempDir dir;
    std::mutex lock;
    std::condition_variable changed;
    int onScreen = 0, maxOnScreen = 0;
    bool release = false;
    TOriginPolicy policy(
        "", dir / "origins.conf",
        [&](const std::string&) {
            std::unique_lock l(lock);
            maxOnScreen = std::max(maxOnScreen, ++onScreen);
            changed.notify_all();
            changed.wait(l, [&] { return release; });
            --onScreen;
            return true;
        },
        2);
    std::vector<std::thread> waiting;
    std::atomic<int> allowed{0};
    for (int i = 0; i < 2; ++i) {
        waiting.emplace_back([&, i] {
            allowed += policy.Decide("https://q" + std::to_string(i) + ".example") ==
                       TOriginDecision::Allowed;
        });
    }
    for (int i = 0; i < 1000 && policy.Pending() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Both questions are pending (one on screen, one waiting for its turn): the rest is busy.
    const bool bothPending = policy.Pending() == 2;
    EXPECT_TRUE(bothPending);
    for (int i = 0; i < 5 && bothPending; ++i)
        EXPECT_EQ(policy.Decide("https://more" + std::to_string(i) + ".example"),
                  TOriginDecision::Busy);
    {
        std::lock_guard l(lock);
        release = true;
        changed.notify_all();
    }
    for (auto& t : waiting)
        t.join();
    EXPECT_EQ(allowed, 2);
    EXPECT_EQ(maxOnScreen, 1);
    // Refused without asking means not remembered: once the queue has drained, it is asked.
    EXPECT_EQ(policy.Decide("https://more0.example"), TOriginDecision::Allowed);
    EXPECT_EQ(policy.Decide("https://" + std::string(300, 'a')), TOriginDecision::Malformed);
}

TEST(OriginPolicy, NobodyToAskMeansRefusedAndNotRemembered) {
    test::TempDir dir;
    TOriginPolicy policy("", dir / "origins.conf", nullptr);
    EXPECT_FALSE(policy.IsAllowed("https://unknown.example"));
    EXPECT_FALSE(std::filesystem::exists(dir / "origins.conf"));
}

}  // namespace
}  // namespace velm
