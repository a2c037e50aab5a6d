#include "platform/shell/plugins.hpp"

#include <algorithm>
#include <cctype>

#include "base/json/record.hpp"
#include "platform/shell/args.hpp"

namespace tolvaranix::platform {
namespace {

struct FilterOption {
    std::string name;
    std::vector<std::string> extensions;
};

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

void run_dialog(Invocation call, Responder responder, FileDialogRequest::Mode mode) {
    auto options = required_arg<nlohmann::json>(call, "options");
    if (!options) return responder.reject(options.error());
    auto request = read_dialog_options(*options, mode);
    if (!request) return responder.reject(invalid_arg_message(call.command, "options", request.error()));
    if (!call.app) return responder.reject("Boîte de dialogue indisponible");
    FileDialogRequest copy = *request;
    call.app->dialogs().show(std::move(*request), [copy, responder](Result<std::vector<std::string>> paths) mutable {
        if (!paths) return responder.reject(paths.error());
        responder.resolve(dialog_answer(copy, *paths));
    });
}

}  // namespace

Result<FileDialogRequest> read_dialog_options(const nlohmann::json& options, FileDialogRequest::Mode mode) {
    auto read = json::read_record<DialogOptions>(options);
    if (!read) return fail(read.error());
    FileDialogRequest request;
    request.mode = mode;
    request.title = std::move(read->title);
    request.default_path = std::move(read->defaultPath);
    for (auto& f : read->filters) request.filters.push_back({std::move(f.name), std::move(f.extensions)});
    request.multiple = mode == FileDialogRequest::Mode::open && read->multiple;
    request.directory = mode == FileDialogRequest::Mode::open && read->directory;
    return request;
}

nlohmann::json dialog_answer(const FileDialogRequest& request, const std::vector<std::string>& paths) {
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
        responder.reject(command_not_found("plugin:dialog|" + call.command));
    };
    return p;
}

Status check_external_url(std::string_view url) {
    const Status refused = fail("Adresse refusée : seuls les liens http, https et mailto peuvent être ouverts");
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return refused;
    std::string scheme(url.substr(0, colon));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return refused;  // no spaces or control characters anywhere
    std::string_view rest = url.substr(colon + 1);
    if (scheme == "mailto") return rest.empty() ? refused : Status{};
    if (scheme != "http" && scheme != "https") return refused;
    if (!rest.starts_with("//")) return refused;
    std::string_view authority = rest.substr(2);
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
        if (call.command != "open") return responder.reject(command_not_found("plugin:shell|" + call.command));
        auto path = required_arg<std::string>(call, "path");
        if (!path) return responder.reject(path.error());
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
    return p;
}

Plugin updater_plugin(nlohmann::json settings) {
    Plugin p;
    p.name = "updater";
    p.settings = std::move(settings);
    return p;
}

}  // namespace tolvaranix::platform
