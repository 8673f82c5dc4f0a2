// The tests of the windows run on a private Xvfb display with the toolkit started once for the
// binary. A test drives a modal window by leaving an action that runs once the window's own loop
// runs, and acts on it with real input (the toolkit's UI action simulator) or with the events a
// click or a key press would send.
#pragma once

#include <wx/app.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/evtloop.h>
#include <wx/timer.h>
#include <wx/toplevel.h>
#include <wx/uiaction.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "client/ui/wx/GraphicalUI.h"
#include "data/Icons.h"
#include "tests/support/XvfbDisplay.h"

namespace velm::test {

class WxEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        display_ = std::make_unique<XvfbDisplay>();
        if (!display_->Ready()) {
            why_ = display_->Why();
            return;
        }
        if (!InitGraphicalUI("Тест")) {
            why_ = "the toolkit does not start on " + display_->Name();
            return;
        }
        SetApplicationIcon(kUpdaterIconSvg);
    }
    void TearDown() override {
        DoneGraphicalUI();
        display_.reset();
    }
    static const std::string& Why() { return why_; }

  private:
    std::unique_ptr<XvfbDisplay> display_;
    static inline std::string why_;
};

#define VELM_REQUIRE_DISPLAY()                                                      \
    do {                                                                            \
        if (!::velm::GraphicalUIActive()) {                                         \
            GTEST_SKIP() << "no display for the windows: " << WxEnvironment::Why(); \
        }                                                                           \
    } while (0)

// The modal dialog that is running now (the innermost one).
inline wxDialog* ModalDialog() {
    wxDialog* found = nullptr;
    for (wxWindow* window : wxTopLevelWindows) {
        auto* dialog = dynamic_cast<wxDialog*>(window);
        if (dialog != nullptr && dialog->IsModal()) {
            found = dialog;
        }
    }
    return found;
}

// Runs the action once `find` gives a window, checking on a timer (timers fire in whatever loop
// runs, nested modal loops and the waits' pumping included); gives up after `timeoutMs`.
template <typename Window>
void WhenFound(std::function<Window*()> find, std::function<void(Window&)> action,
               int timeoutMs = 30000) {
    auto* timer = new wxTimer();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    timer->Bind(wxEVT_TIMER, [timer, find, action, deadline](wxTimerEvent&) {
        Window* window = find();
        if (window == nullptr && std::chrono::steady_clock::now() < deadline) {
            return;
        }
        timer->Stop();
        // The timer goes once its handler has returned.
        wxTheApp->CallAfter([timer] { delete timer; });
        if (window != nullptr) {
            action(*window);
        }
    });
    timer->Start(20);
}

// Runs the action once a modal dialog runs its loop.
inline void WhenModal(std::function<void(wxDialog&)> action, int timeoutMs = 30000) {
    WhenFound<wxDialog>(
        [] {
            wxDialog* dialog = ModalDialog();
            return dialog != nullptr && dialog->IsShownOnScreen() ? dialog : nullptr;
        },
        std::move(action), timeoutMs);
}

// What a click on the button sends.
inline void Press(wxButton* button) {
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
}

// What a key press sends first to the window that holds the focus.
inline void Key(wxWindow& window, int keyCode, bool control = false) {
    wxKeyEvent event(wxEVT_CHAR_HOOK);
    event.m_keyCode = keyCode;
    event.m_controlDown = control;
    event.SetEventObject(&window);
    window.GetEventHandler()->ProcessEvent(event);
}

// Lets the toolkit handle what is pending (real input arrives through the X server).
inline void Settle(int ms = 100) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        wxTheApp->Yield(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A real click with the pointer in the middle of the window.
inline void RealClick(wxWindow& window) {
    wxUIActionSimulator simulator;
    const wxRect rect = window.GetScreenRect();
    simulator.MouseMove(rect.GetPosition() + wxPoint(rect.width / 2, rect.height / 2));
    simulator.MouseClick();
}

}  // namespace velm::test
