// Link sync: keeps a linked file, folder, drive or repository in step with
// the disk. A sync collects the link's files, deletes the documents whose
// files are gone, ingests new files, re-indexes changed ones (modification
// time or size differ from the stamp stored at the last sync, or the row is
// not ready), leaves the others alone, and records the outcome on the link:
// "syncing" while it runs, then "ready" with its summary or "error" with the
// failure, or with the files that wait for the model server.
//
// The documents' writes go through one DocumentBatch per sync: many
// documents per transaction, each all or nothing, committed at least every
// BatchLimits::max_delay. An embedding that runs out of time ends the sync
// with "error" (the model server stopped answering; every later file would
// wait as long), so a link is never left "syncing" by a hung server.
//
// Thread-safety: any thread may sync any link; one sync per link runs at a
// time, process-wide (a second call for a link being synced returns at once
// and says so, unless asked to wait for it). The calls block for the whole
// sync: run them on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "context/indexing/document_batch.hpp"
#include "context/indexing/index_services.hpp"
#include "context/store/context_store.hpp"
#include "context/sync/collect_files.hpp"
#include "context/sync/sync_texts.hpp"
#include "records/context_records.hpp"

namespace tolvaranix::sync {


struct SyncServices {
    indexing::IndexServices index;
    // The host's data folder, never walked whatever the link.
    std::function<std::filesystem::path()> data_dir;
    FileKinds kinds;
    indexing::BatchLimits batch;
    indexing::SteadyNow now;  // empty: the steady clock
    // Files handled so far out of those collected: before each file and once
    // all are written, on the syncing thread. May be empty.
    std::function<void(std::uint32_t done, std::uint32_t total)> on_progress;

    // The local model server, settings.json and the program's data folder.
    static SyncServices for_host();
    // The same, with `index` in place of the model server (tests, benchmarks).
    static SyncServices with_index(indexing::IndexServices index);
};

enum class SyncRun {
    done,             // the sync ran (its outcome is on the link)
    disabled,         // the link is disabled: nothing read or written
    already_running,  // another sync of this link runs: nothing read or written
};

struct SyncReport {
    SyncRun run = SyncRun::done;
    std::uint32_t indexed = 0;
    std::uint32_t skipped = 0;
    std::uint32_t oversized = 0;  // of the skipped: files past the size limit
    std::uint32_t failed = 0;
    std::uint32_t waiting = 0;  // of the failed: for a cause outside the file, taken up by the next sync
    std::uint32_t collected = 0;
    std::uint32_t unreadable = 0;  // entries of the walk that could not be read
    std::optional<std::string> summary;
};

// What a sync asked for while another one of its link runs does.
enum class IfRunning {
    skip,  // return at once (already_running)
    wait,  // wait for it to end, then sync: it may have passed a change already
};

// The sync with its counts. Errors: the link's own (a missing link), the
// failure recorded on the link, or the failure to record it.
Result<SyncReport> run_link_sync(store::ContextStore& store, std::string_view link_id, const SyncServices& services,
                                 IfRunning if_running = IfRunning::skip);

// The same, for callers that only need the outcome; a sync skipped because
// another one of the link runs fails with kSyncAlreadyRunning.
Status sync_link(store::ContextStore& store, std::string_view link_id, const SyncServices& services,
                 IfRunning if_running = IfRunning::skip);

// Quit: every sync stops before its next call to the model server (an
// embedding under way ends first), with what it wrote so far committed and
// its link left "syncing" for the next start's recovery. The file under way
// is left as it was before the sync: a new one gets no row, one indexed
// before keeps its earlier content, status and stamp, so the next sync
// indexes it whole. A sync begun after it stops before it reads anything.
// Process-wide, for good. The stopped sync fails with kSyncStopped.
inline constexpr std::string_view kSyncStopped = "Synchronisation arrêtée : le host se ferme";
void request_link_syncs_stop();

// Start-up: every link that an ended process left "syncing" becomes "error"
// with kSyncInterrupted, so that the next sync or the watcher takes it up.
// Links this process is syncing are left alone.
Status recover_interrupted_syncs(store::ContextStore& store);

// Stores a new link of `path` (every indexable file for a drive, the
// settings' default list otherwise) and syncs it at once; answers the link
// as stored after the sync, or the error its sync recorded. A path that
// cannot be read creates nothing: "Chemin introuvable : {path}".
// `on_linked`, when given, hears the stored link before its sync begins.
Result<records::ContextLink> link_and_sync_path(store::ContextStore& store, std::string_view path,
                                                std::string_view knowledge_base_id, std::string_view link_type,
                                                bool recursive, const SyncServices& services,
                                                const std::function<void(const records::ContextLink&)>& on_linked = {});

// A file the link's sync collected but could not give a document row (the
// base's document limit, a full disk), with the reason.
struct RefusedFile {
    std::string relative_path;
    std::string reason;
};

// A sync that finds the disk full (of the data folder: the store's writes)
// takes no more files. What it wrote stays; the link ends "error" with a text
// that says so and how many files were left, each of them among its refused
// files with this reason, and none of them marked as indexed: the next sync
// with room takes them up.
inline constexpr std::string_view kDiskFullReason =
    "Disque plein : fichier non indexé, repris à la prochaine synchronisation";

// The files the last sync of this link in this process refused so, in the
// order met; none when it refused none or failed (but for a full disk).
// Each sync replaces them.
std::vector<RefusedFile> refused_files_of(std::string_view link_id);
// Drops them (the link is gone).
void forget_refused_files(std::string_view link_id);

// A sync that would remove all or most of a link's documents because its
// folder shows none (or few) of their files keeps them, and ends the link
// "error" with a text that asks whether the folder's disk is there, when the
// folder is on another device than at the last sync, is a mount point with
// nothing mounted on it, or is an empty folder other than the last sync's:
// a disk away, not an emptied folder. The user's "Réindexer" on the link
// says the folder was emptied: the next sync of the link removes them then.
void confirm_link_emptying(std::string_view link_id);

// Whether a sync of this link runs in this process now.
bool link_sync_running(std::string_view link_id);

// What the summary adds when entries could not be read: their count and the
// first one's path.
std::string unreadable_entries_note(std::uint32_t count, std::string_view first_path);

// The summary from a sync's counts; none when every collected file was
// indexed.
std::optional<std::string> sync_summary_message(std::uint32_t indexed, std::uint32_t skipped, std::uint32_t failed,
                                                std::uint32_t collected);

// What a sync says of files whose indexing failed for a cause outside them
// (the model server away, a reader that died): they keep no stamp and wait
// for the next sync. A sync with such files ends its link "error" with its
// summary and this note, and answers that text with the first one's kind.
std::string waiting_files_note(std::uint32_t count);

// The summary a sync leaves on its link: sync_summary_message, with the files
// past the size limit told apart from those that cannot be indexed.
std::string oversized_files_note(std::uint32_t count, std::uint32_t max_file_mb);
std::optional<std::string> sync_summary_text(const SyncReport& report, std::uint32_t max_file_mb);

}  // namespace tolvaranix::sync
