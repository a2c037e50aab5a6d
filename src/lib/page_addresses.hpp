// The addresses the window's page uses, resolved where the host resolves its
// own: the cloud backend as the host's default (SUPABASE_URL, then
// VITE_SUPABASE_URL, then the build setting), the product's web site and the
// model vendor's public registry from their build settings, each overridable
// by TOLVARANIX_SITE_URL and TOLVARANIX_MODEL_REGISTRY_URL. The host hands
// them to the page with its bridge, so page and host never disagree and tests
// point both at loopback fakes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/nlohmann_json.hpp"

#if !defined(TLX_SITE_URL) || !defined(TLX_MODEL_REGISTRY_URL)
#error "TLX_SITE_URL and TLX_MODEL_REGISTRY_URL are set by the CMake cache variables of the same names"
#endif

namespace tolvaranix::lib {

inline constexpr std::string_view default_site_url = TLX_SITE_URL;
inline constexpr std::string_view default_model_registry_url = TLX_MODEL_REGISTRY_URL;

struct PageAddresses {
    std::string site_url;            // no trailing "/"
    std::string backend_url;         // no trailing "/"
    std::string model_registry_url;  // an origin: scheme, host and port only
};

PageAddresses page_addresses();

// {"siteUrl", "backendUrl", "modelRegistryUrl"} as the page reads them.
nlohmann::json page_config_json(const PageAddresses& addresses);

// The origin of an http or https address ("https://host[:port]", lower
// case), or nothing for anything that is not a plain web address: only such
// a value may enter a policy's source list.
std::optional<std::string> web_origin(std::string_view url);

// `policy` with the registry origin as its only connection source; an empty
// policy stays empty.
std::string page_policy(std::string_view policy, std::string_view registry_origin);

}  // namespace tolvaranix::lib
