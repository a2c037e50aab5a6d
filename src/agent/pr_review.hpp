// The local diff review: a pasted diff, or one collected from a Git
// repository (working tree, index, range or pull request), gets its
// statistics, the files it touches and the static checklist of its added
// lines, and then a French review by the local model along a fixed outline.
// Nothing of the code leaves the PC.
//
// Two entrances share review_diff: the window's "review_git_diff" command
// and the relay's "pr.review" request. A repository path that comes over the
// relay must lie inside an enabled linked source (git would otherwise run the
// hooks and programs configured in any repository a web client names).
//
// No state between reviews; each blocks its thread for git, gh and the model.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/nlohmann_json.hpp"

#include "base/result.hpp"
#include "context/store/context_store.hpp"
#include "ollama/runtime.hpp"
#include "records/diff_review.hpp"

namespace tolvaranix::agent {

enum class ReviewOrigin { window, relay };

inline constexpr std::string_view disabled_link_error =
    "Source liée désactivée — activez-la pour en faire la revue.";

struct ReviewServices {
    // Makes the local model server run (its error ends the review).
    std::function<Status()> start_model_server;
    std::function<bool(std::string_view model)> is_model_installed;
    // One answer of the model to the messages, no streaming.
    std::function<Result<std::string>(std::string_view model, const std::vector<nlohmann::json>& messages)> chat;
    std::function<std::string()> default_model;
    // The stored path of an enabled context link, or the store's error text
    // (disabled_link_error for a link that is switched off).
    std::function<Result<std::string>(std::string_view link_id)> link_path;
    // The paths of the enabled links: where a relay repository may lie.
    std::function<std::vector<std::filesystem::path>()> linked_roots;
    // The collectors; the git and gh runners of git_diff.hpp by default.
    std::function<Result<std::string>(std::string_view repo, std::string_view mode)> git_diff;
    std::function<Result<std::string>(std::string_view repo, std::uint32_t pr)> gh_pr_diff;
};

// The host's own: the runtime's server, model check and chat; the store's links.
ReviewServices host_review_services(store::ContextStore& store, ollama::OllamaRuntime& runtime);

inline constexpr std::string_view review_system_prompt =
    "You are a senior code reviewer for Tolvaranix. Review the provided git diff locally.\n"
    "\n"
    "Respond in French with this exact markdown structure:\n"
    "\n"
    "## Résumé\n"
    "(2-4 sentences: what changes and overall risk level)\n"
    "\n"
    "## Fichiers impactés\n"
    "(bullet list of changed files with one-line purpose each)\n"
    "\n"
    "## Analyse sécurité\n"
    "(map each static finding; note false positives; add any missed risks)\n"
    "\n"
    "## Qualité & maintenabilité\n"
    "(brief notes on patterns, tests, edge cases)\n"
    "\n"
    "## Recommandations\n"
    "(numbered actionable items, highest priority first)\n"
    "\n"
    "Be concise. Do not invent files not present in the diff.";

Result<records::PrReviewResult> review_diff(const records::PrReviewInput& input, ReviewOrigin origin,
                                            const ReviewServices& services);

// The pieces of a review, each over the diff as it was resolved.
records::DiffStats compute_diff_stats(std::string_view diff);
std::vector<std::string> list_touched_files(std::string_view diff);
std::vector<records::SecurityFinding> run_static_checklist(std::string_view diff);
std::string format_static_checklist(const std::vector<records::SecurityFinding>& findings);
std::string build_review_prompt(const std::optional<std::string>& repo_path, std::string_view diff,
                                std::string_view checklist);

// The relay's "pr.review" payload read key by key: texts (anything else is
// absent) and "prNumber" when it is a non-negative integer of 32 bits.
records::PrReviewInput read_pr_review_payload(const nlohmann::json& payload);

struct ReviewReply {
    std::string type;  // "pr.review.done" or "pr.review.error"
    nlohmann::json payload;
};
// The relay's "pr.review": the reply to send under the request's requestId.
ReviewReply handle_pr_review(const nlohmann::json& payload, const ReviewServices& services);

}  // namespace tolvaranix::agent
