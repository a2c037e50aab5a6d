#include "agent/patch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "agent/sandbox.hpp"
#include "agent/text_file.hpp"
#include "agent/unified_diff.hpp"
#include "base/fs.hpp"
#include "base/unicode.hpp"

namespace tolvaranix::agent {
namespace fs = std::filesystem;
namespace {

bool is_git_component(const fs::path& part) {
    const std::string& s = part.native();
    if (s.size() != 4 || s[0] != '.') return false;
    for (std::size_t i = 1; i < 4; ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) != "git"[i - 1]) return false;
    }
    return true;
}

struct CheckedPatch {
    fs::path target;
    ParsedPatch parsed;  // views into the caller's patch text
    PatchResult result;
};

Result<CheckedPatch> check_patch(store::ContextStore& store, std::string_view path,
                                 std::string_view patch) {
    if (base::trim_ws(patch).empty()) return fail("Patch vide.");
    if (patch.find("@@") == std::string_view::npos)
        return fail("Format unified diff invalide (@@ manquant).");
    const auto target_text = patch_target_text(path, patch);
    if (!target_text) {
        return fail("Chemin cible introuvable — indiquez path ou un en-tête +++ dans le patch.");
    }
    auto target = resolve_sandbox_path(store, *target_text, {});
    if (!target) return fail(target.error());
    for (const auto& part : *target) {
        if (is_git_component(part)) {
            return fail(fmt::format(
                "Patch refusé : {} est dans un dossier .git, que les patchs ne modifient pas.",
                path_text(*target)));
        }
    }
    struct stat st {};
    if (::stat(target->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return fail(fmt::format("Fichier introuvable : {}", path_text(*target)));
    }
    auto parsed = parse_unified_diff(patch);
    PatchResult result{path_text(*target), std::string(patch), parsed.lines_added,
                       parsed.lines_removed, parsed.hunk_count};
    return CheckedPatch{std::move(*target), std::move(parsed), std::move(result)};
}

}  // namespace

nlohmann::json write_patch_result(const PatchResult& r) {
    return {{"hunks", r.hunks},
            {"linesAdded", r.lines_added},
            {"linesRemoved", r.lines_removed},
            {"patch", r.patch},
            {"path", r.path}};
}

std::optional<std::string> patch_target_text(std::string_view path, std::string_view patch) {
    if (const auto given = base::trim_ws(path); !given.empty()) return std::string(given);
    for (const auto line : split_lines(patch)) {
        if (!line.starts_with("+++ ")) continue;
        std::string_view name = line.substr(4);
        // diff -u puts the time stamp after a tab.
        name = name.substr(0, name.find('\t'));
        while (name.starts_with("b/")) name.remove_prefix(2);
        name = base::trim_ws(name);
        if (name.empty() || name == "/dev/null") continue;
        return std::string(name);
    }
    return std::nullopt;
}

Result<PatchResult> preview_patch(store::ContextStore& store, std::string_view path,
                                  std::string_view patch) {
    auto checked = check_patch(store, path, patch);
    if (!checked) return fail(checked.error());
    return std::move(checked->result);
}

Status apply_patch(store::ContextStore& store, std::string_view path, std::string_view patch) {
    auto checked = check_patch(store, path, patch);
    if (!checked) return fail(checked.error());
    const fs::path& target = checked->target;

    std::lock_guard lock(file_rewrite_mutex());
    auto text = read_text_file(target);
    if (!text) return fail(fmt::format("Lecture impossible : {}", text.error()));
    auto patched = apply_unified_diff(*text, checked->parsed);
    if (!patched) return fail(patched.error());

    if (auto written = replace_text_file(target, *patched); !written) return fail(written.error());
    return {};
}

}  // namespace tolvaranix::agent
