#include "platform/shell/bridge.hpp"

namespace tolvaranix::platform {
namespace {

// The page's side of the bridge. Calls are numbered; a reply settles the
// promise of its number. A failure is an Error with the host's text and its
// kind, so the page tells failures apart by kind, never by their words; its
// text form is the text alone, as the page shows it. Event handlers live in
// a callback registry whose ids the host knows; unsubscribing drops the local
// entry before telling the host, so nothing reaches a handler after its
// unlisten started.
constexpr std::string_view kCore = R"JS((function (transport, config) {
  'use strict';
  if (window.__TOLVARANIX__) return;
  const callbacks = new Map();
  const listeners = new Map();
  let nextCallback = 1;
  let nextCall = 1;

  class HostFailure extends Error {
    constructor(text, kind) {
      super(text);
      this.name = 'HostFailure';
      this.kind = kind;
    }

    toString() {
      return this.message;
    }
  }

  function failure(text, kind) {
    return new HostFailure(typeof text === 'string' ? text : String(text), typeof kind === 'string' ? kind : 'general');
  }

  function transformCallback(fn, once) {
    const id = nextCallback++;
    callbacks.set(id, (data) => {
      if (once) callbacks.delete(id);
      return fn(data);
    });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  function invoke(cmd, args) {
    const id = nextCall++;
    const message = JSON.stringify({ id, cmd, args: args === undefined ? {} : args });
    return Promise.resolve(transport.send(message)).then((reply) => {
      if (!reply || reply.kind !== 'reply' || reply.id !== id) throw failure('Réponse du pont invalide');
      if (reply.ok) return reply.value;
      throw failure(reply.error, reply.errorKind);
    });
  }

  async function listen(event, handler) {
    const handlerId = transformCallback(handler, false);
    let eventId;
    try {
      eventId = await invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler: handlerId });
    } catch (error) {
      unregisterCallback(handlerId);
      throw error;
    }
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(eventId, handlerId);
    return async () => {
      const table = listeners.get(event);
      if (!table || !table.has(eventId)) return;
      table.delete(eventId);
      unregisterCallback(handlerId);
      await invoke('plugin:event|unlisten', { event, eventId });
    };
  }

  function receive(message) {
    if (!message || message.kind !== 'event') return;
    const callback = callbacks.get(message.handler);
    if (callback) callback({ event: message.event, id: message.eventId, payload: message.payload });
  }

  Object.defineProperty(window, '__TOLVARANIX__', {
    value: Object.freeze({ invoke, listen, transformCallback, unregisterCallback, config: Object.freeze(config) }),
  });
  Object.defineProperty(window, '__TOLVARANIX_INTERNALS__', { value: Object.freeze({ receive }) });
}))JS";

}  // namespace

std::string bridge_script(std::string_view transport_js, const nlohmann::json& config) {
    std::string out(kCore);
    out += '(';
    out += transport_js;
    out += ", ";
    // A flat object of texts; ASCII-only JSON is a plain script literal.
    nlohmann::json flat = nlohmann::json::object();
    if (config.is_object())
        for (const auto& [key, value] : config.items())
            if (value.is_string()) flat[key] = value;
    out += flat.dump(-1, ' ', true);
    out += ");\n";
    return out;
}

}  // namespace tolvaranix::platform
