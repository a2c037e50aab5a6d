// Git repositories of the linked sources and the diffs the code review reads:
// the working tree, the index or a commit range through "git", a pull
// request through the GitHub CLI "gh". Both programs are found through PATH
// and started without a shell, with the null device as input.
//
// Options cannot be smuggled in: git always gets "--no-ext-diff --no-color"
// and "--end-of-options" before the revision, and a range that begins with
// "-" is refused before git starts. Nothing the repository configures runs
// either: no textconv filter ("--no-textconv"), no fsmonitor hook
// ("-c core.fsmonitor=false"); names come unquoted ("-c core.quotePath=false").
//
// Plain blocking calls with no state of their own: each run blocks its
// thread until the child has ended or its time limit (then its whole process
// group is ended); calls from several threads are independent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record.hpp"
#include "base/result.hpp"
#include "context/store/context_store.hpp"

namespace tolvaranix::agent {

inline constexpr std::size_t diff_output_cap = 120000;
// The upward search for ".git": the start folder and at most 11 ancestors.
inline constexpr int git_search_folders = 12;
// How long one git or gh run may take.
inline constexpr std::chrono::milliseconds git_run_limit{120000};

struct GitRepoEntry {
    std::string link_id;
    std::string path;
    std::string knowledge_base_id;
    bool has_gh = false;
};

inline auto json_record(json::Tag<GitRepoEntry>) {
    return json::record<GitRepoEntry>("GitRepoEntry", json::field("linkId", &GitRepoEntry::link_id),
                                      json::field("path", &GitRepoEntry::path),
                                      json::field("knowledgeBaseId", &GitRepoEntry::knowledge_base_id),
                                      json::field("hasGh", &GitRepoEntry::has_gh));
}

// True when `path` joined with ".git" exists (a folder or a file, links followed).
bool has_git_dir(std::string_view path);

// True when "gh --version" started and exited with 0 within the limit; asked
// anew every time.
bool probe_gh_cli(std::chrono::milliseconds limit = git_run_limit);

// One entry per repository reached from an enabled link (its own folder, or
// the folder of a linked file, and up to 11 ancestors), the first link in
// path order naming it; sorted by path, byte by byte.
Result<std::vector<GitRepoEntry>> find_linked_git_repos(store::ContextStore& store);

// The arguments after "git" for a mode: "staged", "working"/"unstaged",
// "range:<range>" (every leading "range:" removed), "last-commit" (the
// changes HEAD made, the whole tree for a root commit), anything else HEAD.
// Fails for a range that begins with "-".
Result<std::vector<std::string>> git_diff_arguments(std::string_view mode);

// The environment every git run in `repo_path` gets, so that no program the
// repository names runs: its filter drivers' clean, smudge and process
// commands emptied (and not required), no fsmonitor, hooks or credential
// helper, no optional index write. Textconv and external diff drivers are off
// by the diff's own options.
// Fails as the diff would when git cannot read the configuration.
Result<std::vector<std::pair<std::string, std::string>>> git_safety_env(
    std::string_view repo_path, std::chrono::milliseconds limit = git_run_limit);

// The diff of the repository whose top folder is `repo_path`, capped. A run
// past `limit` fails with "git n'a pas répondu dans le délai de {} s : opération arrêtée.".
Result<std::string> run_git_diff(std::string_view repo_path, std::string_view mode,
                                 std::chrono::milliseconds limit = git_run_limit);

// "gh pr diff <n> --color never" in the repository, capped; a blank diff
// fails, and so does a run past `limit` (the text of run_git_diff with "gh").
Result<std::string> run_gh_pr_diff(std::string_view repo_path, std::uint32_t pr_number,
                                   std::chrono::milliseconds limit = git_run_limit);

// Output decoded as UTF-8 (invalid bytes become U+FFFD).
std::string decode_output_lossy(std::string_view bytes);

// The text with each byte that is not part of a UTF-8 character written as
// git writes it in a quoted name: a backslash and three octal digits.
std::string escape_invalid_utf8(std::string_view bytes);

// git's diff output as text: in file headers (names) a byte that is not UTF-8
// stays visible as escape_invalid_utf8 writes it; in hunks it becomes U+FFFD.
std::string decode_git_diff_output(std::string_view bytes);

// Text over 120000 bytes: its longest beginning of at most that many bytes
// that ends on a character boundary, then a line saying it was cut.
std::string cap_diff_output(std::string text);

}  // namespace tolvaranix::agent
