/*
 * Provides the headless dialog provider that is used by default, and the process-wide slot holding
 * whichever provider is installed. Every shortcut below reaches the provider through Dialogs(),
 * which creates the headless one under the slot's mutex on first use. SetDialogProvider swaps it
 * and hands back the previous one. The headless provider prints each message to standard error as
 * "AppName: kind: text" and returns the safe answer at once. Its status form keeps its values,
 * redraws one terminal line when the info or position changes, and runs its modal showing as a
 * main-thread wait until Close sets a result.
 */
#include "client/ui/Dialogs.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>

#include "client/common/BootLog.h"
#include "client/common/StrUtils.h"
#include "client/ui/Dlgs.h"
#include "client/ui/MainThread.h"
#include "client/ui/StatusForm.h"
#include "platform/Exception.h"

namespace velm {

namespace {

void WriteMessage(std::string_view kind, std::string_view text) {
    std::cerr << AppName << ": " << kind << ": " << text << std::endl;
}

// mtCustom and any value not listed fall through to "message".
const char* TypeName(TMsgDlgType type) {
    switch (type) {
        case TMsgDlgType::mtWarning:
            return "warning";
        case TMsgDlgType::mtError:
            return "error";
        case TMsgDlgType::mtInformation:
            return "information";
        case TMsgDlgType::mtConfirmation:
            return "question";
        case TMsgDlgType::mtCustom:
            break;
    }
    return "message";
}

// The safe answer without a user: No, else Cancel, else OK.
int SafeAnswer(TMsgDlgButtons buttons) {
    if (buttons & Btn(mbNo)) {
        return mrNo;
    }
    if (buttons & Btn(mbCancel)) {
        return mrCancel;
    }
    if (buttons & Btn(mbOK)) {
        return mrOk;
    }
    if (buttons & Btn(mbClose)) {
        return mrClose;
    }
    // Reached for an empty set or one holding none of the four, for example Yes alone, so the
    // answer is Cancel.
    return mrCancel;
}

class THeadlessStatusForm : public IStatusForm {
  public:
    // The buttons (flags) have no headless form: nobody can press them.
    explicit THeadlessStatusForm(int) {}
    // On a modal form Close only sets mrClose and wakes the waiting loop; otherwise it hides the
    // form and ends the drawn line.
    ~THeadlessStatusForm() override { Close(); }

    std::string GetCaption() const override { return caption_; }
    void SetCaption(const std::string& value) override { caption_ = value; }
    std::string GetInfo() const override { return info_; }
    void SetInfo(const std::string& value) override {
        info_ = value;
        Draw();
    }
    bool GetProgressMode() const override { return progressMode_; }
    void SetProgressMode(bool value) override { progressMode_ = value; }
    int GetMax() const override { return max_; }
    void SetMax(int value) override { max_ = value; }
    int GetPosition() const override { return position_; }
    void SetPosition(int value) override {
        position_ = value;
        Draw();
    }
    int ShowModal() override {
        visible_ = true;
        modal_ = true;
        modalResult_ = mrNone;
        Draw();
        try {
            // serveQueue is true, so queued main-thread calls keep running. The condition is
            // checked after each call and on every WakeMainThread, so a Close from inside such a
            // call ends the showing with mrClose (8).
            WaitOnMainThread([this] { return modalResult_ != mrNone; }, true);
        } catch (...) {
            // A queued call failed inside the modal loop: the window ends with it.
            modal_ = false;
            visible_ = false;
            EndLine();
            throw;
        }
        modal_ = false;
        visible_ = false;
        EndLine();
        return modalResult_;
    }
    void Show() override {
        visible_ = true;
        Draw();
    }
    void Hide() override {
        visible_ = false;
        EndLine();
    }
    void Close() override {
        // While modal, the flags are left for ShowModal to clear once its wait returns.
        if (modal_) {
            modalResult_ = mrClose;
            WakeMainThread();
        } else {
            Hide();
        }
    }
    void setModal() override {
        pseudoModal_ = true;
        Show();
    }
    void unsetModal() override {
        // Only a form made pseudo-modal by setModal is closed. Since it is not truly modal, Close
        // just hides it.
        if (!pseudoModal_) {
            return;
        }
        pseudoModal_ = false;
        Close();
    }

  private:
    void Draw() {
        // When nothing is drawn, drawn_ stays false and EndLine writes no newline.
        if (!visible_ || !isatty(STDERR_FILENO)) {
            return;
        }
        std::string line = caption_ + " " + info_;
        // A max of zero or less omits the percentage and avoids a division by zero. For example,
        // position 30 and max 200 give 30*100/200 = 15, shown as "15%".
        if (progressMode_ && max_ > 0) {
            line += " " + std::to_string(position_ * 100 / max_) + "%";
        }
        // The carriage return reuses the line, and padding to 79 characters erases the tail of a
        // longer previous line.
        std::fprintf(stderr, "\r%-79.79s", line.c_str());
        std::fflush(stderr);
        drawn_ = true;
    }
    void EndLine() {
        if (drawn_) {
            std::fputc('\n', stderr);
            drawn_ = false;
        }
    }

