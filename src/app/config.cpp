#include "app/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace tolvaranix::app {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

WindowConfig main_window() {
    WindowConfig w;
    w.label = "main";
    w.title = std::string(kProductName);
    w.page = "index.html";
    w.width = 520;
    w.height = 780;
    return w;
}

}  // namespace

Result<std::string> normalise_url(std::string_view text) {
    auto invalid = [&] { return fail(fmt::format("Adresse invalide : « {} »", text)); };
    const std::size_t sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) return invalid();
    const std::string scheme = lower(text.substr(0, sep));
    if (scheme != "http" && scheme != "https") return invalid();
    std::string_view rest = text.substr(sep + 3);
    const std::size_t path_at = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, path_at);
    std::string_view tail =
        path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
    if (authority.empty() || authority.find('@') != std::string_view::npos) return invalid();
    const std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
        const std::string_view port = authority.substr(colon + 1);
        if (port.empty() || port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            std::stoul(std::string(port)) > 65535)
            return invalid();
        if (colon == 0) return invalid();
    }
    for (char c : authority)
        if (std::isspace(static_cast<unsigned char>(c))) return invalid();
    std::string out = scheme + "://" + lower(authority);
    if (tail.empty() || tail.front() != '/') out += "/";
    out += std::string(tail);
    return out;
}

Result<AppConfig> build_app_config(std::string_view content_security_policy,
                                   std::string_view backend_base_url) {
    AppConfig config;
    config.product_name = std::string(kProductName);
    config.version = std::string(kVersion);
    config.identifier = std::string(kIdentifier);
    config.windows.push_back(main_window());

    if (!content_security_policy.empty())
        config.security.csp = std::string(content_security_policy);

    auto dev_url = normalise_url("http://localhost:1420");
    if (!dev_url) return fail(dev_url.error());
    config.build.dev_url = std::move(*dev_url);
    config.build.frontend_dist = "../dist";

    config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                           "icons/icon.icns", "icons/icon.ico"};

    std::string base(backend_base_url);
    while (!base.empty() && base.back() == '/') base.pop_back();
    config.plugins["shell"] = nlohmann::json{{"open", true}};
    config.plugins["updater"] = nlohmann::json{
        {"endpoints", nlohmann::json::array({base + std::string(kReleaseManifestPath)})},
        {"pubkey", std::string(kUpdaterPublicKey)},
        {"windows", nlohmann::json{{"installMode", "passive"}}},
    };
    return config;
}

Result<PackageInfo> build_package_info() {
    auto version = SemVer::parse(kVersion);
    if (!version) return fail(version.error());
    return PackageInfo{kProductName, std::move(*version), kAuthors, kDescription, kPackageName};
}

}  // namespace tolvaranix::app
