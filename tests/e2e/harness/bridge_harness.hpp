// A loopback stand-in for the window: serves the page's assets over HTTP on
// 127.0.0.1 and carries the page bridge over a WebSocket, so a browser (the
// Playwright suite) drives the real host core through the same protocol, the
// same access check and the same dispatcher as the WebKit view.
//
// Test builds only. Guarded like a service on a shared machine: a random
// token (given in the page address, then kept in an HttpOnly cookie) opens
// the page and the socket; the Host header must name the harness and the
// WebSocket's Origin must be the harness's own page.
//
// One I/O thread serves everything; emit() may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/shell/shell.hpp"

namespace tolvaranix::testing {

struct HarnessOptions {
    platform::ShellContext context;
    platform::CommandHandler commands;
    std::vector<platform::Plugin> plugins;
    // What the window's URL opener does; none: it always fails.
    std::function<Status(std::string_view url)> open_url;
};

class BridgeHarness {
public:
    static Result<std::unique_ptr<BridgeHarness>> start(HarnessOptions options);
    ~BridgeHarness();

    std::uint16_t port() const;
    const std::string& token() const;
    // The address that opens the page, token included.
    std::string page_url() const;

    // Sends an event to the listeners of every connected page.
    void emit(std::string_view event, std::string payload_json);
    // The handle commands get; window() answers nullptr.
    platform::AppHandle app() const;
    // The next file or folder picker answers these paths (none: cancelled);
    // a picker with nothing queued is cancelled.
    void queue_dialog_answer(std::vector<std::string> paths);

    struct Impl;

private:
    explicit BridgeHarness(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The page-side transport over the harness's WebSocket.
std::string_view websocket_transport_js();

}  // namespace tolvaranix::testing
