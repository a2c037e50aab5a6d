#include "providers/cloud_stream.hpp"

#include <fmt/format.h>

#include "base/json/writer.hpp"
#include "lib/settings_store.hpp"
#include "ollama/runtime.hpp"
#include "providers/cloud_catalogue.hpp"
#include "providers/model_routing.hpp"
#include "providers/stream_json.hpp"

namespace tolvaranix::providers {
namespace {

using lib::CloudProviderKind;

constexpr std::string_view kDataPrefix = "data: ";

using detail::member;

// The payload of a data line as JSON; discarded when it is not JSON.
nlohmann::json parse_payload(std::string_view payload) {
    return nlohmann::json::parse(decode_line(payload), nullptr, false);
}

std::string mask_key(std::string text, std::string_view key) {
    if (key.empty()) return text;
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 3))
        text.replace(at, key.size(), "***");
    return text;
}

bool is_loopback_authority(std::string_view rest) {
    for (const std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
        if (!rest.starts_with(host)) continue;
        const auto after = rest.substr(host.size());
        if (after.empty() || after.front() == ':' || after.front() == '/') return true;
    }
    return false;
}

struct Exchange {
    bool head = false;
    long status = 0;
    std::string error_body;  // at most max_error_text_bytes of it
    bool error_body_cut = false;
    bool stopped = false;  // the reader ended the reading itself
    std::optional<std::string> stream_error;  // the body broke off after a good head
};

// Sends one streamed request and feeds a successful body to `reader`.
Result<Exchange> run_exchange(const http::Request& request, BodyReader& reader) {
    Exchange x;
    auto head = [&](long status, const std::vector<http::Header>&) {
        x.head = true;
        x.status = status;
    };
    auto sink = [&](long status, std::string_view bytes) {
        if (status < 200 || status > 299) {
            // Only the start of an error body is kept; the rest is not read.
            // One byte past the cap tells a cut body from a whole one.
            const std::size_t keep = max_error_text_bytes + 1;
            x.error_body.append(bytes.substr(0, keep - std::min(x.error_body.size(), keep)));
            if (x.error_body.size() <= max_error_text_bytes) return true;
            x.error_body_cut = true;
            return false;
        }
        if (reader.feed(bytes)) return true;
        x.stopped = true;
        return false;
    };
    auto result = http::send_streaming(request, http::HeadSink(head), http::ChunkSink(sink));
    if (x.stopped) return x;
    if (!result) {
        // A failed error body reads as empty; a failure of a good body is the stream's.
        if (x.head && (x.status < 200 || x.status > 299)) {
            if (!x.error_body_cut) x.error_body.clear();
            return x;
        }
        if (x.head) {
            x.stream_error = result.error();
            return x;
        }
        return std::unexpected(result.error());
    }
    return x;
}

struct ProviderCall {
    std::string_view name;  // "OpenAI", "Anthropic"
    CloudProviderKind kind;
};

Status finish_exchange(const ProviderCall& call, Result<Exchange> x, const BodyReader& reader, std::string_view key) {
    if (reader.error()) return fail(mask_key(*reader.error(), key));
    if (!x) {
        const Error& e = x.error();
        // French texts only for OpenAI, and only before the answer head; the kind stays.
        if (call.kind == CloudProviderKind::openai) {
            if (e.is(ErrorKind::unreachable))
                return fail(e.kind(), "Impossible de joindre l'API OpenAI. Vérifiez votre connexion.");
            if (e.is(ErrorKind::timed_out)) return fail(e.kind(), "L'API OpenAI met trop de temps à répondre.");
        }
        return fail(e.kind(), mask_key(e, key));
    }
    if (x->stream_error) return fail(mask_key(*x->stream_error, key));
    if (x->stopped || (x->status >= 200 && x->status <= 299)) return {};
    return fail(mask_key(fmt::format("{} a renvoyé une erreur ({}) : {}", call.name, http::status_line(x->status),
                                     bounded_error_text(x->error_body)),
                         key));
}

}  // namespace

// ---- requests ----

AnthropicConversation to_anthropic_messages(const std::vector<nlohmann::json>& messages) {
    AnthropicConversation out;
    std::string system;
    bool any_system = false;
    for (const auto& m : messages) {
        const auto* role_v = member(m, "role");
        const auto* content_v = member(m, "content");
        const std::string role = role_v && role_v->is_string() ? role_v->get<std::string>() : "user";
        std::string content = content_v && content_v->is_string() ? content_v->get<std::string>() : std::string();
        if (role == "system") {
            if (content.empty()) continue;
            if (any_system) system += "\n\n";
            system += content;
            any_system = true;
            continue;
        }
        out.messages.push_back({{"content", std::move(content)}, {"role", role == "assistant" ? "assistant" : "user"}});
    }
    if (any_system) out.system = std::move(system);
    return out;
}

std::string openai_request_body(std::string_view model, const std::vector<nlohmann::json>& messages) {
    nlohmann::json body = nlohmann::json::object();
    body["messages"] = nlohmann::json(messages);
    body["model"] = std::string(model);
    body["stream"] = true;
    return json::write_value(body);
}

std::string anthropic_request_body(std::string_view model, const AnthropicConversation& conversation) {
    nlohmann::json body = nlohmann::json::object();
    body["max_tokens"] = kAnthropicMaxTokens;
    body["messages"] = nlohmann::json(conversation.messages);
    body["model"] = std::string(model);
    body["stream"] = true;
    if (conversation.system) body["system"] = *conversation.system;
    return json::write_value(body);
}

