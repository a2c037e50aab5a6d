#include "agent/git_diff.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "base/process/process.hpp"
#include "base/unicode.hpp"
#include "context/store/links.hpp"
#include "records/ordering.hpp"

namespace tolvaranix::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotARepo = "Le chemin indiqué n'est pas un dépôt Git.";

struct Run {
    std::optional<process::Captured> captured;
    std::string error;  // the launcher's text when it could not start
    bool timed_out = false;
};

using Env = std::vector<std::pair<std::string, std::string>>;

Run run_in(std::string_view program, std::string_view folder, std::vector<std::string> args,
           std::chrono::milliseconds limit, Env env = {}) {
    process::SpawnOptions options;
    options.env = std::move(env);
    options.program = std::string(program);
    options.args = std::move(args);
    options.search_path = true;
    options.cwd = std::string(folder);
    options.in = process::Stdio::null;
    const auto started = std::chrono::steady_clock::now();
    auto run = process::run_captured(std::move(options), limit);
    if (run) return {std::move(*run), {}, false};
    // The launcher ends the whole group at the limit; only then is the limit spent.
    const bool spent = std::chrono::steady_clock::now() - started >= limit;
    return {std::nullopt, std::move(run.error()), spent};
}

std::string timeout_text(std::string_view program, std::chrono::milliseconds limit) {
    const auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(limit).count();
    return fmt::format("{} n'a pas répondu dans le délai de {:g} s : opération arrêtée.", program, seconds);
}

// The stored path without trailing separators, so its parent is the folder above.
fs::path without_trailing_separators(std::string_view text) {
    std::string s(text);
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return fs::path(s);
}

