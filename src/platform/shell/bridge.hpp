// The page bridge: the protocol between the page's script and the host,
// independent of the transport that carries it (requests over the web view's
// own URI scheme in the product, a loopback WebSocket in browser tests).
//
// Page -> host, one message per call:   {"id":N,"cmd":"<key>","args":{...}}
// Host -> page, one reply per call:     {"kind":"reply","id":N,"ok":true,"value":V}
//                                       {"kind":"reply","id":N,"ok":false,"error":"text","errorKind":"not_found"}
// Host -> page, events to listeners:    {"kind":"event","event":"name","eventId":E,"handler":H,"payload":P}
//
// Every call passes the access check before anything else runs. The event
// module ("plugin:event|listen", "plugin:event|unlisten") and the app
// module's queries (name, identifier, version) are answered here; other
// "plugin:" keys go to the plugin they name, bare keys to the program's
// command handler.
//
// Thread-safety: handle(), emit() and forget() may be called from any thread
// at once; the listener table is guarded by one mutex that is never held
// while calling out.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/event_outbox.hpp"
#include "platform/shell/shell.hpp"

namespace tolvaranix::platform {

// One page attached to the bridge.
class PageChannel {
public:
    virtual ~PageChannel() = default;
    // Hands a host -> page message (JSON text) to the page; any thread.
    virtual void post(std::string message) = 0;
    // An event message, with how it may be coalesced while it waits.
    virtual void post_event(std::string message, const EventKey& key) {
        (void)key;
        post(std::move(message));
    }
};

struct BridgeConfig {
    AppInfo info;
    AccessCheck access;  // without one, every call is refused
    CommandHandler commands;
    std::vector<Plugin> plugins;
    std::function<AppHandle()> app;  // the handle given to commands and plugins
};

class Bridge {
public:
    explicit Bridge(BridgeConfig config);

    // One call of `page`. `reply` gets the reply message exactly once, maybe
    // later and from another thread.
    void handle(const std::shared_ptr<PageChannel>& page, const CallOrigin& origin, std::string_view message,
                std::function<void(std::string)> reply);

    // Sends the event to every listener of that name, on every page.
    void emit(std::string_view event, std::string_view payload_json);

    // The event messages `event` would send to the listeners of `page` now.
    std::vector<std::string> messages_for(const PageChannel* page, std::string_view event,
                                          std::string_view payload_json) const;

    // The page went away or loaded a new document: its listeners are dropped.
    void forget(const PageChannel* page);

private:
    struct Listener {
        std::weak_ptr<PageChannel> page;
        const PageChannel* page_id = nullptr;
        std::string event;
        std::uint64_t handler = 0;
    };

    void route(const std::shared_ptr<PageChannel>& page, Invocation call, const std::string& key, Responder responder);
    void listen(const std::shared_ptr<PageChannel>& page, const Invocation& call, Responder& responder);
    void app_query(const std::string& command, const std::string& key, Responder& responder);
    void unlisten(const std::shared_ptr<PageChannel>& page, const Invocation& call, Responder& responder);

    BridgeConfig config_;
    mutable std::mutex mutex_;  // guards: listeners_, next_event_id_
    std::map<std::uint64_t, Listener> listeners_;
    std::uint64_t next_event_id_ = 1;
};

// The reply message of call `id` (null when the call had no usable id); a
// failure carries its kind's name (error_kind_name) beside its text.
std::string reply_message(const nlohmann::json& id, bool ok, std::string_view json_or_error,
                          ErrorKind kind = ErrorKind::general);

// The page-side script: defines window.__TOLVARANIX__ (invoke, listen,
// transformCallback, unregisterCallback) and the host's entry
// window.__TOLVARANIX_INTERNALS__.receive(message). `transport_js` is a JS
// expression for an object whose send(text) answers a promise of the reply
// object; the transport hands event messages to receive(). `config` becomes
// the frozen window.__TOLVARANIX__.config. A failed call rejects with an
// Error whose message (and text form) is the host's text and whose `kind` is
// the reply's error kind ("general" when the reply names none).
std::string bridge_script(std::string_view transport_js, const nlohmann::json& config = nlohmann::json::object());

// One host -> page message as a line of the page's event stream. A line
// break in a JSON text can only stand between its tokens, so it becomes a
// blank and the line ends the message.
std::string event_frame(std::string_view message);

}  // namespace tolvaranix::platform
