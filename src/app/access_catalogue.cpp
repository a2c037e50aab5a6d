// The permission catalogue as data: command lists per manifest, from which the
// allow-/deny- pairs and the default sets are derived.
#include <array>

#include "app/access.hpp"

namespace tolvaranix::app {

namespace {

using Names = std::span<const std::string_view>;

// The 56 commands the window is granted, in stored order.
constexpr std::array<std::string_view, 56> kAppCommands = {
    "check_ollama",
    "ensure_ollama_running",
    "pull_model",
    "pull_models",
    "get_host_settings",
    "save_host_settings",
    "get_default_models_dir",
    "get_default_data_dir",
    "get_host_data_layout",
    "save_host_data_dir",
    "get_credentials",
    "complete_pairing",
    "start_background_services",
    "open_url",
    "get_host_status",
    "unpair_host",
    "get_hardware_info",
    "delete_ollama_model",
    "get_disk_free_gb",
    "get_quantization_advice",
    "list_installed_models",
    "get_cloud_providers_status",
    "save_cloud_provider_key",
    "delete_cloud_provider_key",
    "ensure_embedding_model",
    "list_knowledge_bases",
    "create_knowledge_base",
    "delete_knowledge_base",
    "set_knowledge_base_system_instruction",
    "list_projects",
    "update_project",
    "create_project",
    "open_project",
    "delete_project",
    "list_context_documents",
    "export_knowledge_base",
    "import_knowledge_base",
    "list_context_links",
    "link_context_file",
    "link_context_folder",
    "link_context_drive",
    "list_windows_drives",
    "link_context_repo",
    "unlink_context_link",
    "sync_context_link",
    "sync_all_context_links",
    "set_context_link_enabled",
    "set_context_link_extensions",
    "list_git_repos",
    "collect_git_diff",
    "collect_gh_pr_diff",
    "is_gh_available",
    "review_git_diff",
    "list_audit_log",
    "check_for_updates",
    "install_host_update",
};

// The program's commands that carry an allow-/deny- pair of their own.
constexpr std::array<std::string_view, 47> kAppPairCommands = {
    "cancel_background_job",
    "check_for_updates",
    "check_ollama",
    "complete_pairing",
    "create_knowledge_base",
    "create_project",
    "delete_knowledge_base",
    "delete_ollama_model",
    "delete_project",
    "ensure_embedding_model",
    "ensure_ollama_running",
    "export_knowledge_base",
    "get_credentials",
    "get_default_models_dir",
    "get_disk_free_gb",
    "get_hardware_info",
    "get_host_settings",
    "get_host_status",
    "get_quantization_advice",
    "import_knowledge_base",
    "install_host_update",
    "link_context_drive",
    "link_context_file",
    "link_context_folder",
    "link_context_repo",
    "list_audit_log",
    "list_background_jobs",
    "list_context_documents",
    "list_context_links",
    "list_installed_models",
    "list_knowledge_bases",
    "list_projects",
    "open_project",
    "open_url",
    "pull_model",
    "pull_models",
    "save_host_settings",
    "set_context_link_enabled",
    "set_context_link_extensions",
    "set_knowledge_base_system_instruction",
    "start_agent_job",
    "start_background_services",
    "sync_all_context_links",
    "sync_context_link",
    "unlink_context_link",
    "unpair_host",
    "update_project",
};

constexpr std::array<std::string_view, 9> kCoreDefaultMembers = {
    "core:path:default",      "core:event:default", "core:window:default",
    "core:webview:default",   "core:app:default",   "core:image:default",
    "core:resources:default", "core:menu:default",  "core:tray:default",
};

// One manifest of pairs: its default set's commands in stored order, then the
// commands that only have a pair.
struct PairManifest {
    std::string_view key;
    Names defaults;
    Names others;
};

// The shell-version command is named after our shell.
constexpr std::array<std::string_view, 8> kAppDefaults = {
    "version",
    "name",
    "tolvaranix_version",
    "identifier",
    "bundle_type",
    "register_listener",
    "remove_listener",
    "supports_multiple_windows",
};
constexpr std::array<std::string_view, 7> kAppOthers = {
    "app_hide",          "app_show",      "default_window_icon", "fetch_data_store_identifiers",
    "remove_data_store", "set_app_theme", "set_dock_visibility",
};
constexpr std::array<std::string_view, 4> kEventDefaults = {"listen", "unlisten", "emit",
                                                            "emit_to"};
constexpr std::array<std::string_view, 5> kImageDefaults = {"new", "from_bytes", "from_path",
                                                            "rgba", "size"};
constexpr std::array<std::string_view, 22> kMenuDefaults = {
    "new",
    "append",
    "prepend",
    "insert",
    "remove",
    "remove_at",
    "items",
    "get",
    "popup",
    "create_default",
    "set_as_app_menu",
    "set_as_window_menu",
    "text",
    "set_text",
    "is_enabled",
    "set_enabled",
    "set_accelerator",
    "set_as_windows_menu_for_nsapp",
    "set_as_help_menu_for_nsapp",
    "is_checked",
    "set_checked",
    "set_icon",
};
constexpr std::array<std::string_view, 8> kPathDefaults = {
    "resolve_directory", "resolve", "normalize", "join",
    "dirname",           "extname", "basename",  "is_absolute",
};
constexpr std::array<std::string_view, 1> kResourcesDefaults = {"close"};
constexpr std::array<std::string_view, 12> kTrayDefaults = {
    "new",
    "get_by_id",
    "remove_by_id",
    "set_icon",
    "set_menu",
    "set_tooltip",
    "set_title",
    "set_visible",
    "set_temp_dir_path",
    "set_icon_as_template",
    "set_icon_with_as_template",
    "set_show_menu_on_left_click",
};
constexpr std::array<std::string_view, 4> kWebviewDefaults = {
    "get_all_webviews",
    "webview_position",
    "webview_size",
    "internal_toggle_devtools",
};
constexpr std::array<std::string_view, 14> kWebviewOthers = {
    "clear_all_browsing_data",
    "create_webview",
    "create_webview_window",
    "print",
    "reparent",
    "set_webview_auto_resize",
    "set_webview_background_color",
    "set_webview_focus",
    "set_webview_position",
    "set_webview_size",
    "set_webview_zoom",
    "webview_close",
    "webview_hide",
    "webview_show",
};
constexpr std::array<std::string_view, 28> kWindowDefaults = {
    "get_all_windows",    "scale_factor",
    "inner_position",     "outer_position",
    "inner_size",         "outer_size",
    "is_fullscreen",      "is_minimized",
    "is_maximized",       "is_focused",
    "is_decorated",       "is_resizable",
    "is_maximizable",     "is_minimizable",
    "is_closable",        "is_visible",
    "is_enabled",         "title",
    "current_monitor",    "primary_monitor",
    "monitor_from_point", "available_monitors",
    "cursor_position",    "theme",
    "is_always_on_top",   "activity_name",
    "scene_identifier",   "internal_toggle_maximize",
};
constexpr std::array<std::string_view, 50> kWindowOthers = {
    "center",
    "close",
    "create",
    "destroy",
    "hide",
    "maximize",
    "minimize",
    "request_user_attention",
    "set_always_on_bottom",
    "set_always_on_top",
    "set_background_color",
    "set_badge_count",
    "set_badge_label",
    "set_closable",
    "set_content_protected",
    "set_cursor_grab",
    "set_cursor_icon",
    "set_cursor_position",
    "set_cursor_visible",
    "set_decorations",
    "set_effects",
    "set_enabled",
    "set_focus",
    "set_focusable",
    "set_fullscreen",
    "set_icon",
    "set_ignore_cursor_events",
    "set_max_size",
    "set_maximizable",
    "set_min_size",
    "set_minimizable",
    "set_overlay_icon",
    "set_position",
    "set_progress_bar",
    "set_resizable",
    "set_shadow",
    "set_simple_fullscreen",
    "set_size",
    "set_size_constraints",
    "set_skip_taskbar",
    "set_theme",
    "set_title",
    "set_title_bar_style",
    "set_visible_on_all_workspaces",
    "show",
    "start_dragging",
    "start_resize_dragging",
    "toggle_maximize",
    "unmaximize",
    "unminimize",
};

constexpr std::array<std::string_view, 16> kNotificationDefaults = {
    "is_permission_granted",
    "request_permission",
    "notify",
    "register_action_types",
    "register_listener",
    "cancel",
    "get_pending",
    "remove_active",
    "get_active",
    "check_permissions",
    "show",
    "batch",
    "list_channels",
    "delete_channel",
    "create_channel",
    "permission_state",
};
constexpr std::array<std::string_view, 1> kShellDefaults = {"open"};
constexpr std::array<std::string_view, 4> kShellOthers = {"execute", "kill", "spawn",
                                                          "stdin_write"};
constexpr std::array<std::string_view, 4> kUpdaterDefaults = {"check", "download", "install",
                                                              "download_and_install"};
constexpr std::array<std::string_view, 3> kDialogDefaults = {"message", "save", "open"};
// ask and confirm have no command of their own: the dialog shows them through "message".
constexpr std::array<std::string_view, 2> kDialogMessageAliases = {"ask", "confirm"};

constexpr std::array<PairManifest, 13> kPairManifests = {{
    {"core:app", kAppDefaults, kAppOthers},
    {"core:event", kEventDefaults, {}},
    {"core:image", kImageDefaults, {}},
    {"core:menu", kMenuDefaults, {}},
    {"core:path", kPathDefaults, {}},
    {"core:resources", kResourcesDefaults, {}},
    {"core:tray", kTrayDefaults, {}},
    {"core:webview", kWebviewDefaults, kWebviewOthers},
    {"core:window", kWindowDefaults, kWindowOthers},
    {"dialog", kDialogDefaults, {}},
    {"notification", kNotificationDefaults, {}},
    {"shell", kShellDefaults, kShellOthers},
    {"updater", kUpdaterDefaults, {}},
}};

PermissionSet default_set(std::vector<std::string> members) {
    return PermissionSet{"default", "", std::move(members)};
}

void add_pair(AccessManifest& manifest, std::string_view name, std::string_view command) {
    Permission allow{permission_id("allow-", name), {std::string(command)}, {}};
    Permission deny{permission_id("deny-", name), {}, {std::string(command)}};
    manifest.permissions.emplace(allow.identifier, std::move(allow));
    manifest.permissions.emplace(deny.identifier, std::move(deny));
}

}  // namespace

std::string permission_id(std::string_view prefix, std::string_view command) {
    std::string id(prefix);
    for (char c : command) id.push_back(c == '_' ? '-' : c);
    return id;
}

AccessCatalogue build_access_catalogue() {
    AccessCatalogue catalogue;

    AccessManifest& app = catalogue[std::string(kAppManifest)];
    app.permissions.emplace(
        "allow-app-commands",
        Permission{"allow-app-commands", {kAppCommands.begin(), kAppCommands.end()}, {}});
    for (std::string_view command : kAppPairCommands) add_pair(app, command, command);

    catalogue["core"].default_set =
        default_set({kCoreDefaultMembers.begin(), kCoreDefaultMembers.end()});

    for (const PairManifest& data : kPairManifests) {
        AccessManifest& manifest = catalogue[std::string(data.key)];
        std::vector<std::string> members;
        for (std::string_view command : data.defaults) {
            add_pair(manifest, command, command);
            members.push_back(permission_id("allow-", command));
        }
        for (std::string_view command : data.others) add_pair(manifest, command, command);
        manifest.default_set = default_set(std::move(members));
    }
    for (std::string_view alias : kDialogMessageAliases)
        add_pair(catalogue["dialog"], alias, "message");
    return catalogue;
}

Capability main_window_capability() {
    Capability capability;
    capability.identifier = "default";
    capability.local = true;
    capability.windows = {"main"};
    // The job list besides the granted commands: the page reads there how a
    // job ended when the end's events were dropped before it read them.
    capability.permissions = {"allow-app-commands",   "allow-list-background-jobs", "core:default", "dialog:default",
                              "notification:default", "shell:default",              "updater:default"};
    return capability;
}

}  // namespace tolvaranix::app
