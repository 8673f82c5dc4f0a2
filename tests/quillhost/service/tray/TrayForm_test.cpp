// The tray program on a real X server (Xvfb, started for the test binary), driven as a user would
// through the toolkit's UI action simulator.
#include "quillhost/service/tray/TrayForm.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/menu.h>
#include <wx/stattext.h>
#include <wx/uiaction.h>

#include <gtest/gtest.h>
#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "platform/Environment.h"

namespace velm {
namespace {

using namespace std::chrono_literals;

// An X server of its own on a free display number (Xvfb picks it and reports it through
// -displayfd), for the whole test binary.
class TXvfbEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        int fds[2];
        if (::pipe(fds) != 0) {
            skipReason = "no pipe";
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            // The server goes with the test process, however that ends, and holds none of its
            // descriptors (a death test waits for its pipe to close).
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            for (int fd = 3; fd < 1024; ++fd) {
                if (fd != fds[1]) {
                    ::close(fd);
                }
            }
            const std::string fd = std::to_string(fds[1]);
            const int devNull = ::open("/dev/null", O_WRONLY);
            ::dup2(devNull, STDOUT_FILENO);
            ::dup2(devNull, STDERR_FILENO);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24",
                     "-nolisten", "tcp", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char c = 0;
        while (pid_ > 0 && ::poll(&p, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') {
            number += c;
        }
        ::close(fds[0]);
        if (number.empty()) {
            skipReason = "Xvfb could not be started (package xvfb)";
            return;
        }
        display = ":" + number;
        SetEnvironmentValue("DISPLAY", display);
        SetEnvironmentValue("WAYLAND_DISPLAY", std::nullopt);
        SetEnvironmentValue("GDK_BACKEND", "x11");
        SetEnvironmentValue("NO_AT_BRIDGE", "1");  // no accessibility bus here
    }
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    static inline std::string display;
    static inline std::string skipReason;

  private:
    pid_t pid_ = -1;
};

const auto* const kXvfb = ::testing::AddGlobalTestEnvironment(new TXvfbEnvironment());

TEST(TrayStartTest, NoTrayWithoutADisplayOrWhenTheToolkitCannotStart) {
    const auto display = GetEnvironmentValue("DISPLAY");
    SetEnvironmentValue("DISPLAY", std::nullopt);
    SetEnvironmentValue("WAYLAND_DISPLAY", "");
    EXPECT_EQ(NewTrayServiceUi(), nullptr);
    SetEnvironmentValue("DISPLAY", display);
    SetEnvironmentValue("WAYLAND_DISPLAY", std::nullopt);

    // A display nobody serves: GTK does not start. In a fresh process, because the toolkit
    // starts only once per process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            SetEnvironmentValue("DISPLAY", ":4711.0");
            std::exit(NewTrayServiceUi() == nullptr ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

class TrayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!TXvfbEnvironment::skipReason.empty()) {
            GTEST_SKIP() << TXvfbEnvironment::skipReason;
        }
        ui = TTrayServiceUi::Create();
        ASSERT_NE(ui, nullptr) << "the toolkit did not start on " << TXvfbEnvironment::display;
        // Nothing must hang the suite: a run that does not end in time is ended by a signal
        // and the test fails.
        watchdog = std::thread([this] {
            std::unique_lock lock(watchMutex);
            if (!watchDone.wait_for(lock, 30s, [this] { return finished; })) {
                timedOut = true;
                ::kill(::getpid(), SIGTERM);
            }
        });
    }
    void TearDown() override {
        {
            std::lock_guard lock(watchMutex);
            finished = true;
        }
        watchDone.notify_all();
        if (watchdog.joinable()) {
            watchdog.join();
        }
        EXPECT_FALSE(timedOut) << "Run did not end in time";
    }

    std::unique_ptr<TTrayServiceUi> ui;
    std::thread watchdog;
    std::mutex watchMutex;
    std::condition_variable watchDone;
    bool finished = false;
    std::atomic<bool> timedOut{false};
};

TEST_F(TrayTest, TickRunsFromTheTimerAndTheMenuItemExitEndsRun) {
    int ticks = 0;
    const auto start = std::chrono::steady_clock::now();
    ui->Run("Сервис ЭП VELM 1.0.2.15", [&] {
        if (++ticks < 5) {
            return;
        }
        TTrayIcon* icon = ui->TrayIcon();
        ASSERT_NE(icon, nullptr);
        EXPECT_TRUE(icon->IsOk());
        std::unique_ptr<wxMenu> menu(icon->CreatePopupMenu());
        ASSERT_EQ(menu->GetMenuItemCount(), 2u);
        EXPECT_EQ(menu->FindItemByPosition(0)->GetItemLabelText().utf8_string(),
                  "Забыть пароли и разрешения");
        const wxMenuItem* item = menu->FindItemByPosition(1);
        EXPECT_EQ(item->GetItemLabelText().utf8_string(), "Выход");
        // What GTK does when the user picks the item.
        wxCommandEvent chosen(wxEVT_MENU, item->GetId());
        chosen.SetEventObject(menu.get());
        icon->SafelyProcessEvent(chosen);
    });
    EXPECT_EQ(ticks, 5);
    // Five ticks of at most 100 ms each.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(ui->TrayIcon(), nullptr);
}

TEST_F(TrayTest, WakeFromAnotherThreadRunsTheTickSoon) {
    ui->SetTickInterval(std::chrono::hours(1));
    std::atomic<int> ticks{0};
    std::thread waker([&] {
        while (ui->TrayIcon() == nullptr) {
            std::this_thread::sleep_for(5ms);
        }
        for (int i = 0; i < 50; ++i) {
            ui->Wake();  // coalesced while one is pending
        }
    });
    ui->Run("hint", [&] {
        ++ticks;
        ui->Exit();
    });
    waker.join();
    EXPECT_EQ(ticks, 1);
    ui->Wake();  // after Run: nothing happens
}

TEST_F(TrayTest, ShutdownSignalsEndRunAsExitDoes) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        int ticks = 0;
        ui->Run("hint", [&] {
            if (++ticks == 2) {
                ::raise(signal);
            }
        });
        EXPECT_EQ(ticks, 2);
    }
}

