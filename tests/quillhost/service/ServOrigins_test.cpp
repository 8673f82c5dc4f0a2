#include "quillhost/service/ServOrigins.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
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
    TOriginPolicy policy(system, user, [&](const std::string&) {
        ++asked;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return answer.load();
    });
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

    // Texts that are no origin are refused without a question and never written.
    for (const char* bad : {"null", "", "file://", "https://a.example/path", "https://a b",
                            "https://a.example\nallow https://evil", "ftp://a.example",
                            "https://a.example:", "https://a.example:123456", "https://[zz]"}) {
        EXPECT_FALSE(policy.IsAllowed(bad)) << bad;
    }
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(IsWellFormedOrigin("http://[::1]:8080"));
    EXPECT_TRUE(IsWellFormedOrigin("https://xn--80a.example"));
}

TEST(OriginPolicy, NobodyToAskMeansRefusedAndNotRemembered) {
    test::TempDir dir;
    TOriginPolicy policy("", dir / "origins.conf", nullptr);
    EXPECT_FALSE(policy.IsAllowed("https://unknown.example"));
    EXPECT_FALSE(std::filesystem::exists(dir / "origins.conf"));
}

}  // namespace
}  // namespace velm
