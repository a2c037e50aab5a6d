/*
 * Checks a unified diff against one target in the linked folders and, on request, rewrites that
 * file with the hunks applied. Preview and apply share one check, which settles the target,
 * refuses headers that do not fit it, and returns a hold on the file with the parsed hunks.
 * Preview hands out the summary built there. Apply goes on to take the process-wide rewrite lock,
 * under which it opens the held file again, reads, patches and replaces it, so hunks meet the
 * file's text in the apply alone.
 */
#include "agent/patch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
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

// Ignores case, as on some file systems ".GIT" opens the same folder as ".git". Only a whole
// component counts: ".gitignore" fails on its size.
bool is_git_component(const fs::path& part) {
    const std::string& s = part.native();
    if (s.size() != 4 || s[0] != '.') return false;
    for (std::size_t i = 1; i < 4; ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) != "git"[i - 1]) return false;
    }
    return true;
}

// What a passed check hands on. The parsed hunks point into the patch text, so that text must
// outlive this object.
struct CheckedPatch {
    HeldEntry target;
    ParsedPatch parsed;  // views into the caller's patch text
    PatchResult result;
};

// The name of a "+++ " header: up to a tab (diff -u puts its time stamp
// there), git's quoting undone, every leading "b/" dropped.
std::string header_name(std::string_view line) {
    std::string_view name = line.substr(4);
    name = name.substr(0, name.find('\t'));
    const std::string_view trimmed = base::trim_ws(name);
    const std::string owned = trimmed.starts_with('"') ? unquote_git_name(trimmed) : std::string(name);
    std::string_view rest = owned;
    while (rest.starts_with("b/")) rest.remove_prefix(2);
    return std::string(base::trim_ws(rest));
}

// The "+++ " lines that open a file: before the first hunk, or right after a
// "--- " line (a later file of a multi-file diff).
std::vector<std::string> file_headers(std::string_view patch) {
    std::vector<std::string> names;
    bool in_hunk = false;
    std::string_view previous;
    for (const auto line : split_lines(patch)) {
        if (line.starts_with("@@")) in_hunk = true;
        // Inside a hunk a "+++ " line can be an added line whose text starts with "++ ", so once a
        // hunk has begun a "--- " line must come just before it.
        if (line.starts_with("+++ ") && (!in_hunk || previous.starts_with("--- "))) names.push_back(header_name(line));
        previous = line;
    }
    return names;
}

std::vector<std::string> name_components(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p) {
        if (c.empty() || c == "." || c == "/") continue;
        out.push_back(c.native());
    }
    return out;
}

// `name` (relative to some repository top) names the file at `path` when its
// components end that path's.
bool names_file(const std::string& name, const fs::path& path) {
    const auto want = name_components(fs::path(name));
    const auto have = name_components(path);
    // "src/a.c" gives two components and "/home/u/proj/src/a.c" ends in the same two, so it
    // matches; "rc/a.c" does not, as whole components are compared.
    if (want.empty() || want.size() > have.size()) return false;
    // An absolute name leaves no prefix open, so it must match the whole path and not just its
    // end.
    if (fs::path(name).is_absolute() && want.size() != have.size()) return false;
    return std::equal(want.rbegin(), want.rend(), have.rbegin());
}

