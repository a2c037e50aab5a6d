#include "providers/model_routing.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace tolvaranix::providers {
namespace {

using lib::CloudProviderKind;

struct Stand {
    bool settings_ok = true;
    lib::HostSettings settings;
    std::vector<std::string> installed;
    std::vector<std::string> cloud;

    RoutingSources sources() const {
        return {[this]() -> Result<lib::HostSettings> {
                    if (!settings_ok) return fail("settings illisibles");
                    return settings;
                },
                [this](std::string_view id) {
                    return std::any_of(installed.begin(), installed.end(), [&](const std::string& m) {
                        return m == id || (m.size() > id.size() && m.starts_with(id) && m[id.size()] == ':');
                    });
                },
                [this] { return cloud; }};
    }
};

TEST(ModelRouting, TaskWordsMatchWholeTrimmedLowerCasedWords) {
    const std::pair<const char*, TaskIntent> cases[] = {
        {"  Résumé ", TaskIntent::summary}, {"resume", TaskIntent::summary},   {"SUMMARIZE", TaskIntent::summary},
        {"resumé", TaskIntent::summary},     {"Writing", TaskIntent::writing}, {"rédaction", TaskIntent::writing},
        {"compose", TaskIntent::writing},    {"summaries", TaskIntent::none},  {"résume", TaskIntent::none},
        {"", TaskIntent::none},
    };
    for (const auto& [word, intent] : cases) EXPECT_EQ(parse_model_task(word), intent) << word;
}

TEST(ModelRouting, QuestionKeywordsCountOverlapsTwice) {
    const std::pair<const char*, TaskIntent> cases[] = {
        {"Fais-moi un résumé de ce texte", TaskIntent::summary},  // "résume" and "résumé": 2 against 0
        {"Rédige un email", TaskIntent::writing},                 // "rédige", "email", "mail"
        {"TL;DR puis draft", TaskIntent::summary},                // one each: summary wins the tie
        {"Please write", TaskIntent::none},                       // "write " needs its space
        {"write a letter, give a summary", TaskIntent::writing},  // 2 against 1
        {"Bonjour", TaskIntent::none},
        {"RÉSUMÉ", TaskIntent::summary},                          // lower-cased first
    };
    for (const auto& [q, intent] : cases) EXPECT_EQ(classify_question(q), intent) << q;
}

TEST(ModelRouting, CloudIdsSplitOnlyWithSomethingAfterThePrefix) {
    EXPECT_EQ(split_cloud_model_id("openai:gpt-4o"), (std::pair{CloudProviderKind::openai, std::string("gpt-4o")}));
    EXPECT_EQ(split_cloud_model_id("anthropic:claude-3-5-haiku-20241022"),
              (std::pair{CloudProviderKind::anthropic, std::string("claude-3-5-haiku-20241022")}));
    for (const char* id : {"openai:", "anthropic:", "OpenAI:gpt-4o", "llama3.2:3b", ""})
        EXPECT_FALSE(split_cloud_model_id(id).has_value()) << id;
}

TEST(ModelRouting, UsabilityAndCandidates) {
    Stand st;
    st.installed = {"llama3.2:latest"};
    st.cloud = {"openai:gpt-4o"};
    const auto src = st.sources();
    EXPECT_TRUE(is_model_available(src, "llama3.2"));
    EXPECT_TRUE(is_model_available(src, "llama3.2:latest"));
    EXPECT_FALSE(is_model_available(src, "llama3"));
    EXPECT_TRUE(is_model_available(src, "openai:gpt-4o"));
    EXPECT_FALSE(is_model_available(src, "openai:gpt-4o-mini"));
    EXPECT_FALSE(is_model_available(src, "anthropic:"));

    st.settings.default_model = "mistral";
    st.settings.selected_models = {"qwen3", "mistral"};
    EXPECT_EQ(fallback_model_candidates(st.sources(), "x"),
              (std::vector<std::string>{"x", "mistral", "qwen3", "mistral", "llama3.2:3b"}));
    st.settings_ok = false;
    EXPECT_EQ(fallback_model_candidates(st.sources(), "x"),
              (std::vector<std::string>{"x", "llama3.2:3b", "llama3.2:3b", "llama3.2:3b"}));
}

TEST(ModelRouting, RouteTable) {
    struct Case {
        const char* name;
        std::vector<std::string> installed;
        std::vector<std::string> cloud;
        std::optional<std::string> summary_model;
        bool settings_ok;
        std::optional<std::string> requested;
        TaskIntent intent;
        const char* question;
        ChatRoute expected;
    };
    const Case cases[] = {
        {"requested tagless, installed with tag", {"llama3.2:latest"}, {}, {}, true, "llama3.2", TaskIntent::none, "",
         {"llama3.2", false, TaskIntent::none}},
        {"requested cloud, provider off", {"llama3.2:3b"}, {}, {}, true, "openai:gpt-4o", TaskIntent::summary, "résumé",
         {"llama3.2:3b", true, TaskIntent::none}},
        {"requested, nothing usable", {}, {}, {}, true, "mistral", TaskIntent::none, "", {"mistral", true, TaskIntent::none}},
        {"empty request counts as none", {"llama3.2:3b"}, {}, {}, true, "", TaskIntent::none, "",
         {"llama3.2:3b", false, TaskIntent::none}},
        {"summary keywords, no task model", {"llama3.2:3b"}, {}, {}, true, std::nullopt, TaskIntent::none,
         "Fais-moi un résumé de ce texte", {"llama3.2:3b", false, TaskIntent::none}},
        {"summary task model usable", {"llama3.2:3b", "qwen3:8b"}, {}, "qwen3", true, std::nullopt, TaskIntent::none,
         "Fais-moi un résumé", {"qwen3", false, TaskIntent::summary}},
        {"summary task model cloud usable", {}, {"anthropic:claude-3-5-haiku-20241022"},
         "anthropic:claude-3-5-haiku-20241022", true, std::nullopt, TaskIntent::summary, "",
         {"anthropic:claude-3-5-haiku-20241022", false, TaskIntent::summary}},
        {"summary task model replaced", {"llama3.2:3b"}, {}, "qwen3", true, std::nullopt, TaskIntent::summary, "",
         {"llama3.2:3b", true, TaskIntent::summary}},
        {"summary task model, nothing usable", {}, {}, "qwen3", true, std::nullopt, TaskIntent::summary, "",
         {"qwen3", true, TaskIntent::summary}},
        {"unreadable settings skip task models", {"llama3.2:3b"}, {}, "qwen3", false, std::nullopt, TaskIntent::summary,
         "", {"llama3.2:3b", false, TaskIntent::none}},
        {"nothing installed, no cloud", {}, {}, {}, true, std::nullopt, TaskIntent::none, "Bonjour",
         {"llama3.2:3b", false, TaskIntent::none}},
    };
    for (const auto& c : cases) {
        Stand st;
        st.installed = c.installed;
        st.cloud = c.cloud;
        st.settings.model_routing.summary_model = c.summary_model;
        st.settings_ok = c.settings_ok;
        EXPECT_EQ(route_chat_model(st.sources(), c.requested, c.intent, c.question), c.expected) << c.name;
    }
}

TEST(ModelRouting, DefaultModelReplacedByTheFirstUsableCandidate) {
    Stand st;
    st.settings.default_model = "mistral";
    st.settings.selected_models = {"mistral", "phi3", "qwen3"};
    st.installed = {"qwen3:8b", "phi3:mini"};
    EXPECT_EQ(route_chat_model(st.sources(), std::nullopt, TaskIntent::none, "Bonjour"),
              (ChatRoute{"phi3", true, TaskIntent::none}));
}

}  // namespace
}  // namespace tolvaranix::providers
