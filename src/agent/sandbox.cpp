#include "agent/sandbox.hpp"

#include <fmt/format.h>

#include <optional>

#include "context/store/links.hpp"
#include "records/tools.hpp"

namespace tolvaranix::agent {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> canonical_or_none(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

// The components that take part in a comparison: the empty one a trailing
// separator leaves is dropped.
std::vector<fs::path> components(const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& c : p) {
        if (!c.empty()) out.push_back(c);
    }
    return out;
}

bool has_parent_component(const std::vector<fs::path>& parts) {
    for (const auto& c : parts) {
        if (c == "..") return true;
    }
    return false;
}

bool starts_with_components(const std::vector<fs::path>& whole,
                            const std::vector<fs::path>& prefix) {
    if (prefix.size() > whole.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (whole[i].native() != prefix[i].native()) return false;
    }
    return true;
}

}  // namespace

std::vector<fs::path> load_sandbox_roots(store::ContextStore& store) {
    auto links = store::list_all_context_links(store);
    if (!links) return {};
    return records::collect_enabled_link_roots(std::move(*links));
}

Result<fs::path> resolve_in_roots(std::string_view candidate, std::span<const fs::path> roots) {
    if (roots.empty()) return fail(std::string(no_linked_source_error));
    const fs::path written{std::string(candidate)};
    for (const auto& root : roots) {
        const fs::path joined = written.is_absolute() ? written : root / written;
        const auto canonical_root = canonical_or_none(root);
        const auto canonical_candidate = canonical_or_none(joined);
        if (canonical_root && canonical_candidate) {
            if (starts_with_components(components(*canonical_candidate),
                                       components(*canonical_root))) {
                return *canonical_candidate;
            }
        } else if (!canonical_root && !canonical_candidate) {
            // Nothing on disk to resolve against: a written ".." could climb
            // anywhere once the folders appear, so it is never admitted.
            const auto joined_parts = components(joined);
            const auto root_parts = components(root);
            if (!has_parent_component(joined_parts) && !has_parent_component(root_parts) &&
                starts_with_components(joined_parts, root_parts)) {
                return joined;
            }
        }
        // A canonical path is never compared with a written one.
    }
    return fail(fmt::format("Chemin hors périmètre autorisé : {}", candidate));
}

Result<fs::path> resolve_sandbox_path(store::ContextStore& store, std::string_view candidate,
                                      std::span<const fs::path> roots) {
    if (!roots.empty()) return resolve_in_roots(candidate, roots);
    const auto loaded = load_sandbox_roots(store);
    return resolve_in_roots(candidate, loaded);
}

}  // namespace tolvaranix::agent
