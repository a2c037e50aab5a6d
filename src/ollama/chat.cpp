/*
 * Sends chat and embedding requests to the model server and turns failures into French text for
 * the user. A streamed chat runs its transfer on a worker thread, which fills a buffer in a shared
 * state while the caller empties it through next_chunk; one mutex and one condition variable serve
 * both sides. The opener returns a stream only once a 2xx status is in, and otherwise joins the
 * worker and returns the error. The non-streamed chat and the embedding call run on the caller's
 * thread and touch none of that state.
 */
#include "ollama/chat.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/http/client.hpp"
#include "base/nlohmann_json.hpp"
#include "base/json/writer.hpp"
#include "base/unicode.hpp"
#include "ollama/stream_line_limit.hpp"
#include "records/model_server.hpp"

namespace tolvaranix::ollama {

namespace {

constexpr std::string_view kUnreachable = "Impossible de joindre Ollama sur ce PC. Vérifiez qu'il est démarré.";
// Used while no status has arrived yet; once the answer has begun, and for the non-streamed chat,
// a time-out gives kSlowStream instead.
constexpr std::string_view kSlowHead = "Ollama met trop de temps à répondre. Le modèle charge peut-être encore en mémoire.";
constexpr std::string_view kSlowStream = "Ollama met trop de temps à répondre.";
// An error body is kept to its first bytes only.
constexpr std::size_t kMaxErrorBody = 64 * 1024;

// Why an embedding answer could not be read, in French with the address it
// came from: the JSON reader's words are English and never reach the page.
std::string unreadable_embedding_text(std::string_view url, std::string_view body) {
    try {
        // The body is parsed again only to learn where it breaks; the parsed value itself is not
        // used.
        const auto parsed = nlohmann::json::parse(body);
        static_cast<void>(parsed);
    } catch (const nlohmann::json::parse_error& e) {
        // The parser counts bytes from 1 and reports one past the end when input runs out: the 5
        // bytes {"a": fail at byte 6, and 6 > 5 means a cut answer. A position inside the body
        // means a bad character there.
        if (e.byte > body.size())
            return fmt::format("Échec embedding : la réponse de {} est coupée au milieu de son JSON (après {} octets).",
                               url, body.size());
        return fmt::format("Échec embedding : la réponse de {} n'est pas du JSON lisible (octet {}).", url, e.byte);
    } catch (const std::exception&) {
    }
    // Reached when the body is valid JSON but does not have the shape the embedding reader wants.
    return fmt::format("Échec embedding : la réponse de {} n'est pas celle attendue (une seule liste \"embedding\" "
                       "de nombres).",
                       url);
}

http::Request json_post(const OllamaClient& client, std::string_view path, std::string body) {
    http::Request r = client.request("POST", path, std::move(body));
    // This assignment replaces the whole header list; it does not add to it.
    r.headers = {{"Content-Type", "application/json"}};
    return r;
}

}  // namespace

namespace detail {

Error transport_text(const Error& error, std::string_view timeout_text) {
    if (error.is(ErrorKind::unreachable)) return Error(error.kind(), std::string(kUnreachable));
    if (error.is(ErrorKind::timed_out)) return Error(error.kind(), std::string(timeout_text));
    return error;
}

}  // namespace detail

std::string server_error_text(long status, std::string_view body) {
    if (body.size() > kMaxErrorBody) {
        // body[end] is the first byte dropped. While it is a UTF-8 continuation byte the cut moves
        // back, so no character is split: a three-byte character starting at 65,535 puts a
        // continuation byte at 65,536, end becomes 65,535 and the whole character goes. The size
        // test above keeps body[end] in range.
        std::size_t end = kMaxErrorBody;
        while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
        return fmt::format("Ollama a renvoyé une erreur ({}) : {}…", http::status_line(status), body.substr(0, end));
    }
    return fmt::format("Ollama a renvoyé une erreur ({}) : {}", http::status_line(status), body);
}

std::string model_not_installed_text(std::string_view model) {
    return fmt::format("Le modèle « {} » n'est pas installé sur ce PC. Téléchargez-le depuis le gestionnaire de modèles.",
                       model);
}

namespace {
nlohmann::json chat_body_value(std::string_view model, const std::vector<nlohmann::json>& messages, bool stream) {
    nlohmann::json body = nlohmann::json::object();
    body["keep_alive"] = "10m";
    // Set before the loop so that an empty message list is sent as [] and the key is not left out.
    body["messages"] = nlohmann::json::array();
    for (const auto& m : messages) body["messages"].push_back(m);
    body["model"] = std::string(model);
    body["stream"] = stream;
    return body;
}
}  // namespace

std::string chat_request_body(std::string_view model, const std::vector<nlohmann::json>& messages, bool stream) {
    return json::write_value(chat_body_value(model, messages, stream));
}

std::string thinking_request_body(std::string_view model, const std::vector<nlohmann::json>& messages) {
    nlohmann::json body = chat_body_value(model, messages, true);
    body["think"] = true;
    return json::write_value(body);
}

std::string embed_request_body(std::string_view model, std::string_view prompt) {
    // A braced list of pairs that each start with a string is built by nlohmann as an object, not
    // as an array.
    nlohmann::json body = {{"model", std::string(model)}, {"prompt", std::string(prompt)}};
    return json::write_value(body);
}

// ---- the streamed answer ----

struct ChatStream::State {
    // Guards every field below except cancel, which is atomic, and worker, which only the opening
    // or owning side touches.
    std::mutex mutex;
    std::condition_variable cv;
    bool head = false;
    long status = 0;
    std::string buffer;     // bytes received and not yet handed out
    // Set last by the worker, under the same lock as error, so whoever sees it true also sees the
    // final error and buffer.
    bool done = false;
    std::optional<Error> error;   // transport failure, as the client worded it
    bool error_body_cut = false;  // an error body past kMaxErrorBody, not read further
    // Atomic because the request holds a pointer to it and the sink reads it before taking the
    // lock.
    std::atomic<bool> cancel{false};
    std::thread worker;
};

ChatStream::ChatStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
// A moved-from stream has a null state: its destructor does nothing and next_chunk reports the
// end.
ChatStream::ChatStream(ChatStream&&) noexcept = default;

ChatStream::~ChatStream() {
    if (!state_) return;
    {
        // Under the lock: the body's reader may be about to wait for room.
        std::lock_guard lock(state_->mutex);
        state_->cancel = true;
    }
    state_->cv.notify_all();
    // Blocks until the transfer has returned. A std::thread destroyed while still joinable would
    // end the program.
    if (state_->worker.joinable()) state_->worker.join();
}

Result<std::optional<std::string>> ChatStream::next_chunk() {
    if (!state_) return std::optional<std::string>{};
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    s.cv.wait(lock, [&] { return !s.buffer.empty() || s.done; });
    // Buffered bytes go out before any error. If 300 bytes arrive and the transfer then times out,
    // the first call returns the 300 bytes, the second fails, and later calls report the end.
    if (!s.buffer.empty()) {
        // The worker cannot take the mutex until this function returns, so it finds the buffer
        // already emptied.
        s.cv.notify_all();  // room for the reader of the body
        return std::optional<std::string>(std::exchange(s.buffer, {}));
    }
    if (s.error) {
        Error e = std::exchange(*s.error, {});
        s.error.reset();
        return fail(detail::transport_text(e, kSlowStream));
    }
    return std::optional<std::string>{};
}

namespace {

Result<ChatStream> open_chat_stream(OllamaRuntime& rt, std::string_view model, std::string_view path,
                                    std::string body) {
    if (!rt.is_model_installed(model)) return fail(model_not_installed_text(model));
    auto client = rt.build_ollama_client();
    if (!client) return fail(client.error());

    auto state = std::make_shared<ChatStream::State>();
    http::Request request = json_post(*client, path, std::move(body));
    // The pointer stays valid for the whole transfer because the worker's lambda owns a reference
    // to the state.
    request.cancel = &state->cancel;
    // The worker holds the state alive; the stream joins it when dropped.
    state->worker = std::thread([state, request = std::move(request)] {
        auto head = [&](long status, const std::vector<http::Header>&) {
            std::lock_guard lock(state->mutex);
            state->head = true;
            state->status = status;
            state->cv.notify_all();
        };
        auto sink = [&](long status, std::string_view bytes) {
            if (state->cancel) return false;
            std::unique_lock lock(state->mutex);
            // An error body does not wait for room as a good answer does: the opener reads nothing
            // until done is set, so the cap bounds it instead.
            if (status < 200 || status > 299) {
                // One byte past the cap tells a cut body from a whole one.
                const std::size_t keep = kMaxErrorBody + 1;
                // Appends only what still fits. With 65,000 bytes held and a piece of 4,096, keep
                // is 65,537, so 537 bytes are added; the size then exceeds 65,536 and the transfer
                // is stopped as cut.
                state->buffer.append(bytes.substr(0, keep - std::min(state->buffer.size(), keep)));
                if (state->buffer.size() <= kMaxErrorBody) return true;
                state->error_body_cut = true;
                return false;
            }
            // A reader that falls behind holds the transfer back: what waits
            // here never grows much past one whole line.
            state->cv.wait(lock, [&] { return state->buffer.size() <= max_stream_line_bytes || state->cancel; });
            // The wait also ends on cancel, so it is tested again before anything is stored.
            if (state->cancel) return false;
            // The limit is checked against what was already waiting, so a piece goes in whole and
            // may carry the buffer past it by that piece's length. A piece larger than the limit
            // therefore cannot block forever.
            state->buffer.append(bytes);
            state->cv.notify_all();
            return true;
        };
        auto result = http::send_streaming(request, head, sink);
        std::lock_guard lock(state->mutex);
        if (!result) state->error = result.error();
        state->done = true;
        state->cv.notify_all();
    });

    std::unique_lock lock(state->mutex);
    // done without head means the transfer ended before any status came.
    state->cv.wait(lock, [&] { return state->head || state->done; });
    if (!state->head) {
        const Error error = state->error.value_or(Error("Réponse incomplète"));
        lock.unlock();
        // No ChatStream exists yet to join the worker in its destructor, so each failing path from
        // here joins it itself.
        state->worker.join();
        return fail(detail::transport_text(error, kSlowHead));
    }
    if (state->status < 200 || state->status > 299) {
        // The error body is small: wait for its end. A failure to read it leaves it empty.
        state->cv.wait(lock, [&] { return state->done; });
        // A stop at the cap is deliberate, so the bytes kept are still shown even if the client
        // reports it as an error.
        const std::string body = state->error && !state->error_body_cut ? std::string() : state->buffer;
        const long status = state->status;
        lock.unlock();
        state->worker.join();
        return fail(server_error_text(status, body));
    }
    // The worker may still be receiving; from here the returned stream is what cancels and joins
    // it.
    lock.unlock();
    return ChatStream(std::move(state));
}

}  // namespace

Result<ChatStream> ollama_chat_stream(OllamaRuntime& rt, std::string_view model,
                                      const std::vector<nlohmann::json>& messages) {
    return open_chat_stream(rt, model, kChatPath, chat_request_body(model, messages, true));
}

Result<ChatStream> ollama_chat_stream_thinking(OllamaRuntime& rt, std::string_view model,
                                               const std::vector<nlohmann::json>& messages) {
    return open_chat_stream(rt, model, kNativeChatPath, thinking_request_body(model, messages));
}

Result<std::string> ollama_chat(OllamaRuntime& rt, std::string_view model, const std::vector<nlohmann::json>& messages) {
    if (!rt.is_model_installed(model)) return fail(model_not_installed_text(model));
    auto client = rt.build_ollama_client();
    if (!client) return fail(client.error());
    http::Request request = json_post(*client, kChatPath, chat_request_body(model, messages, false));
    // One byte past the cap tells a cut body from a whole one; nothing more is read.
    request.error_body_limit = kMaxErrorBody + 1;
    auto response = http::send(request);
    if (!response) return fail(detail::transport_text(response.error(), kSlowStream));
    if (!response->ok()) return fail(server_error_text(response->status, response->body));

    // With exceptions turned off, invalid JSON comes back as a discarded value.
    const nlohmann::json answer = nlohmann::json::parse(response->body, nullptr, false);
    if (answer.is_discarded()) return fail(fmt::format("Réponse JSON invalide : POST {}{}", client->base_url, kChatPath));
    // A view into answer, copied only at the return, so answer must outlive it. JSON of another
    // shape leaves it empty and ends in the empty-answer error.
    std::string_view text;
    if (answer.is_object()) {
        const auto choices = answer.find("choices");
        if (choices != answer.end() && choices->is_array() && !choices->empty()) {
            const auto& first = (*choices)[0];
            if (first.is_object()) {
                const auto message = first.find("message");
                if (message != first.end() && message->is_object()) {
                    const auto content = message->find("content");
                    // get_ref yields a reference to the stored string; a copy taken here would
                    // leave the view dangling.
                    if (content != message->end() && content->is_string()) text = content->get_ref<const std::string&>();
                }
            }
        }
    }
    text = base::trim_ws(text);
    if (text.empty()) return fail("Réponse vide du modèle.");
    return std::string(text);
}

Result<std::vector<float>> ollama_embed(OllamaRuntime& rt, std::string_view model, std::string_view prompt,
                                        std::chrono::milliseconds timeout) {
    // Only the address of the runtime's client; the embedding call carries its own limit.
    const std::string url = rt.environment().base_url + std::string(kEmbeddingsPath);
    http::Request request = http::post(url, embed_request_body(model, prompt), {{"Content-Type", "application/json"}});
    request.timeout = timeout;
    request.error_body_limit = kMaxErrorBody + 1;
    auto response = http::send(request);
    // Transport errors keep the client's own wording here, unlike in the chat calls.
    if (!response) return fail(response.error());
    if (!response->ok()) {
        std::string_view body = response->body;
        if (body.size() <= kMaxErrorBody) return fail(fmt::format("Échec embedding : {}", body));
        // The same cut on a character boundary as in server_error_text, but this message leaves
        // out the status.
        std::size_t end = kMaxErrorBody;
        while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
        return fail(fmt::format("Échec embedding : {}…", body.substr(0, end)));
    }
    auto decoded = records::read_embed_response(response->body);
    if (!decoded) return fail(unreadable_embedding_text(url, response->body));
    // The explicit move is needed: a member reached through decoded would otherwise be copied.
    return std::move(decoded->embedding);
}

}  // namespace tolvaranix::ollama
