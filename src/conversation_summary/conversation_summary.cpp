/*
 * Turns a message history into what the local model gets: the dialogue as it is, or a summary
 * followed by its newest messages. summarize_history filters the dialogue first and measures only
 * that, then splits it by the limits from the settings, renders the older part as plain text and
 * sends it to the chosen model. Settings and chat are reached through SummaryServices, so the
 * logic touches neither directly. Each early return hands back the filtered dialogue, not the
 * messages passed in.
 */
#include "conversation_summary/conversation_summary.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "lib/settings_store.hpp"
#include "ollama/chat.hpp"
#include "records/messages.hpp"

namespace tolvaranix::conversation_summary {
namespace {

nlohmann::json as_array(std::span<const nlohmann::json> messages) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& m : messages) out.push_back(m);
    return out;
}

}  // namespace

SummaryServices SummaryServices::for_host() {
    SummaryServices s;
    s.load_settings = [] { return lib::load_host_settings(); };
    s.chat = [](std::string_view model, const std::vector<nlohmann::json>& messages) {
        return ollama::ollama_chat(ollama::runtime(), model, messages);
    };
    return s;
}

SummaryLimits summary_limits(const SummaryServices& services) {
    SummaryLimits limits;
    auto settings = services.load_settings();
    if (!settings) return limits;
    // The maximum also covers a setting of 0: the threshold becomes 1000, and the recent count
    // below becomes 4.
    limits.threshold = std::max(settings->chat_token_threshold, min_token_threshold);
    limits.recent = std::max(settings->chat_recent_messages, min_recent_messages);
    return limits;
}

std::uint64_t estimate_tokens(std::span<const nlohmann::json> messages) {
    std::uint64_t total = 0;
    for (const auto& m : messages) {
        if (!m.is_object()) continue;
        const auto content = m.find("content");
        if (content == m.end() || !content->is_string()) continue;
        // Counts Unicode scalars, not bytes, so accented text does not weigh more. Integer
        // division rounds down: 3 characters give 0, raised to 1, and 403 give 100.
        total += std::max<std::uint64_t>(1, base::scalar_count(content->get_ref<const std::string&>()) / 4);
    }
    return total;
}

std::string pick_summary_model(std::string_view model, const SummaryServices& services) {
    auto settings = services.load_settings();
    if (settings && settings->model_routing.summary_model &&
        !base::trim_ws(*settings->model_routing.summary_model).empty()) {
        return *settings->model_routing.summary_model;
    }
    return std::string(model);
}

std::string build_plain_transcript(std::span<const nlohmann::json> messages) {
    std::string out;
    for (const auto& line : records::collect_transcript_lines(as_array(messages))) {
        if (!out.empty()) out += "\n\n";
        out += line;
    }
    return out;
}

Result<std::vector<nlohmann::json>> summarize_history(std::span<const nlohmann::json> messages, std::string_view model,
                                                      const SummaryServices& services) {
    const SummaryLimits limits = summary_limits(services);
    std::vector<nlohmann::json> dialogue = records::collect_dialogue_messages(as_array(messages));
    // An estimate equal to the threshold still passes unchanged; only a larger one leads to a
    // summary.
    if (dialogue.empty() || estimate_tokens(dialogue) <= limits.threshold) return dialogue;
    const std::size_t n = dialogue.size();
    // Keeps the unsigned subtraction below from wrapping and makes `older` at least 1. With 20
    // messages and 12 recent, 8 are summarized and the result holds 13.
    if (limits.recent >= n) return dialogue;
    const std::size_t older = n - limits.recent;

    const std::string summary_model = pick_summary_model(model, services);
    const std::string transcript = build_plain_transcript(std::span(dialogue).first(older));
    if (transcript.empty()) return dialogue;

    const std::vector<nlohmann::json> request{
        {{"role", "system"}, {"content", std::string(summary_system_prompt)}},
        {{"role", "user"}, {"content", fmt::format("Voici l'historique à résumer ({} messages) :\n\n{}", older, transcript)}},
    };
    auto answer = services.chat(summary_model, request);
    if (!answer) return fail(answer.error());

    std::vector<nlohmann::json> out;
    out.reserve(limits.recent + 1);
    out.push_back({{"role", "system"},
                   {"content", fmt::format("[Résumé de la conversation précédente — {} messages condensés]\n\n{}",
                                           older, *answer)}});
    // `older` is also the index of the first message kept. The elements are moved out, so
    // `dialogue` must not be read after this.
    std::move(dialogue.begin() + static_cast<std::ptrdiff_t>(older), dialogue.end(), std::back_inserter(out));
    return out;
}

}  // namespace tolvaranix::conversation_summary
