// The outside addresses a host reads from its environment, each on a closed
// port of this machine: no test reaches past 127.0.0.1, and a resolver that
// stalls cannot hold a check the page starts as it opens.
#pragma once

#include <map>
#include <string>

namespace tolvaranix::testing {

inline constexpr const char* kClosedPortBackend = "http://127.0.0.1:9/backend";

inline const std::map<std::string, std::string>& closed_port_addresses() {
    static const std::map<std::string, std::string> addresses = {
        {"SUPABASE_URL", kClosedPortBackend},
        {"VITE_SUPABASE_URL", kClosedPortBackend},
        {"TOLVARANIX_SITE_URL", "http://127.0.0.1:9/site"},
        {"TOLVARANIX_MODEL_REGISTRY_URL", "http://127.0.0.1:9"}};
    return addresses;
}

}  // namespace tolvaranix::testing
