// Answers of the local model server, and the server status answered to the
// window.
//
// Each reader reads straight from the body text into its record: keys match
// exactly, unknown keys are skipped, a key twice fails, and only white space
// may follow the value. Failures are the JSON reader's texts with their
// position; callers only need to know that the read failed.
//
// Embedding elements are read as 64-bit numbers and narrowed to the nearest
// 32-bit float without a range check: 1e40 becomes +infinity. Whoever scores
// such a vector has to cope with non-finite values.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.hpp"
#include "base/result.hpp"

namespace tolvaranix::records {

// The assistant message of a non-streamed chat answer.
struct VisionMessage {
    std::string content;
};

struct ChatResponse {
    VisionMessage message;
};

struct EmbedResponse {
    std::vector<float> embedding;
};

// One installed model, by its full tag ("llama3.2:3b").
struct ModelEntry {
    std::string name;
};

struct TagsResponse {
    std::vector<ModelEntry> models;
};

// One JSON line printed by the server's command line during a download.
struct PullProgressLine {
    std::optional<std::string> status;
    std::optional<std::string> digest;
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> completed;
};

// The server as last probed: the answer of "check_ollama".
struct OllamaStatus {
    bool installed = false;
    bool running = false;
    std::vector<std::string> models;
};

inline auto json_record(json::Tag<VisionMessage>) {
    return json::record<VisionMessage>("VisionMessage",
                                       json::field("content", &VisionMessage::content));
}

inline auto json_record(json::Tag<ChatResponse>) {
    return json::record<ChatResponse>("ChatResponse",
                                      json::field("message", &ChatResponse::message));
}

inline auto json_record(json::Tag<EmbedResponse>) {
    return json::record<EmbedResponse>("EmbedResponse",
                                       json::field("embedding", &EmbedResponse::embedding));
}

inline auto json_record(json::Tag<ModelEntry>) {
    return json::record<ModelEntry>("ModelEntry", json::field("name", &ModelEntry::name));
}

inline auto json_record(json::Tag<TagsResponse>) {
    return json::record<TagsResponse>("TagsResponse", json::field("models", &TagsResponse::models));
}

inline auto json_record(json::Tag<PullProgressLine>) {
    return json::record<PullProgressLine>("PullProgressLine",
                                          json::field("status", &PullProgressLine::status),
                                          json::field("digest", &PullProgressLine::digest),
                                          json::field("total", &PullProgressLine::total),
                                          json::field("completed", &PullProgressLine::completed));
}

inline auto json_record(json::Tag<OllamaStatus>) {
    return json::record<OllamaStatus>("OllamaStatus",
                                      json::field("installed", &OllamaStatus::installed),
                                      json::field("running", &OllamaStatus::running),
                                      json::field("models", &OllamaStatus::models));
}

Result<ChatResponse> read_chat_response(std::string_view body);
Result<EmbedResponse> read_embed_response(std::string_view body);
Result<TagsResponse> read_tags_response(std::string_view body);
Result<PullProgressLine> read_pull_progress_line(std::string_view line);

// {"installed":…,"running":…,"models":[…]}, compact; cannot fail.
std::string write_ollama_status(const OllamaStatus& status);

}  // namespace tolvaranix::records
