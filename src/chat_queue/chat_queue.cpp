#include "chat_queue/chat_queue.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "activity/client_events.hpp"
#include "jobs/jobs.hpp"
#include "lib/host_status.hpp"

namespace tolvaranix::chat_queue {
namespace {

nlohmann::json id_or_null(const relay::RequestId& id) { return id ? nlohmann::json(*id) : nlohmann::json(); }

bool has_id(const relay::RequestId& id) { return id && !id->empty(); }

// A body that throws ends its session like a body that fails.
Status run_body(const SessionBody& body, const ChatQueueEntry& entry, const CancelFlag& cancel) {
    try {
        return body(entry.envelope, entry.sink, cancel);
    } catch (const std::exception& e) {
        return fail(fmt::format("Session de chat interrompue : {}", e.what()));
    } catch (...) {
        return fail("Session de chat interrompue.");
    }
}

// Calls to the services after the body never stop the session's end.
template <class F>
void quietly(F&& call) {
    try {
        call();
    } catch (...) {
    }
}

}  // namespace

ChatSessionServices ChatSessionServices::for_host(SessionBody run_relay_chat, SessionBody run_playbook) {
    ChatSessionServices s;
    s.run_relay_chat = std::move(run_relay_chat);
    s.run_playbook = std::move(run_playbook);
    s.emit_host_status = [] { lib::emit_host_status(); };
    s.has_active_jobs = [] { return jobs::has_active_jobs(); };
    s.append_client_event = [](std::string_view event, nlohmann::json details) {
        activity::append_client_event(event, std::move(details));
    };
    s.cancel_job = [](std::string_view id) { return jobs::cancel_job(id).has_value(); };
    return s;
}

// The connections watched for their end, and the sessions they report to.
struct ChatSessions::Watch {
    std::mutex mutex;  // guards: owner, watched; taken before the sessions' own
    ChatSessions* owner = nullptr;
    std::unordered_set<const void*> watched;
};

ChatSessions::ChatSessions(ChatSessionServices services, lib::HostStatusCells& status, ChatQueueLimits limits)
    : services_(std::move(services)), limits_(limits), watch_(std::make_shared<Watch>()), status_(status) {
    watch_->owner = this;
}

ChatSessions::~ChatSessions() {
    {
        std::lock_guard lock(watch_->mutex);
        watch_->owner = nullptr;
    }
    std::thread worker;
    std::deque<ChatQueueEntry> left;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        left.swap(queue_);
        queued_bytes_ = 0;
        worker = std::move(worker_);
    }
    left.clear();
    wake_.notify_all();
    if (worker.joinable()) worker.join();
}

void ChatSessions::configure(ChatSessionServices services) {
    std::lock_guard lock(services_mutex_);
    services_ = std::move(services);
}

ChatSessionServices ChatSessions::services() const {
    std::lock_guard lock(services_mutex_);
    return services_;
}

std::size_t ChatSessions::enqueue_chat_request(ChatSessionKind kind, records::WsEnvelope request,
                                               relay::RelaySink sink) {
    // What came by a connection that has ended is not looked at.
    if (sink.closed()) return 0;
    relay::RequestId id = request.request_id;
    const std::size_t bytes = relay::relay_payload_bytes(request.payload);
    const std::size_t len = push_chat_queue(ChatQueueEntry{id, kind, std::move(request), sink, bytes});
    if (len == 0) {
        if (!sink.closed()) (void)relay::send_chat_error(sink, id, relay::relay_busy_text);
        return 0;
    }
    if (len >= 2) (void)relay::send_chat_queued(sink, id, len);
    return len;
}

std::size_t ChatSessions::push_chat_queue(ChatQueueEntry entry) {
    if (entry.sink.closed()) return 0;
    watch(entry.sink);
    std::size_t len = 0;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return 0;
        if (!queue_.empty() &&
            (queue_.size() >= limits_.max_requests || queued_bytes_ + entry.bytes > limits_.max_bytes))
            return 0;
        queued_bytes_ += entry.bytes;
        queue_.push_back(std::move(entry));
        len = queue_.size();
        if (!worker_.joinable()) worker_ = std::thread([this] { worker_loop(); });
    }
    wake_.notify_all();
    return len;
}

