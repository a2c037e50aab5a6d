#include "context/rag/project_rules.hpp"

#include <filesystem>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "context/store/links.hpp"
#include "lib/data_dir.hpp"
#include "lib/trimmed_text.hpp"

namespace tolvaranix::rag {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view rules_names[] = {".tolvaranix/rules.md", ".cursorrules"};

// The folder a link's rules are looked for in; none for a link without one.
std::optional<fs::path> link_root(const store::LinkPlace& link) {
    if (link.link_type == "folder" || link.link_type == "drive" || link.link_type == "repo") return fs::path(link.path);
    if (link.link_type == "file") {
        fs::path parent = fs::path(link.path).parent_path();
        if (parent.empty()) return std::nullopt;
        return parent;
    }
    return std::nullopt;
}

std::optional<std::string> root_section(const fs::path& root) {
    for (std::string_view name : rules_names) {
        const fs::path file = root / name;
        if (auto text = lib::read_trimmed_file(file)) return fmt::format("## Règles ({})\n\n{}", lib::path_text(file), *text);
    }
    return std::nullopt;
}

}  // namespace

std::string join_project_rules(std::span<const std::string> sections) {
    std::string text(project_rules_header);
    for (const auto& s : sections) {
        text += "\n\n";
        text += s;
    }
    if (base::scalar_count(text) <= project_rules_max_chars) return text;
    std::string cut = base::truncate_scalars(text, project_rules_max_chars);
    cut += project_rules_cut_marker;
    return cut;
}

Result<std::optional<std::string>> gather_project_rules(store::ContextStore& store,
                                                        std::span<const std::string> base_ids) {
    std::set<std::string, std::less<>> seen;
    std::vector<std::string> sections;
    auto links = store::list_knowledge_base_link_places(store, base_ids);
    if (!links) return fail(links.error());
    for (const auto& link : *links) {
        if (!link.enabled) continue;
        const auto root = link_root(link);
        if (!root) continue;
        // Marked before any file is read: a root without rules is looked at once.
        if (!seen.insert(base::to_lower_full(lib::path_text(*root))).second) continue;
        if (auto section = root_section(*root)) sections.push_back(std::move(*section));
    }
    if (sections.empty()) return std::optional<std::string>{};
    return std::optional<std::string>(join_project_rules(sections));
}

}  // namespace tolvaranix::rag