Result<CheckedPatch> check_patch(store::ContextStore& store, std::string_view path,
                                 std::string_view patch) {
    if (base::trim_ws(patch).empty()) return fail("Patch vide.");
    if (patch.find("@@") == std::string_view::npos)
        return fail("Format unified diff invalide (@@ manquant).");
    const auto target_text = patch_target_text(path, patch);
    if (!target_text) {
        return fail("Chemin cible introuvable — indiquez path ou un en-tête +++ dans le patch.");
    }
    const auto roots = load_sandbox_roots(store);
    auto resolved = resolve_in_roots(*target_text, roots);
    if (!resolved) return fail(resolved.error());
    // Looks at the resolved path, not the text given, and at each component, so a file at any
    // depth below such a folder is refused.
    for (const auto& part : *resolved) {
        if (is_git_component(part)) {
            return fail(fmt::format(
                "Patch refusé : {} est dans un dossier .git, que les patchs ne modifient pas.",
                path_text(*resolved)));
        }
    }
    // Every hunk goes to the one target: a patch of several files, or of
    // another file, would put their changes into it.
    const auto headers = file_headers(patch);
    // Both counts are needed: headers "a.c" and "b.c" give two distinct names and the first
    // refusal; "a.c" twice gives one distinct name but two headers, and the second refusal.
    std::vector<std::string> distinct = headers;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    if (distinct.size() > 1) {
        return fail(fmt::format("Patch refusé : il modifie {} fichiers ; un patch ne s'applique qu'à un seul fichier.",
                                distinct.size()));
    }
    // One file named by several header pairs is one file: say what was seen.
    if (headers.size() > 1) {
        return fail(fmt::format("Patch refusé : {} est nommé par {} paires d'en-têtes ; un patch ne nomme son "
                                "fichier qu'une fois.",
                                path_text(fs::path(headers[0])), headers.size()));
    }
    // An empty name or "/dev/null" says nothing about the target and passes. Otherwise the header
    // may match the resolved path or the target as written, since resolving can change the
    // spelling.
    if (headers.size() == 1 && !headers[0].empty() && headers[0] != "/dev/null" &&
        !names_file(headers[0], *resolved) && !names_file(headers[0], fs::path(*target_text))) {
        return fail(fmt::format("Patch refusé : son en-tête nomme {}, pas le fichier cible {}.",
                                path_text(fs::path(headers[0])), path_text(*resolved)));
    }
    // Resolving gave only a path; this takes hold of the entry itself. An "outside" error keeps
    // its own text, the others are reported as a missing file.
    auto held = hold_in_roots(*target_text, roots, sandbox_exclusions());
    if (!held && held.error().kind == HoldError::outside) return fail(held.error().message);
    if (!held) return fail(fmt::format("Fichier introuvable : {}", path_text(*resolved)));
    if (!S_ISREG(held->st.st_mode)) {
        return fail(fmt::format("Patch refusé : {} n'est pas un fichier ordinaire.", path_text(*resolved)));
    }
    auto parsed = parse_unified_diff(patch);
    // Built before the return moves `held` and `parsed` away, as it reads the path and the counts
    // from them.
    PatchResult result{path_text(held->path), std::string(patch), parsed.lines_added,
                       parsed.lines_removed, parsed.hunk_count};
    return CheckedPatch{std::move(*held), std::move(parsed), std::move(result)};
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
        std::string name = header_name(line);
        if (name.empty() || name == "/dev/null") continue;
        return name;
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
    const HeldEntry& target = checked->target;

    // Taken before the read, not just before the write: a second apply waiting here then reads the
    // text the first one wrote, instead of writing back a patched copy of the old one.
    std::lock_guard lock(file_rewrite_mutex());
    const auto exclusions = sandbox_exclusions();
    auto fd = open_held_file(target, O_RDONLY, exclusions);
    if (!fd) {
        if (fd.error().kind == HoldError::outside) return fail(fd.error().message);
        return fail(fmt::format("Lecture impossible : Impossible d'ouvrir {} : {}", path_text(target.path),
                                fd.error().message));
    }
    auto text = read_text_fd(fd->get(), target.path);
    if (!text) return fail(fmt::format("Lecture impossible : {}", text.error()));
    // The hunks are applied in memory, so one that fails returns here with the file untouched.
    auto patched = apply_unified_diff(*text, checked->parsed);
    if (!patched) return fail(patched.error());

    if (auto written = replace_text_file_at(target.folder.get(), target.name, target.path, *patched); !written)
        return fail(written.error());
    return {};
}

}  // namespace tolvaranix::agent