void ChatSessions::watch(const relay::RelaySink& sink) {
    const void* id = sink.connection();
    {
        std::lock_guard lock(watch_->mutex);
        if (!watch_->watched.insert(id).second) return;
    }
    // Runs at once when the connection has ended meanwhile.
    sink.when_closed([watch = std::weak_ptr<Watch>(watch_), id] {
        const auto alive = watch.lock();
        if (!alive) return;
        std::lock_guard lock(alive->mutex);
        alive->watched.erase(id);
        if (alive->owner) alive->owner->connection_ended(id);
    });
}

void ChatSessions::connection_ended(const void* connection) {
    std::deque<ChatQueueEntry> dropped;
    {
        std::lock_guard lock(mutex_);
        for (auto it = queue_.begin(); it != queue_.end();) {
            if (it->sink.connection() != connection) {
                ++it;
                continue;
            }
            queued_bytes_ -= it->bytes;
            dropped.push_back(std::move(*it));
            it = queue_.erase(it);
        }
        if (busy_ && running_connection_ == connection && running_flag_) running_flag_->store(true);
    }
    // The requests' copies (and their sinks) go outside the lock.
    dropped.clear();
}

std::size_t ChatSessions::chat_queue_len() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

bool ChatSessions::remove_from_chat_queue(std::string_view request_id) {
    std::lock_guard lock(mutex_);
    const auto before = queue_.size();
    std::erase_if(queue_, [&](const ChatQueueEntry& e) {
        if (!e.request_id || *e.request_id != request_id) return false;
        queued_bytes_ -= e.bytes;
        return true;
    });
    return queue_.size() != before;
}

bool ChatSessions::idle() const {
    std::lock_guard lock(mutex_);
    return queue_.empty() && !busy_;
}

void ChatSessions::cancel_chat_request(const records::WsEnvelope& request) {
    const relay::RequestId& id = request.request_id;
    if (has_id(id)) {
        if (remove_from_chat_queue(*id)) {
            relay::send_cancelled_chat_done(id);
            return;
        }
        std::lock_guard lock(mutex_);
        if (const auto it = running_.find(*id); it != running_.end()) it->second->store(true);
        return;
    }
    std::lock_guard lock(mutex_);
    for (auto& [_, flag] : running_) flag->store(true);
}

void ChatSessions::handle_job_cancel(const records::WsEnvelope& request) {
    std::optional<std::string> job_id;
    if (request.payload.is_object()) {
        if (const auto it = request.payload.find("jobId"); it != request.payload.end() && it->is_string()) {
            job_id = it->get<std::string>();
        }
    }
    if (!job_id) job_id = request.request_id;
    if (!job_id) return;
    const auto cancel_job = services().cancel_job;
    if (cancel_job) (void)cancel_job(*job_id);
}

void ChatSessions::unregister_chat_cancel(const relay::RequestId& request_id, const CancelFlag& flag) {
    if (!has_id(request_id)) return;
    std::lock_guard lock(mutex_);
    if (const auto it = running_.find(*request_id); it != running_.end() && it->second == flag) running_.erase(it);
}

Status ChatSessions::send_host_status(const relay::RelaySink& sink) const {
    const auto has_active_jobs = services().has_active_jobs;
    return relay::send_host_status(sink, {.chat_queue_len = [this] { return std::uint64_t{chat_queue_len()}; },
                                          .has_active_jobs = [&] { return has_active_jobs && has_active_jobs(); }});
}

