// The switch list of the updater: its command-line arguments 1..N, in order. An argument
// "name:value" has the name before the first colon and the value after it; any other argument
// is a bare switch. Names compare without regard to case.
//
// The list is filled once at start-up (`InitSwitches`) and lives until process end. Main thread
// only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velm {

// Fills the list from the arguments of this process (the program path left out).
void InitSwitches();
// Fills the list from the given arguments (argument 0 not included).
void InitSwitches(std::vector<std::string> arguments);
const std::vector<std::string>& Switches();

// True when the name part of some argument, or some whole argument, equals `name`.
bool HasSwitch(std::string_view name);
// The value part of the first argument "name:value" whose name equals `name`; empty when the
// switch is given only in bare form; `defaultValue` when the switch is absent.
std::string GetSwitchValue(std::string_view name, std::string_view defaultValue);
// Deletes the first argument that equals `name` as a whole.
void RemoveSwitch(std::string_view name);
// The arguments separated by one blank; one with a blank, a control character or a double quote
// is quoted with inner quotes doubled; a list of exactly one empty argument gives "" (an empty
// argument among others stays empty).
std::string GetCommandLineText();

}  // namespace velm
