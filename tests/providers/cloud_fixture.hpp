// What the cloud streaming tests share: settings and keys held in the test,
// the two fake providers, and a run that collects the pieces of one stream.
#pragma once

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "providers/cloud_stream.hpp"
#include "support/fake_cloud_server.hpp"

namespace tolvaranix::testing {

using nlohmann::json;
using namespace std::chrono_literals;

struct StreamRun {
    Status result;
    std::vector<std::string> pieces;
    std::string answer() const {
        std::string a;
        for (const auto& p : pieces) a += p;
        return a;
    }
};

class CloudStreamTest : public ::testing::Test {
protected:
    bool settings_ok = true;
    bool openai_on = true, anthropic_on = true;
    std::optional<std::string> key = std::string("sk-test-0123456789abcdef");
    std::optional<std::string> key_error;
    std::chrono::milliseconds connect_timeout{15000}, timeout{600000};
    FakeOpenAiServer openai;
    FakeAnthropicServer anthropic;
    std::function<Result<ollama::ChatStream>(std::string_view, const std::vector<json>&)> local;

    providers::CloudStreamServices services() {
        providers::CloudStreamServices s;
        s.load_settings = [this]() -> Result<lib::HostSettings> {
            if (!settings_ok) return fail("expected value at line 1 column 1");
            lib::HostSettings h;
            h.cloud_providers.openai.enabled = openai_on;
            h.cloud_providers.anthropic.enabled = anthropic_on;
            return h;
        };
        s.provider_key = [this](lib::CloudProviderKind) -> Result<std::optional<std::string>> {
            if (key_error) return fail(*key_error);
            return key;
        };
        s.build_client = [this]() -> Result<ollama::OllamaClient> {
            return ollama::OllamaClient{"http://127.0.0.1:1", connect_timeout, timeout};
        };
        s.local_chat_stream = [this](std::string_view m, const std::vector<json>& msgs) -> Result<ollama::ChatStream> {
            if (!local) return fail("pas de serveur local");
            return local(m, msgs);
        };
        s.openai_base_url = openai.url();
        s.anthropic_base_url = anthropic.url();
        return s;
    }

    // Runs one stream to its end, draining the channel as the chat turn does.
    StreamRun run(const std::string& model, std::vector<json> messages, providers::CloudStreamServices s) {
        auto [tx, rx] = providers::make_text_channel();
        StreamRun out;
        std::thread task([&, tx = std::move(tx)]() mutable {
            out.result = providers::stream_cloud_chat(s, model, std::move(messages), std::move(tx), cancel);
        });
        while (auto p = rx.recv()) out.pieces.push_back(std::move(*p));
        task.join();
        return out;
    }
    StreamRun run(const std::string& model, std::vector<json> messages = {json{{"role", "user"}, {"content", "Salut"}}}) {
        return run(model, std::move(messages), services());
    }

    std::atomic<bool> cancel{false};
};

}  // namespace tolvaranix::testing