void ChatSessions::worker_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        ChatQueueEntry entry = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= entry.bytes;
        // Its connection ended before the drop reached it.
        if (entry.sink.closed()) {
            lock.unlock();
            { const ChatQueueEntry gone = std::move(entry); }
            lock.lock();
            continue;
        }
        // Popped and registered in one hold: a cancel finds it either
        // waiting or running, never in between.
        auto flag = std::make_shared<std::atomic<bool>>(false);
        if (has_id(entry.request_id)) running_[*entry.request_id] = flag;
        busy_ = true;
        running_connection_ = entry.sink.connection();
        running_flag_ = flag;
        lock.unlock();
        quietly([&] { run_chat_session(entry, flag); });
        lock.lock();
        busy_ = false;
        running_connection_ = nullptr;
        running_flag_.reset();
        // A session that ended abnormally may have left its flag behind.
        if (has_id(entry.request_id)) {
            if (const auto it = running_.find(*entry.request_id); it != running_.end() && it->second == flag) {
                running_.erase(it);
            }
        }
    }
}

void ChatSessions::run_chat_session(const ChatQueueEntry& entry, const CancelFlag& cancel) {
    const ChatSessionServices s = services();
    const bool chat = entry.kind == ChatSessionKind::chat;
    const relay::RequestId& id = entry.request_id;
    const auto emit = [&] {
        if (s.emit_host_status) quietly(s.emit_host_status);
    };
    const auto log = [&](std::string_view event, nlohmann::json details) {
        if (s.append_client_event) quietly([&] { s.append_client_event(event, std::move(details)); });
    };
    const auto host_status = [&] { quietly([&] { (void)send_host_status(entry.sink); }); };

    // Lowered exactly once, however the steps below end.
    struct Active {
        ChatSessions& owner;
        const relay::RequestId& id;
        const CancelFlag& cancel;
        std::function<void()> emit;
        bool ended = false;
        void end() {
            if (ended) return;
            ended = true;
            owner.unregister_chat_cancel(id, cancel);
            owner.status_.remove_active_session();
            emit();
        }
        ~Active() { end(); }
    };
    status_.add_active_session();
    Active active{*this, id, cancel, emit};
    emit();

    if (chat) log("chat.session_started", nlohmann::json{{"requestId", id_or_null(id)}});
    host_status();

    const Status outcome = run_body(chat ? s.run_relay_chat : s.run_playbook, entry, cancel);
    if (!outcome) {
        quietly([&] { (void)relay::send_chat_error(entry.sink, id, outcome.error()); });
        if (chat) log("chat.error", nlohmann::json{{"message", outcome.error()}, {"requestId", id_or_null(id)}});
    } else if (!chat) {
        quietly([&] { (void)relay::send_chat_done(entry.sink, id); });
    }

    active.end();
    if (chat) log("chat.session_ended", nlohmann::json{{"requestId", id_or_null(id)}});
    host_status();
}

namespace {

// Installed by main() through chat_turn::install_host_chat_bodies(), before the
// relay handlers that enqueue requests; never destroyed.
std::atomic<ChatSessions*> installed_sessions{nullptr};
std::mutex install_mutex;

}  // namespace

void install_host_chat_sessions(ChatSessionServices services) {
    std::lock_guard lock(install_mutex);
    if (auto* sessions = installed_sessions.load()) return sessions->configure(std::move(services));
    installed_sessions.store(new ChatSessions(std::move(services)));
}

ChatSessions& host_chat_sessions() {
    auto* sessions = installed_sessions.load();
    if (!sessions) {
        std::fputs("chat_queue: host_chat_sessions() used before install_host_chat_sessions()\n", stderr);
        std::abort();
    }
    return *sessions;
}

std::size_t enqueue_chat_request(ChatSessionKind kind, records::WsEnvelope request, relay::RelaySink sink) {
    return host_chat_sessions().enqueue_chat_request(kind, std::move(request), std::move(sink));
}
void cancel_chat_request(const records::WsEnvelope& request) { host_chat_sessions().cancel_chat_request(request); }
void handle_job_cancel(const records::WsEnvelope& request) { host_chat_sessions().handle_job_cancel(request); }
// Nothing can wait before the sessions are installed.
std::size_t chat_queue_len() {
    auto* sessions = installed_sessions.load();
    return sessions ? sessions->chat_queue_len() : 0;
}

}  // namespace tolvaranix::chat_queue
