// Which commands the window's page may call.
//
// The permission catalogue holds one manifest per source of commands (the
// program's own "__app-acl__", the shell's "core" and its nine modules, and the
// dialog, notification, shell and updater plugins). A capability grants
// permissions and sets by reference; resolving it gives the table the access
// check reads before any handler runs. Both are built once with the
// application context and only read afterwards, so any thread may check.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/nlohmann_json.hpp"

#include "base/result.hpp"

namespace tolvaranix::app {

// The manifest of the program's own commands, and the key prefix of every
// module or plugin command as the page calls it ("plugin:dialog|open").
inline constexpr std::string_view kAppManifest = "__app-acl__";
inline constexpr std::string_view kPluginPrefix = "plugin:";

// The shell's internal fetch of a streaming channel's data: never checked.
inline constexpr std::string_view kChannelFetchCommand = "plugin:__channel__|fetch";

struct Permission {
    std::string identifier;
    std::vector<std::string> allowed;  // bare command names of the manifest
    std::vector<std::string> denied;
};

struct PermissionSet {
    std::string identifier;
    std::string description;
    std::vector<std::string> members;  // bare identifiers, or "manifest:identifier" references
};

struct AccessManifest {
    std::optional<PermissionSet> default_set;
    std::map<std::string, Permission> permissions;         // ordered by identifier, byte-wise
    std::map<std::string, PermissionSet> permission_sets;  // empty in every manifest we carry
    std::optional<nlohmann::json> global_scope_schema;     // absent everywhere
};

// Manifest key -> manifest, ordered byte-wise ("__app-acl__" first).
using AccessCatalogue = std::map<std::string, AccessManifest>;

AccessCatalogue build_access_catalogue();

// "allow-" or "deny-" + the command with "_" written "-".
std::string permission_id(std::string_view prefix, std::string_view command);

// The key under which the page calls a command of `manifest`.
std::string command_key(std::string_view manifest, std::string_view command);

struct AccessOrigin {
    bool local = true;
    std::string url_pattern;  // remote origins only
    bool operator==(const AccessOrigin&) const = default;
};

struct AccessEntry {
    AccessOrigin origin;
    std::vector<std::string> windows;   // glob patterns over window labels
    std::vector<std::string> webviews;  // glob patterns over webview labels
    std::optional<std::uint64_t> scope;
    bool operator==(const AccessEntry&) const = default;
};

struct CommandScope {
    std::vector<nlohmann::json> allow;
    std::vector<nlohmann::json> deny;
};

struct ResolvedAccess {
    std::map<std::string, std::vector<AccessEntry>> allowed;
    std::map<std::string, std::vector<AccessEntry>> denied;
    std::map<std::uint64_t, CommandScope> command_scopes;
    std::map<std::string, CommandScope> global_scopes;
    // When true the program's bare command keys are checked like "plugin:" keys.
    bool app_commands_guarded = false;
};

struct Capability {
    std::string identifier;
    bool local = true;
    std::vector<std::string> remote_urls;
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    std::vector<std::string> permissions;
};

// The one capability of the program: the window "main", local pages only.
Capability main_window_capability();

// Each permission of a capability is a reference "manifest:identifier"
// (split at the last ":"; no ":" means the program's own manifest; "default"
// names the default set). Fails with "Permission introuvable : ref".
Result<ResolvedAccess> resolve_capabilities(const AccessCatalogue& catalogue,
                                            std::span<const Capability> capabilities);

struct AccessTables {
    AccessCatalogue catalogue;
    ResolvedAccess main_window;
};

Result<AccessTables> build_access_tables();

// Where a call comes from: the window and webview labels and the page's origin.
struct CallSite {
    std::string_view window;
    std::string_view webview;
    bool local = true;
    std::string_view url;  // the page's address when remote
};

// Admitted: the matching entries. Refused: "Command <key> not allowed by ACL",
// with the key exactly as the page sent it.
Result<std::vector<AccessEntry>> check_access(const ResolvedAccess& access, std::string_view key,
                                              const CallSite& site);

}  // namespace tolvaranix::app
