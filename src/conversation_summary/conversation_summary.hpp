// Conversation summary: before a local model answers a long conversation,
// its older part is replaced by a summary written by a local model, so the
// prompt keeps one system message with the summary and the most recent
// messages unchanged.
//
// summarize_history blocks on the summary request: run it on the blocking
// pool. Nothing is kept between calls; the settings are read on every call.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/nlohmann_json.hpp"

#include "base/result.hpp"
#include "lib/settings.hpp"

namespace tolvaranix::conversation_summary {

inline constexpr std::uint32_t min_token_threshold = 1000;
inline constexpr std::uint32_t min_recent_messages = 4;
inline constexpr std::string_view summary_system_prompt =
    "Tu résumes une longue conversation pour préserver le contexte. Inclus le sujet principal, les décisions, les "
    "faits importants (noms, fichiers, détails techniques) et les questions ouvertes. Sois concis (environ 400 mots "
    "maximum). Réponds en français.";

// What a summary needs beyond the messages.
struct SummaryServices {
    std::function<Result<lib::HostSettings>()> load_settings;
    // One non-streamed chat with a local model: the trimmed answer or a French error.
    std::function<Result<std::string>(std::string_view model, const std::vector<nlohmann::json>& messages)> chat;

    // The host's settings file and its local model server.
    static SummaryServices for_host();
};

struct SummaryLimits {
    std::uint32_t threshold = 6000;  // estimated tokens
    std::uint32_t recent = 12;       // messages passed on unchanged

    bool operator==(const SummaryLimits&) const = default;
};

// From the settings, raised to the minimums; the defaults when they cannot be read.
SummaryLimits summary_limits(const SummaryServices& services);

// Sum over the messages of max(1, characters / 4) of a text content.
std::uint64_t estimate_tokens(std::span<const nlohmann::json> messages);

// The "summaryModel" of the routing when set and not blank (as stored), else `model`.
std::string pick_summary_model(std::string_view model, const SummaryServices& services);

// "Utilisateur: …" / "Assistant: …" lines joined by a blank line.
std::string build_plain_transcript(std::span<const nlohmann::json> messages);

// The user and assistant messages; a long conversation with older messages
// to spare gets them replaced by one system message with their summary. A
// failed summary request is the result: the turn does not go on without it.
Result<std::vector<nlohmann::json>> summarize_history(std::span<const nlohmann::json> messages, std::string_view model,
                                                      const SummaryServices& services);

}  // namespace tolvaranix::conversation_summary
