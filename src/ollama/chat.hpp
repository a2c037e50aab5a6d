// Generation and embedding calls to the local model server.
//
// ollama_chat_stream opens a streamed compatible chat and hands the open
// answer to its caller; ollama_chat runs one to its end; ollama_embed turns a
// text into a vector. Each call builds its own client and keeps no state;
// errors are French texts meant for the user as they are.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/nlohmann_json.hpp"

#include "base/result.hpp"
#include "ollama/runtime.hpp"

namespace tolvaranix::ollama {

inline constexpr std::string_view kChatPath = "/v1/chat/completions";
inline constexpr std::string_view kEmbeddingsPath = "/api/embeddings";
inline constexpr std::string_view kNativeChatPath = "/api/chat";
// Embeddings would otherwise wait forever on a server that never answers.
inline constexpr std::chrono::milliseconds kEmbedTimeout{600000};

// The body of a compatible chat request; keys sorted by byte.
std::string chat_request_body(std::string_view model, const std::vector<nlohmann::json>& messages, bool stream);
// The native streamed chat in thinking mode: the compatible body plus "think": true.
std::string thinking_request_body(std::string_view model, const std::vector<nlohmann::json>& messages);
std::string embed_request_body(std::string_view model, std::string_view prompt);

// An open streamed answer (status 2xx), handed out in the pieces it came in:
// the reader splits them into lines on bytes, so a character cut across
// network pieces is decoded whole. Dropping the stream abandons the transfer.
class ChatStream {
public:
    struct State;
    explicit ChatStream(std::shared_ptr<State> state);
    ~ChatStream();
    ChatStream(ChatStream&&) noexcept;
    ChatStream& operator=(ChatStream&&) = delete;

    // The bytes received since the last call, as they came (at least one);
    // none at the end of the body. A time-out while reading fails with
    // "Ollama met trop de temps à répondre.".
    Result<std::optional<std::string>> next_chunk();

private:
    std::shared_ptr<State> state_;
};

Result<ChatStream> ollama_chat_stream(OllamaRuntime& rt, std::string_view model, const std::vector<nlohmann::json>& messages);
// The same checks and errors, on the native endpoint with thinking on: one
// JSON object per line.
Result<ChatStream> ollama_chat_stream_thinking(OllamaRuntime& rt, std::string_view model,
                                               const std::vector<nlohmann::json>& messages);
Result<std::string> ollama_chat(OllamaRuntime& rt, std::string_view model, const std::vector<nlohmann::json>& messages);
Result<std::vector<float>> ollama_embed(OllamaRuntime& rt, std::string_view model, std::string_view prompt,
                                        std::chrono::milliseconds timeout = kEmbedTimeout);

// A status outside 200 to 299: "Ollama a renvoyé une erreur ({code reason}) : {body}".
std::string server_error_text(long status, std::string_view body);

// The not-installed text of a chat call.
std::string model_not_installed_text(std::string_view model);

namespace detail {
// A failed transfer to the model server in the user's words, told by its
// kind: unreachable gives "Impossible de joindre Ollama sur ce PC. …",
// timed_out gives `timeout_text`, any other error stays as the client worded
// it. The kind is kept.
Error transport_text(const Error& error, std::string_view timeout_text);
}  // namespace detail

}  // namespace tolvaranix::ollama
