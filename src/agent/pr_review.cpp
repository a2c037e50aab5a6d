/*
 * Turns a diff into a review: it names and counts what the diff touches, runs a rule checklist
 * over the added lines, and asks the local model for an opinion, with diff and checklist in the
 * prompt. A relay payload is read into an input, a repository is resolved if one is named, and the
 * diff is the text given or else fetched from that repository. The model's name and presence are
 * checked before the analysis, and its answer comes last, so a failed step yields an error and no
 * partial result. The code keeps no state between calls.
 */
#include "agent/pr_review.hpp"

#include <limits>
#include <optional>
#include <tuple>
#include <unordered_set>

#include <fmt/format.h>

#include "agent/git_diff.hpp"
#include "agent/sandbox.hpp"
#include "agent/text_file.hpp"
#include "base/unicode.hpp"
#include "context/store/links.hpp"
#include "lib/settings_store.hpp"
#include "ollama/chat.hpp"

namespace tolvaranix::agent {

namespace {

using Json = nlohmann::json;
using records::SecurityFinding;

// kNoSource answers a request with neither diff text nor repository; kBlank one whose diff holds
// only white space, as from a repository without changes. kNoFinding also goes into the model's
// prompt.
constexpr std::string_view kNoSource = "Fournissez un diff collé ou un dépôt lié (repoPath / linkId).";
constexpr std::string_view kBlank = "Le diff est vide — rien à reviewer.";
constexpr std::string_view kNoFinding =
    "Aucun signal statique détecté (checklist locale : secrets, eval, SQL, .env, clés privées).";

// Calls `line` for each line: split at "\n", one "\r" before it dropped, a
// last line without "\n" included, nothing after a final "\n".
template <class F>
void for_each_line(std::string_view text, F&& line) {
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view l = text.substr(0, nl);
        if (nl != std::string_view::npos && l.ends_with('\r')) l.remove_suffix(1);
        line(l);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

// git ends a "+++ " name that holds a space with a tab, so that it is not
// read as a time stamp; the tab is not part of the name.
std::string_view header_file(std::string_view name) {
    if (name.ends_with('\t')) name.remove_suffix(1);
    return name;
}

bool is_added(std::string_view line) { return line.starts_with('+') && !line.starts_with("+++"); }

// A name of a header line: git's quoting undone; bytes that are not UTF-8
// stay visible as git writes them ("\351").
std::string header_name_text(std::string_view name) {
    std::string text = name.starts_with('"') ? unquote_git_name(name) : std::string(name);
    return escape_invalid_utf8(text);
}

// The name of a "diff --git" line's new side, without its "b/": read from
// "a/<x> b/<x>" when both sides are one name, or from a quoted new side.
std::optional<std::string> diff_git_name(std::string_view rest) {
    const auto quoted_new_side = [&]() -> std::optional<std::string> {
        const auto at = rest.rfind(" \"b/");
        // Searches from the end, as the old side may be quoted too. Unquoting comes before the
        // "b/" is cut, because the quote stands in front of it.
        if (at == std::string_view::npos || !rest.ends_with('"')) return std::nullopt;
        return header_name_text(rest.substr(at + 1)).substr(2);
    };
    if (rest.ends_with('"')) return quoted_new_side();
    // Names with spaces make a search for " b/" ambiguous, so the split goes by length: two equal
    // sides and one space make an odd size. "a/x b/y b/x b/y" has 15 characters, half is 7, and
    // both sides read "x b/y" without their prefixes. Two different names fail the comparison; a
    // rename gets its name from a later line.
    if (rest.size() < 5 || rest.size() % 2 == 0) return std::nullopt;
    const std::size_t half = (rest.size() - 1) / 2;
    const std::string_view old_side = rest.substr(0, half), new_side = rest.substr(half + 1);
    if (rest[half] != ' ' || !old_side.starts_with("a/") || !new_side.starts_with("b/") ||
        old_side.substr(2) != new_side.substr(2))
        return std::nullopt;
    return escape_invalid_utf8(new_side.substr(2));
}

// "@@ -a[,b] +c[,d] @@": the old and new line counts (1 when not written).
std::optional<std::pair<std::uint64_t, std::uint64_t>> hunk_counts(std::string_view line) {
    const auto count_of = [](std::string_view range) -> std::optional<std::uint64_t> {
        const auto comma = range.find(',');
        const std::string_view start = range.substr(0, comma);
        if (start.empty() || start.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        if (comma == std::string_view::npos) return 1;
        const std::string_view count = range.substr(comma + 1);
        // At most 18 digits always fit in 64 bits, so stoull cannot overflow and throw. The start
        // number is checked but not converted, so it needs no limit.
        if (count.empty() || count.size() > 18 || count.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        return std::stoull(std::string(count));
    };
    if (!line.starts_with("@@ -")) return std::nullopt;
    const std::string_view rest = line.substr(4);
    const auto space = rest.find(' ');
    if (space == std::string_view::npos || rest.substr(space).size() < 2 || rest[space + 1] != '+')
        return std::nullopt;
    // In "@@ -10,3 +12,4 @@ f" the rest is "10,3 +12,4 @@ f": the space is at 4, the new range
    // starts at 6 and runs to the next space, "12,4". The result is 3 and 4; "@@ -5 +5 @@" gives 1
    // and 1.
    const std::string_view new_range = rest.substr(space + 2, rest.substr(space + 2).find(' '));
    const auto old_count = count_of(rest.substr(0, space)), new_count = count_of(new_range);
    if (!old_count || !new_count) return std::nullopt;
    return std::pair{*old_count, *new_count};
}

// One walk fills both the list and the counts, so the file count in the statistics agrees with the
// list of touched files.
struct DiffSummary {
    std::vector<std::string> files;
    std::uint32_t lines_added = 0, lines_removed = 0;
};

// One walk over the diff; each file is one entry, named once. A git section
// ("diff --git") is one file however it changed (content, rename, mode,
// binary, deletion, submodule), named by its "+++ b/" header, else its
// rename or copy target, else the old side of a deletion ("--- a/"), else
// its "diff --git" line. A later header pair, or a "+++ b/" header on its
// own, opens another file. Inside a hunk the counts of its header say which
// lines are its own, so an added line that begins with "++" counts and is
// not read as a header; a "--- " line right before a "+++ " line still ends
// a hunk whose counts were written wrong.
DiffSummary summarize_diff(std::string_view diff) {
    std::vector<std::string_view> lines;
    for_each_line(diff, [&](std::string_view line) { lines.push_back(line); });

    DiffSummary summary;
    std::unordered_set<std::string> seen;
    // The file section being read; `open` is false between sections. (A
    // plain member flag: GCC 12 at -O3 misreads an optional of this struct.)
    struct Entry {
        bool open = false, git = false, has_pair = false;
        std::optional<std::string> name;
    };
    Entry entry;
    // Closes the section being read. One without a name adds no file, and a name seen before is
    // not added twice. The set takes its copy before the string is moved out.
    const auto flush = [&] {
        if (entry.open && entry.name && seen.insert(*entry.name).second) summary.files.push_back(std::move(*entry.name));
        entry = Entry{};
    };
    const auto b_name = [](std::string_view rest) -> std::optional<std::string> {
        if (rest.starts_with("\"b/") && rest.ends_with('"')) return header_name_text(rest).substr(2);
        if (rest.starts_with("b/")) return escape_invalid_utf8(header_file(rest.substr(2)));
        return std::nullopt;
    };
    const auto a_name = [](std::string_view rest) -> std::optional<std::string> {
        if (rest.starts_with("\"a/") && rest.ends_with('"')) return header_name_text(rest).substr(2);
        if (rest.starts_with("a/")) return escape_invalid_utf8(header_file(rest.substr(2)));
        return std::nullopt;
    };
    // A git section takes the first header pair as its own; a second pair, or one outside a git
    // section, starts another file. With "--- a/x" and "+++ /dev/null" the old side names the
    // deleted file.
    const auto header_pair = [&](std::string_view minus, std::string_view plus) {
        if (!entry.open || !entry.git || entry.has_pair) {
            flush();
            entry = Entry{.open = true};
        }
        entry.has_pair = true;
        if (auto name = b_name(plus.substr(4))) entry.name = std::move(name);
        else if (header_file(plus.substr(4)) == "/dev/null") entry.name = a_name(minus.substr(4));
        else if (!entry.git) entry.name.reset();
    };
    // Lines still owed to the hunk on each side. After "@@ -1,2 +1,2 @@" the lines " a", "-b" and
    // "+c" take them from 2 and 2 to 1 and 1, then 0 and 1, then 0 and 0; the next line can be a
    // header again.
    std::uint64_t old_left = 0, new_left = 0;
    bool in_hunk = false;  // after a hunk header, counted or not
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const bool pair_starts = line.starts_with("--- ") && i + 1 < lines.size() && lines[i + 1].starts_with("+++ ");
        if ((old_left > 0 || new_left > 0) && !pair_starts) {
            // An empty line counts as blank context whose leading space was lost, and takes one
            // from each side.
            const char kind = line.empty() ? ' ' : line[0];
            if (kind == '+' || kind == '-' || kind == ' ' || kind == '\\') {
                if (kind == '+') ++summary.lines_added;
                if (kind == '-') ++summary.lines_removed;
                // A "\" line is the note on a missing final newline and belongs to neither side.
                // The tests for zero keep the unsigned counters from wrapping when one side has
                // more lines than its header said.
                if (kind != '+' && kind != '\\' && old_left > 0) --old_left;
                if (kind != '-' && kind != '\\' && new_left > 0) --new_left;
                continue;
            }
        }
        // A line such as "diff --git" can arrive with counts left over; kept, they would claim
        // later lines that start with "+", "-" or a space.
        old_left = new_left = 0;  // the hunk is over, or ended early
        if (line.starts_with("diff --git ")) {
            flush();
            entry = Entry{.open = true};
            entry.git = true;
            entry.name = diff_git_name(line.substr(11));
            in_hunk = false;
            continue;
        }
        if (line.starts_with("@@")) {
            // Counts that cannot be read, as in the "@@@" header of a merge diff, stay at zero,
            // and the lines below fall to the plain rule at the end of the loop.
            if (const auto counts = hunk_counts(line)) std::tie(old_left, new_left) = *counts;
            in_hunk = true;
            continue;
        }
        if (pair_starts) {
            header_pair(line, lines[i + 1]);
            ++i;
            in_hunk = false;
            continue;
        }
        if (line.starts_with("+++ ")) {
            if (auto name = b_name(line.substr(4))) {
                flush();
                entry = Entry{.open = true};
                entry.has_pair = true;
                entry.name = std::move(name);
            }
            continue;
        }
        // Rename and copy lines belong to the section's header, so they are read only before its
        // first hunk. Their names carry no "b/", so nothing is cut off.
        if (entry.open && entry.git && !in_hunk) {
            std::optional<std::string> target;
            if (line.starts_with("rename to ")) target = header_name_text(line.substr(10));
            if (line.starts_with("copy to ")) target = header_name_text(line.substr(8));
            if (target) {
                entry.name = std::move(target);
                continue;
            }
        }
        // Outside any counted hunk: the plain rule of a diff without counts.
        if (is_added(line)) ++summary.lines_added;
        if (line.starts_with('-') && !line.starts_with("---")) ++summary.lines_removed;
    }
    // The last section has no following header to close it.
    flush();
    return summary;
}

std::string upper_severity(std::string_view severity) {
    std::string s(severity);
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// `shown` goes into the result and the prompt, while commands run in `folder`; for a path from the
// relay the two can differ.
struct ReviewRepo {
    std::optional<std::string> shown;  // as given, or the link's stored path
    std::string folder;                // where git and gh run
};

// Three outcomes: an error, a repository, or success holding nothing when the request names none,
// which is enough if a diff was pasted. A given path wins over a link id.
Result<std::optional<ReviewRepo>> resolve_review_repo(const records::PrReviewInput& input, ReviewOrigin origin,
                                                      const ReviewServices& services) {
    if (input.repo_path) {
        ReviewRepo repo{input.repo_path, *input.repo_path};
        if (origin == ReviewOrigin::relay) {
            // A path from the relay must resolve inside the linked folders, and git then runs in
            // the resolved form, not in the text received. A missing service counts as no linked
            // folder.
            const auto roots = services.linked_roots ? services.linked_roots() : std::vector<std::filesystem::path>{};
            auto inside = resolve_in_roots(*input.repo_path, roots);
            if (!inside) return fail(inside.error());
            repo.folder = inside->string();
        }
        return std::optional<ReviewRepo>(std::move(repo));
    }
    if (input.link_id) {
        if (!services.link_path) return fail("Base de contexte indisponible");
        auto path = services.link_path(*input.link_id);
        if (!path) return fail(path.error());
        return std::optional<ReviewRepo>(ReviewRepo{*path, *path});
    }
    return std::optional<ReviewRepo>();
}

Result<std::string> resolve_review_diff(const records::PrReviewInput& input, const std::optional<ReviewRepo>& repo,
                                        const ReviewServices& services) {
    // Pasted text wins and is returned untrimmed; blank text counts as none and falls through to
    // the repository, where a pull request number goes before the diff mode.
    if (input.diff && !base::trim_ws(*input.diff).empty()) return *input.diff;
    if (!repo) return fail(std::string(kNoSource));
    if (input.pr_number) {
        return services.gh_pr_diff ? services.gh_pr_diff(repo->folder, *input.pr_number)
                                   : run_gh_pr_diff(repo->folder, *input.pr_number);
    }
    const std::string_view mode = input.diff_mode ? std::string_view(*input.diff_mode) : std::string_view("head");
    return services.git_diff ? services.git_diff(repo->folder, mode) : run_git_diff(repo->folder, mode);
}

// A missing key and a value of another type both read as not given; an empty string counts as
// given.
std::optional<std::string> text_key(const Json& payload, std::string_view key) {
    if (!payload.is_object()) return std::nullopt;
    const auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

// The lambdas hold references, so the store and the runtime must outlive the returned object. The
// git_diff and gh_pr_diff services stay unset, which makes resolve_review_diff call run_git_diff
// and run_gh_pr_diff.
ReviewServices host_review_services(store::ContextStore& store, ollama::OllamaRuntime& runtime) {
    ReviewServices s;
    s.start_model_server = [&runtime] { return ollama::start_unattended(runtime); };
    s.is_model_installed = [&runtime](std::string_view model) { return runtime.is_model_installed(model); };
    s.chat = [&runtime](std::string_view model, const std::vector<Json>& messages) {
        return ollama::ollama_chat(runtime, model, messages);
    };
    s.default_model = [] { return lib::get_default_model(); };
    s.link_path = [&store](std::string_view id) -> Result<std::string> {
        auto link = store::get_context_link(store, id);
        if (!link) return fail(link.error());
        // A link the user switched off no longer opens its repository to reviews.
        if (!link->enabled) return fail(std::string(disabled_link_error));
        return link->path;
    };
    s.linked_roots = [&store] { return load_sandbox_roots(store); };
    return s;
}

records::DiffStats compute_diff_stats(std::string_view diff) {
    const DiffSummary summary = summarize_diff(diff);
    records::DiffStats stats;
    stats.lines_added = summary.lines_added;
    stats.lines_removed = summary.lines_removed;
    stats.files_changed = static_cast<std::uint32_t>(summary.files.size());
    // A larger size stays at 4294967295 instead of wrapping to a small number.
    stats.bytes = static_cast<std::uint32_t>(
        std::min<std::size_t>(diff.size(), std::numeric_limits<std::uint32_t>::max()));
    return stats;
}

std::vector<std::string> list_touched_files(std::string_view diff) { return summarize_diff(diff).files; }

std::vector<SecurityFinding> run_static_checklist(std::string_view diff) {
    auto rules = records::compile_checklist_rules();
    std::vector<SecurityFinding> findings;
    // `seen` and `file` live across lines: the first lets repeats be dropped over the whole diff,
    // the second gives a finding the file of the last header above it, or none before the first
    // header.
    std::unordered_set<std::string> seen;
    std::optional<std::string> file;
    for_each_line(diff, [&](std::string_view line) {
        if (line.starts_with("+++ ")) {
            std::string_view rest = line;
            while (rest.starts_with("+++ ")) rest.remove_prefix(4);
            while (rest.starts_with("b/")) rest.remove_prefix(2);
            file = std::string(header_file(rest));
            return;
        }
        if (!is_added(line)) return;
        auto kept = records::dedup_security_findings(records::check_added_line(rules, file, line), line.substr(1), seen);
        for (auto& f : kept) findings.push_back(std::move(f));
    });
    return findings;
}

std::string format_static_checklist(const std::vector<SecurityFinding>& findings) {
    if (findings.empty()) return std::string(kNoFinding);
    std::string out;
    for (const auto& f : findings) {
        if (!out.empty()) out += '\n';
        out += fmt::format("- [{}] {} ({}) — {}", upper_severity(f.severity), f.category, f.file.value_or("?"),
                           f.message);
    }
    return out;
}

std::string build_review_prompt(const std::optional<std::string>& repo_path, std::string_view diff,
                                std::string_view checklist) {
    std::string out;
    if (repo_path) out += fmt::format("Dépôt : {}\n\n", *repo_path);
    out += fmt::format("Checklist statique (pré-analyse locale) :\n\n{}\n\nDiff git :\n\n```diff\n{}\n```", checklist,
                       diff);
    return out;
}

Result<records::PrReviewResult> review_diff(const records::PrReviewInput& input, ReviewOrigin origin,
                                            const ReviewServices& services) {
    if (services.start_model_server) {
        if (auto started = services.start_model_server(); !started) return fail(started.error());
    }
    // Resolved even when a diff was pasted, so a repoPath or linkId that fails ends the request
    // either way.
    auto repo = resolve_review_repo(input, origin, services);
    if (!repo) return fail(repo.error());
    auto diff = resolve_review_diff(input, *repo, services);
    if (!diff) return fail(diff.error());
    if (base::trim_ws(*diff).empty()) return fail(std::string(kBlank));

    const std::string model = input.model ? *input.model : (services.default_model ? services.default_model() : "");
    // The name may come from a web client; an option-like one never goes further.
    if (auto valid = ollama::check_model_name(model); !valid) return fail(valid.error());
    // A missing check counts as not installed, so no chat goes to an unconfirmed model.
    if (!services.is_model_installed || !services.is_model_installed(model))
        return fail(fmt::format("Le modèle « {} » n'est pas installé sur ce PC.", model));

    records::PrReviewResult result;
    result.repo_path = *repo ? (*repo)->shown : std::nullopt;
    result.files_touched = list_touched_files(*diff);
    result.diff_stats = compute_diff_stats(*diff);
    result.security_findings = run_static_checklist(*diff);
    // Formatted before the chat because the prompt quotes it; the model sees the same checklist
    // text as the caller gets.
    result.static_checklist = format_static_checklist(result.security_findings);
    // Each inner list of pairs headed by a string becomes a JSON object, not an array.
    const std::vector<Json> messages = {
        Json{{"content", std::string(review_system_prompt)}, {"role", "system"}},
        Json{{"content", build_review_prompt(result.repo_path, *diff, result.static_checklist)}, {"role", "user"}}};
    if (!services.chat) return fail("Modèle indisponible");
    auto answer = services.chat(model, messages);
    if (!answer) return fail(answer.error());
    result.ai_review = std::move(*answer);
    result.model = model;
    return result;
}

records::PrReviewInput read_pr_review_payload(const Json& payload) {
    records::PrReviewInput input;
    input.diff = text_key(payload, "diff");
    input.repo_path = text_key(payload, "repoPath");
    input.link_id = text_key(payload, "linkId");
    input.diff_mode = text_key(payload, "diffMode");
    input.model = text_key(payload, "model");
    if (payload.is_object()) {
        const auto it = payload.find("prNumber");
        // The unsigned test comes first, as a value above the signed 64-bit range could turn
        // negative in the signed get. The values -1, 7.5, "7" and 4294967296 all leave the number
        // unset, and the diff mode then decides what is fetched.
        if (it != payload.end() && (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0))) {
            const auto n = it->get<std::uint64_t>();
            if (n <= std::numeric_limits<std::uint32_t>::max()) input.pr_number = static_cast<std::uint32_t>(n);
        }
    }
    return input;
}

// Fixes the origin to the relay, so a repoPath arriving this way has to pass the linked-folder
// check. A failed review becomes an error reply carrying its message.
ReviewReply handle_pr_review(const Json& payload, const ReviewServices& services) {
    auto result = review_diff(read_pr_review_payload(payload), ReviewOrigin::relay, services);
    if (!result) return {"pr.review.error", Json{{"message", result.error()}}};
    return {"pr.review.done", records::write_pr_review_result_value(*result)};
}

}  // namespace tolvaranix::agent
