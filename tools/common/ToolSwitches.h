// The "--help" and "--version" that every command-line tool of the tool set answers, the same way
// in each: help (the tool's usage text and a pointer to its manual page) and the version record
// of the running program file, both on standard output with exit status 0.
//
// The version printed is the record that velmutil and the updater read from the file (see
// platform/VersionRecord.h), so what a tool says and what its file carries cannot disagree.
// Pure functions of their arguments and the running program's file; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velm {

// "NAME 1.2.3.4" from the version record of the running program ("NAME (no version record)"
// for a file without one).
std::string ToolVersionText(std::string_view name);

// When the first argument is "--help" or "--version", writes the answer and returns the exit
// status for it; otherwise nullopt and the tool goes on with its own parsing. Only the first
// argument is looked at, so an operand that merely reads "--help" further on (a request text, a
// file name) keeps its meaning.
std::optional<int> HandleStandardSwitches(int argc, char** argv, std::string_view name,
                                          std::string_view usage);

}  // namespace velm
