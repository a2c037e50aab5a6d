/*
 * Checks how chat messages held as loose JSON are filtered and converted, and what the built-in
 * playbook table exposes. One shared case table gives the expected history row, dialogue
 * membership and transcript line for a message; it is used once message by message and once as a
 * whole array. Malformed messages are skipped without an error, so a wrong filter shows up as a
 * missing or extra element.
 */
#include "records/messages.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"

namespace tolvaranix::records {
namespace {

using Json = nlohmann::json;

// Filtering looks at the top level alone: the "x" inside a nested array and the "z" inside an
// object are not collected. Texts are neither trimmed nor dropped when empty, so "" and " "
// survive.
TEST(CollectJsonStrings, KeepsOnlyTextsInOrder) {
    EXPECT_EQ(collect_json_strings(Json::parse(R"(["a", 1, null, "b", ""])")),
              (std::vector<std::string>{"a", "b", ""}));
    EXPECT_EQ(collect_json_strings(Json::parse(R"([true, 2.5, ["x"], {"y": "z"}, " "])")),
              (std::vector<std::string>{" "}));
    EXPECT_TRUE(collect_json_strings(Json::array()).empty());
    // Not an array: no elements.
    EXPECT_TRUE(collect_json_strings(Json("a")).empty());
    EXPECT_TRUE(collect_json_strings(Json::object({{"0", "a"}})).empty());
}

// One message per row, and what each conversion makes of it.
struct MessageCase {
    const char* name;
    Json message;
    std::optional<HistoryRow> history;
    // True when collect_dialogue_messages keeps the message, which depends on the role and not on
    // the content.
    bool dialogue;
    std::optional<std::string> transcript;
};

// Three filters of different strictness meet here. History needs a text role other than exactly
// "system" and a text content, and copies both untouched, so " user" and "System" pass. Dialogue
// needs exactly "user" or "assistant", even with content missing. A transcript line needs such a
// role and content that is not blank; it trims the ends but keeps inner line breaks and spaces.
std::vector<MessageCase> message_cases() {
    return {
        {"user", {{"role", "user"}, {"content", "  Bonjour\n  le monde \t"}},
         HistoryRow{"user", "  Bonjour\n  le monde \t"}, true, "Utilisateur: Bonjour\n  le monde"},
        {"assistant", {{"role", "assistant"}, {"content", "Salut"}}, HistoryRow{"assistant", "Salut"},
         true, "Assistant: Salut"},
        {"system", {{"role", "system"}, {"content", "Consigne"}}, std::nullopt, false, std::nullopt},
        {"System with a capital", {{"role", "System"}, {"content", "Consigne"}},
         HistoryRow{"System", "Consigne"}, false, std::nullopt},
        {"role with spaces", {{"role", " user"}, {"content", "x"}}, HistoryRow{" user", "x"}, false,
         std::nullopt},
        {"tool", {{"role", "tool"}, {"content", "{}"}, {"tool_call_id", "call_1_0"}},
         HistoryRow{"tool", "{}"}, false, std::nullopt},
        {"blank content", {{"role", "user"}, {"content", " \u00A0\u3000\u0085\n"}},
         HistoryRow{"user", " \u00A0\u3000\u0085\n"}, true, std::nullopt},
        {"empty content", {{"role", "assistant"}, {"content", ""}}, HistoryRow{"assistant", ""}, true,
         std::nullopt},
        {"no content", {{"role", "user"}}, std::nullopt, true, std::nullopt},
        {"content as parts",
         {{"role", "user"}, {"content", Json::array({{{"type", "text"}, {"text", "x"}}})}},
         std::nullopt, true, std::nullopt},
        {"null content", {{"role", "assistant"}, {"content", nullptr}}, std::nullopt, true,
         std::nullopt},
        {"no role", {{"content", "x"}}, std::nullopt, false, std::nullopt},
        {"role not a text", {{"role", 1}, {"content", "x"}}, std::nullopt, false, std::nullopt},
        {"not an object", Json::array({"user", "x"}), std::nullopt, false, std::nullopt},
        {"a text", Json("user"), std::nullopt, false, std::nullopt},
    };
}

TEST(ChatMessageConversions, OneMessageAtATime) {
    for (const auto& k : message_cases()) {
        EXPECT_EQ(read_history_message(k.message), k.history) << k.name;
        EXPECT_EQ(format_transcript_line(k.message), k.transcript) << k.name;
        // The dialogue filter takes an array, so the message is wrapped in one and the size tells
        // whether it was kept.
        EXPECT_EQ(collect_dialogue_messages(Json::array({k.message})).size(), k.dialogue ? 1u : 0u)
            << k.name;
    }
}

// The expected lists are gathered from the same cases in the same loop as the input, so a new case
// is covered here without further edits.
TEST(ChatMessageConversions, WholeArraysKeepTheInputOrder) {
    Json all = Json::array();
    std::vector<HistoryRow> history;
    std::vector<Json> dialogue;
    std::vector<std::string> transcript;
    for (const auto& k : message_cases()) {
        all.push_back(k.message);
        if (k.history) history.push_back(*k.history);
        if (k.dialogue) dialogue.push_back(k.message);
        if (k.transcript) transcript.push_back(*k.transcript);
    }
    EXPECT_EQ(collect_history_messages(all), history);
    EXPECT_EQ(collect_dialogue_messages(all), dialogue);
    EXPECT_EQ(collect_transcript_lines(all), transcript);

    // A null or an object in place of the array gives an empty result, just as an empty array
    // does.
    for (const Json& empty : {Json::array(), Json(nullptr), Json::object()}) {
        EXPECT_TRUE(collect_history_messages(empty).empty());
        EXPECT_TRUE(collect_dialogue_messages(empty).empty());
        EXPECT_TRUE(collect_transcript_lines(empty).empty());
    }
}

// Keys the filter has no use for, such as images and nested extra data, must survive the copy.
TEST(CollectDialogueMessages, CopiesTheWholeMessage) {
    const Json messages = Json::parse(R"([
        {"role": "user", "content": "x", "images": ["aGk="], "extra": {"a": [1, 2]}},
        {"role": "system", "content": "y"}
    ])");
    const auto out = collect_dialogue_messages(messages);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], messages[0]);
}

TEST(PlaybookDescriptors, TheBuiltInTableListsOneFolderSummary) {
    const auto list = collect_playbook_descriptors();
    ASSERT_EQ(list.size(), 1u);
    // The descriptor has no prompt text; that stays in the table checked below.
    EXPECT_EQ(tolvaranix::json::write_record(list),
              "[{\"id\":\"summarize-folder\",\"name\":\"Résumer dossier\","
              "\"description\":\"Explore un dossier lié et produit un résumé structuré en "
              "français.\",\"requiresLink\":true}]");

    const auto table = builtin_playbooks();
    ASSERT_EQ(table.size(), 1u);
    // {path} is still a literal placeholder in the table.
    EXPECT_EQ(table[0].prompt_template,
              "Résume le dossier lié : {path}\n"
              "Commence par list_dir sur ce chemin, lis les fichiers importants avec read_file.\n"
              "Place le résumé final dans un bloc ```artifact (title: Résumé du dossier, type: "
              "markdown) avec objectif, fichiers clés, thèmes et points d'attention en français.\n"
              "Une courte phrase d'introduction peut rester hors du bloc.");
    // An empty table passed explicitly stays empty; the built-in one is used when no argument is
    // given.
    EXPECT_TRUE(collect_playbook_descriptors({}).empty());
}

}  // namespace
}  // namespace tolvaranix::records
