// Streaming a chat answer from a cloud provider: OpenAI chat completions or
// Anthropic messages, over https.
//
// stream_cloud_chat checks that the provider is switched on and has a key,
// sends one streamed request and pushes every text piece of the answer into
// the chat's text channel as soon as its line is read; it ends with success
// (the answer is complete, or was cut by the cancel flag) or with an error
// text for the user. The sender is released when it returns, so the channel
// closes once drained. Nothing is retried, nothing is kept between chats,
// no token usage is recorded.
//
// The API key goes only into the request's header: no error text, stderr
// line or log names it, and a key echoed back in an error body is masked.
// Provider addresses must be https; plain http is refused except to a
// loopback host (the fake providers of the tests).
//
// Blocking: run it on the blocking pool. The cancel flag is read before every
// received piece and every line, never written.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/nlohmann_json.hpp"

#include "base/http/client.hpp"
#include "base/result.hpp"
#include "lib/provider_keys.hpp"
#include "lib/settings.hpp"
#include "ollama/chat.hpp"
#include "providers/stream_lines.hpp"
#include "providers/text_channel.hpp"

namespace tolvaranix::providers {

inline constexpr std::string_view kOpenAiBaseUrl = "https://api.openai.com";
inline constexpr std::string_view kAnthropicBaseUrl = "https://api.anthropic.com";
inline constexpr std::string_view kOpenAiPath = "/v1/chat/completions";
inline constexpr std::string_view kAnthropicPath = "/v1/messages";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
inline constexpr int kAnthropicMaxTokens = 4096;

struct CloudStreamServices {
    std::function<Result<lib::HostSettings>()> load_settings;
    std::function<Result<std::optional<std::string>>(lib::CloudProviderKind)> provider_key;
    // The model server's client, whose limits the providers share: 15 s to
    // connect, 600 s for the whole exchange (its address is not used).
    std::function<Result<ollama::OllamaClient>()> build_client;
    // A model id without a cloud prefix goes to the local model server.
    std::function<Result<ollama::ChatStream>(std::string_view model, const std::vector<nlohmann::json>& messages)>
        local_chat_stream;
    std::string openai_base_url{kOpenAiBaseUrl};
    std::string anthropic_base_url{kAnthropicBaseUrl};
};

// settings.json, the credential store, the model server's runtime, the vendors' hosts.
CloudStreamServices product_cloud_stream_services();

struct AnthropicConversation {
    std::optional<std::string> system;
    std::vector<nlohmann::json> messages;  // {"content", "role"} only
};
AnthropicConversation to_anthropic_messages(const std::vector<nlohmann::json>& messages);

// The request bodies (keys sorted by byte).
std::string openai_request_body(std::string_view model, const std::vector<nlohmann::json>& messages);
std::string anthropic_request_body(std::string_view model, const AnthropicConversation& conversation);

// https, or http to 127.0.0.1, ::1 or localhost.
bool is_allowed_provider_url(std::string_view url);

// The readers of a streamed body, fed piece by piece as it arrives. feed()
// answers false once reading is over: the cancel flag was found set, (for
// the compatible form) the "[DONE]" line came, or the stream broke off with
// error(): an error the provider sent inside the answer (an "error" chunk or
// event) or a line past the cap. Text pieces go to `pieces`.
class BodyReader {
public:
    BodyReader(const TextSender& pieces, const std::atomic<bool>& cancel) : pieces_(pieces), cancel_(cancel) {}
    virtual ~BodyReader() = default;
    bool feed(std::string_view bytes);
    const std::optional<std::string>& error() const { return error_; }

protected:
    virtual bool on_line(std::string_view line) = 0;
    const TextSender& pieces_;
    const std::atomic<bool>& cancel_;
    std::optional<std::string> error_;

private:
    LineSplitter lines_;
};

class OpenAiStreamReader final : public BodyReader {
public:
    using BodyReader::BodyReader;

private:
    bool on_line(std::string_view line) override;
};

// Events end at a blank line; only "content_block_delta" events carry text.
class AnthropicStreamReader final : public BodyReader {
public:
    using BodyReader::BodyReader;

private:
    bool on_line(std::string_view line) override;
    std::vector<std::string> event_data_;  // payloads of the event being read
};

// Reads a local compatible stream to its end, forwarding every delta text.
Status forward_openai_delta(ollama::ChatStream& stream, const TextSender& pieces, const std::atomic<bool>& cancel);

Status stream_cloud_chat(const CloudStreamServices& services, std::string model_id,
                         std::vector<nlohmann::json> messages, TextSender pieces, const std::atomic<bool>& cancel);

}  // namespace tolvaranix::providers
