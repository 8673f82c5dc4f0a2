// The top of the updater: `TMainForm::Start`, the start-up sequence that connects to the
// application server and decides between the unattended update and the form on which a user
// picks the update kind.
//
// The form itself sits behind `TMainFormShower`: without a display (the default) a form that
// would wait for the user is cancelled at once; the graphical form installs its own shower.
// Main thread only.
#pragma once

#include <functional>

namespace velm {

// Shows the main form and returns when it closes.
using TMainFormShower = std::function<void()>;
// Installs the shower; an empty one restores the default (cancelled at once).
void SetMainFormShower(TMainFormShower shower);

class TMainForm {
  public:
    // The start-up sequence. Returns normally on every path that ends normally (a second updater
    // included); an error that leaves it ends the process with exit status 1.
    static void Start();
};

}  // namespace velm