bool is_allowed_provider_url(std::string_view url) {
    auto starts_nocase = [&](std::string_view p) {
        if (url.size() < p.size()) return false;
        for (std::size_t i = 0; i < p.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(url[i])) != p[i]) return false;
        return true;
    };
    if (starts_nocase("https://")) return true;
    return starts_nocase("http://") && is_loopback_authority(url.substr(7));
}

// ---- readers ----

bool BodyReader::feed(std::string_view bytes) {
    if (cancel_.load() || error_) return false;
    if (lines_.feed(bytes, [this](std::string_view line) { return on_line(line); })) return true;
    if (lines_.overflowed() && !cancel_.load()) error_ = std::string(stream_line_too_long_text);
    return false;
}

bool OpenAiStreamReader::on_line(std::string_view line) {
    if (cancel_.load()) return false;
    if (!line.starts_with(kDataPrefix)) return true;
    const std::string_view payload = line.substr(kDataPrefix.size());
    if (payload == "[DONE]") return false;
    const nlohmann::json value = parse_payload(payload);
    if ((error_ = detail::error_text_of(member(value, "error")))) return false;
    if (const auto* content = detail::delta_content(value)) pieces_.send(*content);
    return true;
}

bool AnthropicStreamReader::on_line(std::string_view line) {
    // A blank line ends an event, with or without a carriage return before it.
    if (!line.empty()) {
        if (line.starts_with(kDataPrefix)) event_data_.emplace_back(line.substr(kDataPrefix.size()));
        return true;
    }
    std::vector<std::string> event = std::move(event_data_);
    event_data_.clear();
    for (const auto& payload : event) {
        if (cancel_.load()) return false;
        const nlohmann::json value = parse_payload(payload);
        const auto* type = member(value, "type");
        if (!type || !type->is_string()) continue;
        if (type->get_ref<const std::string&>() == "error") {
            const auto* error = member(value, "error");
            error_ = detail::error_text_of(error).value_or("Anthropic a interrompu la réponse.");
            return false;
        }
        if (type->get_ref<const std::string&>() != "content_block_delta") continue;
        if (const auto* text = detail::text_at(value, "delta", "text")) pieces_.send(*text);
    }
    return true;
}

// ---- streams ----

Status forward_openai_delta(ollama::ChatStream& stream, const TextSender& pieces, const std::atomic<bool>& cancel) {
    OpenAiStreamReader reader(pieces, cancel);
    for (;;) {
        auto chunk = stream.next_chunk();
        if (cancel.load()) return {};
        if (!chunk) return fail(chunk.error());
        if (!*chunk) return {};
        if (!reader.feed(**chunk)) break;
    }
    if (reader.error() && !cancel.load()) return fail(*reader.error());
    return {};
}

CloudStreamServices product_cloud_stream_services() {
    CloudStreamServices s;
    s.load_settings = [] { return lib::load_host_settings(); };
    s.provider_key = [](CloudProviderKind kind) { return lib::get_cloud_provider_key(kind); };
    s.build_client = [] { return ollama::runtime().build_ollama_client(); };
    s.local_chat_stream = [](std::string_view model, const std::vector<nlohmann::json>& messages) {
        return ollama::ollama_chat_stream(ollama::runtime(), model, messages);
    };
    return s;
}

Status stream_cloud_chat(const CloudStreamServices& services, std::string model_id,
                         std::vector<nlohmann::json> messages, TextSender pieces, const std::atomic<bool>& cancel) {
    const auto split = split_cloud_model_id(model_id);
    if (!split) {
        auto stream = services.local_chat_stream(model_id, messages);
        if (!stream) return fail(stream.error());
        return forward_openai_delta(*stream, pieces, cancel);
    }
    const auto& [kind, vendor_model] = *split;
    const std::string_view provider = lib::cloud_provider_id(kind);

    auto settings = services.load_settings();
    if (!settings || !provider_enabled(*settings, kind))
        return fail(fmt::format("Le fournisseur « {} » est désactivé dans les paramètres Host.", provider));
    auto key = services.provider_key(kind);
    if (!key) return fail(key.error());
    if (!*key) return fail(fmt::format("Aucune clé API configurée pour « {} ». Ajoutez-la dans l'app Host.", provider));
    const std::string& api_key = **key;
    auto client = services.build_client();
    if (!client) return fail(client.error());

    const bool openai = kind == CloudProviderKind::openai;
    const std::string& base = openai ? services.openai_base_url : services.anthropic_base_url;
    // The key never travels in clear text to anything but this machine.
    if (!is_allowed_provider_url(base))
        return fail(fmt::format("Adresse refusée pour « {} » : seule une adresse https est admise.", provider));

    http::Request request;
    request.method = "POST";
    request.url = base + std::string(openai ? kOpenAiPath : kAnthropicPath);
    request.connect_timeout = client->connect_timeout;
    request.timeout = client->timeout;
    if (openai) {
        request.headers = {{"Authorization", "Bearer " + api_key}, {"content-type", "application/json"}};
        request.body = openai_request_body(vendor_model, messages);
        OpenAiStreamReader reader(pieces, cancel);
        auto exchange = run_exchange(request, reader);
        return finish_exchange({"OpenAI", kind}, std::move(exchange), reader, api_key);
    }
    request.headers = {{"x-api-key", api_key},
                       {"anthropic-version", std::string(kAnthropicVersion)},
                       {"content-type", "application/json"}};
    request.body = anthropic_request_body(vendor_model, to_anthropic_messages(messages));
    AnthropicStreamReader reader(pieces, cancel);
    auto exchange = run_exchange(request, reader);
    return finish_exchange({"Anthropic", kind}, std::move(exchange), reader, api_key);
}

}  // namespace tolvaranix::providers
