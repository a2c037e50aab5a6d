// Conversions of the raw JSON arrays in relay payloads (id lists, chat
// messages) into the plain lists the rest of the program works with, and the
// built-in playbook table.
//
// All pure and infallible: an element that does not fit is skipped. A value
// that is not an array has no elements; a value that is not an object has no
// keys. Role comparisons are exact, on the untrimmed role text.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/nlohmann_json.hpp"

#include "records/chat_records.hpp"

namespace tolvaranix::records {

// The text elements, unchanged (empty ones too); other kinds are dropped.
std::vector<std::string> collect_json_strings(const nlohmann::json& array);

// A (role, content) row of the chat history.
struct HistoryRow {
    std::string role;
    std::string content;

    bool operator==(const HistoryRow&) const = default;
};

// Text role and text content, role not "system"; anything else gives nothing.
std::optional<HistoryRow> read_history_message(const nlohmann::json& message);
std::vector<HistoryRow> collect_history_messages(const nlohmann::json& messages);

// Deep copies of the messages whose role is exactly "user" or "assistant".
std::vector<nlohmann::json> collect_dialogue_messages(const nlohmann::json& messages);

// "Utilisateur: …" / "Assistant: …" with the content trimmed of White_Space;
// nothing for other roles, non-text fields or a blank content.
std::optional<std::string> format_transcript_line(const nlohmann::json& message);
std::vector<std::string> collect_transcript_lines(const nlohmann::json& messages);

// The content of the last item, searching from the end, whose "role" is the
// text "user": its "content" when that is a text, else "" (also without one).
std::string last_user_message_text(const std::vector<nlohmann::json>& messages);

struct BuiltinPlaybook {
    std::string_view id;
    std::string_view name;
    std::string_view description;
    // "{path}" stands for the chosen folder.
    std::string_view prompt_template;
    bool requires_link = false;
};

std::span<const BuiltinPlaybook> builtin_playbooks();

// The listed form of each row; the prompt template stays out.
std::vector<PlaybookInfo> collect_playbook_descriptors(
    std::span<const BuiltinPlaybook> table = builtin_playbooks());

}  // namespace tolvaranix::records
