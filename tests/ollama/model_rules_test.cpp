/*
 * Checks how model names are classified and how a vision or thinking model is then chosen. The
 * classifiers take a bare name, while the pickers read settings, selection and installed models
 * through callbacks that the fixture fills from plain fields.
 */
#include "ollama/model_rules.hpp"

#include <set>

#include <gtest/gtest.h>

namespace tolvaranix::ollama {
namespace {

TEST(ModelRules, VisionFamilies) {
    for (auto name : {"LLaVA:13B", "gemma3:4b", "llava", "bakllava:7b", "moondream:1.8b", "minicpm-v:8b",
                      "llama3.2-vision:11b"})
        EXPECT_TRUE(is_vision_model(name)) << name;
    // Containing a family name is not enough: "llava-llama3" and "gemma3n" are refused. Neither
    // does the tag count, so ":llava" has an empty family and fails.
    for (auto name : {"llava-llama3:8b", "gemma3n:e4b", "gemma2:9b", "llama3.2:3b", "", ":llava"})
        EXPECT_FALSE(is_vision_model(name)) << name;
}

TEST(ModelRules, ThinkingFamilies) {
    for (auto name : {"DeepSeek-R1:7b", "qwen3:8b", "gpt-oss:20b", "phi4-reasoning:14b", "marco-o1", "openthinker:7b",
                      "qwen3-coder:30b", "QwQ:32b", "my-reasoner"})
        EXPECT_TRUE(is_thinking_model(name)) << name;
    // A hint after the colon does not count, as "llama3:think" and "mistral:r1" show.
    for (auto name : {"qwen2.5:7b", "llama3.2:3b", "llama3:think", "mistral:r1", ""})
        EXPECT_FALSE(is_thinking_model(name)) << name;
}

struct Fixture {
    std::optional<std::string> vision;
    std::optional<std::string> thinking;
    Result<std::vector<std::string>> selected = std::vector<std::string>{};
    std::set<std::string> installed;

    // The callbacks hold a pointer to this fixture and read its fields when called, so it must
    // outlive them.
    ModelChoiceSources sources() const {
        return {
            .vision_setting = [this] { return vision; },
            .thinking_setting = [this](std::string_view fb) { return thinking.value_or(std::string(fb)); },
            .selected_models = [this] { return selected; },
            .is_installed = [this](std::string_view n) { return installed.contains(std::string(n)); },
        };
    }
};

TEST(ModelRules, PickVisionModel) {
    Fixture f;
    // With nothing stored or installed, a default name still comes back, so a result does not
    // prove that the model is installed.
    EXPECT_EQ(pick_vision_model(f.sources()), "moondream:1.8b");
    f.vision = "llava:34b";  // not installed
    f.installed = {"bakllava:7b", "llava:13b"};
    EXPECT_EQ(pick_vision_model(f.sources()), "bakllava:7b");
    f.installed.insert("llava:34b");
    EXPECT_EQ(pick_vision_model(f.sources()), "llava:34b");
    f.vision = "llama3.2:3b";  // used as stored, not tested as a vision model
    f.installed.insert("llama3.2:3b");
    EXPECT_EQ(pick_vision_model(f.sources()), "llama3.2:3b");
}

TEST(ModelRules, ResolveThinkingModel) {
    Fixture f;
    f.installed = {"qwen3:8b", "llama3.2:3b", "mistral:7b", "deepseek-r1:7b"};
    EXPECT_EQ(*resolve_thinking_model(f.sources(), "qwen3:8b"), "qwen3:8b");

    f.thinking = "mistral:7b";  // named by the user: taken even though no rule matches it
    EXPECT_EQ(*resolve_thinking_model(f.sources(), "llama3.2:3b"), "mistral:7b");

    f.thinking.reset();
    f.selected = std::vector<std::string>{"llama3.2:3b", "qwq:32b", "deepseek-r1:7b"};
    // The first selected model is no thinking model, the second is one but is not installed, so
    // the third wins.
    EXPECT_EQ(*resolve_thinking_model(f.sources(), "llama3.2:3b"), "deepseek-r1:7b");

    // An unreadable selection ends in the advice to install a model, not in the read error. The
    // installed qwen3:8b is not picked on its own, and the message keeps the capital of the
    // requested name.
    f.selected = fail("settings.json illisible");
    auto none = resolve_thinking_model(f.sources(), "Llama3.2:3b");
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(),
              "Mode réflexion : installez un modèle compatible (ex. qwen3, deepseek-r1). Modèle demandé : Llama3.2:3b.");
}

}  // namespace
}  // namespace tolvaranix::ollama