    std::string caption_ = "Выполнение...";
    std::string info_;
    bool progressMode_ = true;
    int max_ = 100;
    int position_ = 0;
    bool visible_ = false;
    bool modal_ = false;
    bool pseudoModal_ = false;
    bool drawn_ = false;
    int modalResult_ = mrNone;
};

class THeadlessDialogs : public IDialogProvider {
  public:
    int ShowMsgDlg(TMsgDlgType type, const std::string& message, const std::string& details,
                   TMsgDlgButtons buttons) override {
        WriteMessage(TypeName(type), details.empty() ? message : message + "\n" + details);
        return SafeAnswer(buttons);
    }
    int StdMessageDlg(TMsgDlgType type, const std::string& message,
                      TMsgDlgButtons buttons) override {
        WriteMessage(TypeName(type), message);
        return SafeAnswer(buttons);
    }
    int AppMessageBox(const std::string& text, const std::string&, unsigned style) override {
        WriteMessage("message", text);
        // Only the low four bits choose the button set; icon bits are ignored. For example,
        // MB_YESNO|MB_ICONQUESTION is 0x24, and 0x24 & 0xF = 4 gives IDNO.
        switch (style & 0xF) {
            case MB_YESNO:
                return IDNO;
            case MB_OKCANCEL:
                return IDCANCEL;
            default:
                return IDOK;
        }
    }
    int ShowNErrorDlg(const TNErrorDlgData& data) override {
        WriteMessage("error",
                     data.ExInfo.empty() ? data.Message : data.Message + "\n" + data.ExInfo);
        // Cancel is the one answer that neither ignores the error nor ignores all later ones.
        return mrCancel;
    }
    bool InputQuery(const std::string& caption, const std::string&, bool, std::string&) override {
        WriteMessage("prompt cancelled", caption);
        // value is left untouched; callers see the prompt as cancelled.
        return false;
    }
    std::shared_ptr<IStatusForm> CreateStatusForm(int flags) override {
        return CreateHeadlessStatusForm(flags);
    }
    void CloseMainWindow() override { WriteMessage("information", "closing the main window"); }
};

// Made on first use, so that an object made after it (the process-wide session) can still ask
// during its destruction at exit.
struct TProviderSlot {
    std::mutex mutex;
    std::shared_ptr<IDialogProvider> provider;  // guarded by mutex
};

TProviderSlot& Slot() {
    static TProviderSlot slot;
    return slot;
}

}  // namespace

std::shared_ptr<IDialogProvider> CreateHeadlessDialogs() {
    return std::make_shared<THeadlessDialogs>();
}

std::shared_ptr<IDialogProvider> Dialogs() {
    std::lock_guard lock(Slot().mutex);
    // Created under the lock, so two first callers still share one provider.
    if (!Slot().provider) {
        Slot().provider = CreateHeadlessDialogs();
    }
    return Slot().provider;
}

std::shared_ptr<IDialogProvider> SetDialogProvider(std::shared_ptr<IDialogProvider> provider) {
    std::lock_guard lock(Slot().mutex);
    // previous is empty if no provider had been made yet.
    auto previous = std::move(Slot().provider);
    // An empty provider installs a fresh headless one, so Dialogs() never hands out null.
    Slot().provider = provider ? std::move(provider) : CreateHeadlessDialogs();
    return previous;
}

std::shared_ptr<IStatusForm> CreateHeadlessStatusForm(int flags) {
    return std::make_shared<THeadlessStatusForm>(flags);
}

std::shared_ptr<IStatusForm> CreateStatusForm(int flags) {
    return Dialogs()->CreateStatusForm(flags);
}

int TDlg::MsgBox(const std::string& message, TMsgDlgType type, TMsgDlgButtons buttons) {
    if (buttons == 0) {
        // For example, a confirmation with buttons 0 asks Yes/No, which the headless provider
        // answers with mrNo.
        buttons = type == TMsgDlgType::mtConfirmation ? (Btn(mbYes) | Btn(mbNo)) : Btn(mbOK);
    }
    return Dialogs()->StdMessageDlg(type, message, buttons);
}

bool TDlg::Confirm(const std::string& message, bool cancelButton) {
    TMsgDlgButtons buttons = Btn(mbYes) | Btn(mbNo);
    if (cancelButton) {
        buttons |= Btn(mbCancel);
    }
    // Headless, this yields mrNo whether or not Cancel was added, so the answer is false. mrClose
    // and any other result also give false, and only Cancel throws the silent abort.
    switch (MsgBox(message, TMsgDlgType::mtConfirmation, buttons)) {
        case mrOk:
        case mrYes:
            return true;
        case mrCancel:
            throw EAbort();
        default:
            return false;
    }
}

int AppMessageBox(const std::string& text, unsigned style) {
    // The application name becomes the box's caption.
    return Dialogs()->AppMessageBox(text, AppName, style);
}

int ShowWarning(const std::string& message, TMsgDlgButtons buttons) {
    // Details stay empty, so the headless provider prints the message alone.
    return Dialogs()->ShowMsgDlg(TMsgDlgType::mtWarning, message, {}, buttons);
}

int ShowInformation(const std::string& message, TMsgDlgButtons buttons) {
    return Dialogs()->ShowMsgDlg(TMsgDlgType::mtInformation, message, {}, buttons);
}

}  // namespace velm
