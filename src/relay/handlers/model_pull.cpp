#include "relay/handlers/model_pull.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "relay/handlers/payload.hpp"

namespace tolvaranix::relay_handlers {

namespace {

// The records of one pull on their way to the relay.
class ProgressChannel {
public:
    void push(ollama::OllamaProgress progress) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            queue_.push_back(std::move(progress));
        }
        ready_.notify_one();
    }
    // The pull has ended: `result` is none when it gave none.
    void close(std::optional<Status> result) {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            result_ = std::move(result);
        }
        ready_.notify_one();
    }
    // The records waiting, in order, after at most `limit`; empty with
    // `drained` set once the channel is closed and drained.
    std::deque<ollama::OllamaProgress> take(std::chrono::milliseconds limit, bool& drained) {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, limit, [&] { return closed_ || !queue_.empty(); });
        drained = closed_ && queue_.empty();
        return std::exchange(queue_, {});
    }
    std::optional<Status> result() {
        std::lock_guard lock(mutex_);
        return result_;
    }

private:
    std::mutex mutex_;  // guards: queue_, closed_, result_
    std::condition_variable ready_;
    std::deque<ollama::OllamaProgress> queue_;
    bool closed_ = false;
    std::optional<Status> result_;
};

// How often a pull looks whether its session has ended.
constexpr std::chrono::milliseconds kSessionCheck{50};

template <class T>
nlohmann::json or_null(const std::optional<T>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json model_pull_progress_payload(const ollama::OllamaProgress& p) {
    return nlohmann::json{{"bytesDownloaded", or_null(p.bytes_downloaded)},
                          {"bytesTotal", or_null(p.bytes_total)},
                          {"message", p.message},
                          {"model", or_null(p.current_model)},
                          {"percent", or_null(p.percent)}};
}

void handle_model_pull(const records::WsEnvelope& request, const relay::RelaySink& sink,
                       const ToolHandlerServices& services) {
    const auto given = payload_text(request.payload, "model");
    if (!given || given->empty()) {
        (void)reply_error(request, sink, "model.pull.error", "Modèle requis");
        return;
    }
    const std::string model(*given);
    const auto& pull = services.model_pull;
    // A server that cannot start makes the pull fail with its own text.
    if (pull.start_model_server) (void)pull.start_model_server();

    auto channel = std::make_shared<ProgressChannel>();
    const auto callback = std::make_shared<const std::function<void(ollama::OllamaProgress)>>(
        [channel](ollama::OllamaProgress p) { channel->push(std::move(p)); });
    // Requested once the session has ended: its pull stops, as its uploads do.
    std::stop_source session_ended;
    std::jthread puller;  // joined on every way out
    try {
        puller = std::jthread([&pull, &model, channel, callback, stop = session_ended.get_token()] {
            std::optional<Status> result;
            try {
                if (pull.pull) result = pull.pull(model, callback, stop);
            } catch (const std::exception& e) {
                fmt::print(stderr, "Téléchargement du modèle {} interrompu : {}\n", model, e.what());
            } catch (...) {
                fmt::print(stderr, "Téléchargement du modèle {} interrompu\n", model);
            }
            channel->close(std::move(result));
        });
    } catch (const std::system_error& e) {
        fmt::print(stderr, "Téléchargement du modèle {} impossible à lancer : {}\n", model, e.what());
        channel->close(std::nullopt);
    }

    for (bool drained = false; !drained;) {
        auto records = channel->take(kSessionCheck, drained);
        if (sink.closed()) session_ended.request_stop();
        for (const auto& p : records) (void)reply(request, sink, "model.pull.progress", model_pull_progress_payload(p));
    }
    if (puller.joinable()) puller.join();

    const auto result = channel->result();
    if (!result) {
        (void)reply_error(request, sink, "model.pull.error",
                          fmt::format("Le téléchargement du modèle {} s'est arrêté sans résultat.", model));
    } else if (!*result) {
        (void)reply_error(request, sink, "model.pull.error", result->error());
    } else {
        (void)reply(request, sink, "model.pull.done", nlohmann::json{{"model", model}});
    }
}

}  // namespace tolvaranix::relay_handlers
