#include "relay/handlers/memory_playbooks.hpp"

#include <string>
#include <utility>

#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "lib/settings_store.hpp"
#include "records/messages.hpp"
#include "relay/handlers/payload.hpp"
#include "user_memory/user_memory.hpp"

namespace tolvaranix::relay_handlers {

namespace {

constexpr std::string_view kMemoryError = "memory.error";

}  // namespace

void handle_memory_list(const records::WsEnvelope& request, const relay::RelaySink& sink,
                        const RelayHandlerServices& services) {
    (void)services.store->ensure_context_db();
    records::UserMemoryState state;
    if (auto settings = lib::load_host_settings()) state.enabled = settings->user_memory_enabled;
    auto facts = user_memory::list_memory_facts(*services.store);
    if (!facts) {
        (void)reply_error(request, sink, kMemoryError, facts.error());
        return;
    }
    state.facts = std::move(*facts);
    (void)reply(request, sink, "memory.list", json::to_value(state));
}

void handle_memory_add(const records::WsEnvelope& request, const relay::RelaySink& sink,
                       const RelayHandlerServices& services) {
    (void)services.store->ensure_context_db();
    const auto content = payload_text(request.payload, "content").value_or("");
    auto fact = user_memory::remember_user_fact(*services.store, content);
    if (!fact) {
        (void)reply_error(request, sink, kMemoryError, fact.error());
        return;
    }
    (void)reply(request, sink, "memory.added", nlohmann::json{{"fact", json::to_value(*fact)}});
}

void handle_memory_delete(const records::WsEnvelope& request, const relay::RelaySink& sink,
                          const RelayHandlerServices& services) {
    (void)services.store->ensure_context_db();
    const auto id = payload_text(request.payload, "id");
    if (!id || id->empty()) {
        (void)reply_error(request, sink, kMemoryError, "id requis");
        return;
    }
    if (auto removed = user_memory::remove_memory_fact(*services.store, std::string(*id)); !removed) {
        (void)reply_error(request, sink, kMemoryError, removed.error());
        return;
    }
    (void)reply(request, sink, "memory.deleted", nlohmann::json::object());
}

void handle_memory_set_enabled(const records::WsEnvelope& request, const relay::RelaySink& sink,
                               const RelayHandlerServices&) {
    const bool enabled = payload_flag(request.payload, "enabled").value_or(false);
    if (auto stored = lib::store_user_memory_enabled(enabled); !stored) {
        (void)reply_error(request, sink, kMemoryError, stored.error());
        return;
    }
    (void)reply(request, sink, "memory.updated", nlohmann::json{{"enabled", enabled}});
}

void handle_playbook_list(const records::WsEnvelope& request, const relay::RelaySink& sink) {
    // The built-in table never changes while the host runs: its list is written once.
    static const std::string payload =
        json::write_value(nlohmann::json{{"playbooks", json::to_value(records::collect_playbook_descriptors())}});
    (void)relay::send_written_relay_envelope(sink, "playbook.list", payload, request.request_id);
}

}  // namespace tolvaranix::relay_handlers
