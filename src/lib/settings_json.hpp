// JSON descriptions of HostSettings and its parts, for json::read_record,
// json::write_record, json::write_record_pretty and json::to_value.
//
// Kept apart from settings.hpp so that code which only uses the values does
// not pull in the record machinery. Key order here is the order of both
// writers and of the array form.
#pragma once

#include "base/json/record.hpp"
#include "lib/data_dir.hpp"
#include "lib/settings.hpp"
#include "lib/settings_parts.hpp"

namespace tolvaranix::lib {

inline auto json_record(json::Tag<ModelTaskRouting>) {
    using R = ModelTaskRouting;
    return json::record<R>("ModelTaskRouting",
                           json::defaulted("summaryModel", &R::summary_model).omit_when_absent(),
                           json::defaulted("writingModel", &R::writing_model).omit_when_absent());
}

inline auto json_record(json::Tag<ContextLimitsSettings>) {
    using R = ContextLimitsSettings;
    return json::record<R>(
        "ContextLimitsSettings", json::defaulted("maxBases", &R::max_bases),
        json::defaulted("maxDocsPerBase", &R::max_docs_per_base),
        json::defaulted("maxFileMb", &R::max_file_mb),
        json::defaulted("maxScanFiles", &R::max_scan_files),
        json::defaulted("maxScanDepth", &R::max_scan_depth),
        json::defaulted("syncDebounceMs", &R::sync_debounce_ms),
        json::defaulted("defaultAllowedExtensions", &R::default_allowed_extensions));
}

inline auto json_record(json::Tag<ScheduledSyncSettings>) {
    using R = ScheduledSyncSettings;
    return json::record<R>("ScheduledSyncSettings", json::defaulted("enabled", &R::enabled),
                           json::defaulted("cron", &R::cron));
}

inline auto json_record(json::Tag<CloudProviderToggle>) {
    using R = CloudProviderToggle;
    return json::record<R>("CloudProviderToggle", json::defaulted("enabled", &R::enabled));
}

inline auto json_record(json::Tag<CloudProvidersSettings>) {
    using R = CloudProvidersSettings;
    return json::record<R>("CloudProvidersSettings", json::defaulted("openai", &R::openai),
                           json::defaulted("anthropic", &R::anthropic));
}

inline auto json_record(json::Tag<McpServerConfig>) {
    using R = McpServerConfig;
    return json::record<R>("McpServerConfig", json::field("id", &R::id),
                           json::field("name", &R::name), json::field("command", &R::command),
                           json::defaulted("args", &R::args), json::defaulted("env", &R::env),
                           json::defaulted("enabled", &R::enabled),
                           json::defaulted("builtin", &R::builtin));
}

inline auto json_record(json::Tag<HostSettings>) {
    using R = HostSettings;
    // The two folder defaults follow the app root at read time.
    return json::record<R>(
        "HostSettings", json::defaulted("dataDir", &R::data_dir, &default_data_dir_text),
        json::defaulted("modelsDir", &R::models_dir, &default_settings_models_dir),
        json::defaulted("selectedModels", &R::selected_models),
        json::defaulted("defaultModel", &R::default_model),
        json::defaulted("modelRouting", &R::model_routing),
        json::defaulted("contextLimits", &R::context_limits),
        json::defaulted("ragTopK", &R::rag_top_k),
        json::defaulted("ragChunkTokens", &R::rag_chunk_tokens),
        json::defaulted("thinkingModel", &R::thinking_model).omit_when_absent(),
        json::defaulted("scheduledSync", &R::scheduled_sync),
        json::defaulted("activeProjectId", &R::active_project_id).omit_when_absent(),
        json::defaulted("cloudProviders", &R::cloud_providers),
        json::defaulted("userMemoryEnabled", &R::user_memory_enabled),
        json::defaulted("desktopNotifications", &R::desktop_notifications),
        json::defaulted("mcpServers", &R::mcp_servers),
        json::defaulted("visionModel", &R::vision_model).omit_when_absent(),
        json::defaulted("fallbackModel", &R::fallback_model).omit_when_absent(),
        json::defaulted("airGapped", &R::air_gapped),
        json::defaulted("chatTokenThreshold", &R::chat_token_threshold),
        json::defaulted("chatRecentMessages", &R::chat_recent_messages));
}

}  // namespace tolvaranix::lib
