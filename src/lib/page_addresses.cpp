#include "lib/page_addresses.hpp"

#include <cstdio>
#include <cstdlib>

#include "lib/credentials.hpp"

namespace tolvaranix::lib {
namespace {

std::string without_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '[' || c == ']' ||
           c == ':';
}

// An environment value when set and a web address; a bad one is reported and
// the build setting kept.
std::string setting(const char* variable, std::string_view built_in) {
    const char* value = std::getenv(variable);
    if (!value || !*value) return std::string(built_in);
    if (!web_origin(value)) {
        std::fprintf(stderr, "%s ignorée : une adresse http:// ou https:// est attendue\n", variable);
        return std::string(built_in);
    }
    return value;
}

}  // namespace

std::optional<std::string> web_origin(std::string_view url) {
    std::string lower;
    for (char c : url) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    std::string_view rest(lower);
    std::string scheme;
    if (rest.starts_with("https://")) scheme = "https";
    else if (rest.starts_with("http://")) scheme = "http";
    else return std::nullopt;
    rest.remove_prefix(scheme.size() + 3);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty()) return std::nullopt;
    for (char c : authority)
        if (!is_host_char(c)) return std::nullopt;  // no user part, blanks, quotes or ";"
    const std::string_view tail = rest.substr(authority.size());
    for (char c : tail) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f || c == ';' || c == ',' || c == '\'' || c == '"' || c == '\\') return std::nullopt;
    }
    const std::size_t port_at = authority.rfind(':');
    const bool bracketed = authority.front() == '[';
    if (port_at != std::string_view::npos && (!bracketed || port_at > authority.find(']'))) {
        const std::string_view port = authority.substr(port_at + 1);
        if (port.empty() || port.size() > 5) return std::nullopt;
        for (char c : port)
            if (c < '0' || c > '9') return std::nullopt;
        if (std::stoul(std::string(port)) > 65535 || port_at == 0) return std::nullopt;
    } else if (!bracketed && authority.find(':') != std::string_view::npos) {
        return std::nullopt;
    }
    return scheme + "://" + std::string(authority);
}

PageAddresses page_addresses() {
    PageAddresses out;
    out.site_url = without_trailing_slashes(setting("TOLVARANIX_SITE_URL", default_site_url));
    out.backend_url = resolve_backend_url(StoredCredentials{});
    const std::string registry = setting("TOLVARANIX_MODEL_REGISTRY_URL", default_model_registry_url);
    out.model_registry_url = web_origin(registry).value_or(std::string());
    return out;
}

nlohmann::json page_config_json(const PageAddresses& addresses) {
    return nlohmann::json{{"siteUrl", addresses.site_url},
                          {"backendUrl", addresses.backend_url},
                          {"modelRegistryUrl", addresses.model_registry_url}};
}

std::string page_policy(std::string_view policy, std::string_view registry_origin) {
    std::string out(policy);
    if (out.empty()) return out;
    out += "; connect-src ";
    out += registry_origin.empty() ? std::string_view("'none'") : registry_origin;
    return out;
}

}  // namespace tolvaranix::lib
