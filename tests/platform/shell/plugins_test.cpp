/*
 * Drives the plugins' command handlers without GTK. call() wraps a command and its JSON arguments
 * in an Invocation, and a Responder stores the answer as a success flag and a text. ScriptedApp
 * and RecordingWindow take the place of the app, its dialogs and its window: they answer at once
 * and note what reached them. The tests therefore check both sides, the text the page would get
 * and the requests that were passed on.
 */
#include "platform/shell/plugins.hpp"

#include <gtest/gtest.h>

namespace tolvaranix::platform {
namespace {

using nlohmann::json;
using Mode = FileDialogRequest::Mode;

// Answers dialogs with fixed paths and records what was asked.
class ScriptedApp final : public App, public FileDialogs {
public:
    // What show() gives for each request until a test changes it; an empty list plays a cancelled
    // dialog.
    std::vector<std::string> answer;
    std::vector<FileDialogRequest> asked;
    std::vector<std::string> opened;

    // Calls `done` before returning, so the plugin's answer is there as soon as call() comes back.
    void show(FileDialogRequest r, FileDialogDone done) override {
        asked.push_back(r);
        done(answer);
    }
    std::vector<MessageDialogRequest> messages;
    // The button the user is taken to press in message boxes: true for the agreeing one.
    bool affirmative = true;
    void message(MessageDialogRequest r, MessageDialogDone done) override {
        messages.push_back(r);
        done(affirmative);
    }
    std::vector<Notification> sent;
    // Null until a test sets it, and handed out by window() for the label "main" only.
    std::shared_ptr<Window> main;
    const AppInfo& info() const override { return info_; }
    std::shared_ptr<Window> window(std::string_view label) override { return label == "main" ? main : nullptr; }
    std::optional<Icon> default_window_icon() const override { return std::nullopt; }
    Status build_tray(TrayDefinition) override { return {}; }
    std::shared_ptr<TrayIcon> tray_by_id(std::string_view) override { return nullptr; }
    void emit(std::string_view, std::string) override {}
    void notify(Notification n) override { sent.push_back(std::move(n)); }
    // The app is its own FileDialogs, so a test reads the dialog requests and the other calls from
    // one object.
    FileDialogs& dialogs() override { return *this; }
    // Accepts whatever it is given, so an address missing from `opened` was held back by the
    // plugin.
    Status open_url(std::string_view url) override {
        opened.emplace_back(url);
        return {};
    }
    void exit(int) override {}

private:
    AppInfo info_;
};

// Notes actions in the order they arrive. The title is really stored, so a later query sees a
// change, but set_title leaves no entry in `calls`. Visibility is fixed at true, even after
// hide().
class RecordingWindow final : public Window {
public:
    std::vector<std::string> calls;
    std::string title_ = "Tolvaranix Host";
    const std::string& label() const override { return label_; }
    void show() override { calls.push_back("show"); }
    void hide() override { calls.push_back("hide"); }
    void unminimize() override { calls.push_back("unminimize"); }
    void set_focus() override { calls.push_back("focus"); }
    void set_theme(Theme) override {}
    void close() override { calls.push_back("close"); }
    void minimize() override { calls.push_back("minimize"); }
    void set_title(std::string t) override { title_ = std::move(t); }
    std::string title() const override { return title_; }
    InnerSize inner_size() const override { return {520, 780}; }
    bool is_visible() const override { return true; }
    void on_window_event(std::function<void(Window&, WindowEvent&)>) override {}
    void call_script(std::string, std::function<void(Result<std::string>)>) override {}

private:
    std::string label_ = "main";
};

// Runs one command and returns its answer. The Responder writes into a local by reference, so the
// handler must answer before handle() returns; the fakes make that so. If it does not answer at
// all, the preset pair comes back and its text shows up in the failed comparison.
std::pair<bool, std::string> call(const Plugin& plugin, const std::shared_ptr<ScriptedApp>& app, std::string command,
                                  json args) {
    std::pair<bool, std::string> out{false, "pas de réponse"};
    // A local caller in the window "main", the label ScriptedApp knows.
    CallOrigin origin{"main", "main", true, "tolvaranix://localhost/index.html"};
    plugin.handle(Invocation{command, args, origin, app}, Responder([&](bool ok, std::string t) { out = {ok, t}; }));
    return out;
}

using Answer = std::pair<bool, std::string>;

TEST(DialogPlugin, MessageAskAndConfirmGoToTheMessageBox) {
    auto app = std::make_shared<ScriptedApp>();
    auto plugin = dialog_plugin();
    using B = MessageDialogRequest::Buttons;
    EXPECT_EQ(call(plugin, app, "message", {{"message", "Terminé"}}), (Answer{true, "true"}));
    // From here the user declines. The flag in the answer stays true, since the command itself
    // worked; the refusal is the text "false".
    app->affirmative = false;
    EXPECT_EQ(call(plugin, app, "message",
                   {{"message", "Supprimer ?"}, {"title", "Base"}, {"kind", "warning"}, {"buttons", "YesNo"}}),
              (Answer{true, "false"}));
    // No "buttons" key here: a label for the cancel button is enough to get the ok and cancel
    // pair.
    EXPECT_EQ(call(plugin, app, "message", {{"message", "Continuer ?"}, {"cancelButtonLabel", "Plus tard"}}),
              (Answer{true, "false"}));
    ASSERT_EQ(app->messages.size(), 3u);
    EXPECT_EQ(app->messages[0].buttons, B::ok);
    EXPECT_EQ(app->messages[1].buttons, B::yes_no);
    EXPECT_EQ(app->messages[1].kind, MessageDialogRequest::Kind::warning);
    EXPECT_EQ(app->messages[1].title, "Base");
    EXPECT_EQ(app->messages[2].buttons, B::ok_cancel);
    EXPECT_EQ(app->messages[2].cancel_label, "Plus tard");

    EXPECT_EQ(call(plugin, app, "message", json::object()),
              (Answer{false, "command message missing required key message"}));
    EXPECT_EQ(call(plugin, app, "message", {{"message", "x"}, {"buttons", "Peut-être"}}).first, false);
    // Still three: the call without a message and the one with an unknown button set were refused
    // before reaching the box.
    EXPECT_EQ(app->messages.size(), 3u);
}

TEST(NotificationPlugin, PermissionIsGrantedAndNotifySends) {
    auto app = std::make_shared<ScriptedApp>();
    auto plugin = notification_plugin();
    EXPECT_EQ(call(plugin, app, "is_permission_granted", json::object()), (Answer{true, "true"}));
    // The answer is JSON text, so a string comes back with its quotes, while a refusal is the bare
    // message.
    EXPECT_EQ(call(plugin, app, "request_permission", json::object()), (Answer{true, R"("granted")"}));
    EXPECT_EQ(call(plugin, app, "notify", {{"options", {{"title", "Sync"}, {"body", "Terminée"}}}}),
              (Answer{true, "null"}));
    ASSERT_EQ(app->sent.size(), 1u);
    EXPECT_EQ(app->sent[0].title, "Sync");
    EXPECT_EQ(app->sent[0].body, "Terminée");
    // Options with neither title nor body are refused, so `sent` holds the one notification from
    // above.
    EXPECT_FALSE(call(plugin, app, "notify", {{"options", json::object()}}).first);
    // A command the plugin does not offer is still answered, with a refusal that names the plugin
    // and the command.
    EXPECT_EQ(call(plugin, app, "create_channel", json::object()),
              (Answer{false, "La commande plugin:notification|create_channel n'est pas proposée sur ce système"}));
}

TEST(UpdaterPlugin, CheckAndInstallGoToTheUpdaterOthersAreNotOffered) {
    auto app = std::make_shared<ScriptedApp>();
    UpdaterCommands commands;
    // resolve() turns its JSON into text for the page; reject() passes its message on as it is.
    commands.check = [](const App&, Responder r) { r.resolve(json{{"version", "0.2.10"}}); };
    commands.download_and_install = [](const App&, Responder r) { r.reject("Signature invalide"); };
    auto plugin = updater_plugin(json::object(), commands);
    EXPECT_EQ(call(plugin, app, "check", json::object()), (Answer{true, R"({"version":"0.2.10"})"}));
    EXPECT_EQ(call(plugin, app, "download_and_install", json::object()), (Answer{false, "Signature invalide"}));
    EXPECT_EQ(call(plugin, app, "install", json::object()),
              (Answer{false, "La commande plugin:updater|install n'est pas proposée sur ce système"}));
    // Without the callbacks, "check" is refused in the same way as a command the plugin does not
    // know.
    EXPECT_EQ(call(updater_plugin(json::object()), app, "check", json::object()),
              (Answer{false, "La commande plugin:updater|check n'est pas proposée sur ce système"}));
}

TEST(WindowPlugin, QueriesAndActionsOfTheCallersWindow) {
    auto app = std::make_shared<ScriptedApp>();
    auto window = std::make_shared<RecordingWindow>();
    app->main = window;
    auto plugin = window_plugin();
    struct Case {
        std::string command;
        json args;
        Answer want;
    };
    // The cases share one window and run in order: the second "title" expects the name set by the
    // "set_title" just before it. The answers are compared as text, and nlohmann::json sorts
    // object keys, so "height" comes before "width".
    const std::vector<Case> cases = {
        {"title", json::object(), {true, R"("Tolvaranix Host")"}},
        {"is_visible", {{"label", "main"}}, {true, "true"}},
        {"inner_size", json::object(), {true, R"({"height":780,"width":520})"}},
        {"is_minimized", json::object(), {true, "false"}},
        {"set_title", {{"value", "Tolvaranix — test"}}, {true, "null"}},
        {"title", json::object(), {true, R"("Tolvaranix — test")"}},
        {"show", json::object(), {true, "null"}},
        {"set_focus", json::object(), {true, "null"}},
        {"hide", json::object(), {true, "null"}},
        {"close", json::object(), {true, "null"}},
        {"title", {{"label", "autre"}}, {false, "Fenêtre introuvable : autre"}},
        {"set_title", json::object(), {false, "command set_title missing required key value"}},
        {"start_dragging", json::object(),
         {false, "La commande plugin:window|start_dragging n'est pas proposée sur ce système"}},
    };
    for (const auto& c : cases) EXPECT_EQ(call(plugin, app, c.command, c.args), c.want) << c.command;
    // Queries and refused commands leave nothing here, so the call for the window "autre" did not
    // fall back on "main".
    EXPECT_EQ(window->calls, (std::vector<std::string>{"show", "focus", "hide", "close"}));
}

TEST(DialogPlugin, ReadsOptionsAndShapesTheAnswer) {
    auto app = std::make_shared<ScriptedApp>();
    auto plugin = dialog_plugin();
    json options = {{"title", "Choisir le dossier de données"},
                    {"defaultPath", "/home/u"},
                    {"directory", true},
                    {"recursive", true},  // a key the reader does not know is skipped
                    {"filters", {{{"name", "Texte"}, {"extensions", {"md", "txt"}}}}}};

    // Without "multiple" the answer is a single JSON string, not a list of one.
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

    // With "multiple" two paths become an array. Nothing chosen gives null in both modes, not an
    // empty array.
    app->answer = {"/a", "/b"};
    EXPECT_EQ(call(plugin, app, "open", {{"options", {{"multiple", true}}}}).second, R"(["/a","/b"])");
    app->answer = {};
    EXPECT_EQ(call(plugin, app, "open", {{"options", {{"multiple", true}}}}).second, "null");
    EXPECT_EQ(call(plugin, app, "save", {{"options", json::object()}}).second, "null");
    // Saving has one target: "multiple" is dropped from the request, and the answer is a plain
    // string.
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
    // rfind with position 0 tests for a prefix, so the end of the message is left open.
    EXPECT_EQ(bad.second.rfind("invalid args `options` for command `open`: invalid type: string \"oui\", expected a boolean", 0), 0u)
        << bad.second;
    EXPECT_EQ(call(plugin, app, "ask", json::object()).second, "La commande plugin:dialog|ask n'est pas proposée sur ce système");
    // None of the refused calls opened a dialog, not even the one whose options were there but of
    // the wrong type.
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
        {"file://localhost/etc/passwd", false},
        {"file://server/share", false},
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

// The page sees a refusal for the file address, and the list at the end shows that only the https
// one was passed to open_url.
TEST(ShellPlugin, OpensOnlyAdmittedAddresses) {
    auto app = std::make_shared<ScriptedApp>();
    auto plugin = shell_plugin(json{{"open", true}});
    EXPECT_EQ(call(plugin, app, "open", {{"path", "https://tolvaranix.app/download"}}).second, "null");
    EXPECT_FALSE(call(plugin, app, "open", {{"path", "file:///etc/passwd"}}).first);
    EXPECT_EQ(call(plugin, app, "execute", {{"program", "sh"}}).second, "La commande plugin:shell|execute n'est pas proposée sur ce système");
    EXPECT_EQ(app->opened, (std::vector<std::string>{"https://tolvaranix.app/download"}));
}

}  // namespace
}  // namespace tolvaranix::platform
