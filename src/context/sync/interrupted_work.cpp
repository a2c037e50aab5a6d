#include "context/sync/interrupted_work.hpp"

#include <system_error>
#include <vector>

#include "context/indexing/upload_indexing.hpp"
#include "context/ingest/upload.hpp"
#include "context/store/row_reads.hpp"
#include "context/sync/link_sync.hpp"

namespace tolvaranix::sync {

namespace fs = std::filesystem;

namespace {

// The partial files of every base folder ("context/<base id>/").
std::vector<fs::path> partial_uploads(const fs::path& data_dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& base : fs::directory_iterator(data_dir / "context", ec)) {
        std::error_code kind;
        if (!base.is_directory(kind) || base.is_symlink(kind)) continue;
        std::error_code listed;
        for (const auto& entry : fs::directory_iterator(base.path(), listed)) {
            std::error_code ignored;
            if (!entry.is_regular_file(ignored) || entry.is_symlink(ignored)) continue;
            if (ingest::is_partial_upload_name(entry.path().filename().native())) out.push_back(entry.path());
        }
    }
    return out;
}

// The database sealed, or as an older install left it before its sealing. A
// file that cannot be looked at counts as there: the store reports why.
bool store_exists(const fs::path& data_dir) {
    for (const char* name : {store::sealed_db_name, store::context_db_name}) {
        std::error_code ec;
        if (fs::exists(data_dir / name, ec) || ec) return true;
    }
    return false;
}

}  // namespace

Status recover_interrupted_uploads(store::ContextStore& store, const fs::path& data_dir) {
    // An indexing the host's end cut short waits to be done again.
    Status marked = store.with_context_db([](store::Db& db) -> Status {
        return store::detail::exec_bound(db,
                                         "UPDATE documents SET status = ?1, error_message = ?2 "
                                         "WHERE source_type = 'upload' AND status = 'indexing'",
                                         indexing::kWaitingUpload, std::string(kUploadInterrupted));
    });
    // A document's own file is never taken for a partial one, whatever its
    // name: only files that no row names are removed.
    const auto partials = partial_uploads(data_dir);
    if (partials.empty()) return marked;
    auto named = store.with_context_db_read([&](store::Db& db) -> Result<std::vector<bool>> {
        std::vector<bool> out;
        for (const fs::path& p : partials) {
            auto n = db.query_row("SELECT COUNT(*) FROM documents WHERE filepath = ?1",
                                  [](const store::Statement& r) { return r.get_int64(0); },
                                  store::detail::path_to_text(p));
            if (!n) return fail(n.error());
            out.push_back(*n > 0);
        }
        return out;
    });
    if (!named) return marked ? Status(fail(named.error())) : marked;
    for (std::size_t i = 0; i < partials.size(); ++i) {
        if ((*named)[i]) continue;
        std::error_code ignored;
        fs::remove(partials[i], ignored);
    }
    return marked;
}

Status recover_interrupted_work(store::ContextStore& store, const fs::path& data_dir) {
    // A home without a store has nothing to set back: asking the store would
    // create it, and its seal key.
    if (!store_exists(data_dir)) return {};
    const Status syncs = recover_interrupted_syncs(store);
    const Status uploads = recover_interrupted_uploads(store, data_dir);
    return syncs ? uploads : syncs;
}

}  // namespace tolvaranix::sync
