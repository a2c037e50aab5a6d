// Playbook runs: a "playbook.run" request names a ready-made agent task of
// the built-in table; the run checks the request and the model, finds the
// folder to work on (it must lie inside an enabled link when the request
// names it), fills the prompt and runs the tool-using agent on it, streaming
// the header, one progress line per agent step and the final answer to the
// client as "chat.delta" pieces. The chat session that runs it sends the
// closing "chat.done" or "chat.error".
//
// The loading notice is sent directly and is always the first piece; every
// later piece goes through one ordered sender, which is drained before the
// run returns, so nothing of a run can follow its closing message.
//
// Thread-safety: one run per call, on the calling thread (the chat queue's
// worker); the step callback may be called from the agent's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/nlohmann_json.hpp"

#include "base/result.hpp"
#include "chat_queue/agent_seam.hpp"
#include "chat_queue/chat_queue.hpp"
#include "lib/playbook_folder.hpp"
#include "records/relay.hpp"
#include "relay_outbound/outbound.hpp"

namespace tolvaranix::ollama {
class OllamaRuntime;
}

namespace tolvaranix::playbooks {

using chat_queue::AgentLoop;
using chat_queue::AgentStepCallback;

struct PlaybookServices {
    std::function<Status()> start_ollama;
    std::function<std::string()> get_default_model;
    // Usable now: an installed local model, or a cloud model whose provider
    // is on and has its key.
    std::function<bool(std::string_view model)> is_model_available;
    AgentLoop run_agent_loop;
    lib::PlaybookLinkStore links;
    // The "Agent terminé" desktop notice with this body.
    std::function<void(std::string_view body)> notify_done;

    // The product's: the local model server, the settings, the model
    // routing's availability test, the agent loop, the host store, desktop
    // notices. The second form starts `model_server` instead of the program's.
    static PlaybookServices for_host();
    static PlaybookServices for_host(ollama::OllamaRuntime& model_server);
};

// The agent loop over the host's tools, sandbox and model server.
AgentLoop host_agent_loop();

Status run_playbook(const records::WsEnvelope& request, const relay::RelaySink& sink,
                    const chat_queue::CancelFlag& cancel, const PlaybookServices& services);

}  // namespace tolvaranix::playbooks
