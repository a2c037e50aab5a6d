/*
 * Builds the plugin objects that answer page calls for dialogs, links, notifications, updates and
 * windows. Each handler compares the command name, reads its arguments, rejects on the first bad
 * one and then works through call.app, which may be null. Dialog and message answers arrive
 * through a callback that holds a copy of the responder, and the updater hands its responder on;
 * the other handlers answer before they return. not_offered words the refusal of a command that a
 * handler does not match.
 */
#include "platform/shell/plugins.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/json/record.hpp"
#include "platform/shell/args.hpp"

namespace tolvaranix::platform {
namespace {

struct FilterOption {
    std::string name;
    std::vector<std::string> extensions;
};

// One record serves both open and save; read_dialog_options drops the two flags again when saving.
struct DialogOptions {
    std::optional<std::string> title;
    std::optional<std::string> defaultPath;
    std::vector<FilterOption> filters;
    bool multiple = false;
    bool directory = false;
};

inline auto json_record(json::Tag<FilterOption>) {
    return json::record<FilterOption>("DialogFilter", json::field("name", &FilterOption::name),
                                      json::field("extensions", &FilterOption::extensions));
}

inline auto json_record(json::Tag<DialogOptions>) {
    return json::record<DialogOptions>(
        "DialogOptions", json::field("title", &DialogOptions::title),
        json::field("defaultPath", &DialogOptions::defaultPath), json::defaulted("filters", &DialogOptions::filters),
        json::defaulted("multiple", &DialogOptions::multiple), json::defaulted("directory", &DialogOptions::directory));
}

// Bad options are reported before a missing app, so the page learns of its own mistake first.
void run_dialog(Invocation call, Responder responder, FileDialogRequest::Mode mode) {
    auto options = required_arg<nlohmann::json>(call, "options");
    if (!options) return responder.reject(options.error());
    auto request = read_dialog_options(*options, mode);
    if (!request) return responder.reject(invalid_arg_message(call.command, "options", request.error()));
    if (!call.app) return responder.reject("Boîte de dialogue indisponible");
    // The request is moved into show(), yet dialog_answer still needs its multiple flag
    // afterwards, so the callback keeps this copy, made before the move.
    FileDialogRequest copy = *request;
    // The callback may outlive this function and so captures by value; mutable is needed because
    // resolve and reject are not const.
    call.app->dialogs().show(std::move(*request), [copy, responder](Result<std::vector<std::string>> paths) mutable {
        if (!paths) return responder.reject(paths.error());
        responder.resolve(dialog_answer(copy, *paths));
    });
}

// Reads the arguments one at a time and stops at the first failure, so a request is returned only
// when every argument was acceptable.
Result<MessageDialogRequest> read_message_request(const Invocation& call) {
    MessageDialogRequest request;
    auto message = required_arg<std::string>(call, "message");
    if (!message) return fail(message.error());
    request.message = std::move(*message);
    auto title = optional_arg<std::string>(call, "title");
    if (!title) return fail(title.error());
    request.title = std::move(*title);
    auto kind = optional_arg<std::string>(call, "kind");
    if (!kind) return fail(kind.error());
    // An empty optional equals no string, so an absent kind falls past these tests and keeps the
    // default info. Matching is case-sensitive: "error" is taken, "Error" is refused.
    if (*kind == "warning") request.kind = MessageDialogRequest::Kind::warning;
    else if (*kind == "error") request.kind = MessageDialogRequest::Kind::error;
    else if (*kind && **kind != "info") return fail(invalid_arg_message(call.command, "kind", **kind));
    auto ok = optional_arg<std::string>(call, "okButtonLabel");
    if (!ok) return fail(ok.error());
    auto cancel = optional_arg<std::string>(call, "cancelButtonLabel");
    if (!cancel) return fail(cancel.error());
    request.ok_label = std::move(*ok);
    request.cancel_label = std::move(*cancel);
    auto buttons = optional_arg<std::string>(call, "buttons");
    if (!buttons) return fail(buttons.error());
    using B = MessageDialogRequest::Buttons;
    // Depends on the labels read above. Without "buttons", a cancel label alone decides: present,
    // even if empty, gives ok_cancel; absent gives ok. An explicit value wins, so "Ok" stays ok
    // although a cancel label was sent.
    if (!*buttons) request.buttons = request.cancel_label ? B::ok_cancel : B::ok;
    else if (**buttons == "Ok") request.buttons = B::ok;
    else if (**buttons == "OkCancel") request.buttons = B::ok_cancel;
    else if (**buttons == "YesNo") request.buttons = B::yes_no;
    else return fail(invalid_arg_message(call.command, "buttons", **buttons));
    return request;
}

void run_message(Invocation call, Responder responder) {
    auto request = read_message_request(call);
    if (!request) return responder.reject(request.error());
    // The same text that the default FileDialogs::message gives, so the page sees one answer
    // whether the app or its message boxes are missing.
    if (!call.app) return responder.reject(std::string(FileDialogs::kMessageDialogNotOffered));
    call.app->dialogs().message(std::move(*request), [responder](const Result<bool>& chosen) mutable {
        if (!chosen) return responder.reject(chosen.error());
        responder.resolve(nlohmann::json(*chosen));
    });
}

// Rebuilds the full key for error texts, since a handler is given only the command part: "dialog"
// and "open" give "plugin:dialog|open".
std::string plugin_key(std::string_view plugin, std::string_view command) {
    return fmt::format("plugin:{}|{}", plugin, command);
}

}  // namespace

std::string not_offered(std::string_view key) {
    return fmt::format("La commande {} n'est pas proposée sur ce système", key);
}

Result<FileDialogRequest> read_dialog_options(const nlohmann::json& options, FileDialogRequest::Mode mode) {
    auto read = json::read_record<DialogOptions>(options);
    if (!read) return fail(read.error());
    FileDialogRequest request;
    request.mode = mode;
    request.title = std::move(read->title);
    request.default_path = std::move(read->defaultPath);
    for (auto& f : read->filters) request.filters.push_back({std::move(f.name), std::move(f.extensions)});
    // Both flags hold for open only. A save that sends multiple as true still gets false here,
    // which keeps its answer a single path or null.
    request.multiple = mode == FileDialogRequest::Mode::open && read->multiple;
    request.directory = mode == FileDialogRequest::Mode::open && read->directory;
    return request;
}

nlohmann::json dialog_answer(const FileDialogRequest& request, const std::vector<std::string>& paths) {
    // Tested before multiple, so a cancelled multiple choice answers null and not an empty list;
    // it also guards front() below. For two chosen paths, multiple gives both as an array,
    // otherwise the first alone is answered.
    if (paths.empty()) return nullptr;
    if (request.multiple) return paths;
    return paths.front();
}

Plugin dialog_plugin() {
    Plugin p;
    p.name = "dialog";
    p.handle = [](Invocation call, Responder responder) {
        if (call.command == "open") return run_dialog(std::move(call), std::move(responder), FileDialogRequest::Mode::open);
        if (call.command == "save") return run_dialog(std::move(call), std::move(responder), FileDialogRequest::Mode::save);
        if (call.command == "message") return run_message(std::move(call), std::move(responder));
        responder.reject(not_offered(plugin_key("dialog", call.command)));
    };
    return p;
}

Status check_external_url(std::string_view url) {
    const Status refused = fail("Adresse refusée : seuls les liens http, https et mailto peuvent être ouverts");
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return refused;
    std::string scheme(url.substr(0, colon));
    // Schemes are case-insensitive, so a lowered copy is compared. The unsigned char parameter
    // matters because std::tolower is undefined for negative values other than EOF.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Unsigned on purpose: UTF-8 bytes from 0x80 up would be negative as signed char and fail the
    // test as if they were control characters.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return refused;  // no spaces or control characters anywhere
    std::string_view rest = url.substr(colon + 1);
    // Has no "//" part, so it leaves before the host tests; a bare "mailto:" is refused.
    if (scheme == "mailto") return rest.empty() ? refused : Status{};
    if (scheme != "http" && scheme != "https") return refused;
    if (!rest.starts_with("//")) return refused;
    std::string_view authority = rest.substr(2);
    // The authority ends at the first of these characters. When there is none, find_first_of gives
    // npos and substr keeps the whole rest.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    if (authority.empty() || authority.front() == ':') return refused;
    return {};
}

Plugin shell_plugin(nlohmann::json settings) {
    Plugin p;
    p.name = "shell";
    p.settings = std::move(settings);
    p.handle = [](Invocation call, Responder responder) {
        if (call.command != "open") return responder.reject(not_offered(plugin_key("shell", call.command)));
        auto path = required_arg<std::string>(call, "path");
        if (!path) return responder.reject(path.error());
        // Must stay ahead of open_url, which receives the page's text exactly as it was checked.
        if (auto ok = check_external_url(*path); !ok) return responder.reject(ok.error());
        if (!call.app) return responder.reject("Ouverture indisponible");
        auto opened = call.app->open_url(*path);
        if (!opened) return responder.reject(opened.error());
        responder.resolve_null();
    };
    return p;
}

Plugin notification_plugin() {
    Plugin p;
    p.name = "notification";
    p.handle = [](Invocation call, Responder responder) {
        const std::string& c = call.command;
        if (c == "is_permission_granted") return responder.resolve(nlohmann::json(true));
        if (c == "request_permission" || c == "permission_state") return responder.resolve(nlohmann::json("granted"));
        if (c == "notify" || c == "show") {
            auto options = required_arg<nlohmann::json>(call, "options");
            if (!options) return responder.reject(options.error());
            // A missing key, a value that is not a string and options that are not an object all
            // read as empty. A numeric title is therefore reported as missing, while a numeric
            // body just becomes empty.
            auto text = [&](const char* key) -> std::string {
                auto it = options->is_object() ? options->find(key) : options->end();
                return it != options->end() && it->is_string() ? it->get<std::string>() : std::string();
            };
            Notification n{text("title"), text("body")};
            if (n.title.empty()) return responder.reject(fmt::format("command {} missing required key {}", c, "options.title"));
            // notify() returns nothing, so the null answer does not tell whether a notification
            // appeared; without an app none is sent.
            if (call.app) call.app->notify(std::move(n));
            return responder.resolve_null();
        }
        responder.reject(not_offered(plugin_key("notification", c)));
    };
    return p;
}

Plugin updater_plugin(nlohmann::json settings, UpdaterCommands commands) {
    Plugin p;
    p.name = "updater";
    p.settings = std::move(settings);
    p.handle = [commands = std::move(commands)](Invocation call, Responder responder) {
        const std::string& c = call.command;
        const auto* body = c == "check" ? &commands.check : c == "download_and_install" ? &commands.download_and_install : nullptr;
        // An unknown command, a function left empty by the default UpdaterCommands and a missing
        // app get the same answer. Calling an empty std::function would throw, hence the !*body
        // test.
        if (!body || !*body || !call.app) return responder.reject(not_offered(plugin_key("updater", c)));
        (*body)(*call.app, std::move(responder));
    };
    return p;
}

Plugin window_plugin() {
    Plugin p;
    p.name = "window";
    p.handle = [](Invocation call, Responder responder) {
        const std::string& c = call.command;
        // The window is found before the command is looked at, so an unknown command for an
        // unknown label is answered with the missing window.
        auto label = optional_arg<std::string>(call, "label");
        if (!label) return responder.reject(label.error());
        std::string name = label->value_or(call.origin.window_label);
        // This shared pointer keeps the window object alive until the handler ends, even when the
        // command is close.
        auto window = call.app ? call.app->window(name) : nullptr;
        if (!window) return responder.reject(fmt::format("Fenêtre introuvable : {}", name));
        Window& w = *window;
        using json = nlohmann::json;
        if (c == "title") return responder.resolve(json(w.title()));
        if (c == "is_visible") return responder.resolve(json(w.is_visible()));
        if (c == "is_focused") return responder.resolve(json(w.is_focused()));
        if (c == "is_minimized") return responder.resolve(json(w.is_minimized()));
        if (c == "is_maximized") return responder.resolve(json(w.is_maximized()));
        if (c == "is_resizable" || c == "is_maximizable") return responder.resolve(json(w.is_resizable()));
        if (c == "is_decorated") return responder.resolve(json(w.is_decorated()));
        if (c == "is_closable") return responder.resolve(json(w.is_closable()));
        if (c == "is_minimizable" || c == "is_enabled") return responder.resolve(json(true));
        if (c == "scale_factor") return responder.resolve(json(w.scale_factor()));
        if (c == "inner_size") {
            InnerSize size = w.inner_size();
            return responder.resolve(json{{"height", size.height}, {"width", size.width}});
        }
        // Queries have returned by now. The actions report no result, so the shared null below
        // says that the call was made, not that the window changed.
        if (c == "show") w.show();
        else if (c == "hide") w.hide();
        else if (c == "set_focus") w.set_focus();
        else if (c == "minimize") w.minimize();
        else if (c == "unminimize") w.unminimize();
        else if (c == "close") w.close();
        else if (c == "set_title") {
            auto value = required_arg<std::string>(call, "value");
            if (!value) return responder.reject(value.error());
            w.set_title(std::move(*value));
        } else return responder.reject(not_offered(plugin_key("window", c)));
        responder.resolve_null();
    };
    return p;
}

}  // namespace tolvaranix::platform
