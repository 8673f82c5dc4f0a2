// The merged view of the client's INI file: the settings of section COMMON, of section SERVER
// and of the section named by the server mode, in one list of name=value lines sorted without
// regard to case. Every connection setting is read through it when no settings object is given.
//
// The view is built on the first lookup from the file named by `IniFileName` at that moment and
// kept for the life of the process; later changes of the file are not seen. Lookups may come from
// any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velm {

// The client's INI file ("Velm2Clnt.ini" in the program's folder unless a switch names another);
// set during start-up, before the first lookup.
extern std::string IniFileName;

// The value of the first line of the merged view with that name (case ignored); empty when there
// is none. A file without sections that cannot be opened fails here with EOSError.
std::string GetClientParam(std::string_view name);
// The lines of the merged view, in their order (for diagnostics and tests).
std::vector<std::string> GetClientParamLines();
// Forgets the merged view so that the next lookup builds it again (process end, tests).
void ResetClientParams();

}  // namespace velm
