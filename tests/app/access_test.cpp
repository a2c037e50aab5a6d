/*
 * Checks which commands a window may call, first in the permission catalogue, then in the access
 * resolved for the main window, then with small hand-built catalogues. A reference such as
 * "dialog:default" is turned into command keys by resolve_capabilities, and check_access then
 * judges a key together with the window, webview and origin that call it. The tests on the real
 * data share one set of tables, built on first use and only read afterwards. The main window's
 * expected keys come from a golden text file, while the other expectations stand in the tests as
 * counts and tables. Several counts depend on each other, so a new command or permission usually
 * changes more than one of them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "app/access.hpp"
#include "base/glob.hpp"

namespace tolvaranix::app {
namespace {

// Blank lines and lines starting with '#' are skipped, and the remaining lines are kept as they
// stand, in file order. Nothing here checks that the file opened: an unreadable file gives an
// empty list, which the size check in MatchesTheGoldenList then reports.
std::vector<std::string> golden_keys() {
    std::ifstream in(std::string(TLX_SOURCE_DIR) + "/tests/app/main_window_access.golden");
    std::vector<std::string> keys;
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line.front() != '#') keys.push_back(line);
    return keys;
}

// The function-local static is built once and handed out by const reference, so a test that needs
// another catalogue makes its own. value() is taken unchecked, hence each test that calls this
// depends on the build succeeding.
const AccessTables& tables() {
    static const AccessTables t = build_access_tables().value();
    return t;
}

// The call site most tests start from: window "main", webview "main", local origin, no URL.
CallSite main_local() { return CallSite{"main", "main", true, {}}; }

struct GrantedKeys {
    std::vector<std::string> allowed;  // sorted command keys
    std::vector<std::string> denied;
};

// What one reference grants and denies, through a capability of its own.
Result<GrantedKeys> keys_of(const AccessCatalogue& catalogue, const std::string& reference) {
    // The capability holds this single reference, so the keys that come out can be due to nothing
    // else. Windows and origins of the entries are dropped; only the keys are compared.
    Capability capability;
    capability.windows = {"main"};
    capability.permissions = {reference};
    auto access = resolve_capabilities(catalogue, std::span(&capability, 1));
    if (!access) return fail(access.error());
    GrantedKeys keys;
    for (const auto& [key, entries] : access->allowed) keys.allowed.push_back(key);
    for (const auto& [key, entries] : access->denied) keys.denied.push_back(key);
    return keys;
}

// Takes its argument by value, so the case table stays as written. The tables list commands in a
// readable order, whereas keys_of returns them in the order of the resolved map.
std::vector<std::string> sorted(std::vector<std::string> keys) {
    std::sort(keys.begin(), keys.end());
    return keys;
}

TEST(AccessCatalogue, ManifestsInByteOrderWithTheirPermissionCounts) {
    const AccessCatalogue& catalogue = tables().catalogue;
    std::vector<std::string> keys;
    for (const auto& [key, manifest] : catalogue) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "__app-acl__", "core", "core:app", "core:event", "core:image", "core:menu",
                        "core:path", "core:resources", "core:tray", "core:webview", "core:window",
                        "dialog", "notification", "shell", "updater"}));
    // Permissions are counted singly, not in allow/deny pairs: "shell" has 5 commands and
    // therefore 10 permissions. "__app-acl__" has an odd count because 47 pairs are joined by
    // allow-app-commands, which has no deny twin.
    struct Count {
        const char* manifest;
        std::size_t permissions;
        std::size_t defaults;  // members of the default set; 0 for none
    };
    const Count counts[] = {
        {"__app-acl__", 95, 0},   {"core", 0, 9},           {"core:app", 30, 8},
        {"core:event", 8, 4},     {"core:image", 10, 5},    {"core:menu", 44, 22},
        {"core:path", 16, 8},     {"core:resources", 2, 1}, {"core:tray", 24, 12},
        {"core:webview", 36, 4},  {"core:window", 156, 28}, {"dialog", 10, 3},
        {"notification", 32, 16}, {"shell", 10, 1},         {"updater", 8, 4},
    };
    std::size_t module_permissions = 0;
    for (const auto& c : counts) {
        SCOPED_TRACE(c.manifest);
        const AccessManifest& m = catalogue.at(c.manifest);
        EXPECT_EQ(m.permissions.size(), c.permissions);
        EXPECT_TRUE(m.permission_sets.empty());
        EXPECT_FALSE(m.global_scope_schema.has_value());
        // Zero means that the manifest has no default set at all, not an empty one. This is why
        // "__app-acl__:default" is among the unknown references further down.
        if (c.defaults == 0) {
            EXPECT_FALSE(m.default_set.has_value());
        } else {
            ASSERT_TRUE(m.default_set.has_value());
            EXPECT_EQ(m.default_set->identifier, "default");
            EXPECT_EQ(m.default_set->description, "");
            EXPECT_EQ(m.default_set->members.size(), c.defaults);
        }
        // The colon in the prefix leaves out "core" itself, which only groups the modules. The sum
        // 326 stands for 163 module commands, each with an allow and a deny permission.
        if (std::string_view(c.manifest).starts_with("core:")) module_permissions += c.permissions;
        // The identifier is stored twice, as map key and inside the permission, and the two must
        // agree.
        for (const auto& [id, permission] : m.permissions) EXPECT_EQ(id, permission.identifier);
    }
    EXPECT_EQ(module_permissions, 326u);
}

TEST(AccessCatalogue, EveryPermissionButTheGrantActsOnOneCommand) {
    for (const auto& [key, manifest] : tables().catalogue) {
        for (const auto& [id, p] : manifest.permissions) {
            SCOPED_TRACE(key + ":" + id);
            // The one permission that covers many commands. It has to be handled before the prefix
            // test, since its name also starts with "allow-" and would fail the check for a single
            // command.
            if (id == "allow-app-commands") {
                EXPECT_EQ(p.allowed.size(), 56u);
                EXPECT_TRUE(p.denied.empty());
                continue;
            }
            if (id.starts_with("allow-")) {
                // A fatal check, because the element is read by index below; the same goes for the
                // deny branch.
                ASSERT_EQ(p.allowed.size(), 1u);
                EXPECT_TRUE(p.denied.empty());
            } else {
                ASSERT_TRUE(id.starts_with("deny-"));
                ASSERT_EQ(p.denied.size(), 1u);
                EXPECT_TRUE(p.allowed.empty());
            }
            // After the checks above, exactly one of the two lists is non-empty, and it holds one
            // command.
            const std::string& command = p.allowed.empty() ? p.denied[0] : p.allowed[0];
            // The dialog permissions for ask and confirm act on the command "message", so their
            // identifiers can't be derived from the command. With allow-ask, permission_id would
            // give "allow-message".
            const bool dialog_alias = key == "dialog" && command == "message";
            if (!dialog_alias) {
                EXPECT_EQ(id,
                          permission_id(id.starts_with("allow-") ? "allow-" : "deny-", command));
            }
        }
    }
}

TEST(AccessCatalogue, NamingRulesAndOrder) {
    EXPECT_EQ(permission_id("allow-", "set_context_link_enabled"),
              "allow-set-context-link-enabled");
    EXPECT_EQ(permission_id("deny-", "set_context_link_enabled"), "deny-set-context-link-enabled");
    const AccessManifest& app = tables().catalogue.at("__app-acl__");
    std::size_t longest = 0;
    std::string longest_id;
    // The comparison is strict, so the first of several equally long identifiers would win. The
    // deny twin of the longest one has 42 characters and can't tie with it.
    for (const auto& [id, p] : app.permissions)
        if (id.size() > longest) longest = id.size(), longest_id = id;
    EXPECT_EQ(longest_id, "allow-set-knowledge-base-system-instruction");
    EXPECT_EQ(longest, 43u);
    EXPECT_TRUE(app.permissions.contains("deny-set-knowledge-base-system-instruction"));
    // byte order: "allow-pull-model" before "allow-pull-models"
    auto model = app.permissions.find("allow-pull-model");
    // Must be fatal: std::next on the end iterator is undefined.
    ASSERT_NE(model, app.permissions.end());
    EXPECT_EQ(std::next(model)->first, "allow-pull-models");
}

TEST(AccessCatalogue, CommandsWithoutPermissionsOfTheirOwn) {
    const AccessManifest& app = tables().catalogue.at("__app-acl__");
    // Neither half of the pair may exist for these commands, so no capability can name them one by
    // one. A reference such as "allow-local-chat" fails to resolve instead of granting anything.
    for (const char* command :
         {"get_default_data_dir", "get_host_data_layout", "save_host_data_dir",
          "get_cloud_providers_status", "save_cloud_provider_key", "delete_cloud_provider_key",
          "list_windows_drives", "list_git_repos", "collect_git_diff", "collect_gh_pr_diff",
          "is_gh_available", "review_git_diff", "restart_background_services", "local_chat",
          "cancel_local_chat", "get_user_memory", "add_user_memory_fact", "delete_user_memory_fact",
          "set_user_memory_enabled"}) {
        EXPECT_FALSE(app.permissions.contains(permission_id("allow-", command))) << command;
        EXPECT_FALSE(app.permissions.contains(permission_id("deny-", command))) << command;
    }
    // The contrast: these three do have pairs. Having a pair is not a grant, though, for the main
    // window gets only list_background_jobs of the three.
    for (const char* command : {"list_background_jobs", "cancel_background_job", "start_agent_job"})
        EXPECT_TRUE(app.permissions.contains(permission_id("allow-", command))) << command;
}

TEST(AccessCatalogue, ReferencesResolveToCommandKeys) {
    const AccessCatalogue& catalogue = tables().catalogue;
    struct Case {
        const char* reference;
        std::vector<std::string> allowed;
        std::vector<std::string> denied;
    };
    // A reference is a manifest key, a colon and a name; without a manifest key it means the
    // program's own manifest. In the command key the "core:" part disappears, so
    // "core:path:default" yields "plugin:path|join", and a program command is its bare name. The
    // three dialog allow references give the same single key.
    const std::vector<Case> cases = {
        {"core:path:default",
         {"plugin:path|resolve_directory", "plugin:path|resolve", "plugin:path|normalize",
          "plugin:path|join", "plugin:path|dirname", "plugin:path|extname", "plugin:path|basename",
          "plugin:path|is_absolute"},
         {}},
        {"dialog:default",
         {"plugin:dialog|message", "plugin:dialog|save", "plugin:dialog|open"},
         {}},
        {"dialog:allow-ask", {"plugin:dialog|message"}, {}},
        {"dialog:allow-confirm", {"plugin:dialog|message"}, {}},
        {"dialog:allow-message", {"plugin:dialog|message"}, {}},
        {"dialog:deny-confirm", {}, {"plugin:dialog|message"}},
        {"shell:default", {"plugin:shell|open"}, {}},
        {"core:resources:allow-close", {"plugin:resources|close"}, {}},
        {"allow-check-ollama", {"check_ollama"}, {}},
        {"deny-check-ollama", {}, {"check_ollama"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reference);
        const auto resolved = keys_of(catalogue, c.reference);
        ASSERT_TRUE(resolved.has_value()) << resolved.error();
        EXPECT_EQ(resolved->allowed, sorted(c.allowed));
        EXPECT_EQ(resolved->denied, sorted(c.denied));
    }

    const auto app = keys_of(catalogue, "allow-app-commands");
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(app->allowed.size(), 56u);
    // A colon would mark a plugin key; the grant may only hold bare program commands.
    for (const auto& key : app->allowed) EXPECT_EQ(key.find(':'), std::string::npos) << key;

    const auto core = keys_of(catalogue, "core:default");
    ASSERT_TRUE(core.has_value());
    // The core default set has 9 members, and 92 is the sum of the defaults of the nine modules
    // counted above: 8+4+5+22+8+1+12+4+28.
    EXPECT_EQ(core->allowed.size(), 92u);
    EXPECT_TRUE(core->denied.empty());
}

TEST(AccessCatalogue, UnknownReferencesFail) {
    // Each reference is wrong in its own way: "path:default" lacks "core:", "core:path" names no
    // permission, and "core:app:allow-app-commands" looks for a program permission in a module.
    // The error must quote the reference unchanged.
    for (const char* reference : {"path:default", "core:path", "allow-get-default-data-dir",
                                  "allow-local-chat", "dialog:allow-ask-twice", "nope:default", "",
                                  "core:app:allow-app-commands", "__app-acl__:default"}) {
        const auto resolved = keys_of(tables().catalogue, reference);
        ASSERT_FALSE(resolved.has_value()) << reference;
        EXPECT_EQ(resolved.error(), std::string("Permission introuvable : ") + reference);
    }
}

TEST(AccessCatalogue, ASetLoopEndsInAnError) {
    AccessCatalogue catalogue;
    // The two default sets refer to each other, so following members from "a" comes back to "a".
    // Resolution has to notice this and return an error, or it would never end. Only the start of
    // the message is fixed here.
    catalogue["a"].default_set = PermissionSet{"default", "", {"b:default"}};
    catalogue["b"].default_set = PermissionSet{"default", "", {"a:default"}};
    const auto resolved = keys_of(catalogue, "a:default");
    ASSERT_FALSE(resolved.has_value());
    EXPECT_TRUE(resolved.error().starts_with("Référence de permission circulaire"))
        << resolved.error();
}

TEST(MainWindowAccess, MatchesTheGoldenList) {
    const ResolvedAccess& access = tables().main_window;
    const std::vector<std::string> golden = golden_keys();
    // How the total adds up: 56 from the program grant, 1 for the job list, 92 from the core
    // modules, 3 dialog, 16 notification, 1 shell and 4 updater commands. Update this number
    // together with the golden file.
    ASSERT_EQ(golden.size(), 173u);
    std::vector<std::string> keys;
    for (const auto& [key, entries] : access.allowed) {
        keys.push_back(key);
        // One entry per key means that no command is granted twice. The check is fatal because the
        // first entry is read next.
        ASSERT_EQ(entries.size(), 1u) << key;
        EXPECT_EQ(entries[0], (AccessEntry{AccessOrigin{true, {}}, {"main"}, {}, std::nullopt}))
            << key;
    }
    // Compares order as well as content, so the golden file must list its keys in the iteration
    // order of the resolved map.
    EXPECT_EQ(keys, golden);
    EXPECT_TRUE(access.denied.empty());
    EXPECT_TRUE(access.command_scopes.empty());
    EXPECT_TRUE(access.global_scopes.empty());
    // With this flag set, a program command without an entry is refused; the AccessCheck test
    // below shows what happens when it is off.
    EXPECT_TRUE(access.app_commands_guarded);
}

TEST(MainWindowAccess, EveryOtherCatalogueCommandIsRefused) {
    const std::vector<std::string> golden = golden_keys();
    const std::set<std::string> granted(golden.begin(), golden.end());
    std::size_t refused = 0;
    // A command turns up at least twice, in its allow and its deny permission, and
    // "plugin:dialog|message" six times. Only the first sighting is judged, so that the tally
    // counts commands and not permissions.
    std::set<std::string> seen;
    for (const auto& [manifest_key, manifest] : tables().catalogue) {
        for (const auto& [id, p] : manifest.permissions) {
            for (const auto* list : {&p.allowed, &p.denied}) {
                for (const std::string& command : *list) {
                    const std::string key = command_key(manifest_key, command);
                    if (!seen.insert(key).second) continue;
                    const auto verdict = check_access(tables().main_window, key, main_local());
                    EXPECT_EQ(verdict.has_value(), granted.contains(key)) << key;
                    if (!verdict) ++refused;
                }
            }
        }
    }
    // 2 program commands with pairs (the job list is granted by its own),
    // 4 shell commands and 71 module commands.
    EXPECT_EQ(refused, 2u + 4u + 71u);
}

TEST(MainWindowAccess, AdmitAndRefuseTable) {
    const CallSite main = main_local();
    const CallSite second_window{"second", "second", true, {}};
    // Same window, different webview label. It is admitted because the entries name the window
    // "main" and put no condition on the webview.
    const CallSite extra_webview{"main", "preview", true, {}};
    // Window and webview match here, so the origin alone causes the refusal: the main window's
    // entries are for local pages.
    const CallSite remote_page{"main", "main", false, "https://evil.example.test/index.html"};
    struct Case {
        std::string key;
        CallSite site;
        bool admitted;
    };
    // Keys must match exactly. A change of case, a trailing space, an extra "|" or the manifest's
    // "core:" left in the key is enough for a refusal. "set_icon" and "set_enabled" show that a
    // grant for menu doesn't carry over to the same command name in window.
    std::vector<Case> cases = {
        {"check_ollama", main, true},
        {"plugin:shell|open", main, true},
        {"plugin:window|is_maximized", main, true},
        {"plugin:window|internal_toggle_maximize", main, true},
        {"plugin:dialog|message", main, true},
        {"plugin:dialog|open", main, true},
        {"plugin:dialog|save", main, true},
        {"plugin:updater|download_and_install", main, true},
        {"plugin:notification|notify", main, true},
        {"plugin:app|version", main, true},
        {"plugin:app|tolvaranix_version", main, true},
        {"plugin:path|join", main, true},
        {"plugin:resources|close", main, true},
        {"plugin:webview|internal_toggle_devtools", main, true},
        {"plugin:tray|set_title", main, true},
        {"plugin:menu|set_icon", main, true},
        {"plugin:tray|set_icon", main, true},
        {"plugin:menu|set_enabled", main, true},
        {"plugin:menu|is_enabled", main, true},
        {"plugin:window|is_enabled", main, true},
        {"plugin:image|new", main, true},
        {"plugin:menu|new", main, true},
        {"plugin:tray|new", main, true},
        {"plugin:event|listen", extra_webview, true},
        {"list_background_jobs", main, true},
        {"list_background_jobs", remote_page, false},
        {"check_ollama", extra_webview, true},
        {"plugin:shell|execute", main, false},
        {"plugin:shell|kill", main, false},
        {"plugin:shell|spawn", main, false},
        {"plugin:shell|stdin_write", main, false},
        {"plugin:window|set_title", main, false},
        {"plugin:window|close", main, false},
        {"plugin:window|start_dragging", main, false},
        {"plugin:window|set_icon", main, false},
        {"plugin:window|set_enabled", main, false},
        {"plugin:webview|create_webview_window", main, false},
        {"plugin:app|set_app_theme", main, false},
        {"plugin:dialog|ask", main, false},
        {"plugin:dialog|confirm", main, false},
        {"Check_ollama", main, false},
        {"CHECK_OLLAMA", main, false},
        {"check_ollama ", main, false},
        {"no_such_command", main, false},
        {"", main, false},
        {"plugin:core:path|join", main, false},
        {"plugin:event|listen|", main, false},
        {"check_ollama", second_window, false},
        {"plugin:event|listen", second_window, false},
        {"check_ollama", remote_page, false},
        {"plugin:event|listen", remote_page, false},
    };
    // Two of these, cancel_background_job and start_agent_job, have permissions that the main
    // window isn't given. The others have no permission of their own. The caller gets the same
    // error in both cases.
    for (const char* command :
         {"restart_background_services", "cancel_background_job",
          "start_agent_job", "local_chat", "cancel_local_chat", "get_user_memory",
          "add_user_memory_fact", "delete_user_memory_fact", "set_user_memory_enabled"})
        cases.push_back({command, main, false});

    for (const auto& c : cases) {
        SCOPED_TRACE("« " + c.key + " » depuis " + std::string(c.site.window) + "/" +
                     std::string(c.site.webview));
        const auto verdict = check_access(tables().main_window, c.key, c.site);
        EXPECT_EQ(verdict.has_value(), c.admitted);
        if (verdict) {
            // An admitted call returns the entries that matched, and the main window has one per
            // key.
            EXPECT_EQ(verdict->size(), 1u);
        } else {
            EXPECT_EQ(verdict.error(), "Command " + c.key + " not allowed by ACL");
        }
    }
    // Written out in full, so the message is also checked against fixed text and not only against
    // one put together from the key.
    const auto local_chat = check_access(tables().main_window, "local_chat", main);
    ASSERT_FALSE(local_chat.has_value());
    EXPECT_EQ(local_chat.error(), "Command local_chat not allowed by ACL");
}

TEST(MainWindowAccess, ChannelFetchIsNeverRefused) {
    // The second site is remote and its window is named by no entry, so the command must pass
    // before entries are looked at.
    for (const CallSite& site :
         {main_local(), CallSite{"other", "other", false, "https://x.example.test/"}})
        EXPECT_TRUE(check_access(tables().main_window, kChannelFetchCommand, site).has_value());
}

TEST(AccessCheck, OriginsPatternsDeniesAndUnguardedAppCommands) {
    AccessCatalogue catalogue;
    auto& app = catalogue[std::string(kAppManifest)];
    app.permissions["allow-ping"] = Permission{"allow-ping", {"ping"}, {}};
    app.permissions["deny-ping"] = Permission{"deny-ping", {}, {"ping"}};
    catalogue["tool"].permissions["allow-run"] = Permission{"allow-run", {"run"}, {}};

    // Valid only for remote pages whose URL fits the pattern, in windows whose name starts with
    // "pane-".
    Capability remote;
    remote.local = false;
    remote.remote_urls = {"https://*.example.test/*"};
    remote.windows = {"pane-*"};
    remote.permissions = {"allow-ping", "tool:allow-run"};
    Capability blocked;
    blocked.windows = {"locked"};
    // Allows and denies the same command for one window, to show below which of them prevails.
    blocked.permissions = {"deny-ping", "allow-ping"};
    const Capability capabilities[] = {remote, blocked};
    const auto access = resolve_capabilities(catalogue, capabilities);
    ASSERT_TRUE(access.has_value());
    EXPECT_TRUE(access->app_commands_guarded);

    // Satisfies window pattern and URL pattern at once. The refusals that follow each break one
    // condition: the host, the remote origin, then the window name.
    const CallSite from_remote{"pane-2", "w", false, "https://docs.example.test/page"};
    EXPECT_TRUE(check_access(*access, "ping", from_remote).has_value());
    EXPECT_TRUE(check_access(*access, "plugin:tool|run", from_remote).has_value());
    EXPECT_FALSE(
        check_access(*access, "ping", CallSite{"pane-2", "w", false, "https://evil.test/page"}));
    EXPECT_FALSE(
        check_access(*access, "ping", CallSite{"pane-2", "w", true, {}}));  // local entries only
    EXPECT_FALSE(
        check_access(*access, "ping", CallSite{"main", "w", false, "https://docs.example.test/x"}));
    // A matching deny wins over an allow for the same window.
    EXPECT_FALSE(check_access(*access, "ping", CallSite{"locked", "locked", true, {}}));

    // Works on a copy, so the resolved access keeps its flag. Switching it off opens program
    // commands without an entry to local callers only; remote callers and plugin commands still
    // need an entry.
    ResolvedAccess unguarded = *access;
    unguarded.app_commands_guarded = false;
    EXPECT_TRUE(check_access(unguarded, "anything", CallSite{"x", "x", true, {}}).has_value());
    EXPECT_FALSE(
        check_access(unguarded, "anything", CallSite{"x", "x", false, "https://a.example.test/"}));
    EXPECT_FALSE(check_access(unguarded, "plugin:tool|run", CallSite{"x", "x", true, {}}));
}

TEST(AccessCheck, GlobMatching) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    // The pattern must cover the whole text, and case counts. "*" also matches nothing, as in
    // "main-*" with "main-", while "?" takes exactly one character: in "m?in" against "min" it
    // uses up the "i", and the pattern's own "i" then meets "n" and fails.
    const Case cases[] = {
        {"main", "main", true},    {"main", "Main", false},
        {"main", "main2", false},  {"main", "mai", false},
        {"main-*", "main-", true}, {"main-*", "main-x", true},
        {"*", "", true},           {"*", "anything", true},
        {"m?in", "main", true},    {"m?in", "min", false},
        {"*in", "main", true},     {"a*b*c", "aXbYc", true},
        {"a*b*c", "aXbY", false},  {"", "", true},
        {"", "x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(base::glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

}  // namespace
}  // namespace tolvaranix::app
