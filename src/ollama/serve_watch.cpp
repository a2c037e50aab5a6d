#include "ollama/serve_watch.hpp"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "base/unique_fd.hpp"

namespace tolvaranix::ollama {

std::optional<process::Exit> ServeWatch::ended() const {
    std::lock_guard lock(mutex_);
    return exit_;
}

void ServeWatch::wait_for_end(std::chrono::milliseconds d) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, d, [&] { return exit_.has_value(); });
}

std::string ServeWatch::tail(std::chrono::milliseconds d) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, d, [&] { return closed_; });
    std::string_view text = tail_;
    // A line cut by the bound is left out, unless it is all there is.
    if (dropped_)
        if (const auto nl = text.find('\n'); nl != std::string_view::npos && nl + 1 < text.size())
            text.remove_prefix(nl + 1);
    text = base::trim_ws(text);
    std::string clean;
    for (char32_t c : base::decode_utf8(text)) base::append_utf8(clean, c);
    return clean;
}

void ServeWatch::note_output(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    tail_ += bytes;
    if (tail_.size() > kServeTailBytes) {
        tail_.erase(0, tail_.size() - kServeTailBytes);
        dropped_ = true;
    }
}

void ServeWatch::note_output_closed() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

void ServeWatch::note_end(process::Exit exit) {
    {
        std::lock_guard lock(mutex_);
        exit_ = exit;
    }
    changed_.notify_all();
}

std::shared_ptr<const ServeWatch> watch_serve(process::Child child) {
    auto watch = std::make_shared<ServeWatch>();
    std::thread([watch, err = child.take_err()] {
        char buffer[4096];
        while (true) {
            const ssize_t n = ::read(err.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            // The terminal still sees everything the server says.
            (void)base::write_all(STDERR_FILENO, buffer, static_cast<std::size_t>(n));
            watch->note_output(std::string_view(buffer, static_cast<std::size_t>(n)));
        }
        watch->note_output_closed();
    }).detach();
    std::thread([watch, child = std::move(child)]() mutable {
        auto exit = child.wait();
        watch->note_end(exit ? *exit : process::Exit{});
    }).detach();
    return watch;
}

std::string serve_end_text(const process::Exit& exit, std::string_view tail) {
    const int code = exit.signal ? 128 + exit.signal : exit.code;
    std::string text = fmt::format("Ollama s'est arrêté au démarrage (code {})", code);
    if (!tail.empty()) text += fmt::format(" : {}", tail);
    return text;
}

}  // namespace tolvaranix::ollama
