// The cloud backend of tests/support/fake_backend as a program of its own,
// for the browser suite: prints "URL <address>" once it listens. Each stdin
// line "pair <host id>" makes the next pairing answer that host id and
// from then on admits relay sessions with that host's token only
// ("jeton-<host id>"); "refuse <status>" makes the next pairing answer that
// status with an empty body; "state" prints "STATE <json>": the relay sessions
// ({host, open}, in the order accepted) and the host ids of every
// heartbeat, in order. End of input ends the program.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/fake_backend/fake_relay_backend.hpp"

namespace {

using tolvaranix::testing::FakeRelayBackend;

constexpr std::string_view kTokenPrefix = "jeton-";

std::string header(const tolvaranix::testing::RecordedRequest& request, std::string_view name) {
    for (const auto& [key, value] : request.headers) {
        if (key.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < key.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(key[i])) != std::tolower(static_cast<unsigned char>(name[i])))
                same = false;
        if (same) return value;
    }
    return {};
}

// The host a session belongs to, read from its token.
std::string session_host(const std::string& target) {
    const auto at = target.find("token=");
    if (at == std::string::npos) return {};
    std::string token = target.substr(at + 6);
    if (auto end = token.find('&'); end != std::string::npos) token.resize(end);
    if (!token.starts_with(kTokenPrefix)) return {};
    return token.substr(kTokenPrefix.size());
}

nlohmann::json state_of(const FakeRelayBackend& backend) {
    nlohmann::json sessions = nlohmann::json::array();
    const std::size_t accepted = backend.peers_accepted();
    for (std::size_t i = 0; i < accepted; ++i) {
        auto peer = backend.peer(i, std::chrono::milliseconds(0));
        if (!peer) continue;
        sessions.push_back({{"host", session_host(peer->target())}, {"open", !peer->closed()}});
    }
    nlohmann::json heartbeats = nlohmann::json::array();
    for (const auto& request : backend.requests(tolvaranix::testing::kHeartbeatPath))
        heartbeats.push_back(header(request, "X-Host-Id"));
    return {{"sessions", std::move(sessions)}, {"heartbeats", std::move(heartbeats)}};
}

}  // namespace

int main() {
    FakeRelayBackend backend;
    backend.set_relay_token("aucun-jeton-avant-le-pairing");
    std::cout << "URL " << backend.url() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("pair ", 0) == 0) {
            const std::string host = line.substr(5);
            backend.set_relay_token(std::string(kTokenPrefix) + host);
            backend.push_reply(tolvaranix::testing::kPairingPath,
                               {.body = nlohmann::json{{"host_id", host}, {"device_secret", "secret-" + host}}.dump()});
            std::cout << "PAIRED" << std::endl;
            continue;
        }
        if (line.rfind("refuse ", 0) == 0) {
            backend.push_reply(tolvaranix::testing::kPairingPath, {.status = std::stoi(line.substr(7)), .body = ""});
            std::cout << "REFUSED" << std::endl;
            continue;
        }
        if (line == "state") std::cout << "STATE " << state_of(backend).dump() << std::endl;
    }
    return 0;
}
