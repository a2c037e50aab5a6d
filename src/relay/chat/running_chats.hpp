// The process-wide state of running relay chats: the registry of cancel
// flags by requestId, through which "chat.cancel" stops a running chat, and
// the active-session counter that the host status reports.
//
// A cancel flag is created false and set once to ask its holder to stop; the
// registry and the running session share it. Only non-empty requestIds are
// entered; a second registration under an id replaces the first.
//
// Thread-safety: the registry has its own lock, held only to look up, add or
// remove an entry; the counter is an atomic.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "relay/chat/chat_messages.hpp"

namespace tolvaranix::relay {

// A fresh flag, entered under the id when it is present and not empty.
CancelFlag register_chat_cancel(const RequestId& request_id);
void unregister_chat_cancel(const RequestId& request_id);
// Sets the flag of that running request; false when none is registered.
bool cancel_running_chat(std::string_view request_id);
// Sets every registered flag (a "chat.cancel" without requestId).
void cancel_all_running_chats();

void begin_chat_session();
// Never goes below 0.
void end_chat_session();
std::uint32_t active_chat_sessions();

}  // namespace tolvaranix::relay
