// The tray program's user interface (wxWidgets, GTK 3): a hidden main form with the notification
// area icon, its one-item menu "Выход", the timer that drives the service's main-thread work, and
// the question whether a web site may use the service.
//
// Only this folder sees toolkit types; the rest of the service knows `IServiceUi`
// (quillhost/service/ServUi.h). The toolkit is started once per process by `Create` and stays
// up until the process ends (GTK cannot be started twice).
//
// Threads: `Create`, `Run`, `Exit` and the test accessors on the main thread (the thread that
// first calls `Create`); `Wake` and `AskAllowOrigin` from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <wx/taskbar.h>

#include "quillhost/service/ServUi.h"

class wxDialog;

namespace velm {

class TMainForm;
class TTrayServiceUi;

// The notification-area icon: right-click shows the menu with "Забыть пароли и разрешения" (runs
// the service's forget handler) and "Выход" (ends `Run`); left-click does nothing.
class TTrayIcon final : public wxTaskBarIcon {
  public:
    explicit TTrayIcon(TTrayServiceUi& ui);
    // Public so that a test can look at the menu the user gets; the caller owns it.
    wxMenu* CreatePopupMenu() override;
    static constexpr int kExitId = 1;    // mniExit
    static constexpr int kForgetId = 2;  // mniForget
};

class TTrayServiceUi final : public IServiceUi {
  public:
    // Null when no display is set or the toolkit does not start.
    static std::unique_ptr<TTrayServiceUi> Create();
    ~TTrayServiceUi() override;
    TTrayServiceUi(const TTrayServiceUi&) = delete;
    TTrayServiceUi& operator=(const TTrayServiceUi&) = delete;

    void Run(const std::string& hint, const std::function<void()>& tick) override;
    void Wake() override;
    bool AskAllowOrigin(const std::string& origin) override;
    TUserAnswer Ask(const TUserQuestion& question) override;
    void SetForgetHandler(std::function<void()> forget) override { forget_ = std::move(forget); }
    // What "Забыть пароли и разрешения" does.
    void Forget();

    // What "Выход" does: an open question is answered "no", then `Run` returns.
    void Exit();

    // Settings for tests: the timer's interval (default 100 ms) and the longest wait for an
    // answer (default 60 s).
    void SetTickInterval(std::chrono::milliseconds interval) { tickInterval_ = interval; }
    void SetAskTimeout(std::chrono::milliseconds timeout) { askTimeout_ = timeout; }
    // The wait after the first wrong secret in a key question (default 1 s; it doubles with
    // every further wrong one).
    void SetRetryDelay(std::chrono::milliseconds delay) { retryDelay_ = delay; }
    // While `Run` runs: the tray icon, and the question dialog when one is open.
    TTrayIcon* TrayIcon() const;
    wxDialog* QuestionDialog() const { return dialog_; }

    // The question's text for an origin.
    static std::string QuestionText(const std::string& origin);

  private:
    friend class TMainForm;
    struct TQuestion;

    TTrayServiceUi() = default;
    void OnTimer();
    void CallTick();
    void ShowQuestion(const std::shared_ptr<TQuestion>& question);
    void Answer(TQuestion& question, bool allowed);
    void ShowKeyQuestion(const std::shared_ptr<TQuestion>& question);

    std::chrono::milliseconds tickInterval_{100};
    std::chrono::milliseconds askTimeout_{60000};
    std::chrono::milliseconds retryDelay_{1000};
    std::function<void()> forget_;
    std::function<void()> tick_;
    std::exception_ptr tickError_;
    bool exitRequested_ = false;  // main thread
    wxDialog* dialog_ = nullptr;  // main thread: the open question
    std::atomic<bool> wakePending_{false};

    mutable std::mutex mutex_;
    std::condition_variable answered_;
    TMainForm* form_ = nullptr;                        // guarded by mutex_; set while Run runs
    std::vector<std::shared_ptr<TQuestion>> pending_;  // guarded by mutex_
    std::timed_mutex askTurn_;                         // one question on screen at a time
};

}  // namespace velm
