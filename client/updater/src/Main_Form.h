// The top of the updater: `TMainForm::Start`, the start-up sequence that connects to the
// application server and decides between the unattended update and the form on which a user
// picks the update kind.
//
// The form itself sits behind `TMainFormShower`: without a display (the default) a form that
// would wait for the user is cancelled at once; the graphical form installs its own shower.
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velm {

// ---- What the form shows and does, without the toolkit ----

// One entry of the form's component list.
struct TComponentEntry {
    std::string Caption;
    bool Required = false;  // shown checked; cannot be unchecked
};
// The component list of the resource description in force (every listed resource but UPDATER).
std::vector<TComponentEntry> GetComponentList();
// The radio button of the effective update kind: 1, 2 or 4; 0 selects none.
std::int32_t FormUpdateKind();
// `OkActionUpdate`: OK is enabled exactly when at least one entry is checked and the chosen kind
// has what it needs (a path for 1, a list for 4).
bool OkActionEnabled(std::int32_t kind, const std::string& path, const std::string& exPathes,
                     int countChecked);
// `SaveToParams`: the kind (0 when no button is selected), the path and the list; each setting is
// written when it changed.
void SaveToParams(std::int32_t kind, const std::string& path, const std::string& exPathes);
// Steps 3 and 4 of `OkActionExecute` after the settings are saved: opens the session for the
// server kind when it is not open, then runs the update. True when the update ran; false when the
// connection or the update failed and was reported (the form stays open for another try).
bool OkActionRun(std::int32_t kind);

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
