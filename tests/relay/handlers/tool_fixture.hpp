// Fixture of the relay handler tests of history, tools, patches, reviews and
// pulls: a sealed store with one enabled folder link in a temp folder, the
// chat history and creatives in its data folder with a fixed clock, the
// activity events recorded, tool servers from settings the test sets, and a
// review whose model answers a fixed text. call() runs one handler on a fresh
// recording sink and answers the frames it sent, as text; frame() reads an
// envelope from its wire text, as the session does.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/nlohmann_json.hpp"

#include "agent/sandbox.hpp"
#include "context/store/context_store.hpp"
#include "context/store/knowledge_bases.hpp"
#include "context/store/links.hpp"
#include "lib/settings.hpp"
#include "mcp/client.hpp"
#include "platform/seal/seal_key.hpp"
#include "records/relay.hpp"
#include "relay/handlers/tool_services.hpp"
#include "support/recording_relay.hpp"
#include "support/temp_dir.hpp"
#include "support/fixed_seal_key.hpp"

namespace tolvaranix::relay_handlers::testing {

namespace fs = std::filesystem;

using ToolHandler = void (*)(const records::WsEnvelope&, const relay::RelaySink&, const ToolHandlerServices&);

inline records::WsEnvelope frame(std::string_view text) {
    auto envelope = records::read_ws_envelope(text);
    EXPECT_TRUE(envelope) << (envelope ? "" : envelope.error());
    return envelope.value_or(records::WsEnvelope{});
}

// The envelope of `type` with `payload` and the requestId "req-1", read from its wire text.
inline records::WsEnvelope wire(std::string_view type, const nlohmann::json& payload) {
    return frame(std::string(R"({"type":")") + std::string(type) + R"(","payload":)" + payload.dump() +
                 R"(,"requestId":"req-1"})");
}

class ToolHandlerTest : public ::testing::Test {
protected:
    ToolHandlerTest() {
        fs::create_directories(folder);
        base_id = store::insert_knowledge_base(store, "Code", "", lib::ContextLimitsSettings{})->id;
        link_id = store::insert_context_link(store, base_id, "folder", folder.string(), true, std::nullopt)->id;
    }

    ToolHandlerServices services() {
        ToolHandlerServices s;
        s.data_dir = [this] { return data_dir; };
        s.artifacts = {[this] { return data_dir; }, [this] { return now; }};
        s.append_client_event = [this](std::string_view event, nlohmann::json details) {
            std::lock_guard lock(mutex);
            events.push_back(std::string(event) + " " + details.dump());
        };
        s.mcp = mcp::McpContext{[this]() -> Result<lib::HostSettings> { return settings; }, &mcp_client, &store};
        s.store = &store;
        s.review.start_model_server = [] { return Status{}; };
        s.review.is_model_installed = [](std::string_view m) { return m == "llama3.2:3b"; };
        s.review.chat = [this](std::string_view model, const std::vector<nlohmann::json>&) -> Result<std::string> {
            std::lock_guard lock(mutex);
            reviewed_with.emplace_back(model);
            return std::string("## Résumé\nRien à signaler.");
        };
        s.review.default_model = [] { return std::string("llama3.2:3b"); };
        s.review.link_path = [this](std::string_view id) -> Result<std::string> {
            if (id == link_id) return folder.string();
            return fail("Lien introuvable");
        };
        s.review.linked_roots = [this] { return agent::load_sandbox_roots(store); };
        s.terminal.second = std::chrono::milliseconds(1000);
        return s;
    }

    std::vector<std::string> call(ToolHandler handler, const records::WsEnvelope& envelope) {
        auto rec = tolvaranix::testing::make_recording_sink();
        handler(envelope, rec.sink, services());
        return rec.writer->frames();
    }
    std::string call_one(ToolHandler handler, const records::WsEnvelope& envelope) {
        auto frames = call(handler, envelope);
        EXPECT_EQ(frames.size(), 1u);
        return frames.empty() ? std::string() : frames.back();
    }
    nlohmann::json payload_of(ToolHandler handler, const records::WsEnvelope& envelope) {
        return nlohmann::json::parse(call_one(handler, envelope))["payload"];
    }
    std::vector<std::string> recorded_events() {
        std::lock_guard lock(mutex);
        return events;
    }

    tolvaranix::testing::TempDir tmp;
    fs::path root = fs::absolute(tmp.path());
    fs::path folder = root / "code";
    fs::path data_dir = root / "data";
    store::ContextStore store{data_dir, std::make_shared<tolvaranix::testing::FixedSealKeyProvider>(0x2b)};
    std::string base_id, link_id;
    std::chrono::system_clock::time_point now =
        std::chrono::sys_days{std::chrono::year{2026} / 5 / 6} + std::chrono::hours{7} + std::chrono::minutes{8};
    lib::HostSettings settings = lib::default_host_settings();
    mcp::McpClient mcp_client{mcp::McpTimings{std::chrono::milliseconds(30'000), std::chrono::milliseconds(200)}};
    std::mutex mutex;  // guards: events, reviewed_with
    std::vector<std::string> events;
    std::vector<std::string> reviewed_with;
};

}  // namespace tolvaranix::relay_handlers::testing
