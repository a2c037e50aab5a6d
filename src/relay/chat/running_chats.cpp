#include "relay/chat/running_chats.hpp"

#include <map>
#include <mutex>

namespace tolvaranix::relay {
namespace {

struct RunningChats {
    std::mutex mutex;  // guards: flags
    std::map<std::string, CancelFlag, std::less<>> flags;
};

RunningChats& running() {
    static RunningChats r;
    return r;
}

std::atomic<std::uint32_t>& session_counter() {
    static std::atomic<std::uint32_t> n{0};
    return n;
}

bool registrable(const RequestId& id) { return id && !id->empty(); }

}  // namespace

CancelFlag register_chat_cancel(const RequestId& request_id) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    if (registrable(request_id)) {
        std::lock_guard lock(running().mutex);
        running().flags[*request_id] = flag;
    }
    return flag;
}

void unregister_chat_cancel(const RequestId& request_id) {
    if (!registrable(request_id)) return;
    std::lock_guard lock(running().mutex);
    running().flags.erase(*request_id);
}

bool cancel_running_chat(std::string_view request_id) {
    std::lock_guard lock(running().mutex);
    const auto it = running().flags.find(request_id);
    if (it == running().flags.end()) return false;
    it->second->store(true);
    return true;
}

void cancel_all_running_chats() {
    std::lock_guard lock(running().mutex);
    for (auto& [id, flag] : running().flags) flag->store(true);
}

void begin_chat_session() { session_counter().fetch_add(1); }

void end_chat_session() {
    auto& n = session_counter();
    std::uint32_t v = n.load();
    while (v > 0 && !n.compare_exchange_weak(v, v - 1)) {
    }
}

std::uint32_t active_chat_sessions() { return session_counter().load(); }

}  // namespace tolvaranix::relay