TEST_F(TrayTest, AnExceptionOfTheTickEndsRunAndComesOutOfIt) {
    EXPECT_THROW(ui->Run("hint", [] { throw std::runtime_error("tick failed"); }),
                 std::runtime_error);
}

// The question answered by clicking its buttons with the mouse.
TEST_F(TrayTest, QuestionAboutAnOriginIsAnsweredByItsButtons) {
    const std::string origin = "https://budget.example.org:8443";
    for (const int button : {wxID_YES, wxID_NO}) {
        SCOPED_TRACE(button);
        std::thread asker;
        std::atomic<int> answer{-1};
        int shownTicks = 0;
        bool busy = false;
        ui->Run("hint", [&] {
            if (busy) {
                return;  // the simulator may process events, this tick among them
            }
            busy = true;
            if (!asker.joinable()) {
                asker = std::thread([&] { answer = ui->AskAllowOrigin(origin) ? 1 : 0; });
            } else if (answer >= 0) {
                ui->Exit();
            } else if (wxDialog* dialog = ui->QuestionDialog(); dialog && dialog->IsShown()) {
                // Let it draw before looking at it.
                if (++shownTicks == 5) {
                    auto* yes = dialog->FindWindow(wxID_YES);
                    auto* no = dialog->FindWindow(wxID_NO);
                    ASSERT_TRUE(yes && no);
                    EXPECT_EQ(yes->GetLabel().utf8_string(), "Да");
                    EXPECT_EQ(no->GetLabel().utf8_string(), "Нет");
                    EXPECT_EQ(dialog->GetDefaultItem(), no);
                    if (const char* shot = std::getenv("VELM_TRAY_SCREENSHOT")) {
                        EXPECT_EQ(std::system(
                                      ("import -window root '" + std::string(shot) + "'").c_str()),
                                  0);
                    }
                    const wxRect rect = dialog->FindWindow(button)->GetScreenRect();
                    wxUIActionSimulator sim;
                    sim.MouseMove(rect.GetX() + rect.GetWidth() / 2,
                                  rect.GetY() + rect.GetHeight() / 2);
                    sim.MouseClick();
                }
            }
            busy = false;
        });
        asker.join();
        EXPECT_EQ(answer, button == wxID_YES ? 1 : 0);
    }
    EXPECT_NE(TTrayServiceUi::QuestionText(origin).find(
                  "Разрешить сайту " + origin + " использовать сервис электронной подписи?"),
              std::string::npos);
    // A line break in the origin cannot start a text of its own.
    EXPECT_NE(TTrayServiceUi::QuestionText("http://a\nb").find("сайту http://a?b "),
              std::string::npos);
}

TEST_F(TrayTest, UnansweredQuestionTimesOutAndExitAnswersNo) {
    ui->SetAskTimeout(400ms);
    std::thread asker;
    std::atomic<int> first{-1}, second{-1};
    std::chrono::steady_clock::duration firstTook{};
    ui->Run("hint", [&] {
        if (!asker.joinable()) {
            asker = std::thread([&] {
                const auto start = std::chrono::steady_clock::now();
                first = ui->AskAllowOrigin("http://127.0.0.1:8000") ? 1 : 0;
                firstTook = std::chrono::steady_clock::now() - start;
                ui->SetAskTimeout(60s);
                second = ui->AskAllowOrigin("http://localhost:8001") ? 1 : 0;
            });
        } else if (first >= 0 && ui->QuestionDialog() != nullptr && second < 0) {
            ui->Exit();  // the second question is open: "Выход" answers it
        }
    });
    asker.join();
    EXPECT_EQ(first, 0);
    EXPECT_GE(firstTook, 400ms);
    EXPECT_LT(firstTook, 5s);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(ui->QuestionDialog(), nullptr);
    // Nobody to ask once Run has ended.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ui->AskAllowOrigin("http://127.0.0.1:8000"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace velm
