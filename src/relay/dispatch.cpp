#include "relay/dispatch.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/nlohmann_json.hpp"

#include "lib/host_status.hpp"

namespace tolvaranix::relay {

namespace {

using T = RelayRequestType;

struct TypeRow {
    std::string_view text;
    RelayLane lane;
    bool in_place;
};

// The error type of each lane's family, in lane order.
constexpr std::array<std::string_view, relay_lane_count> lane_error_types = {
    "model.pull.error", "context.error", "context.error",     "terminal.error", "pr.review.error",
    "project.error",    "inline_edit.error", "patch.error",   "history.error",  "memory.error",
    "memory.error",     "job.error",     "mcp.error",
};

// In enum order.
constexpr std::array<TypeRow, relay_request_type_count> type_rows = {{
    {"model.pull", RelayLane::model_pull, false},
    {"context.list", RelayLane::context, false},
    {"context.create", RelayLane::context, false},
    {"context.delete", RelayLane::context, false},
    {"context.status", RelayLane::context, false},
    {"context.upload", RelayLane::upload, false},
    {"context.chunks", RelayLane::context, false},
    {"terminal.exec", RelayLane::terminal, false},
    {"pr.review", RelayLane::review, false},
    {"project.list", RelayLane::project, false},
    {"project.open", RelayLane::project, false},
    {"inline_edit.preview", RelayLane::inline_edit, false},
    {"inline_edit.apply", RelayLane::inline_edit, false},
    {"patch.preview", RelayLane::patch, false},
    {"patch.apply", RelayLane::patch, false},
    {"history.list", RelayLane::history, false},
    {"history.get", RelayLane::history, false},
    {"history.save", RelayLane::history, false},
    {"history.delete", RelayLane::history, false},
    {"history.fork", RelayLane::history, false},
    {"history.branches", RelayLane::history, false},
    {"memory.list", RelayLane::memory, false},
    {"memory.add", RelayLane::memory, false},
    {"memory.delete", RelayLane::memory, false},
    {"memory.setEnabled", RelayLane::memory, false},
    {"playbook.list", RelayLane::playbook, false},
    {"job.start", RelayLane::job, false},
    {"job.list", RelayLane::job, false},
    {"mcp.list", RelayLane::mcp, false},
    {"mcp.tools", RelayLane::mcp, false},
    {"mcp.call", RelayLane::mcp, false},
    // Handled in place: their lane is never used.
    {"chat.start", RelayLane::context, true},
    {"playbook.run", RelayLane::context, true},
    {"chat.cancel", RelayLane::context, true},
    {"job.cancel", RelayLane::context, true},
    {"relay.web_clients", RelayLane::context, true},
}};

constexpr std::size_t index_of(T type) { return static_cast<std::size_t>(type); }

}  // namespace

std::string_view relay_request_type_text(RelayRequestType type) { return type_rows[index_of(type)].text; }

namespace {

constexpr std::size_t longest_type = 19;

// The rows of each type size, in enum order: a request's type is compared
// only with the few of its own size.
struct RowsBySize {
    std::array<std::array<std::uint8_t, relay_request_type_count>, longest_type + 1> rows{};
    std::array<std::uint8_t, longest_type + 1> count{};
};

constexpr RowsBySize rows_by_size() {
    RowsBySize out;
    for (std::size_t i = 0; i < type_rows.size(); ++i) {
        const std::size_t size = type_rows[i].text.size();
        out.rows[size][out.count[size]++] = static_cast<std::uint8_t>(i);
    }
    return out;
}

constexpr RowsBySize by_size = rows_by_size();
static_assert(
    [] {
        for (const auto& row : type_rows)
            if (row.text.size() > longest_type) return false;
        return true;
    }(),
    "longest_type covers every request type");

}  // namespace

std::optional<RelayRequestType> match_relay_request_type(std::string_view type) {
    if (type.size() > longest_type) return std::nullopt;
    // The last byte tells most rows of the same size apart before any
    // comparison of the whole text.
    const auto& rows = by_size.rows[type.size()];
    for (std::size_t k = 0; k < by_size.count[type.size()]; ++k) {
        const std::string_view row = type_rows[rows[k]].text;
        if (row.back() == type.back() && row == type) return static_cast<RelayRequestType>(rows[k]);
    }
    return std::nullopt;
}

bool runs_in_place(RelayRequestType type) { return type_rows[index_of(type)].in_place; }

std::string_view relay_error_type(RelayRequestType type) {
    const auto& row = type_rows[index_of(type)];
    return row.in_place ? std::string_view() : lane_error_types[static_cast<std::size_t>(row.lane)];
}

RelayLane relay_lane_of(RelayRequestType type) { return type_rows[index_of(type)].lane; }

// ---- handler pool ----

struct RelayHandlerPool::Lane {
    struct Task {
        std::function<void()> run;
        RelayTaskTag tag;
    };
    std::size_t cap = 1;
    std::chrono::milliseconds idle_exit{30000};
    std::size_t max_queued = 1;
    std::size_t max_bytes = 0;
    std::size_t pool_max_bytes = 0;
    // Bytes waiting in every lane of the pool.
    std::shared_ptr<std::atomic<std::size_t>> pool_bytes;
    std::mutex mutex;  // guards: queue, queued_bytes, threads, idle, stopping
    std::condition_variable wake;
    std::condition_variable ended;
    std::deque<Task> queue;
    std::size_t queued_bytes = 0;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool stopping = false;

