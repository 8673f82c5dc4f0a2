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
// The per-user runtime folder for locks ($XDG_RUNTIME_DIR/velm, else /tmp/velm-<uid>); created
// with mode 0700 when missing. Fails with EOSError when it cannot be created or is not ours.
std::string UserRuntimeFolder();
// The temporary folder ($TMPDIR, else /tmp).
std::string TempFolder();
// The user's profile folder (USERPROFILE when set, else HOME).
std::string UserProfileFolder();
// The full path of the running program.
std::string OwnExecutablePath();

}  // namespace velm
