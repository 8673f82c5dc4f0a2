// Dialog shortcuts: a question or a final message that needs no form of its own.
// Main thread only.
#pragma once

#include <cstdio>
#include <string>
#include <utility>

#include "client/ui/Dialogs.h"

namespace velm {

class TDlg {
  public:
    // The standard message dialog; an empty button set means Yes and No for a confirmation and
    // OK for every other type.
    static int MsgBox(const std::string& message, TMsgDlgType type, TMsgDlgButtons buttons);
    // True for OK or Yes, false for No or a closed window; Cancel raises the silent abort.
    static bool Confirm(const std::string& message, bool cancelButton);
    // Confirm with a printf-style message.
    template <typename... Args>
    static bool ConfirmFmt(bool cancelButton, const char* format, Args&&... args) {
        const int size = std::snprintf(nullptr, 0, format, args...);
        std::string message(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
        std::snprintf(message.data(), message.size() + 1, format, args...);
        return Confirm(message, cancelButton);
    }
};

// The system message box with the application's title as caption.
int AppMessageBox(const std::string& text, unsigned style);

// The message dialog with a warning or an information icon and the buttons.
int ShowWarning(const std::string& message, TMsgDlgButtons buttons);
int ShowInformation(const std::string& message, TMsgDlgButtons buttons);

}  // namespace velm
