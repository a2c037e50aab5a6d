#include "relay/handlers/knowledge_bases.hpp"

#include <string>
#include <utility>

#include "base/codec.hpp"
#include "base/json/record.hpp"
#include "context/indexing/ingestor.hpp"
#include "context/indexing/upload_indexing.hpp"
#include "context/ingest/upload.hpp"
#include "context/store/chunks.hpp"
#include "context/store/documents.hpp"
#include "context/store/knowledge_bases.hpp"
#include "context/store/links.hpp"
#include "lib/settings_store.hpp"
#include "relay/handlers/payload.hpp"

namespace tolvaranix::relay_handlers {

namespace {

constexpr std::string_view kContextError = "context.error";

void ensure_store(const RelayHandlerServices& services) { (void)services.store->ensure_context_db(); }

// A failed pull does not stop the request: indexing then fails with its own text.
void ensure_embedding_model(const RelayHandlerServices& services) {
    if (services.is_model_installed && !services.is_model_installed(indexing::kEmbeddingModel) &&
        services.pull_model)
        services.pull_model(indexing::kEmbeddingModel);
}

lib::ContextLimitsSettings read_limits() {
    auto settings = lib::load_host_settings();
    return settings ? settings->context_limits : lib::ContextLimitsSettings{};
}

template <class T>
nlohmann::json value_list(Result<std::vector<T>> rows, std::string_view what) {
    if (!rows) {
        note_store_error(what, rows.error());
        return nlohmann::json::array();
    }
    return json::to_value(*rows);
}

// The indexer as one upload sees it: once its session has ended, the next
// embedding or image description fails with the interruption, so the upload
// stops there and its lane takes the next session's work. Its document is
// then left "error" with that text; the new content is written only when
// every chunk has its vector, so none of it is kept.
indexing::IndexServices upload_index_for_session(const indexing::IndexServices& index, const relay::RelaySink& sink) {
    indexing::IndexServices out = index;
    out.embed = [embed = index.embed, sink](std::string_view text) -> Result<std::vector<float>> {
        if (sink.closed()) return fail(ErrorKind::cancelled, std::string(kUploadSessionEnded));
        return embed(text);
    };
    out.describe_image = [describe = index.describe_image, sink](std::string_view image) -> Result<indexing::ImageText> {
        if (sink.closed()) return fail(ErrorKind::cancelled, std::string(kUploadSessionEnded));
        return describe(image);
    };
    return out;
}

Result<bool> base_exists(store::ContextStore& store, std::string_view base_id) {
    return store.with_context_db_read([&](store::Db& db) -> Result<bool> {
        auto n = db.query_row("SELECT COUNT(*) FROM knowledge_bases WHERE id = ?1",
                              [](const store::Statement& r) { return r.get_int64(0); }, base_id);
        if (!n) return fail(n.error());
        return *n > 0;
    });
}

}  // namespace

void handle_context_list(const records::WsEnvelope& request, const relay::RelaySink& sink,
                         const RelayHandlerServices& services) {
    ensure_store(services);
    auto bases = value_list(store::load_knowledge_bases(*services.store), "context.list");
    (void)reply(request, sink, "context.list", nlohmann::json{{"bases", std::move(bases)}});
}

void handle_context_create(const records::WsEnvelope& request, const relay::RelaySink& sink,
                           const RelayHandlerServices& services) {
    ensure_store(services);
    ensure_embedding_model(services);
    const auto name = payload_text(request.payload, "name").value_or("Nouvelle base");
    const auto description = payload_text(request.payload, "description").value_or("");
    auto base = store::insert_knowledge_base(*services.store, name, description, read_limits());
    if (!base) {
        (void)reply_error(request, sink, kContextError, base.error());
        return;
    }
    (void)reply(request, sink, "context.created", nlohmann::json{{"base", json::to_value(*base)}});
}

void handle_context_delete(const records::WsEnvelope& request, const relay::RelaySink& sink,
                           const RelayHandlerServices& services) {
    Status done;
    if (const auto document_id = payload_text(request.payload, "documentId")) {
        done = store::delete_document(*services.store, services.data_dir(), *document_id);
    } else if (const auto id = payload_text(request.payload, "id"); id && !id->empty()) {
        done = store::remove_knowledge_base(*services.store, services.data_dir(), *id);
    } else {
        done = fail("ID requis");
    }
    if (!done) {
        (void)reply_error(request, sink, kContextError, done.error());
        return;
    }
    (void)reply(request, sink, "context.deleted", nlohmann::json::object());
}

void handle_context_status(const records::WsEnvelope& request, const relay::RelaySink& sink,
                           const RelayHandlerServices& services) {
    const auto base_id = payload_text(request.payload, "knowledgeBaseId").value_or("");
    auto documents = value_list(store::list_documents(*services.store, base_id), "context.status");
    auto links = value_list(store::list_knowledge_base_links(*services.store, base_id), "context.status");
    (void)reply(request, sink, "context.status",
                nlohmann::json{{"documents", std::move(documents)}, {"links", std::move(links)}});
}

void handle_context_chunks(const records::WsEnvelope& request, const relay::RelaySink& sink,
                           const RelayHandlerServices& services) {
    const auto document_id = payload_text(request.payload, "documentId").value_or("");
    auto chunks = value_list(store::list_document_chunks(*services.store, document_id), "context.chunks");
    (void)reply(request, sink, "context.chunks", nlohmann::json{{"chunks", std::move(chunks)}});
}

void handle_context_upload(const records::WsEnvelope& request, const relay::RelaySink& sink,
                           const RelayHandlerServices& services) {
    ensure_store(services);
    ensure_embedding_model(services);
    const auto base_id = payload_text(request.payload, "knowledgeBaseId").value_or("");
    const auto file_name = payload_text(request.payload, "filename").value_or("document.txt");
    const auto data = payload_text(request.payload, "data").value_or("");
    if (base_id.empty() || data.empty()) {
        (void)reply_error(request, sink, kContextError, "knowledgeBaseId et data requis");
        return;
    }
    // Checked, not decoded: a file over the limit is never held decoded.
    auto decoded_size = base::base64_decoded_size(data);
    if (!decoded_size) {
        (void)reply_error(request, sink, kContextError, decoded_size.error());
        return;
    }
    const auto limits = read_limits();
    const auto progress = [&](std::string_view message, int percent) {
        return reply(request, sink, "context.upload.progress",
                     nlohmann::json{{"message", std::string(message)}, {"percent", percent}});
    };
    if (!progress("Réception du fichier…", 10)) return;
    if (!progress("Extraction et indexation…", 40)) return;

    const ingest::UploadLimits upload_limits{.max_file_mb = limits.max_file_mb};
    if (auto size = ingest::check_upload_size(*decoded_size, upload_limits); !size) {
        (void)reply_error(request, sink, kContextError, size.error());
        return;
    }
    auto bytes = base::base64_decode(data);
    if (!bytes) {
        (void)reply_error(request, sink, kContextError, bytes.error());
        return;
    }

    store::ContextStore& store = *services.store;
    const auto data_dir = services.data_dir();
    ingest::UploadServices upload;
    upload.base_exists = [&](std::string_view id) { return base_exists(store, id); };
    upload.base_dir = [&](std::string_view id) {
        return store::knowledge_base_dir(data_dir, id).value_or(data_dir / "context" / std::string(id));
    };
    upload.insert_document = [&](std::string_view id, std::string_view name, const std::filesystem::path& path) {
        return store::insert_uploaded_document(store, id, name, path, limits);
    };
    upload.set_document_path = [&](std::string_view document_id, const std::filesystem::path& path) {
        return store::set_document_filepath(store, document_id, path);
    };
    upload.delete_document = [&](std::string_view document_id) {
        (void)store::delete_document(store, data_dir, document_id);
    };
    upload.find_dead_upload = [&](std::string_view id, std::string_view name) {
        return store.with_context_db_read([&](store::Db& db) -> Result<std::optional<std::string>> {
            auto stmt = db.prepare(
                "SELECT id FROM documents WHERE knowledge_base_id = ?1 AND source_type = 'upload' AND filename = ?2 "
                "AND status IN ('error', ?3) ORDER BY rowid LIMIT 1");
            if (!stmt) return fail(stmt.error());
            if (auto s = stmt->bind_all(id, name, indexing::kWaitingUpload); !s) return fail(s.error());
            auto row = stmt->step();
            if (!row) return fail(row.error());
            if (!*row) return std::optional<std::string>();
            auto found = stmt->get_text(0);
            if (!found) return fail(found.error());
            return std::optional<std::string>(std::move(*found));
        });
    };
    const indexing::IndexServices index = upload_index_for_session(services.index, sink);
    upload.index_document = [&](std::string_view document_id, std::string_view name, std::string_view content) {
        return indexing::index_upload(store, index, document_id, name, content);
    };
    auto document_id = ingest::ingest_uploaded_file(base_id, file_name, *bytes, upload_limits, upload);
    bytes = std::string();  // the decoded copy is not kept for the last replies
    if (!document_id) {
        (void)reply_error(request, sink, kContextError, document_id.error());
        return;
    }
    if (!progress("Terminé", 100)) return;
    (void)reply(request, sink, "context.upload.done", nlohmann::json{{"documentId", *document_id}});
}

}  // namespace tolvaranix::relay_handlers
