#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <string>

#include "app/config.hpp"
#include "app/embedded_assets.hpp"
#include "app/window_icon.hpp"

namespace tolvaranix::app {
namespace {

AppConfig config_for(std::string_view backend = kDefaultBackendBaseUrl) {
    auto config = build_app_config(embedded_content_security_policy(), backend);
    EXPECT_TRUE(config.has_value());
    return config.value_or(AppConfig{});
}

TEST(AppConfig, IdentityAndTheOneWindow) {
    const AppConfig config = config_for();
    EXPECT_EQ(config.product_name, "Tolvaranix Host");
    EXPECT_EQ(config.version, "0.2.6");
    EXPECT_EQ(config.identifier, "app.tolvaranix.runner");
    EXPECT_FALSE(config.main_binary_name.has_value());
    EXPECT_FALSE(config.schema.has_value());

    ASSERT_EQ(config.windows.size(), 1u);
    const WindowConfig& w = config.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "Tolvaranix Host");
    EXPECT_EQ(w.page, "index.html");
    EXPECT_EQ(w.width, 520.0);
    EXPECT_EQ(w.height, 780.0);
    EXPECT_EQ(std::vector<int>(std::begin(w.background), std::end(w.background)),
              (std::vector<int>{255, 255, 255, 255}));
    EXPECT_TRUE(w.create && w.resizable && w.maximizable && w.minimizable && w.closable &&
                w.decorations && w.shadow && w.visible && w.focus && w.focusable && w.drag_drop &&
                w.javascript);
    EXPECT_FALSE(w.center || w.fullscreen || w.maximized || w.transparent || w.always_on_top ||
                 w.always_on_bottom || w.skip_taskbar || w.content_protected || w.incognito ||
                 w.zoom_hotkeys || w.browser_extensions || w.https_scheme || w.devtools);
    EXPECT_FALSE(w.theme.has_value());
    EXPECT_FALSE(w.x.has_value() || w.min_width.has_value() || w.max_height.has_value());
}

TEST(AppConfig, SecurityServesThePageUnderItsPolicy) {
    const AppConfig config = config_for();
    ASSERT_TRUE(config.security.csp.has_value());
    EXPECT_EQ(*config.security.csp, embedded_content_security_policy());
    // The whole header, directive by directive; only the hash lists vary with the page build.
    std::string without_hashes = *config.security.csp;
    for (std::size_t at; (at = without_hashes.find(" 'sha256-")) != std::string::npos;)
        without_hashes.erase(at, without_hashes.find('\'', at + 9) + 1 - at);
    EXPECT_EQ(without_hashes,
              "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-hashes'; img-src 'self'; "
              "font-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'")
        << *config.security.csp;
    EXPECT_EQ(config.security.csp->find("'unsafe-inline'"), std::string::npos);
    EXPECT_EQ(config.security.csp->find("'unsafe-eval'"), std::string::npos);
    EXPECT_FALSE(config.security.dev_csp.has_value());
    EXPECT_FALSE(config.security.freeze_prototype);
    EXPECT_FALSE(config.security.asset_protocol);
    EXPECT_TRUE(config.security.asset_protocol_scope.empty());
    EXPECT_TRUE(config.security.capabilities.empty());
    EXPECT_TRUE(config.security.headers.empty());
    EXPECT_FALSE(config.flags.tray_icon || config.flags.global_script_api ||
                 config.flags.macos_private_api || config.flags.gtk_app_id);
}

TEST(AppConfig, BuildAndPackagingValues) {
    const AppConfig config = config_for();
    EXPECT_EQ(config.build.dev_url, "http://localhost:1420/");
    EXPECT_EQ(config.build.frontend_dist, "../dist");
    EXPECT_TRUE(config.bundle.active);
    EXPECT_FALSE(config.bundle.bundle_webview_runtime);
    EXPECT_EQ(config.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                             "icons/128x128@2x.png",
                                                             "icons/icon.icns", "icons/icon.ico"}));
}

TEST(AppConfig, PluginSettingsHoldShellAndUpdaterOnly) {
    const AppConfig config = config_for("https://backend.example.test/");
    ASSERT_EQ(config.plugins.size(), 2u);
    EXPECT_EQ(config.plugins.at("shell").dump(), R"({"open":true})");
    const auto& updater = config.plugins.at("updater");
    EXPECT_EQ(updater.at("endpoints"),
              nlohmann::json::array({"https://backend.example.test/storage/v1/object/public/"
                                     "host-releases/latest/latest.json"}));
    EXPECT_EQ(updater.at("pubkey"), std::string(kUpdaterPublicKey));
    EXPECT_EQ(updater.at("windows").dump(), R"({"installMode":"passive"})");
    EXPECT_EQ(updater.size(), 3u);
    EXPECT_FALSE(config.plugins.contains("dialog"));
    EXPECT_FALSE(config.plugins.contains("notification"));

    const AppConfig builtin = config_for();
    EXPECT_EQ(builtin.plugins.at("updater").at("endpoints").at(0),
              std::string(kDefaultBackendBaseUrl) + std::string(kReleaseManifestPath));
}

