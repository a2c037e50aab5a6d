// The application configuration compiled into the program: identity, the one
// window "main", security, build and packaging values, and each plugin's
// settings. Built once at start-up and read-only afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/nlohmann_json.hpp"

#include "app/semver.hpp"
#include "base/result.hpp"
#include "lib/credentials.hpp"
#include "platform/shell/window_config.hpp"

namespace tolvaranix::app {

inline constexpr std::string_view kProductName = "Tolvaranix Host";
inline constexpr std::string_view kVersion = "0.2.6";
inline constexpr std::string_view kIdentifier = "app.tolvaranix.runner";
inline constexpr std::string_view kAuthors = "Tolvaranix";
inline constexpr std::string_view kDescription = "Tolvaranix Windows Host";
inline constexpr std::string_view kPackageName = "tolvaranix-runner";

// Base address of the product's cloud backend (one build setting for the whole
// program); the release manifest lives on its public storage.
inline constexpr std::string_view kDefaultBackendBaseUrl = lib::default_backend_url;
inline constexpr std::string_view kReleaseManifestPath =
    "/storage/v1/object/public/host-releases/latest/latest.json";

// Base64 of our minisign public key file (key id BD9EAC3E319B01CF); the secret
// half is kept off the repository by whoever signs releases.
inline constexpr std::string_view kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQkQ5RUFDM0UzMTlCMDFDRgpSV1RQQVpzeFBxeWV2U3"
    "o2Q3c4K0Zx"
    "djBlRGZFSTROQzlTcTlacmw2SGhEVythNGNJVk91bTQwMAo=";

// The main window's settings: those the shell honours on Linux (the base
// record, which the shell is given as it is) and those the configuration
// keeps but the shell ignores there (README, "Window settings").
struct WindowConfig : platform::WindowConfig {
    bool create = true;
    bool shadow = true;
    bool prevent_overflow = false;
    bool content_protected = false;
    std::optional<std::string> theme;  // the setup hook sets light after creation
    std::optional<std::string> additional_browser_args;
    std::optional<std::string> proxy_url;
    std::optional<std::string> parent;
    std::optional<std::string> window_classname;
    std::optional<std::string> data_directory;
    bool browser_extensions = false;
    bool https_scheme = false;
    bool link_previews = true;
    bool autofill = true;
};

struct SecurityConfig {
    // The page is served under a strict policy that the built page satisfies.
    std::optional<std::string> csp;
    std::optional<std::string> dev_csp;
    bool freeze_prototype = false;
    bool asset_protocol = false;
    std::vector<std::string> asset_protocol_scope;
    std::vector<std::string>
        capabilities;  // none: the window's access is the one built-in capability
    std::map<std::string, std::string> headers;
};

struct AppFlags {
    bool tray_icon = false;          // the tray is built in code by the setup hook
    bool global_script_api = false;  // the page brings its own script glue
    bool macos_private_api = false;
    bool gtk_app_id = false;
};

struct BuildSettings {
    std::string dev_url;        // normalised, with a trailing "/" on a bare host
    std::string frontend_dist;  // relative to the configuration's folder
};

struct BundleSettings {
    bool active = true;
    std::vector<std::string> icons;
    bool bundle_webview_runtime = false;  // rely on the runtime present on the PC
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::optional<std::string> main_binary_name;
    std::optional<std::string> schema;
    std::vector<WindowConfig> windows;
    SecurityConfig security;
    AppFlags flags;
    BuildSettings build;
    BundleSettings bundle;
    std::map<std::string, nlohmann::json> plugins;  // plugin name -> its settings
};

struct PackageInfo {
    std::string_view name;
    SemVer version;
    std::string_view authors;
    std::string_view description;
    std::string_view package_name;
};

// `content_security_policy` is the policy made with the asset table.
Result<AppConfig> build_app_config(std::string_view content_security_policy,
                                   std::string_view backend_base_url = kDefaultBackendBaseUrl);

Result<PackageInfo> build_package_info();

// The stored form of an http(s) address: scheme and host lower-cased, "/" for
// an empty path. Fails with "Adresse invalide : « text »".
Result<std::string> normalise_url(std::string_view text);

}  // namespace tolvaranix::app
