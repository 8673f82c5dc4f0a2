// The per-user folders of the tool set. Each call reads the environment anew, so tests can point
// the folders elsewhere by setting XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_RUNTIME_DIR, TMPDIR,
// USERPROFILE or HOME. Thread-safe while nobody changes the environment.
//
// Returned paths carry no trailing delimiter.
#pragma once

#include <string>

namespace velm {

// The roaming application-data folder ($XDG_DATA_HOME, else ~/.local/share).
std::string UserDataFolder();
// The folder of per-user settings ($XDG_CONFIG_HOME, else ~/.config).
std::string UserConfigFolder();
// The per-user runtime folder for locks: $XDG_RUNTIME_DIR/velm (a runtime folder that does not
// exist yet is created with mode 0700, as a login session would), else /tmp/velm-<uid>, else,
// when that name is taken by somebody else, $XDG_CACHE_HOME/velm-run (default ~/.cache). Each is
// created with mode 0700 when missing and used only when it is our own folder closed to others.
// Fails with EOSError naming the folders when none can be used.
std::string UserRuntimeFolder();
// The temporary folder ($TMPDIR, else /tmp).
std::string TempFolder();
// The user's profile folder (USERPROFILE when set, else HOME).
std::string UserProfileFolder();
// The full path of the running program.
std::string OwnExecutablePath();

}  // namespace velm
