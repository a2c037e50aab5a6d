#include "context/sync/interrupted_work.hpp"

#include <system_error>

#include "context/ingest/upload.hpp"
#include "context/store/row_reads.hpp"
#include "context/sync/link_sync.hpp"

namespace tolvaranix::sync {

namespace fs = std::filesystem;

namespace {

// The partial files of every base folder ("context/<base id>/").
void remove_partial_uploads(const fs::path& data_dir) {
    std::error_code ec;
    for (const auto& base : fs::directory_iterator(data_dir / "context", ec)) {
        std::error_code kind;
        if (!base.is_directory(kind) || base.is_symlink(kind)) continue;
        std::error_code listed;
        for (const auto& entry : fs::directory_iterator(base.path(), listed)) {
            std::error_code ignored;
            if (!entry.is_regular_file(ignored) || entry.is_symlink(ignored)) continue;
            if (!ingest::is_partial_upload_name(entry.path().filename().native())) continue;
            fs::remove(entry.path(), ignored);
        }
    }
}

}  // namespace

Status recover_interrupted_uploads(store::ContextStore& store, const fs::path& data_dir) {
    Status marked = store.with_context_db([](store::Db& db) -> Status {
        return store::detail::exec_bound(db,
                                         "UPDATE documents SET status = 'error', error_message = ?1 "
                                         "WHERE source_type = 'upload' AND status = 'indexing'",
                                         std::string(kUploadInterrupted));
    });
    remove_partial_uploads(data_dir);
    return marked;
}

Status recover_interrupted_work(store::ContextStore& store, const fs::path& data_dir) {
    const Status syncs = recover_interrupted_syncs(store);
    const Status uploads = recover_interrupted_uploads(store, data_dir);
    return syncs ? uploads : syncs;
}

}  // namespace tolvaranix::sync
