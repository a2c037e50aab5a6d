// Relay handlers of the knowledge bases: "context.list", "context.create",
// "context.delete", "context.status", "context.chunks" and "context.upload".
// Failures answer "context.error" {message}; a store error of a listing
// answers the listing with an empty list (and one stderr line).
//
// An upload's client sees, in order: progress 10, progress 40, then progress
// 100 and "context.upload.done" {documentId}, or "context.error". A send that
// fails ends the handler at once. The Base64 text is checked and its decoded
// length compared with the limit before anything is decoded.
//
// An upload whose relay session ends while it indexes stops at its next
// embedding: its document waits ("pending") with kUploadSessionEnded and
// nothing of its new content is stored, so a session's unstarted work ends
// with it and the next session's uploads find the lane free; the next start
// indexes it. A re-send of the name replaces such a dead upload.
//
// Each handler runs on the caller's thread (a lane of the relay handler pool)
// and may block on the store, the model server and the indexer.
#pragma once

#include <string_view>

#include "records/relay.hpp"
#include "relay/handlers/handler_services.hpp"
#include "relay_outbound/outbound.hpp"

namespace tolvaranix::relay_handlers {

inline constexpr std::string_view kUploadSessionEnded = "Indexation interrompue par la fin de la session du relais";

void handle_context_list(const records::WsEnvelope& request, const relay::RelaySink& sink,
                         const RelayHandlerServices& services);
void handle_context_create(const records::WsEnvelope& request, const relay::RelaySink& sink,
                           const RelayHandlerServices& services);
void handle_context_delete(const records::WsEnvelope& request, const relay::RelaySink& sink,
                           const RelayHandlerServices& services);
void handle_context_status(const records::WsEnvelope& request, const relay::RelaySink& sink,
                           const RelayHandlerServices& services);
void handle_context_chunks(const records::WsEnvelope& request, const relay::RelaySink& sink,
                           const RelayHandlerServices& services);
void handle_context_upload(const records::WsEnvelope& request, const relay::RelaySink& sink,
                           const RelayHandlerServices& services);

}  // namespace tolvaranix::relay_handlers
