/*
 * Turns one event into a compact JSON line and appends it to a log in the data folder. The short
 * overload resolves the folder and hands over to the long one, which opens a descriptor of its own
 * on each call.
 */
#include "activity/client_events.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "base/nlohmann_json.hpp"

#include "base/time.hpp"
#include "base/unique_fd.hpp"
#include "lib/settings_store.hpp"

namespace tolvaranix::activity {

void append_client_event(const std::filesystem::path& data_dir, std::string_view event, nlohmann::json details) {
    const std::filesystem::path folder = data_dir / "activity";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return;

    nlohmann::json line{{"at", base::now_rfc3339()}, {"details", std::move(details)}, {"event", event}};
    // The replace handler turns invalid UTF-8 into U+FFFD, where the default one would throw at
    // the caller.
    std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text.push_back('\n');

    const base::UniqueFd fd(::open((folder / "client-events.jsonl").c_str(),
                                   O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) return;
    // O_APPEND places the whole line at the end in one write.
    (void)base::write_all(fd.get(), text.data(), text.size());
}

void append_client_event(std::string_view event, nlohmann::json details) {
    append_client_event(lib::resolve_data_dir(), event, std::move(details));
}

}  // namespace tolvaranix::activity
