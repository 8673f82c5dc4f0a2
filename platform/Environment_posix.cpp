/*
 * Wraps getenv, setenv and unsetenv so that callers can pass names as string_view.
 */
#include "platform/Environment.h"

#include <cstdlib>

namespace velm {

std::optional<std::string> GetEnvironmentValue(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

void SetEnvironmentValue(std::string_view name, const std::optional<std::string>& value) {
    const std::string key(name);
    // An overwrite flag of 1 replaces any value the variable already has instead of keeping it.
    if (value) {
        ::setenv(key.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(key.c_str());
    }
}

}  // namespace velm
