#include "records/messages.hpp"

#include <array>

#include "base/unicode.hpp"

namespace tolvaranix::records {

namespace {

// The member `key` when it is a JSON text.
const std::string* text_member(const nlohmann::json& v, const char* key) {
    if (!v.is_object()) return nullptr;
    const auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

template <class F>
void for_each_element(const nlohmann::json& array, F&& f) {
    if (!array.is_array()) return;
    for (const auto& e : array) f(e);
}

constexpr std::array<BuiltinPlaybook, 1> playbook_table = {{
    {"summarize-folder", "Résumer dossier",
     "Explore un dossier lié et produit un résumé structuré en français.",
     "Résume le dossier lié : {path}\n"
     "Commence par list_dir sur ce chemin, lis les fichiers importants avec read_file.\n"
     "Place le résumé final dans un bloc ```artifact (title: Résumé du dossier, type: markdown) "
     "avec objectif, fichiers clés, thèmes et points d'attention en français.\n"
     "Une courte phrase d'introduction peut rester hors du bloc.",
     true},
}};

}  // namespace

std::vector<std::string> collect_json_strings(const nlohmann::json& array) {
    std::vector<std::string> out;
    for_each_element(array, [&](const nlohmann::json& e) {
        if (e.is_string()) out.push_back(e.get<std::string>());
    });
    return out;
}

std::optional<HistoryRow> read_history_message(const nlohmann::json& message) {
    const std::string* role = text_member(message, "role");
    if (!role) return std::nullopt;
    const std::string* content = text_member(message, "content");
    if (!content) return std::nullopt;
    if (*role == "system") return std::nullopt;
    return HistoryRow{*role, *content};
}

std::vector<HistoryRow> collect_history_messages(const nlohmann::json& messages) {
    std::vector<HistoryRow> out;
    for_each_element(messages, [&](const nlohmann::json& e) {
        if (auto row = read_history_message(e)) out.push_back(std::move(*row));
    });
    return out;
}

std::vector<nlohmann::json> collect_dialogue_messages(const nlohmann::json& messages) {
    std::vector<nlohmann::json> out;
    for_each_element(messages, [&](const nlohmann::json& e) {
        const std::string* role = text_member(e, "role");
        if (role && (*role == "user" || *role == "assistant")) out.push_back(e);
    });
    return out;
}

std::optional<std::string> format_transcript_line(const nlohmann::json& message) {
    const std::string* role = text_member(message, "role");
    const std::string* content = text_member(message, "content");
    if (!role || !content) return std::nullopt;
    const std::string_view trimmed = base::trim_ws(*content);
    if (trimmed.empty()) return std::nullopt;
    std::string_view label;
    if (*role == "user") label = "Utilisateur";
    else if (*role == "assistant") label = "Assistant";
    else return std::nullopt;
    std::string line;
    line.reserve(label.size() + 2 + trimmed.size());
    line.append(label).append(": ").append(trimmed);
    return line;
}

std::vector<std::string> collect_transcript_lines(const nlohmann::json& messages) {
    std::vector<std::string> out;
    for_each_element(messages, [&](const nlohmann::json& e) {
        if (auto line = format_transcript_line(e)) out.push_back(std::move(*line));
    });
    return out;
}

std::string last_user_message_text(const std::vector<nlohmann::json>& messages) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (!it->is_object()) continue;
        const auto role = it->find("role");
        if (role == it->end() || !role->is_string() || *role != "user") continue;
        const auto content = it->find("content");
        return content != it->end() && content->is_string() ? content->get<std::string>() : std::string();
    }
    return {};
}

std::span<const BuiltinPlaybook> builtin_playbooks() { return playbook_table; }

std::vector<PlaybookInfo> collect_playbook_descriptors(std::span<const BuiltinPlaybook> table) {
    std::vector<PlaybookInfo> out;
    out.reserve(table.size());
    for (const auto& p : table) {
        out.push_back({std::string(p.id), std::string(p.name), std::string(p.description),
                       p.requires_link});
    }
    return out;
}

}  // namespace tolvaranix::records