    // With the lane's lock held.
    void forget(const RelayTaskTag& tag) {
        queued_bytes -= tag.bytes;
        pool_bytes->fetch_sub(tag.bytes);
    }
};

namespace {

// A template, so that a handler run in place costs no std::function (whose
// captures would not fit its inline storage).
template <class Task>
void run_task(Task&& task) {
    try {
        task();
    } catch (const std::exception& e) {
        fmt::print(stderr, "Gestionnaire de requête relais interrompu : {}\n", e.what());
    } catch (...) {
        fmt::print(stderr, "Gestionnaire de requête relais interrompu\n");
    }
}

// One thread of a lane: takes work until the lane stops or stays idle too long.
void lane_loop(std::shared_ptr<RelayHandlerPool::Lane> lane) {
    std::unique_lock lock(lane->mutex);
    for (;;) {
        if (lane->stopping) break;
        if (lane->queue.empty()) {
            ++lane->idle;
            const bool woke = lane->wake.wait_for(lock, lane->idle_exit,
                                                  [&] { return lane->stopping || !lane->queue.empty(); });
            --lane->idle;
            if (!woke) break;
            continue;
        }
        auto task = std::move(lane->queue.front());
        lane->queue.pop_front();
        lane->forget(task.tag);
        lock.unlock();
        run_task(task.run);
        task.run = nullptr;  // the request's copies are released before the next wait
        lock.lock();
    }
    --lane->threads;
    lane->ended.notify_all();
}

}  // namespace

RelayHandlerPool::RelayHandlerPool(RelayPoolLimits limits) {
    auto pool_bytes = std::make_shared<std::atomic<std::size_t>>(0);
    for (std::size_t i = 0; i < lanes_.size(); ++i) {
        lanes_[i] = std::make_shared<Lane>();
        lanes_[i]->cap = std::max<std::size_t>(1, limits.threads[i]);
        lanes_[i]->idle_exit = limits.idle_exit;
        lanes_[i]->max_queued = std::max<std::size_t>(1, limits.lane_queued_requests);
        lanes_[i]->max_bytes = limits.lane_queued_bytes;
        lanes_[i]->pool_max_bytes = limits.pool_queued_bytes;
        lanes_[i]->pool_bytes = pool_bytes;
    }
}

RelayHandlerPool::~RelayHandlerPool() {
    for (auto& lane : lanes_) {
        std::deque<Lane::Task> left;
        std::unique_lock lock(lane->mutex);
        lane->stopping = true;
        left.swap(lane->queue);
        for (const auto& t : left) lane->forget(t.tag);
        lane->wake.notify_all();
        lane->ended.wait(lock, [&] { return lane->threads == 0; });
    }
}

bool RelayHandlerPool::post(RelayLane lane_id, std::function<void()> task, RelayTaskTag tag) {
    const auto& lane = lanes_[static_cast<std::size_t>(lane_id)];
    bool start_thread = false;
    {
        std::lock_guard lock(lane->mutex);
        if (lane->stopping) return false;
        if (!lane->queue.empty()) {
            // Room in requests and bytes, in the lane and in the whole pool.
            if (lane->queue.size() >= lane->max_queued || lane->queued_bytes + tag.bytes > lane->max_bytes)
                return false;
            if (lane->pool_bytes->fetch_add(tag.bytes) + tag.bytes > lane->pool_max_bytes) {
                lane->pool_bytes->fetch_sub(tag.bytes);
                return false;
            }
        } else {
            lane->pool_bytes->fetch_add(tag.bytes);
        }
        lane->queued_bytes += tag.bytes;
        lane->queue.push_back({std::move(task), tag});
        if (lane->queue.size() > lane->idle && lane->threads < lane->cap) {
            ++lane->threads;
            start_thread = true;
        }
    }
    if (start_thread) {
        try {
            std::thread(lane_loop, lane).detach();
        } catch (const std::system_error& e) {
            // The queued task waits for a thread of the lane that is still alive.
            std::lock_guard lock(lane->mutex);
            --lane->threads;
            lane->ended.notify_all();
            fmt::print(stderr, "Fil de requêtes relais impossible à créer : {}\n", e.what());
        }
        return true;
    }
    lane->wake.notify_one();
    return true;
}

void RelayHandlerPool::drop_session(const void* session) {
    if (session == nullptr) return;
    for (auto& lane : lanes_) {
        std::deque<Lane::Task> dropped;
        {
            std::lock_guard lock(lane->mutex);
            for (auto it = lane->queue.begin(); it != lane->queue.end();) {
                if (it->tag.session != session) {
                    ++it;
                    continue;
                }
                lane->forget(it->tag);
                dropped.push_back(std::move(*it));
                it = lane->queue.erase(it);
            }
        }
        // The requests' copies go outside the lane's lock.
        dropped.clear();
    }
}

// ---- dispatcher ----

struct RelayDispatcher::Entry {
    RelayHandler run;
    RelayHandlerPlace place = RelayHandlerPlace::lane;
};

// Every entry ever set lives as long as the table (set_handler is called a
// handful of times, by the wiring), so a dispatch reads the current one with
// one atomic load: no lock, no count. The table outlives the pool, whose
// tasks hold entries too.
struct RelayDispatcher::Table {
    std::mutex mutex;  // guards: owned
    std::vector<std::unique_ptr<const Entry>> owned;
    std::array<std::atomic<const Entry*>, relay_request_type_count> entries{};
};

// The connections whose end drops their waiting requests. Shared with those
// connections' end callbacks, which may come after the dispatcher is gone.
struct RelayDispatcher::Sessions {
    std::mutex mutex;  // guards: pool, watched
    RelayHandlerPool* pool = nullptr;
    std::unordered_set<const void*> watched;
};

RelayDispatcher::RelayDispatcher(RelayDispatchOptions options)
    : table_(std::make_unique<Table>()),
      flags_(options.flags ? *options.flags : state()),
      emit_host_status_(options.emit_host_status ? std::move(options.emit_host_status)
                                                 : std::function<void()>([] { lib::emit_host_status(); })),
      pool_(options.limits),
      sessions_(std::make_shared<Sessions>()) {
    sessions_->pool = &pool_;
}

// The pool goes first (members end in reverse order): its handlers may still
// look at nothing here, but they ran with their own handler copy.
RelayDispatcher::~RelayDispatcher() {
    std::lock_guard lock(sessions_->mutex);
    sessions_->pool = nullptr;
}

void RelayDispatcher::set_handler(RelayRequestType type, RelayHandler handler, RelayHandlerPlace place) {
    const Entry* entry = nullptr;
    std::lock_guard lock(table_->mutex);
    if (handler) {
        table_->owned.push_back(std::make_unique<const Entry>(Entry{std::move(handler), place}));
        entry = table_->owned.back().get();
    }
    table_->entries[index_of(type)].store(entry, std::memory_order_release);
}

const RelayDispatcher::Entry* RelayDispatcher::handler(RelayRequestType type) const {
    return table_->entries[index_of(type)].load(std::memory_order_acquire);
}

void RelayDispatcher::watch(const RelaySink& sink) {
    const void* id = sink.connection();
    {
        std::lock_guard lock(sessions_->mutex);
        if (!sessions_->watched.insert(id).second) return;
    }
    sink.when_closed([sessions = std::weak_ptr<Sessions>(sessions_), id] {
        const auto alive = sessions.lock();
        if (!alive) return;
        std::lock_guard lock(alive->mutex);
        alive->watched.erase(id);
        if (alive->pool) alive->pool->drop_session(id);
    });
}

void RelayDispatcher::dispatch(records::WsEnvelope envelope, RelaySink sink) {
    const auto type = match_relay_request_type(envelope.type);
    if (!type) return;
    // What came by a connection that has ended is not looked at.
    if (sink.closed()) return;
    if (*type == T::relay_web_clients) {
        set_web_clients(envelope.payload);
        return;
    }
    const Entry* handler = this->handler(*type);
    if (!handler) {
        fmt::print(stderr, "Requête relais sans gestionnaire sur ce host : {}\n", relay_request_type_text(*type));
        return;
    }
    if (runs_in_place(*type) || handler->place == RelayHandlerPlace::dispatch_thread) {
        run_task([&] { handler->run(std::move(envelope), std::move(sink)); });
        return;
    }
    watch(sink);
    const RelayTaskTag tag{sink.connection(), relay_payload_bytes(envelope.payload)};
    RequestId request_id = envelope.request_id;
    RelaySink reply_sink = sink;
    const bool queued = pool_.post(
        relay_lane_of(*type),
        [handler, envelope = std::move(envelope), sink = std::move(sink)]() mutable {
            // The connection ended while it waited.
            if (sink.closed()) return;
            handler->run(std::move(envelope), std::move(sink));
        },
        tag);
    if (!queued)
        (void)send_relay_envelope(reply_sink, relay_error_type(*type),
                                  nlohmann::json{{"message", relay_busy_text}}, request_id);
}

std::uint32_t read_web_clients_count(const nlohmann::json& payload) {
    if (!payload.is_object()) return 0;
    const auto it = payload.find("count");
    if (it == payload.end()) return 0;
    if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
    if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        return v < 0 ? 0 : static_cast<std::uint32_t>(static_cast<std::uint64_t>(v));
    }
    return 0;
}

void RelayDispatcher::set_web_clients(const nlohmann::json& payload) {
    flags_.web_viewers.store(read_web_clients_count(payload));
    emit_host_status_();
}

RelayDispatcher& host_relay_dispatcher() {
    // Made when main() installs the relay handlers on it
    // (relay_handlers::install_host_relay_handlers()), before any session starts.
    static RelayDispatcher* dispatcher = new RelayDispatcher();
    return *dispatcher;
}

void dispatch_relay_request(records::WsEnvelope envelope, RelaySink sink) {
    host_relay_dispatcher().dispatch(std::move(envelope), std::move(sink));
}

}  // namespace tolvaranix::relay
