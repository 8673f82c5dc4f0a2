// Clears the proxy environment for the life of the object and restores it afterwards, so that
// tests of the system proxy see only what they set.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Environment.h"

namespace velm::test {

class ProxyEnvironmentScope {
  public:
    ProxyEnvironmentScope() {
        for (const char* name :
             {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
            saved_.emplace_back(name, GetEnvironmentValue(name));
            SetEnvironmentValue(name, std::nullopt);
        }
    }
    ~ProxyEnvironmentScope() {
        for (const auto& [name, value] : saved_) {
            SetEnvironmentValue(name, value);
        }
    }
    ProxyEnvironmentScope(const ProxyEnvironmentScope&) = delete;
    ProxyEnvironmentScope& operator=(const ProxyEnvironmentScope&) = delete;

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace velm::test
