// The tray icon through the StatusNotifierItem protocol of today's desktops (a watcher on the
// session bus shows the icon and its menu), over the desktop's indicator library. Only this file
// pair sees that library.
//
// Main thread only (the toolkit's thread); the menu's items run their action there.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velm {

// One item of the tray icon's menu.
struct TTrayMenuItem {
    int Id;
    std::string Caption;
};

// True when the session bus has a StatusNotifierWatcher (the desktop shows such icons). Asks the
// bus with a time limit; never starts a bus.
bool StatusNotifierWatcherPresent();

class TStatusNotifierIcon {
  public:
    // Puts the icon up: `iconFolder` holds `iconName`.svg; `title` is what the desktop shows as
    // the icon's name; `chosen` runs with the item's id when the user picks it.
    TStatusNotifierIcon(const std::string& iconFolder, const std::string& iconName,
                        const std::string& title, const std::vector<TTrayMenuItem>& items,
                        std::function<void(int)> chosen);
    ~TStatusNotifierIcon();
    TStatusNotifierIcon(const TStatusNotifierIcon&) = delete;
    TStatusNotifierIcon& operator=(const TStatusNotifierIcon&) = delete;

  private:
    struct TState;
    std::unique_ptr<TState> state_;
};

}  // namespace velm
