#include "providers/cloud_catalogue.hpp"

#include <gtest/gtest.h>

namespace tolvaranix::providers {
namespace {

using lib::CloudProviderKind;

// Settings and keys held in the test; every read is counted.
struct Stand {
    bool settings_ok = true;
    bool openai_on = false, anthropic_on = false;
    std::optional<std::string> openai_key, anthropic_key;
    bool key_store_fails = false;
    std::vector<std::string> installed;
    int settings_reads = 0, key_reads = 0;

    CatalogueSources sources() {
        return {[this]() -> Result<lib::HostSettings> {
                    ++settings_reads;
                    if (!settings_ok) return fail("expected value at line 1 column 1");
                    lib::HostSettings s;
                    s.cloud_providers.openai.enabled = openai_on;
                    s.cloud_providers.anthropic.enabled = anthropic_on;
                    return s;
                },
                [this](CloudProviderKind k) -> Result<std::optional<std::string>> {
                    ++key_reads;
                    if (key_store_fails) return fail("Trousseau indisponible");
                    return k == CloudProviderKind::openai ? openai_key : anthropic_key;
                },
                [this] { return installed; }};
    }
};

const std::vector<std::string> kOpenAi = {"openai:gpt-4o-mini", "openai:gpt-4o", "openai:gpt-4-turbo"};
const std::vector<std::string> kAnthropic = {"anthropic:claude-3-5-haiku-20241022", "anthropic:claude-3-5-sonnet-20241022"};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(CloudCatalogue, StatusShowsBothFlagsAndTheFullListsInOrder) {
    Stand st;
    st.openai_on = true;                   // switched on, no key
    st.anthropic_key = "sk-ant-secret";    // key, switched off
    const auto list = build_cloud_providers_status(st.sources());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], (CloudProviderStatus{"openai", false, true, kOpenAi}));
    EXPECT_EQ(list[1], (CloudProviderStatus{"anthropic", true, false, kAnthropic}));
    EXPECT_EQ(st.settings_reads, 2);
    EXPECT_EQ(st.key_reads, 2);
    EXPECT_EQ(write_cloud_providers_status(list),
              R"([{"id":"openai","configured":false,"enabled":true,"models":["openai:gpt-4o-mini","openai:gpt-4o","openai:gpt-4-turbo"]},)"
              R"({"id":"anthropic","configured":true,"enabled":false,"models":["anthropic:claude-3-5-haiku-20241022","anthropic:claude-3-5-sonnet-20241022"]}])");
    // Neither is usable.
    EXPECT_TRUE(list_enabled_cloud_models(st.sources()).empty());
}

TEST(CloudCatalogue, EnabledModelsNeedTheToggleAndAKey) {
    struct Case {
        const char* name;
        bool settings_ok, openai_on, anthropic_on, openai_key, anthropic_key, store_fails;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"both usable", true, true, true, true, true, false, concat(kOpenAi, kAnthropic)},
        {"only anthropic", true, false, true, true, true, false, kAnthropic},
        {"on without key", true, true, true, false, false, false, {}},
        {"key store error", true, true, true, true, true, true, {}},
        {"settings unreadable", false, true, true, true, true, false, {}},
    };
    for (const auto& c : cases) {
        Stand st;
        st.settings_ok = c.settings_ok;
        st.openai_on = c.openai_on;
        st.anthropic_on = c.anthropic_on;
        if (c.openai_key) st.openai_key = "k1";
        if (c.anthropic_key) st.anthropic_key = "k2";
        st.key_store_fails = c.store_fails;
        EXPECT_EQ(list_enabled_cloud_models(st.sources()), c.expected) << c.name;
        if (!c.settings_ok) {
            // Unreadable settings: both off whatever the keys, and no key is asked for.
            EXPECT_EQ(st.key_reads, 0) << c.name;
            for (const auto& s : build_cloud_providers_status(st.sources())) EXPECT_FALSE(s.enabled) << c.name;
        }
    }
}

TEST(CloudCatalogue, AvailableModelsListLocalNamesFirstAndOnce) {
    Stand st;
    st.anthropic_on = true;
    st.anthropic_key = "k";
    st.installed = {"llama3.2:3b", "anthropic:claude-3-5-sonnet-20241022", "llama3.2:3b"};
    // Local names unchanged (not de-duplicated); a cloud id already there is not repeated.
    EXPECT_EQ(list_available_models(st.sources()),
              (std::vector<std::string>{"llama3.2:3b", "anthropic:claude-3-5-sonnet-20241022", "llama3.2:3b",
                                        "anthropic:claude-3-5-haiku-20241022"}));
    st.installed.clear();
    EXPECT_EQ(list_available_models(st.sources()), kAnthropic);
    st.anthropic_key.reset();
    EXPECT_TRUE(list_available_models(st.sources()).empty());
}

}  // namespace
}  // namespace tolvaranix::providers
