#include "platform/shell/plugins.hpp"

#include <gtest/gtest.h>

namespace tolvaranix::platform {
namespace {

using nlohmann::json;
using Mode = FileDialogRequest::Mode;

// Answers dialogs with fixed paths and records what was asked.
class ScriptedApp final : public App, public FileDialogs {
public:
    std::vector<std::string> answer;
    std::vector<FileDialogRequest> asked;
    std::vector<std::string> opened;

    void show(FileDialogRequest r, FileDialogDone done) override {
        asked.push_back(r);
        done(answer);
    }
    const AppInfo& info() const override { return info_; }
    std::shared_ptr<Window> window(std::string_view) override { return nullptr; }
    std::optional<Icon> default_window_icon() const override { return std::nullopt; }
    Status build_tray(TrayDefinition) override { return {}; }
    std::shared_ptr<TrayIcon> tray_by_id(std::string_view) override { return nullptr; }
    void emit(std::string_view, std::string) override {}
    void notify(Notification) override {}
    FileDialogs& dialogs() override { return *this; }
    Status open_url(std::string_view url) override {
        opened.emplace_back(url);
        return {};
    }
    void exit(int) override {}

private:
    AppInfo info_;
};

std::pair<bool, std::string> call(const Plugin& plugin, const std::shared_ptr<ScriptedApp>& app, std::string command,
                                  json args) {
    std::pair<bool, std::string> out{false, "pas de réponse"};
    plugin.handle(Invocation{command, args, {}, app}, Responder([&](bool ok, std::string t) { out = {ok, t}; }));
    return out;
}

TEST(DialogPlugin, ReadsOptionsAndShapesTheAnswer) {
    auto app = std::make_shared<ScriptedApp>();
    auto plugin = dialog_plugin();
    json options = {{"title", "Choisir le dossier de données"},
                    {"defaultPath", "/home/u"},
                    {"directory", true},
                    {"recursive", true},  // a key the reader does not know is skipped
                    {"filters", {{{"name", "Texte"}, {"extensions", {"md", "txt"}}}}}};

    app->answer = {"/home/u/Tolvaranix"};
    EXPECT_EQ(call(plugin, app, "open", {{"options", options}}), (std::pair<bool, std::string>{true, R"("/home/u/Tolvaranix")"}));
    ASSERT_EQ(app->asked.size(), 1u);
    const auto& r = app->asked[0];
    EXPECT_EQ(r.mode, Mode::open);
    EXPECT_EQ(r.title, "Choisir le dossier de données");
    EXPECT_EQ(r.default_path, "/home/u");
    EXPECT_TRUE(r.directory);
    EXPECT_FALSE(r.multiple);
    ASSERT_EQ(r.filters.size(), 1u);
    EXPECT_EQ(r.filters[0].extensions, (std::vector<std::string>{"md", "txt"}));

    app->answer = {"/a", "/b"};
    EXPECT_EQ(call(plugin, app, "open", {{"options", {{"multiple", true}}}}).second, R"(["/a","/b"])");
    app->answer = {};
    EXPECT_EQ(call(plugin, app, "open", {{"options", {{"multiple", true}}}}).second, "null");
    EXPECT_EQ(call(plugin, app, "save", {{"options", json::object()}}).second, "null");
    app->answer = {"/x.zip"};
    EXPECT_EQ(call(plugin, app, "save", {{"options", {{"defaultPath", "base.zip"}, {"multiple", true}}}}).second,
              R"("/x.zip")");
    EXPECT_EQ(app->asked.back().mode, Mode::save);
    EXPECT_FALSE(app->asked.back().multiple);
}

TEST(DialogPlugin, BadOptionsAreRefusedBeforeAnyDialog) {
    auto app = std::make_shared<ScriptedApp>();
    auto plugin = dialog_plugin();
    EXPECT_EQ(call(plugin, app, "open", json::object()).second, "command open missing required key options");
    auto bad = call(plugin, app, "open", {{"options", {{"multiple", "oui"}}}});
    EXPECT_FALSE(bad.first);
    EXPECT_EQ(bad.second.rfind("invalid args `options` for command `open`: invalid type: string \"oui\", expected a boolean", 0), 0u)
        << bad.second;
    EXPECT_EQ(call(plugin, app, "ask", json::object()).second, "Command plugin:dialog|ask not found");
    EXPECT_TRUE(app->asked.empty());
}

TEST(ExternalUrl, OnlyHttpHttpsAndMailto) {
    struct Case {
        const char* url;
        bool ok;
    } cases[] = {
        {"https://tolvaranix.app/host/link", true},
        {"HTTP://example.com", true},
        {"http://127.0.0.1:8080/x?y=1#z", true},
        {"mailto:support@tolvaranix.app", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"data:text/html,x", false},
        {"tolvaranix://localhost/index.html", false},
        {"smb://serveur/partage", false},
        {"https:/example.com", false},
        {"https://", false},
        {"https://:80/", false},
        {"https://exa mple.com", false},
        {"https://example.com/\n", false},
        {"/chemin/relatif", false},
        {"mailto:", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(check_external_url(c.url).has_value(), c.ok) << c.url;
    EXPECT_EQ(check_external_url("file:///x").error(),
              "Adresse refusée : seuls les liens http, https et mailto peuvent être ouverts");
}

TEST(ShellPlugin, OpensOnlyAdmittedAddresses) {
    auto app = std::make_shared<ScriptedApp>();
    auto plugin = shell_plugin(json{{"open", true}});
    EXPECT_EQ(call(plugin, app, "open", {{"path", "https://tolvaranix.app/download"}}).second, "null");
    EXPECT_FALSE(call(plugin, app, "open", {{"path", "file:///etc/passwd"}}).first);
    EXPECT_EQ(call(plugin, app, "execute", {{"program", "sh"}}).second, "Command plugin:shell|execute not found");
    EXPECT_EQ(app->opened, (std::vector<std::string>{"https://tolvaranix.app/download"}));
}

}  // namespace
}  // namespace tolvaranix::platform
