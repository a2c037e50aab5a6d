/*
 * Turns the permission references of each capability into two tables, allowed and denied, that map
 * a command key to its access entries, then answers calls from those tables. Resolving walks
 * nested sets down to single permissions, and command_key builds the keys stored on the way, so a
 * lookup must use a key of the same form. The tables are built first; check_access then only reads
 * them, looking at denials before grants. One reference that can't be resolved fails the whole
 * build.
 */
#include <fmt/format.h>

#include <set>

#include "app/access.hpp"
#include "base/glob.hpp"

namespace tolvaranix::app {

namespace {

struct ResolvedCommands {
    std::vector<std::string> allowed;  // command keys, in resolution order
    std::vector<std::string> denied;
};

// Sets may reference sets of other manifests; a catalogue is ours, but a loop
// in it must end in an error, not a stack overflow.
constexpr int kMaxSetDepth = 8;

// Appends to `out` as it recurses, so a failure can leave it partly filled; resolve_capabilities
// drops it in that case.
Status resolve_into(const AccessCatalogue& catalogue, std::string_view reference, int depth,
                    ResolvedCommands& out) {
    auto missing = [&] { return fail(fmt::format("Permission introuvable : {}", reference)); };
    // The first reference has depth 0, so nine nested levels pass and the tenth is refused,
    // whether or not it is a real loop.
    if (depth > kMaxSetDepth)
        return fail(fmt::format("Référence de permission circulaire : {}", reference));

    std::string_view manifest_key = kAppManifest;
    std::string_view identifier = reference;
    // Splits at the last colon because a manifest key can hold one itself: "core:x:y" gives
    // manifest "core:x" and identifier "y". Without a colon the reference belongs to the app
    // manifest.
    if (const std::size_t colon = reference.rfind(':'); colon != std::string_view::npos) {
        manifest_key = reference.substr(0, colon);
        identifier = reference.substr(colon + 1);
    }
    const auto manifest_it = catalogue.find(std::string(manifest_key));
    if (manifest_it == catalogue.end()) return missing();
    const AccessManifest& manifest = manifest_it->second;

    const PermissionSet* set = nullptr;
    // "default" is reserved: it never falls through to a set or permission of that name. For other
    // identifiers, a set hides a permission with the same name.
    if (identifier == "default") {
        if (!manifest.default_set) return missing();
        set = &*manifest.default_set;
    } else if (auto it = manifest.permission_sets.find(std::string(identifier));
               it != manifest.permission_sets.end()) {
        set = &it->second;
    }
    if (set != nullptr) {
        for (const std::string& member : set->members) {
            // A bare member belongs to the manifest that holds the set: "y" inside "core:x"
            // becomes "core:x:y". Without the prefix it would be looked up in the app manifest.
            const std::string ref =
                member.find(':') != std::string::npos || manifest_key == kAppManifest
                    ? member
                    : fmt::format("{}:{}", manifest_key, member);
            if (auto done = resolve_into(catalogue, ref, depth + 1, out); !done) return done;
        }
        return {};
    }

    const auto permission = manifest.permissions.find(std::string(identifier));
    if (permission == manifest.permissions.end()) return missing();
    for (const std::string& command : permission->second.allowed)
        out.allowed.push_back(command_key(manifest_key, command));
    for (const std::string& command : permission->second.denied)
        out.denied.push_back(command_key(manifest_key, command));
    return {};
}

void add_entries(std::map<std::string, std::vector<AccessEntry>>& table,
                 const std::vector<std::string>& keys, const AccessEntry& entry) {
    // One entry per key and capability, however many grants name the key.
    std::set<std::string> seen;
    for (const std::string& key : keys)
        if (seen.insert(key).second) table[key].push_back(entry);
}

bool any_glob(const std::vector<std::string>& patterns, std::string_view text) {
    for (const std::string& pattern : patterns)
        if (base::glob_match(pattern, text)) return true;
    return false;
}

}  // namespace

// App commands keep their bare name. Others get the prefix and a "|", with a leading "core:"
// dropped, so manifest "core:x" and command "y" end in "x|y".
std::string command_key(std::string_view manifest, std::string_view command) {
    if (manifest == kAppManifest) return std::string(command);
    std::string_view name = manifest;
    if (name.starts_with("core:")) name.remove_prefix(5);
    return fmt::format("{}{}|{}", kPluginPrefix, name, command);
}

Result<ResolvedAccess> resolve_capabilities(const AccessCatalogue& catalogue,
                                            std::span<const Capability> capabilities) {
    ResolvedAccess access;
    for (const Capability& capability : capabilities) {
        ResolvedCommands commands;
        for (const std::string& reference : capability.permissions)
            if (auto done = resolve_into(catalogue, reference, 0, commands); !done)
                return fail(done.error());
        // A local capability with two remote URLs has three origins, hence three entries per key.
        // With no origin it grants nothing, yet its references must still resolve.
        std::vector<AccessOrigin> origins;
        if (capability.local) origins.push_back(AccessOrigin{true, {}});
        for (const std::string& url : capability.remote_urls)
            origins.push_back(AccessOrigin{false, url});
        for (const AccessOrigin& origin : origins) {
            const AccessEntry entry{origin, capability.windows, capability.webviews, std::nullopt};
            add_entries(access.allowed, commands.allowed, entry);
            add_entries(access.denied, commands.denied, entry);
        }
    }
    // Declaring permissions for our own commands is what puts them under the check.
    const auto app = catalogue.find(std::string(kAppManifest));
    access.app_commands_guarded = app != catalogue.end() && !app->second.permissions.empty();
    return access;
}

Result<AccessTables> build_access_tables() {
    AccessTables tables;
    tables.catalogue = build_access_catalogue();
    const Capability capability = main_window_capability();
    auto resolved = resolve_capabilities(tables.catalogue, std::span(&capability, 1));
    if (!resolved) return fail(resolved.error());
    tables.main_window = std::move(*resolved);
    return tables;
}

// Success returns the entries that matched. An empty list is also success, for calls let through
// before the tables are read; a refusal is always an error.
Result<std::vector<AccessEntry>> check_access(const ResolvedAccess& access, std::string_view key,
                                              const CallSite& site) {
    if (key == kChannelFetchCommand) return std::vector<AccessEntry>{};
    // Remote callers don't get this shortcut: they need a matching entry even for app commands.
    if (!access.app_commands_guarded && site.local && !key.starts_with(kPluginPrefix))
        return std::vector<AccessEntry>{};

    const auto refused = [&] { return fail(fmt::format("Command {} not allowed by ACL", key)); };
    auto matches = [&](const AccessEntry& entry) {
        // A local entry never matches a remote site, nor a URL pattern a local one.
        const bool origin_ok = entry.origin.local
                                   ? site.local
                                   : !site.local && base::glob_match(entry.origin.url_pattern, site.url);
        // Either list is enough; an entry with both empty matches nothing.
        return origin_ok &&
               (any_glob(entry.webviews, site.webview) || any_glob(entry.windows, site.window));
    };

    const std::string owned(key);
    // One matching denial refuses the call, whichever capability it came from and however many
    // grants match.
    if (auto it = access.denied.find(owned); it != access.denied.end())
        for (const AccessEntry& entry : it->second)
            if (matches(entry)) return refused();

    const auto it = access.allowed.find(owned);
    if (it == access.allowed.end()) return refused();
    std::vector<AccessEntry> kept;
    for (const AccessEntry& entry : it->second)
        if (matches(entry)) kept.push_back(entry);
    if (kept.empty()) return refused();
    return kept;
}

}  // namespace tolvaranix::app
