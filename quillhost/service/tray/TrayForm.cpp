#include "quillhost/service/tray/TrayForm.h"

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/evtloop.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/thread.h>
#include <wx/timer.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdio>

#include "platform/Environment.h"
#include "platform/Process.h"
#include "quillhost/service/tray/QuestionWindow.h"

namespace velm {

namespace {

constexpr char kCaption[] = "Сервис ЭП VELM";

class TTrayApp final : public wxApp {
  public:
    // No command line of its own: the program reads no switches.
    bool OnInit() override { return true; }
};

void AssertToStandardError(const wxString& file, int line, const wxString& func,
                           const wxString& cond, const wxString& msg) {
    std::fprintf(
        stderr, "quillhost: toolkit assertion %s:%d %s: %s %s\n",
        static_cast<const char*>(file.utf8_str()), line, static_cast<const char*>(func.utf8_str()),
        static_cast<const char*>(cond.utf8_str()), static_cast<const char*>(msg.utf8_str()));
}

bool StartToolkit() {
    static const bool started = [] {
        static int argc = 1;
        static char name[] = "quillhost";
        static char* argv[] = {name, nullptr};
        wxApp::SetInstance(new TTrayApp());
        const bool started = wxEntryStart(argc, argv);
        // The toolkit may take the user's locale for everything; numbers the service writes
        // keep the C format.
        std::setlocale(LC_NUMERIC, "C");
        if (!started) {
            return false;
        }
        if (!wxTheApp->CallOnInit()) {
            wxEntryCleanup();
            return false;
        }
        // A service must never stop for a message box of the toolkit's own.
        delete wxLog::SetActiveTarget(new wxLogStderr());
        wxSetAssertHandler(AssertToStandardError);
        wxTheApp->SetExitOnFrameDelete(false);
        return true;
    }();
    return started;
}

bool HasValue(const char* name) {
    const auto value = GetEnvironmentValue(name);
    return value && !value->empty();
}

// The program's icon, drawn here: a white quill over a signature line on a blue rounded square.
wxIcon MakeIcon() {
    constexpr int kSize = 32;
    wxImage image(kSize, kSize);
    image.InitAlpha();
    const auto segmentDistance = [](double x, double y, double ax, double ay, double bx,
                                    double by) {
        const double dx = bx - ax, dy = by - ay;
        const double t =
            std::clamp(((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
        return std::hypot(x - (ax + t * dx), y - (ay + t * dy));
    };
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            const double px = x + 0.5, py = y + 0.5;
            // Rounded square: distance outside a square inset by the corner radius.
            constexpr double kRadius = 7, kInset = 1 + kRadius;
            const double qx = std::max({kInset - px, px - (kSize - kInset), 0.0});
            const double qy = std::max({kInset - py, py - (kSize - kInset), 0.0});
            const double outside = std::hypot(qx, qy) - kRadius;
            const unsigned char alpha =
                static_cast<unsigned char>(std::clamp(0.5 - outside, 0.0, 1.0) * 255);
            const double quill = segmentDistance(px, py, 9, 22, 24, 7) - 2.2;
            const double nib = segmentDistance(px, py, 7, 24, 9, 22) - 1.0;
            const double line = segmentDistance(px, py, 12, 25, 25, 25) - 0.9;
            const double ink = std::clamp(0.5 - std::min({quill, nib, line}), 0.0, 1.0);
            const auto mix = [ink](int from, int to) {
                return static_cast<unsigned char>(from + (to - from) * ink);
            };
            image.SetRGB(x, y, mix(0x1f, 0xff), mix(0x4e, 0xff), mix(0x79, 0xff));
            image.SetAlpha(x, y, alpha);
        }
    }
    wxIcon icon;
    icon.CopyFromBitmap(wxBitmap(image));
    return icon;
}

// Answers an open question "Нет"; a dialog already closing is left alone (ending it twice is an
// error of the toolkit).
void CloseQuestion(wxDialog* dialog) {
    if (dialog != nullptr && dialog->IsModal()) {
        dialog->EndModal(wxID_NO);
    }
}

}  // namespace

// The hidden main form: owner of the tray icon and of the timer of the main-thread work.
class TMainForm final : public wxFrame {
  public:
    TMainForm(TTrayServiceUi& ui, const wxString& hint, std::chrono::milliseconds interval)
        : wxFrame(nullptr, wxID_ANY, "quillhost", wxDefaultPosition, wxDefaultSize,
                  wxDEFAULT_FRAME_STYLE | wxFRAME_NO_TASKBAR),
          TrayIcon(new TTrayIcon(ui)),
          timer_(this) {
        TrayIcon->SetIcon(MakeIcon(), hint);
        Bind(wxEVT_TIMER, [&ui](wxTimerEvent&) { ui.OnTimer(); });
        timer_.Start(static_cast<int>(interval.count()));
    }
    ~TMainForm() override {
        timer_.Stop();
        TrayIcon->RemoveIcon();
        delete TrayIcon;
    }