// The drivers the repository's configuration (its includes, the user's and
// the system's) defines as "filter.<name>.*": every name, dots and spaces kept.
// A configuration git cannot read fails here, before any diff: no diff runs
// with drivers that could not be listed.
Result<std::vector<std::string>> configured_filter_drivers(std::string_view repo_path,
                                                           std::chrono::milliseconds limit) {
    // Reading the configuration runs nothing of it.
    const Run run = run_in("git", repo_path, {"config", "-z", "--get-regexp", "^filter\\."}, limit,
                           {{"GIT_CONFIG_COUNT", "0"}, {"GIT_OPTIONAL_LOCKS", "0"}});
    std::set<std::string> names;
    if (run.timed_out) return fail(timeout_text("git", limit));
    if (!run.captured) return fail(fmt::format("git introuvable : {}", run.error));
    if (run.captured->exit.code == 1 && run.captured->out.empty()) return std::vector<std::string>{};  // no driver
    if (!run.captured->exit.success())
        return fail(fmt::format("git diff a échoué : {}", decode_output_lossy(run.captured->err)));
    const std::string_view out = run.captured->out;
    for (std::size_t at = 0; at < out.size();) {
        const std::size_t end = std::min(out.find('\0', at), out.size());
        std::string_view entry = out.substr(at, end - at);
        at = end + 1;
        const std::string_view key = entry.substr(0, entry.find('\n'));  // "filter.<name>.<variable>"
        const std::size_t last_dot = key.rfind('.');
        if (!key.starts_with("filter.") || last_dot == std::string_view::npos || last_dot <= 7) continue;
        names.emplace(key.substr(7, last_dot - 7));
    }
    return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace

Result<Env> git_safety_env(std::string_view repo_path, std::chrono::milliseconds limit) {
    auto drivers = configured_filter_drivers(repo_path, limit);
    if (!drivers) return fail(drivers.error());
    // Given to git as configuration from the environment, which holds over
    // every file and needs no quoting of "=" in a driver's name.
    std::vector<std::pair<std::string, std::string>> config = {
        {"core.fsmonitor", "false"},
        {"core.hooksPath", "/dev/null"},
        {"credential.helper", ""},
        // "diff" would run git inside each submodule under its own configuration.
        {"diff.submodule", "short"},
        // A partial clone fetches a missing object by itself, through the
        // repository's ssh command, upload-pack or proxy: no transport at all.
        {"protocol.allow", "never"},
    };
    for (const auto& name : *drivers) {
        for (const char* variable : {"clean", "smudge", "process"})
            config.emplace_back(fmt::format("filter.{}.{}", name, variable), "");
        config.emplace_back(fmt::format("filter.{}.required", name), "false");
    }
    Env env = {{"GIT_CONFIG_COUNT", std::to_string(config.size())},
               // No index written back: nothing of the repository changes, no hook is due.
               {"GIT_OPTIONAL_LOCKS", "0"},
               // Newer gits read it: no object is fetched on demand.
               {"GIT_NO_LAZY_FETCH", "1"},
               {"GIT_TERMINAL_PROMPT", "0"}};
    for (std::size_t i = 0; i < config.size(); ++i) {
        env.emplace_back(fmt::format("GIT_CONFIG_KEY_{}", i), std::move(config[i].first));
        env.emplace_back(fmt::format("GIT_CONFIG_VALUE_{}", i), std::move(config[i].second));
    }
    return env;
}

bool has_git_dir(std::string_view path) {
    std::error_code ec;
    return fs::exists(fs::path(path) / ".git", ec);
}

bool probe_gh_cli(std::chrono::milliseconds limit) {
    const Run run = run_in("gh", "", {"--version"}, limit);
    return run.captured && run.captured->exit.success();
}

Result<std::vector<GitRepoEntry>> find_linked_git_repos(store::ContextStore& store) {
    auto links = store::list_all_context_links(store);
    if (!links) return fail(links.error());
    const bool has_gh = probe_gh_cli();
    std::vector<GitRepoEntry> out;
    std::set<std::string, std::less<>> seen;
    for (const auto& link : *links) {
        if (!link.enabled) continue;
        fs::path folder = without_trailing_separators(link.path);
        std::error_code ec;
        if (fs::exists(folder, ec) && !fs::is_directory(folder, ec)) {
            if (!folder.has_parent_path() || folder.parent_path() == folder) continue;
            folder = folder.parent_path();
        }
        std::optional<fs::path> found;
        for (int i = 0; i < git_search_folders; ++i) {
            if (has_git_dir(folder.string())) {
                found = folder;
                break;
            }
            if (!folder.has_parent_path() || folder.parent_path() == folder) break;
            folder = folder.parent_path();
        }
        if (!found) continue;
        std::string path = decode_output_lossy(found->string());
        if (!seen.insert(path).second) continue;
        out.push_back({link.id, std::move(path), link.knowledge_base_id, has_gh});
    }
    records::sort_git_repo_entries(out);
    return out;
}

Result<std::vector<std::string>> git_diff_arguments(std::string_view mode) {
    // An external diff driver, a textconv filter or an fsmonitor hook would
    // run a program the repository names; quoted names would not match the
    // files they name.
    std::vector<std::string> args = {"-c", "core.fsmonitor=false", "-c", "core.quotePath=false"};
    if (mode == "last-commit") {
        // What the last commit itself changed: against its first parent, and
        // against the empty tree for a root commit. Nothing of the working
        // tree or the index.
        args.insert(args.end(), {"diff-tree", "-p", "--root", "--no-commit-id", "--diff-merges=first-parent",
                                 "--no-ext-diff", "--no-textconv", "--no-color", "--end-of-options", "HEAD"});
        return args;
    }
    // A submodule's own status would be asked of a git run inside it, under
    // that repository's configuration: its commit is compared, not its files.
    args.insert(args.end(), {"diff", "--no-ext-diff", "--no-textconv", "--no-color", "--ignore-submodules=dirty"});
    if (mode == "staged") {
        args.push_back("--cached");
    } else if (mode == "working" || mode == "unstaged") {
    } else if (mode.starts_with("range:")) {
        std::string_view range = mode;
        while (range.starts_with("range:")) range.remove_prefix(6);
        if (range.starts_with("-"))
            return fail(fmt::format("Plage Git refusée : « {} » ne peut pas commencer par « - ».", range));
        args.push_back("--end-of-options");
        args.emplace_back(range);
    } else {
        args.push_back("--end-of-options");
        args.push_back("HEAD");
    }
    return args;
}

Result<std::string> run_git_diff(std::string_view repo_path, std::string_view mode, std::chrono::milliseconds limit) {
    if (!has_git_dir(repo_path)) return fail(std::string(kNotARepo));
    auto args = git_diff_arguments(mode);
    if (!args) return fail(args.error());
    auto env = git_safety_env(repo_path, limit);
    if (!env) return fail(env.error());
    auto run = run_in("git", repo_path, std::move(*args), limit, std::move(*env));
    if (run.timed_out) return fail(timeout_text("git", limit));
    if (!run.captured) return fail(fmt::format("git introuvable : {}", run.error));
    if (!run.captured->exit.success())
        return fail(fmt::format("git diff a échoué : {}", decode_output_lossy(run.captured->err)));
    return cap_diff_output(decode_git_diff_output(run.captured->out));
}

Result<std::string> run_gh_pr_diff(std::string_view repo_path, std::uint32_t pr_number,
                                   std::chrono::milliseconds limit) {
    if (!probe_gh_cli(limit)) return fail("GitHub CLI (gh) n'est pas installé ou accessible depuis le PATH.");
    if (!has_git_dir(repo_path)) return fail(std::string(kNotARepo));
    // gh asks git about the repository: with the same programs off.
    auto env = git_safety_env(repo_path, limit);
    if (!env) return fail(env.error());
    auto run = run_in("gh", repo_path, {"pr", "diff", std::to_string(pr_number), "--color", "never"}, limit,
                      std::move(*env));
    if (run.timed_out) return fail(timeout_text("gh", limit));
    if (!run.captured) return fail(fmt::format("gh introuvable : {}", run.error));
    if (!run.captured->exit.success())
        return fail(fmt::format("gh pr diff a échoué : {}", decode_output_lossy(run.captured->err)));
    std::string diff = decode_output_lossy(run.captured->out);
    if (base::trim_ws(diff).empty()) return fail("Le diff de la PR est vide.");
    return cap_diff_output(std::move(diff));
}

std::string decode_output_lossy(std::string_view bytes) {
    if (base::is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const base::Decoded d = base::decode_utf8_at(bytes, i);
        if (d.scalar == base::replacement_char) {
            base::append_utf8(out, base::replacement_char);
        } else {
            out.append(bytes.substr(i, d.length));
        }
        i += d.length;
    }
    return out;
}

std::string escape_invalid_utf8(std::string_view bytes) {
    if (base::is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    for (std::size_t i = 0; i < bytes.size();) {
        const base::Decoded d = base::decode_utf8_at(bytes, i);
        // A real U+FFFD is three bytes; a bad byte decodes to it with length 1.
        if (d.scalar == base::replacement_char && d.length == 1) {
            out += fmt::format("\\{:03o}", static_cast<unsigned char>(bytes[i]));
        } else {
            out.append(bytes.substr(i, d.length));
        }
        i += d.length;
    }
    return out;
}

std::string decode_git_diff_output(std::string_view bytes) {
    if (base::is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    bool in_hunk = false;
    while (!bytes.empty()) {
        const std::size_t nl = bytes.find('\n');
        const std::string_view line = bytes.substr(0, nl == std::string_view::npos ? bytes.size() : nl + 1);
        bytes.remove_prefix(line.size());
        if (line.starts_with("diff ")) in_hunk = false;
        else if (line.starts_with("@@")) in_hunk = true;
        out += in_hunk ? decode_output_lossy(line) : escape_invalid_utf8(line);
    }
    return out;
}

std::string cap_diff_output(std::string text) {
    if (text.size() <= diff_output_cap) return text;
    std::string out(base::cut_at_char_boundary(text, diff_output_cap));
    out += fmt::format("\n\n… [diff tronqué à {} octets pour la review locale]", diff_output_cap);
    return out;
}

}  // namespace tolvaranix::agent
