// The dialogs and windows of the connection layer, behind one replaceable provider.
//
// Callers use the thin functions of Dlgs.h, MsgDlg.h, NErrorDlg.h and StatusForm.h; they all go
// through the installed `IDialogProvider`. The default provider is headless: messages are
// written to standard error, questions take the safe answer ("No", else cancel), a password
// prompt is cancelled, and status windows show a one-line progress on a terminal. A graphical
// provider and the scripted fakes of the tests are installed with `SetDialogProvider`.
//
// Dialogs are called on the main thread only (see MainThread.h); the provider may be replaced
// at start-up and in tests.
#pragma once

#include <memory>
#include <string>

namespace velm {

class IStatusForm;

enum class TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };

// The standard button kinds, in their order; a set is a bit mask of (1 << kind).
enum TMsgDlgBtn : unsigned {
    mbYes,
    mbNo,
    mbOK,
    mbCancel,
    mbAbort,
    mbRetry,
    mbIgnore,
    mbAll,
    mbNoToAll,
    mbYesToAll,
    mbHelp,
    mbClose
};
using TMsgDlgButtons = unsigned;
constexpr TMsgDlgButtons Btn(TMsgDlgBtn kind) {
    return 1u << kind;
}

// Modal results.
inline constexpr int mrNone = 0;
inline constexpr int mrOk = 1;
inline constexpr int mrCancel = 2;
inline constexpr int mrAbort = 3;
inline constexpr int mrRetry = 4;
inline constexpr int mrIgnore = 5;
inline constexpr int mrYes = 6;
inline constexpr int mrNo = 7;
inline constexpr int mrClose = 8;
inline constexpr int mrAll = 12;
inline constexpr int mrNoToAll = 13;
inline constexpr int mrYesToAll = 14;

// Styles and answers of the system message box.
inline constexpr unsigned MB_OK = 0x0;
inline constexpr unsigned MB_OKCANCEL = 0x1;
inline constexpr unsigned MB_YESNO = 0x4;
inline constexpr unsigned MB_ICONERROR = 0x10;
inline constexpr unsigned MB_ICONQUESTION = 0x20;
inline constexpr unsigned MB_ICONWARNING = 0x30;
inline constexpr unsigned MB_ICONINFORMATION = 0x40;
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// What the server error dialog shows (one error of the server).
struct TNErrorDlgData {
    std::string ResponseData;  // the server's raw error document; empty for client errors
    std::string Message;
    std::string ExInfo;  // the alternative, more detailed message
    bool CanIgnore = true;
    bool CanIgnoreAll = false;
};

class IDialogProvider {
  public:
    virtual ~IDialogProvider() = default;
    // The message dialog of the connection layer (type's icon, the buttons; modal result).
    virtual int ShowMsgDlg(TMsgDlgType type, const std::string& message, const std::string& details,
                           TMsgDlgButtons buttons) = 0;
    // The toolkit's standard message dialog.
    virtual int StdMessageDlg(TMsgDlgType type, const std::string& message,
                              TMsgDlgButtons buttons) = 0;
    // The system message box with the caption and style; returns IDOK, IDYES, ...
    virtual int AppMessageBox(const std::string& text, const std::string& caption,
                              unsigned style) = 0;
    // The server error dialog: mrYes, mrYesToAll or mrCancel.
    virtual int ShowNErrorDlg(const TNErrorDlgData& data) = 0;
    // A text prompt; false when cancelled.
    virtual bool InputQuery(const std::string& caption, const std::string& prompt, bool masked,
                            std::string& value) = 0;
    // A new, hidden status window (flags: bit 0 cancel button, bit 1 background button).
    virtual std::shared_ptr<IStatusForm> CreateStatusForm(int flags) = 0;
    // Closes the main window without asking for confirmation.
    virtual void CloseMainWindow() = 0;
};

// The provider in use (the headless one unless another was installed).
std::shared_ptr<IDialogProvider> Dialogs();
// Installs a provider; nullptr restores the headless one. Returns the previous one.
std::shared_ptr<IDialogProvider> SetDialogProvider(std::shared_ptr<IDialogProvider> provider);
// The headless provider (also a base for fakes that answer only some calls).
std::shared_ptr<IDialogProvider> CreateHeadlessDialogs();

}  // namespace velm
