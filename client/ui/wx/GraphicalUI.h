// The start of the graphical user interface, and the one place that decides between the windows
// and the headless forms.
//
// `InitGraphicalUI` is called once at start, on the main thread, before anything is shown. When a
// display is named (DISPLAY or WAYLAND_DISPLAY) and the toolkit starts on it, it installs the
// window implementations of the kit (dialog provider, status window), makes the main-thread
// bridge serve its calls from the toolkit's event loop, and lets waits pump that loop; otherwise
// it changes nothing and the headless forms stay. Nothing else asks whether a display exists:
// a program installs its own windows only when this answers true.
//
// Main thread only.
#pragma once

#include <string>
#include <string_view>

namespace velm {

// True when the windows are in use. `title` is the application's title, the caption of its
// message boxes and dialogs.
bool InitGraphicalUI(const std::string& title);
// True after a successful InitGraphicalUI and before DoneGraphicalUI.
bool GraphicalUIActive();
// Changes the application's title.
void SetApplicationTitle(const std::string& title);
// The program's icon (SVG text), shown by every window made afterwards.
void SetApplicationIcon(std::string_view svg);
// Puts the headless forms back and shuts the toolkit down (process end; also for tests).
void DoneGraphicalUI();

}  // namespace velm