std::string decode_base64(std::string_view text) {
    std::string out(text.size(), '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return {};
    out.resize(len);
    return out;
}

TEST(AppConfig, UpdaterKeyIsAMinisignEd25519PublicKey) {
    ASSERT_GE(sodium_init(), 0);
    EXPECT_EQ(kUpdaterPublicKey.size(), 152u);
    const std::string file = decode_base64(kUpdaterPublicKey);
    ASSERT_FALSE(file.empty());

    const std::size_t nl = file.find('\n');
    ASSERT_NE(nl, std::string::npos);
    const std::string comment = file.substr(0, nl);
    const std::string prefix = "untrusted comment: minisign public key ";
    ASSERT_TRUE(comment.starts_with(prefix)) << comment;
    const std::string id_text = comment.substr(prefix.size());
    ASSERT_EQ(id_text.size(), 16u);
    EXPECT_TRUE(
        std::all_of(id_text.begin(), id_text.end(), [](char c) { return std::isxdigit(c); }));

    std::string line = file.substr(nl + 1);
    ASSERT_TRUE(line.ends_with("\n"));
    line.pop_back();
    EXPECT_EQ(line.find('\n'), std::string::npos);
    const std::string record = decode_base64(line);
    ASSERT_EQ(record.size(), 42u);
    EXPECT_EQ(record.substr(0, 2), "Ed");
    // The comment shows the key id as a little-endian number.
    std::uint64_t id = 0;
    for (int i = 9; i >= 2; --i) id = (id << 8) | static_cast<unsigned char>(record[i]);
    char expected_id[17];
    std::snprintf(expected_id, sizeof expected_id, "%016llX", static_cast<unsigned long long>(id));
    EXPECT_EQ(id_text, expected_id);
    EXPECT_EQ(crypto_core_ed25519_is_valid_point(
                  reinterpret_cast<const unsigned char*>(record.data() + 10)),
              1);
}

TEST(AppConfig, PackageInformation) {
    const auto info = build_package_info();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->name, "Tolvaranix Host");
    EXPECT_EQ(info->version, SemVer::parse("0.2.6").value());
    EXPECT_EQ(info->version.to_string(), "0.2.6");
    EXPECT_EQ(info->authors, "Tolvaranix");
    EXPECT_EQ(info->description, "Tolvaranix Windows Host");
    EXPECT_EQ(info->package_name, "tolvaranix-runner");
}

TEST(AppConfig, UrlNormalisation) {
    struct Case {
        const char* in;
        const char* out;  // nullptr: invalid
    };
    const Case cases[] = {
        {"http://localhost:1420", "http://localhost:1420/"},
        {"http://localhost:1420/", "http://localhost:1420/"},
        {"HTTPS://Example.TEST/Path?q=1", "https://example.test/Path?q=1"},
        {"http://host?x", "http://host/?x"},
        {"localhost:1420", nullptr},
        {"ftp://host/", nullptr},
        {"http://", nullptr},
        {"http://host:99999/", nullptr},
        {"http://host:/", nullptr},
        {"http://user@host/", nullptr},
        {"http://ho st/", nullptr},
    };
    for (const auto& c : cases) {
        const auto url = normalise_url(c.in);
        if (c.out == nullptr) {
            ASSERT_FALSE(url.has_value()) << c.in;
            EXPECT_EQ(url.error(), std::string("Adresse invalide : « ") + c.in + " »");
        } else {
            ASSERT_TRUE(url.has_value()) << c.in;
            EXPECT_EQ(*url, c.out);
        }
    }
}

TEST(WindowIcon, OpaqueGreenSquareWithALightCentre) {
    const IconImage icon = default_window_icon();
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    ASSERT_EQ(icon.rgba.size(), 4096u);
    auto pixel = [&](int x, int y) {
        const std::size_t at = static_cast<std::size_t>((y * 32 + x) * 4);
        return std::array<int, 4>{icon.rgba[at], icon.rgba[at + 1], icon.rgba[at + 2],
                                  icon.rgba[at + 3]};
    };
    const std::array<int, 4> green = {0x10, 0xB9, 0x81, 0xFF};
    for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}, {11, 16}, {16, 20}})
        EXPECT_EQ(pixel(x, y), green);
    const auto centre = pixel(16, 16);
    EXPECT_GT(centre[0] + centre[1] + centre[2], 3 * 0xE0);
    for (std::size_t i = 3; i < icon.rgba.size(); i += 4) ASSERT_EQ(icon.rgba[i], 0xFF);
    // Constant data: every call sees the same bytes.
    EXPECT_EQ(default_window_icon().rgba.data(), icon.rgba.data());
}

}  // namespace
}  // namespace tolvaranix::app
