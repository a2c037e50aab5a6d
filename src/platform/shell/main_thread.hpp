// Getting work onto the GTK event loop's thread. GTK and WebKit objects are
// touched only there; everything else reaches them through these calls.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>

namespace tolvaranix::platform {

// The calling thread becomes the one the event loop runs on.
void mark_main_thread();
bool on_main_thread();

// Runs `fn` now when called on the event loop's thread, else queues it there.
// Once the display is lost, nothing is run nor queued.
void run_on_main(std::function<void()> fn);

// The display is gone: from now on the calls here run nothing of the
// toolkit's, and call_on_main() answers none at once.
void mark_display_lost();
bool display_lost();

// Runs `fn` on the event loop's thread and waits for its value; none when the
// loop did not get to it within `deadline` (it is not running any more).
template <class T>
std::optional<T> call_on_main(std::function<T()> fn, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    if (display_lost()) return std::nullopt;
    if (on_main_thread()) return fn();
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    run_on_main([promise, fn = std::move(fn)] { promise->set_value(fn()); });
    if (future.wait_for(deadline) != std::future_status::ready) return std::nullopt;
    return future.get();
}

}  // namespace tolvaranix::platform
