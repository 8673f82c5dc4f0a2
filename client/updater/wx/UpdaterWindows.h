// The updater's windows: installs the main form, the progress window and the message boxes of
// the updater in place of their headless forms. Called by the program's start only after
// `InitGraphicalUI` has answered that the windows are in use.
//
// Main thread only.
#pragma once

namespace velm {

void InstallUpdaterWindows();

}  // namespace velm
