// The relay handler of "model.pull" {"model"}: the model server's pull of one
// model, its progress streamed back as "model.pull.progress" records, then
// one "model.pull.done" {model} or one "model.pull.error" {message}. A pull
// that ends without a result of its own (it threw, or its thread could not
// start) still ends with "model.pull.error".
//
// The pull runs on a thread the handler owns and joins; the threads that read
// its output push every record into one first-in first-out queue, under its
// lock, so the records of each pipe leave in the order they were read. The
// handler's thread alone sends, so a slow relay only lets records wait in the
// queue; a record reported after the pull has ended is dropped. A failed
// send is dropped and the pull goes on, but once its session has ended the
// pull is stopped (seen within 50 ms): its process group is ended, what the
// server has downloaded so far is kept, and the lane takes the next
// session's work. The host's quit stops it the same way; either way the pull
// ends with "model.pull.error".
#pragma once

#include "base/nlohmann_json.hpp"

#include "ollama/progress.hpp"
#include "records/relay.hpp"
#include "relay/handlers/tool_services.hpp"
#include "relay_outbound/outbound.hpp"

namespace tolvaranix::relay_handlers {

// {"bytesDownloaded","bytesTotal","message","model","percent"}: the phase and
// the model index and count stay out.
nlohmann::json model_pull_progress_payload(const ollama::OllamaProgress& progress);

void handle_model_pull(const records::WsEnvelope& request, const relay::RelaySink& sink,
                       const ToolHandlerServices& services);

}  // namespace tolvaranix::relay_handlers