    TTrayIcon* const TrayIcon;

  private:
    wxTimer timer_;
};

struct TTrayServiceUi::TQuestion {
    std::string origin;
    // A key question (Ask) instead of an origin question, with its answer.
    const TUserQuestion* keyQuestion = nullptr;
    TUserAnswer keyAnswer;  // guarded by mutex_
    bool showing = false;   // guarded by mutex_: the key question's window is open
    std::chrono::steady_clock::time_point deadline;
    bool answered = false;       // guarded by mutex_
    bool allowed = false;        // guarded by mutex_
    bool timedOut = false;       // guarded by mutex_
    wxDialog* dialog = nullptr;  // main thread
};

TTrayIcon::TTrayIcon(TTrayServiceUi& ui) {
    Bind(
        wxEVT_MENU, [&ui](wxCommandEvent&) { ui.Exit(); }, kExitId);
    Bind(
        wxEVT_MENU, [&ui](wxCommandEvent&) { ui.Forget(); }, kForgetId);
}

wxMenu* TTrayIcon::CreatePopupMenu() {
    auto* menu = new wxMenu();
    menu->Append(kForgetId, wxString::FromUTF8("Забыть пароли и разрешения"));
    menu->Append(kExitId, wxString::FromUTF8("Выход"));
    return menu;
}

std::unique_ptr<TTrayServiceUi> TTrayServiceUi::Create() {
    if (!HasValue("DISPLAY") && !HasValue("WAYLAND_DISPLAY")) {
        return nullptr;
    }
    if (!StartToolkit()) {
        return nullptr;
    }
    return std::unique_ptr<TTrayServiceUi>(new TTrayServiceUi());
}

TTrayServiceUi::~TTrayServiceUi() = default;

std::string TTrayServiceUi::QuestionText(const std::string& origin) {
    // The origin comes from a request: no line break or other control character may change
    // what the question appears to say.
    std::string shown = origin;
    std::replace_if(
        shown.begin(), shown.end(),
        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, '?');
    return "Разрешить сайту " + shown +
           " использовать сервис электронной подписи?\n\n"
           "Сайт сможет получать список ваших сертификатов,\n"
           "создавать ключи и запрашивать подпись документов.\n"
           "Ответ запоминается.";
}

void TTrayServiceUi::Run(const std::string& hint, const std::function<void()>& tick) {
    tick_ = tick;
    tickError_ = nullptr;
    exitRequested_ = false;
    InstallShutdownSignals();
    auto* form = new TMainForm(*this, wxString::FromUTF8(hint), tickInterval_);
    {
        std::lock_guard lock(mutex_);
        form_ = form;
    }
    wxTheApp->MainLoop();
    std::vector<std::shared_ptr<TQuestion>> left;
    {
        std::lock_guard lock(mutex_);
        form_ = nullptr;
        left.swap(pending_);
    }
    for (const auto& question : left) {
        Answer(*question, false);
    }
    // Not from inside one of its own handlers: a direct delete is safe and also drops the
    // calls still queued for it.
    delete form;
    wakePending_ = false;
    tick_ = nullptr;
    if (tickError_) {
        std::rethrow_exception(tickError_);
    }
}

void TTrayServiceUi::Exit() {
    exitRequested_ = true;
    if (dialog_ != nullptr) {
        CloseQuestion(dialog_);  // its ShowQuestion comes back here
        return;
    }
    // Only the main loop itself may end it; from a nested loop (an open menu) the next tick
    // tries again.
    if (wxEventLoopBase::GetActive() == wxTheApp->GetMainLoop()) {
        wxTheApp->ExitMainLoop();
    }
}

void TTrayServiceUi::OnTimer() {
    if (TakeShutdownSignal()) {
        exitRequested_ = true;
    }
    if (exitRequested_) {
        Exit();
        return;
    }
    CallTick();
}

void TTrayServiceUi::CallTick() {
    if (!tick_ || exitRequested_) {
        return;
    }
    try {
        tick_();
    } catch (...) {
        // Raised again by Run: an exception must not cross the toolkit's event dispatch.
        tickError_ = std::current_exception();
        Exit();
    }
}

void TTrayServiceUi::Wake() {
    std::lock_guard lock(mutex_);
    if (form_ != nullptr && !wakePending_.exchange(true)) {
        form_->CallAfter([this] {
            wakePending_ = false;
            CallTick();
        });
    }
}

TTrayIcon* TTrayServiceUi::TrayIcon() const {
    std::lock_guard lock(mutex_);
    return form_ != nullptr ? form_->TrayIcon : nullptr;
}

bool TTrayServiceUi::AskAllowOrigin(const std::string& origin) {
    const auto deadline = std::chrono::steady_clock::now() + askTimeout_;
    std::unique_lock turn(askTurn_, std::defer_lock);
    if (!turn.try_lock_until(deadline)) {
        return false;
    }
    auto question = std::make_shared<TQuestion>();
    question->origin = origin;
    question->deadline = deadline;
    std::unique_lock lock(mutex_);
    if (form_ == nullptr) {
        return false;
    }
    pending_.push_back(question);
    if (wxIsMainThread()) {
        lock.unlock();
        ShowQuestion(question);
        lock.lock();
        return question->answered && question->allowed;
    }
    form_->CallAfter([this, question] { ShowQuestion(question); });
    if (answered_.wait_until(lock, deadline, [&] { return question->answered; })) {
        return question->allowed;
    }
    question->timedOut = true;
    std::erase(pending_, question);
    if (form_ != nullptr) {
        form_->CallAfter([question] { CloseQuestion(question->dialog); });
    }
    return false;
}

void TTrayServiceUi::Forget() {
    if (forget_) {
        forget_();
    }
}

TUserAnswer TTrayServiceUi::Ask(const TUserQuestion& keyQuestion) {
    const auto deadline = std::chrono::steady_clock::now() + askTimeout_;
    TUserAnswer cancelled;
    cancelled.Kind = TAnswerKind::Cancelled;
    std::unique_lock turn(askTurn_, std::defer_lock);
    if (!turn.try_lock_until(deadline)) {
        return cancelled;
    }
    auto question = std::make_shared<TQuestion>();
    question->keyQuestion = &keyQuestion;
    question->keyAnswer.Kind = TAnswerKind::Cancelled;
    question->deadline = deadline;
    std::unique_lock lock(mutex_);
    if (form_ == nullptr) {
        return cancelled;
    }
    pending_.push_back(question);
    if (wxIsMainThread()) {
        lock.unlock();
        ShowKeyQuestion(question);
        lock.lock();
        return std::move(question->keyAnswer);
    }
    form_->CallAfter([this, question] { ShowKeyQuestion(question); });
    if (!answered_.wait_until(lock, deadline, [&] { return question->answered; })) {
        question->timedOut = true;
        std::erase(pending_, question);
        if (form_ != nullptr && question->showing) {
            form_->CallAfter([question] { CloseQuestion(question->dialog); });
        }
        // The window reads the question, whose Verify may use the caller's objects: the caller
        // goes on only once the window is gone.
        answered_.wait(lock, [&] { return !question->showing; });
        return cancelled;
    }
    return std::move(question->keyAnswer);
}

void TTrayServiceUi::ShowKeyQuestion(const std::shared_ptr<TQuestion>& question) {
    {
        std::lock_guard lock(mutex_);
        if (question->answered || question->timedOut) {
            return;
        }
        question->showing = true;
    }
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        question->deadline - std::chrono::steady_clock::now());
    TUserAnswer answer;
    answer.Kind = TAnswerKind::Cancelled;
    if (!exitRequested_ && remaining.count() > 0) {
        TKeyQuestionDialog dialog(*question->keyQuestion, retryDelay_);
        wxTimer closer;
        closer.Bind(wxEVT_TIMER, [&dialog](wxTimerEvent&) { CloseQuestion(&dialog); });
        closer.StartOnce(static_cast<int>(remaining.count()));
        wxDialog* const outer = dialog_;
        question->dialog = &dialog;
        dialog_ = &dialog;
        answer = dialog.AskModal();
        question->dialog = nullptr;
        dialog_ = outer;
    }
    {
        std::lock_guard lock(mutex_);
        if (!question->answered && !question->timedOut) {
            question->keyAnswer = std::move(answer);
        }
        question->showing = false;
    }
    Answer(*question, false);
    if (exitRequested_) {
        Exit();
    }
}

void TTrayServiceUi::ShowQuestion(const std::shared_ptr<TQuestion>& question) {
    {
        std::lock_guard lock(mutex_);
        if (question->answered || question->timedOut) {
            return;
        }
    }
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        question->deadline - std::chrono::steady_clock::now());
    if (exitRequested_ || remaining.count() <= 0) {
        Answer(*question, false);
        return;
    }
    // The generic dialog is a toolkit window like any other, so it can be closed when the
    // answer times out or the program ends; "Нет" is the default button.
    wxGenericMessageDialog dialog(nullptr, wxString::FromUTF8(QuestionText(question->origin)),
                                  wxString::FromUTF8(kCaption),
                                  wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION | wxCENTRE);
    dialog.SetYesNoLabels(wxString::FromUTF8("Да"), wxString::FromUTF8("Нет"));
    wxTimer closer;  // the bound holds for a question asked on the main thread too
    closer.Bind(wxEVT_TIMER, [&dialog](wxTimerEvent&) { CloseQuestion(&dialog); });
    closer.StartOnce(static_cast<int>(remaining.count()));
    wxDialog* const outer = dialog_;
    question->dialog = &dialog;
    dialog_ = &dialog;
    const int result = dialog.ShowModal();
    question->dialog = nullptr;
    dialog_ = outer;
    Answer(*question, result == wxID_YES);
    if (exitRequested_) {
        Exit();
    }
}

void TTrayServiceUi::Answer(TQuestion& question, bool allowed) {
    std::lock_guard lock(mutex_);
    if (!question.answered && !question.timedOut) {
        question.answered = true;
        question.allowed = allowed;
    }
    std::erase_if(pending_, [&](const auto& q) { return q.get() == &question; });
    answered_.notify_all();
}

std::unique_ptr<IServiceUi> NewTrayServiceUi() {
    return TTrayServiceUi::Create();
}

}  // namespace velm

// The font library under the toolkit keeps its caches for the life of the process and frees them
// never; the leak checker of the sanitizer builds is told so here, in the one place of quillhost
// that starts the toolkit. Other builds never call it.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
