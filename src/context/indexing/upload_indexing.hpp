// Indexing of uploaded documents (relay uploads, archive imports), whose
// bytes are their own stored file: no sync ever reads them again, so an
// indexing that failed for a cause outside the file (the model server away,
// a reader that died, the session or the host ended) leaves the row waiting
// ("pending", the failure's text kept) and the next start indexes it again.
// Only a failure of the file itself (kind cannot_index, too_large) leaves it
// "error" for good.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "context/indexing/index_services.hpp"
#include "context/store/context_store.hpp"

namespace tolvaranix::indexing {

// The status of an upload that waits for its indexing.
inline constexpr std::string_view kWaitingUpload = "pending";

// index_document; a failure outside the file leaves the row waiting.
Result<std::string> index_upload(store::ContextStore& store, const IndexServices& services,
                                 std::string_view document_id, std::string_view file_name, std::string_view content);

// reingest_document of an upload's stored file; the same on a failure.
Status reindex_upload(store::ContextStore& store, const IndexServices& services, std::string_view document_id);

// Indexes every waiting upload from its stored file, one after the other; a
// model server away or out of time (the same for every file) ends the round,
// the rest left waiting. Between documents, `services.stopped` ends it too.
// `start_server`, when given, runs once before the first of them. That
// failure, or the store's.
Status index_waiting_uploads(store::ContextStore& store, const IndexServices& services,
                             const std::function<void()>& start_server = {});

}  // namespace tolvaranix::indexing
