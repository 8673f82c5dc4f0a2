// Access to the process environment. Reads are thread-safe as long as no thread writes;
// `SetEnvironmentValue` is meant for start-up and tests only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velm {

// The value of an environment variable; nullopt when it does not exist.
std::optional<std::string> GetEnvironmentValue(std::string_view name);
// Sets (or, with nullopt, removes) an environment variable.
void SetEnvironmentValue(std::string_view name, const std::optional<std::string>& value);

}  // namespace velm
