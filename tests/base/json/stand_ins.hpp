// Small records declared the way the program's records are, with the key
// names, defaults and record names of the settings, relay and model-server
// records, so the reader's texts can be checked against theirs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/nlohmann_json.hpp"

#include "base/json/record.hpp"

namespace stand_in {

namespace json = tolvaranix::json;
using tolvaranix::Status;

// A fixed path keeps the expected settings text in the write tests the same on each machine.
// `modelsDir` is derived from it by appending `/models`.
inline std::string app_root() { return "/home/ana/.local/share/Tolvaranix"; }

struct Routing {
    std::optional<std::string> summary_model;
    std::optional<std::string> writing_model;
};
// The overload is found through the namespace of the type inside `Tag`, so it has to stay in the
// same namespace as `Routing`. With both members absent the record is written as `{}`.
inline auto json_record(json::Tag<Routing>) {
    return json::record<Routing>(
        "ModelTaskRouting",
        json::defaulted("summaryModel", &Routing::summary_model).omit_when_absent(),
        json::defaulted("writingModel", &Routing::writing_model).omit_when_absent());
}

// The order of this list is visible in the written settings file, so the expected text in the
// write tests must change along with it.
inline std::vector<std::string> default_extensions() {
    return {"txt", "md", "pdf", "docx", "png", "jpg", "jpeg"};
}

// The member initializers serve as the defaults for absent keys, because `json_record` passes no
// default of its own for these fields. Changing a number here changes the expected default
// settings text.
struct Limits {
    std::uint32_t max_bases = 10;
    std::uint32_t max_docs_per_base = 50;
    std::uint32_t max_file_mb = 10;
    std::uint32_t max_scan_files = 500;
    std::uint32_t max_scan_depth = 8;
    std::uint64_t sync_debounce_ms = 3000;
    std::vector<std::string> default_allowed_extensions = default_extensions();
};
// The order of the fields carries meaning twice: it is the order in which keys are written, and
// the position of each value in array form. Moving `maxFileMb` would make `[1,2,3]` set another
// member.
inline auto json_record(json::Tag<Limits>) {
    return json::record<Limits>(
        "ContextLimitsSettings", json::defaulted("maxBases", &Limits::max_bases),
        json::defaulted("maxDocsPerBase", &Limits::max_docs_per_base),
        json::defaulted("maxFileMb", &Limits::max_file_mb),
        json::defaulted("maxScanFiles", &Limits::max_scan_files),
        json::defaulted("maxScanDepth", &Limits::max_scan_depth),
        json::defaulted("syncDebounceMs", &Limits::sync_debounce_ms),
        json::defaulted("defaultAllowedExtensions", &Limits::default_allowed_extensions));
}

// A `Scheduled` built directly in C++ has an empty `cron`; the schedule text comes in through the
// record description when the key is absent.
struct Scheduled {
    bool enabled = false;
    std::string cron;
};
inline auto json_record(json::Tag<Scheduled>) {
    // The third argument overrides the member's own initial value as the default. Reading
    // `{"enabled":true}` therefore yields `cron` as "0 3 * * *".
    return json::record<Scheduled>("ScheduledSyncSettings",
                                   json::defaulted("enabled", &Scheduled::enabled),
                                   json::defaulted("cron", &Scheduled::cron, "0 3 * * *"));
}

struct ProviderToggle {
    bool enabled = false;
};
// The name given here, not the C++ type name, appears in error texts, such as `expected struct
// CloudProviderToggle`.
inline auto json_record(json::Tag<ProviderToggle>) {
    return json::record<ProviderToggle>("CloudProviderToggle",
                                        json::defaulted("enabled", &ProviderToggle::enabled));
}

struct Providers {
    ProviderToggle openai;
    ProviderToggle anthropic;
};
// A key other than these two is skipped on reading and is gone when the record is written again.
inline auto json_record(json::Tag<Providers>) {
    return json::record<Providers>("CloudProvidersSettings",
                                   json::defaulted("openai", &Providers::openai),
                                   json::defaulted("anthropic", &Providers::anthropic));
}

// The tests build this as an aggregate, in the order id, name, command, args, env, enabled,
// builtin. Reordering members would silently swap `enabled` and `builtin`, or put texts in the
// wrong place. `env` is a sorted map, so its keys are written in byte order whatever order they
// were read in.
struct McpServer {
    std::string id;
    std::string name;
    std::string command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool enabled = false;
    bool builtin = false;
};
// `json::field` makes a key required, and the first three have no default. The last four are
// `defaulted` and may be left out, yet they are still written, as `[]`, `{}` and `false` when
// unset.
inline auto json_record(json::Tag<McpServer>) {
    return json::record<McpServer>(
        "McpServerConfig", json::field("id", &McpServer::id), json::field("name", &McpServer::name),
        json::field("command", &McpServer::command), json::defaulted("args", &McpServer::args),
        json::defaulted("env", &McpServer::env), json::defaulted("enabled", &McpServer::enabled),
        json::defaulted("builtin", &McpServer::builtin));
}

// `data_dir` and `models_dir` start empty in a plain `Settings`; their defaults are supplied by
// the record description, while most other members carry theirs here.
struct Settings {
    std::string data_dir;
    std::string models_dir;
    std::vector<std::string> selected_models{"llama3.2:3b"};
    std::string default_model = "llama3.2:3b";
    Routing model_routing;
    Limits context_limits;
    std::uint32_t rag_top_k = 5;
    std::uint32_t rag_chunk_tokens = 400;
    std::optional<std::string> thinking_model;
    Scheduled scheduled_sync;
    std::optional<std::string> active_project_id;
    Providers cloud_providers;
    bool user_memory_enabled = false;
    bool desktop_notifications = true;
    std::vector<McpServer> mcp_servers;
    std::optional<std::string> vision_model;
    std::optional<std::string> fallback_model;
    bool air_gapped = false;
    std::uint32_t chat_token_threshold = 6000;
    std::uint32_t chat_recent_messages = 12;
};
inline auto json_record(json::Tag<Settings>) {
    using S = Settings;
    // There are 20 fields, four of them optionals with `omit_when_absent`, so a default record is
    // written with 16 keys. The two directory defaults are passed as callables instead of values.
    // The order is that of the settings file and of the array form, which fails beyond 20
    // elements.
    return json::record<S>(
        "HostSettings", json::defaulted("dataDir", &S::data_dir, &app_root),
        json::defaulted("modelsDir", &S::models_dir, [] { return app_root() + "/models"; }),
        json::defaulted("selectedModels", &S::selected_models),
        json::defaulted("defaultModel", &S::default_model),
        json::defaulted("modelRouting", &S::model_routing),
        json::defaulted("contextLimits", &S::context_limits),
        json::defaulted("ragTopK", &S::rag_top_k),
        json::defaulted("ragChunkTokens", &S::rag_chunk_tokens),
        json::defaulted("thinkingModel", &S::thinking_model).omit_when_absent(),
        json::defaulted("scheduledSync", &S::scheduled_sync),
        json::defaulted("activeProjectId", &S::active_project_id).omit_when_absent(),
        json::defaulted("cloudProviders", &S::cloud_providers),
        json::defaulted("userMemoryEnabled", &S::user_memory_enabled),
        json::defaulted("desktopNotifications", &S::desktop_notifications),
        json::defaulted("mcpServers", &S::mcp_servers),
        json::defaulted("visionModel", &S::vision_model).omit_when_absent(),
        json::defaulted("fallbackModel", &S::fallback_model).omit_when_absent(),
        json::defaulted("airGapped", &S::air_gapped),
        json::defaulted("chatTokenThreshold", &S::chat_token_threshold),
        json::defaulted("chatRecentMessages", &S::chat_recent_messages));
}

// `payload` holds any JSON value unread, so its content is not checked against a record; being a
// sorted `nlohmann::json`, it does not keep the key order of its source.
struct Envelope {
    std::string type;
    nlohmann::json payload;
    std::optional<std::string> request_id;
};
// `requestId` has no `omit_when_absent`: it may be missing on reading, but it is written as null
// when empty.
inline auto json_record(json::Tag<Envelope>) {
    return json::record<Envelope>("WsEnvelope", json::field("type", &Envelope::type),
                                  json::field("payload", &Envelope::payload),
                                  json::field("requestId", &Envelope::request_id));
}

struct PullLine {
    std::optional<std::string> status;
    std::optional<std::string> digest;
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> completed;
};
// With four optionals and no `omit_when_absent`, an empty record is written with four nulls, in
// contrast to `Routing`, which becomes `{}`.
inline auto json_record(json::Tag<PullLine>) {
    return json::record<PullLine>("PullProgressLine", json::field("status", &PullLine::status),
                                  json::field("digest", &PullLine::digest),
                                  json::field("total", &PullLine::total),
                                  json::field("completed", &PullLine::completed));
}

// The elements are 32-bit on purpose for the tests: 0.1f has to be written as 0.1 and not with the
// digits of its widened double value.
struct Embedding {
    std::vector<float> embedding;
};
inline auto json_record(json::Tag<Embedding>) {
    return json::record<Embedding>("EmbedResponse",
                                   json::field("embedding", &Embedding::embedding));
}

enum class JobStatus { queued, running, done, error, cancelled };
// The order of the list is the order in which the names appear in the `unknown variant` text, so
// it has to match that expected text.
constexpr auto json_enum(json::Tag<JobStatus>) {
    return json::variants<JobStatus>({{JobStatus::queued, "queued"},
                                      {JobStatus::running, "running"},
                                      {JobStatus::done, "done"},
                                      {JobStatus::error, "error"},
                                      {JobStatus::cancelled, "cancelled"}});
}

enum class Role { user, assistant };
constexpr auto json_enum(json::Tag<Role>) {
    return json::variants<Role>({{Role::user, "user"}, {Role::assistant, "assistant"}});
}

// `status` is an enum that must be given when reading, despite its C++ initial value; `role` is an
// optional enum, so null leaves it empty.
struct Job {
    std::string id;
    JobStatus status = JobStatus::queued;
    std::optional<Role> role;
};
inline auto json_record(json::Tag<Job>) {
    return json::record<Job>("BackgroundJob", json::field("id", &Job::id),
                             json::field("status", &Job::status), json::field("role", &Job::role));
}

// Every number kind, for range and conversion checks.
struct Numbers {
    std::uint8_t u8 = 0;
    std::uint16_t u16 = 0;
    std::int32_t i32 = 0;
    std::int64_t i64 = 0;
    std::uint64_t u64 = 0;
    double f64 = 0;
    float f32 = 0;
};
inline auto json_record(json::Tag<Numbers>) {
    using N = Numbers;
    // Each field is defaulted so a test can give a single member, such as only `u8`, without
    // running into a missing field.
    return json::record<N>("Numbers", json::defaulted("u8", &N::u8),
                           json::defaulted("u16", &N::u16), json::defaulted("i32", &N::i32),
                           json::defaulted("i64", &N::i64), json::defaulted("u64", &N::u64),
                           json::defaulted("f64", &N::f64), json::defaulted("f32", &N::f32));
}

// A record with a check after reading.
struct Range {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
};
inline auto json_record(json::Tag<Range>) {
    // Both bounds are required and are read before the check runs, so the check can rely on having
    // both values.
    return json::record<Range>("Range", json::field("low", &Range::low),
                               json::field("high", &Range::high))
        .validate([](const Range& r) -> Status {
            // Equal bounds pass: low 2 with high 2 is accepted, low 3 with high 2 is refused. The
            // failure text reaches the caller unchanged.
            if (r.low > r.high) return tolvaranix::fail("borne basse au-dessus de la borne haute");
            return {};
        });
}

// A record that nests itself, for depth checks.
struct Node {
    // A vector of the still incomplete `Node` is allowed since C++17, as long as the type is
    // complete before the vector's members are used.
    std::vector<Node> children;
};
// Since `children` is defaulted, `{}` is a leaf and ends the nesting; `{"children":[{}]}` is a
// node with one leaf.
inline auto json_record(json::Tag<Node>) {
    return json::record<Node>("Node", json::defaulted("children", &Node::children));
}

}  // namespace stand_in
