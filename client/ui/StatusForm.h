// The status window of a running server job. Callers get it from `CreateStatusForm` and drive it
// through `IStatusForm`; releasing the last reference closes and destroys the window.
// Main thread only.
#pragma once

#include <memory>
#include <string>

namespace velm {

class IStatusForm {
  public:
    virtual ~IStatusForm() = default;
    virtual std::string GetCaption() const = 0;
    virtual void SetCaption(const std::string& value) = 0;
    virtual std::string GetInfo() const = 0;
    virtual void SetInfo(const std::string& value) = 0;
    // True for a determinate bar, false for a running marquee.
    virtual bool GetProgressMode() const = 0;
    virtual void SetProgressMode(bool value) = 0;
    virtual int GetMax() const = 0;
    virtual void SetMax(int value) = 0;
    virtual int GetPosition() const = 0;
    virtual void SetPosition(int value) = 0;
    // 1 for "Скрыть", 2 for "Отмена" (or Esc, or the window closed), 8 when ended by Close.
    virtual int ShowModal() = 0;
    virtual void Show() = 0;
    virtual void Hide() = 0;
    // Ends a modal showing with 8, otherwise hides the window.
    virtual void Close() = 0;
    virtual void setModal() = 0;
    virtual void unsetModal() = 0;
};

// Bit 0 of the flags makes "Отмена" visible, bit 1 "Скрыть". The window is not shown yet.
std::shared_ptr<IStatusForm> CreateStatusForm(int flags);

// The headless window: keeps its values, writes one progress line to standard error when that
// is a terminal, and runs its modal showing as a loop that serves the main thread's calls until
// Close ends it.
std::shared_ptr<IStatusForm> CreateHeadlessStatusForm(int flags);

}  // namespace velm
