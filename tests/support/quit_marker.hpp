// The quit's own line on stderr: its length and its two ends on the
// monotonic clock (the steady clock of every process on the machine).
#pragma once

#include <chrono>
#include <optional>
#include <regex>
#include <string>

namespace tolvaranix::testing {

struct QuitMarker {
    std::chrono::milliseconds length{0};
    std::chrono::steady_clock::time_point began;
    std::chrono::steady_clock::time_point ended;
};

inline std::optional<QuitMarker> quit_marker(const std::string& output) {
    static const std::regex line(R"(Arrêt du host : (\d+) ms \(horloge monotone : (\d+) à (\d+) ms\))");
    std::smatch m;
    if (!std::regex_search(output, m, line)) return std::nullopt;
    const auto at = [](const std::string& ms) {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(std::stoll(ms)));
    };
    return QuitMarker{std::chrono::milliseconds(std::stoll(m[1].str())), at(m[2].str()), at(m[3].str())};
}

// What a quit may take beyond its deadline: the store's closing checkpoint
// and the last lines come after the deadline's waits, on a loaded machine.
inline constexpr std::chrono::milliseconds kQuitSlack{700};

}  // namespace tolvaranix::testing
