#include "context/sync/link_sync.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "context/indexing/ingestor.hpp"
#include "context/ingest/file_kinds.hpp"
#include "context/store/documents.hpp"
#include "context/store/linked_documents.hpp"
#include "context/store/links.hpp"
#include "context/sync/scan_exclusions.hpp"
#include "lib/data_dir.hpp"
#include "lib/settings_store.hpp"
#include "records/conversions.hpp"

namespace tolvaranix::sync {
namespace fs = std::filesystem;

namespace {

std::atomic<bool> syncs_stopping{false};

std::mutex syncing_mutex;
std::condition_variable syncing_ended;
std::set<std::string, std::less<>> syncing_link_ids;  // guards: syncing_mutex

// Holds a link's place in syncing_link_ids for the life of one sync.
class SyncingLink {
public:
    SyncingLink(std::string_view id, IfRunning if_running) : id_(id) {
        std::unique_lock lock(syncing_mutex);
        if (if_running == IfRunning::wait)
            syncing_ended.wait(lock, [&] { return !syncing_link_ids.contains(id_); });
        taken_ = syncing_link_ids.insert(id_).second;
    }
    ~SyncingLink() {
        if (!taken_) return;
        {
            std::lock_guard lock(syncing_mutex);
            syncing_link_ids.erase(id_);
        }
        syncing_ended.notify_all();
    }
    SyncingLink(const SyncingLink&) = delete;
    SyncingLink& operator=(const SyncingLink&) = delete;
    bool taken() const { return taken_; }

private:
    std::string id_;
    bool taken_ = false;
};

struct StoredStamp {
    std::string id;
    std::optional<std::int64_t> mtime;
    std::optional<std::uint64_t> size;
    bool ready = false;

    // The file as its document was made from: nothing to write for it. A
    // row that is not ready (its indexing failed, was cut short, or it waits
    // as a released duplicate) is taken up again whatever its stamp.
    bool matches(const records::ScannedFile& f) const {
        return ready && mtime && size && *mtime == f.mtime && *size == f.size;
    }
};

// What a refused file is, for the reason's count by kind: documents first,
// in the order the note lists them.
enum class RefusedKind { pdf, docx, markdown, text, image, code, other };
constexpr std::size_t kRefusedKinds = 7;

RefusedKind refused_kind(const std::string& relative_path) {
    const fs::path p(relative_path);
    std::string ext = p.extension().string();
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (ext == ".pdf") return RefusedKind::pdf;
    if (ext == ".docx") return RefusedKind::docx;
    if (ext == ".md" || ext == ".markdown") return RefusedKind::markdown;
    if (ext == ".txt") return RefusedKind::text;
    if (ingest::is_image_file(relative_path)) return RefusedKind::image;
    if (ingest::is_code_file(relative_path)) return RefusedKind::code;
    return RefusedKind::other;
}

// "2 PDF", "1 DOCX", "1 Markdown", "3 TXT", "2 image(s)", "251 fichier(s) de code", "1 autre(s)".
std::string kind_count_text(RefusedKind kind, std::uint32_t n) {
    switch (kind) {
        case RefusedKind::pdf: return fmt::format("{} PDF", n);
        case RefusedKind::docx: return fmt::format("{} DOCX", n);
        case RefusedKind::markdown: return fmt::format("{} Markdown", n);
        case RefusedKind::text: return fmt::format("{} TXT", n);
        case RefusedKind::image: return fmt::format("{} image(s)", n);
        case RefusedKind::code: return fmt::format("{} fichier(s) de code", n);
        case RefusedKind::other: break;
    }
    return fmt::format("{} autre(s)", n);
}

// Why files of one sync got no document: each text once, in the order first
// seen, with how many files it refused, how many of each kind, and the first.
struct RefusedFiles {
    struct Reason {
        std::string text;
        std::uint32_t count = 0;
        std::string first;
        std::array<std::uint32_t, kRefusedKinds> by_kind{};
    };
    std::vector<Reason> reasons;
    std::vector<RefusedFile> files;

    void add(const std::string& text, const std::string& relative_path) {
        files.push_back({relative_path, text});
        const auto kind = static_cast<std::size_t>(refused_kind(relative_path));
        for (Reason& r : reasons) {
            if (r.text != text) continue;
            ++r.count;
            ++r.by_kind[kind];
            return;
        }
        Reason r{text, 1, relative_path, {}};
        ++r.by_kind[kind];
        reasons.push_back(std::move(r));
    }
};

// "Limite de 50 documents par base atteinte : 255 fichier(s), dont 2 PDF,
// 1 DOCX, 1 Markdown, 251 fichier(s) de code (par exemple src/a.rs)"; one
// file is named alone.
std::string refused_note(const RefusedFiles::Reason& r) {
    if (r.count == 1) return fmt::format("{} : 1 fichier(s), dont {}", r.text, r.first);
    std::string kinds;
    for (std::size_t k = 0; k < kRefusedKinds; ++k) {
        if (r.by_kind[k] == 0) continue;
        if (!kinds.empty()) kinds += ", ";
        kinds += kind_count_text(static_cast<RefusedKind>(k), r.by_kind[k]);
    }
    return fmt::format("{} : {} fichier(s), dont {} (par exemple {})", r.text, r.count, kinds, r.first);
}

// The paths the link's last sync refused for `text`, sorted.
std::vector<std::string> refused_paths_for(const std::vector<RefusedFile>& files, const std::string& text) {
    std::vector<std::string> out;
    for (const RefusedFile& f : files)
        if (f.reason == text) out.push_back(f.relative_path);
    std::sort(out.begin(), out.end());
    return out;
}

bool refused_without_row(const Error& error) { return error.is(ErrorKind::refused); }

// The files each link's last sync refused without a row, kept in memory only:
// the store holds documents, and these are not.
std::mutex refused_mutex;
std::unordered_map<std::string, std::vector<RefusedFile>> refused_by_link;  // guards: refused_mutex

void keep_refused_files(const std::string& link_id, std::vector<RefusedFile> files) {
    std::lock_guard lock(refused_mutex);
    if (files.empty()) refused_by_link.erase(link_id);
    else refused_by_link[link_id] = std::move(files);
}

// Records the failure on the link; the outcome is its text, or the
// recording's own error.
Result<SyncReport> fail_link(store::ContextStore& store, std::string_view link_id, const std::string& error) {
    keep_refused_files(std::string(link_id), {});
    if (auto s = store::record_link_sync_result(store, link_id, "error", error); !s) return fail(s.error());
    return fail(error);
}

// "Disque plein : plus d'espace libre dans le dossier de données /d", or
// without the folder when the services name none.
std::string full_data_folder(const SyncServices& services) {
    if (!services.data_dir) return "Disque plein : plus d'espace libre dans le dossier de données";
    return fmt::format("Disque plein : plus d'espace libre dans le dossier de données {}",
                       lib::path_text(services.data_dir()));
}

std::string disk_full_text(const SyncServices& services, std::uint32_t indexed, std::size_t left) {
    return fmt::format("{}. Synchronisation arrêtée : {} fichier(s) indexé(s), {} fichier(s) laissé(s), indexé(s) "
                       "à la prochaine synchronisation une fois de la place libérée.",
                       full_data_folder(services), indexed, left);
}

// Ends a sync that found the disk full: the link "error" with the text, and
// every file left among its refused files, after those refused before. The
// files left are those whose writes the disk refused (`left`) and those not
// reached that the sync would have written: all but the unchanged ones and
// those past the size limit. New files past the base's document limit would
// be refused by the next sync too: they keep the limit's reason, counted
// apart.
Result<SyncReport> stop_for_full_disk(store::ContextStore& store, const records::ContextLink& link,
                                      const SyncServices& services, const std::vector<records::ScannedFile>& files,
                                      std::size_t reached, const std::unordered_map<std::string, StoredStamp>& known,
                                      const lib::ContextLimitsSettings& limits, const SyncReport& report,
                                      RefusedFiles& refused, std::vector<std::string> left) {
    const std::uint64_t size_limit = std::uint64_t{limits.max_file_mb} * 1024 * 1024;
    for (std::size_t i = reached; i < files.size(); ++i) {
        const records::ScannedFile& f = files[i];
        if (f.size > size_limit) continue;
        if (auto it = known.find(f.relative_path); it != known.end() && it->second.matches(f)) continue;
        left.push_back(f.relative_path);
    }
    // A store that cannot even count leaves every file to the next sync.
    auto documents = store.with_context_db_read(
        [&](store::Db& db) { return store::count_base_documents(db, link.knowledge_base_id); });
    if (documents) {
        std::uint32_t room = *documents < limits.max_docs_per_base ? limits.max_docs_per_base - *documents : 0;
        const Error limit = store::document_limit_reached(limits);
        std::erase_if(left, [&](const std::string& path) {
            if (known.contains(path)) return false;
            if (room > 0) {
                --room;
                return false;
            }
            refused.add(limit, path);
            return true;
        });
    }
    std::string text = disk_full_text(services, report.indexed, left.size());
    for (const RefusedFiles::Reason& r : refused.reasons) text += " " + refused_note(r);
    std::vector<RefusedFile> named = std::move(refused.files);
    for (std::string& path : left) named.push_back({std::move(path), std::string(kDiskFullReason)});
    keep_refused_files(link.id, std::move(named));
    fmt::print(stderr, "Synchronisation de {} : {}\n", link.path, text);
    // On a disk still full the record may fail too: the link then stays
    // "syncing", which the next start's recovery takes up.
    (void)store::record_link_sync_result(store, link.id, "error", text);
    return fail(ErrorKind::disk_full, std::move(text));
}

std::mutex emptying_mutex;
std::set<std::string, std::less<>> emptying_confirmed;  // guards: emptying_mutex

bool take_emptying_confirmation(std::string_view link_id) {
    std::lock_guard lock(emptying_mutex);
    auto it = emptying_confirmed.find(link_id);
    if (it == emptying_confirmed.end()) return false;
    emptying_confirmed.erase(it);
    return true;
}

// The text a sync ends with when the link's folder looks like a disk away
// (see confirm_link_emptying), its documents kept; none when the sync may
// remove the documents of the files not collected (`paths` are those
// collected). From then on the folder's stamp is the link's.
std::optional<std::string> absent_folder_text(store::ContextStore& store, const records::ContextLink& link,
                                              const std::vector<std::string>& paths, bool confirmed) {
    struct stat st {};
    if (link.link_type == "file" || ::stat(link.path.c_str(), &st) != 0) return std::nullopt;
    const store::LinkRootStamp now{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    auto read = store::read_link_root_stamp(store, link.id);
    const std::optional<store::LinkRootStamp> before = read ? *read : std::nullopt;
    auto go_on = [&]() -> std::optional<std::string> {
        if (before != now) (void)store::record_link_root_stamp(store, link.id, now);
        return std::nullopt;
    };
    const bool other_device = before && before->device != now.device;
    const bool other_folder = !before || before->inode != now.inode;
    if (confirmed || !(other_device || (paths.empty() && other_folder) || is_absent_mount(link.path)))
        return go_on();
    auto stored = store::list_link_documents(store, link.id);
    if (!stored) return go_on();  // the removal tells the store's trouble
    const std::unordered_set<std::string> kept(paths.begin(), paths.end());
    const std::size_t gone = static_cast<std::size_t>(std::count_if(
        stored->begin(), stored->end(), [&](const auto& d) { return !kept.contains(d.relative_path.value_or("")); }));
    if (gone == 0 || gone * 2 <= stored->size()) return go_on();
    const std::string what = gone == stored->size()
                                 ? fmt::format("ne contient plus aucun des {} fichier(s) indexé(s)", gone)
                                 : fmt::format("ne contient plus {} des {} fichier(s) indexé(s)", gone, stored->size());
    return fmt::format("Dossier vide : {} {}. Son disque est-il branché et monté ? Les documents sont gardés ; "
                       "« Réindexer » sur ce lien confirme que le dossier a été vidé.",
                       link.path, what);
}

// Steps from the collection on, once the link is "syncing".
Result<SyncReport> sync_files(store::ContextStore& store, const records::ContextLink& link,
                              const SyncServices& services) {
    auto settings = services.index.load_settings ? services.index.load_settings()
                                                 : Result<lib::HostSettings>(fail(""));
    const lib::ContextLimitsSettings limits = settings ? settings->context_limits : lib::ContextLimitsSettings{};
    const ScanLimits scan{limits.max_scan_files, limits.max_scan_depth, limits.max_file_mb};
    const ScanExclusions exclusions =
        services.data_dir ? ScanExclusions::for_host(services.data_dir()) : ScanExclusions{};

    UnreadableEntries unreadable;
    auto files = collect_link_files(link, scan, services.kinds, exclusions, &unreadable);
    const bool emptying_confirmed = take_emptying_confirmation(link.id);
    if (!files) return fail_link(store, link.id, files.error());
    const std::vector<std::string> paths = records::collect_scanned_paths(*files);
    if (auto held = absent_folder_text(store, link, paths, emptying_confirmed)) return fail_link(store, link.id, *held);
    // The first write that found the disk full: the sync takes no more files.
    std::optional<Error> disk_full;
    auto full = [&disk_full](const Error& e) {
        if (!e.is(ErrorKind::disk_full)) return false;
        if (!disk_full) disk_full = e;
        return true;
    };
    auto note_flush = [&full](const Status& s) {
        if (!s) (void)full(s.error());
    };
    if (auto removed = store::remove_stale_linked_documents(store, link.id, paths); !removed && !full(removed.error()))
        return fail_link(store, link.id, removed.error());
    auto stored = store::list_link_documents(store, link.id);
    if (!stored) return fail_link(store, link.id, stored.error());
    std::unordered_map<std::string, StoredStamp> known;
    known.reserve(stored->size());
    for (auto& d : *stored) {
        if (d.relative_path) known.emplace(std::move(*d.relative_path),
                                            StoredStamp{d.id, d.source_mtime, d.source_size, d.status == "ready"});
    }

    SyncReport report;
    report.collected = static_cast<std::uint32_t>(files->size());
    report.unreadable = unreadable.count;
    // The quit is heard between embeddings too: one large file's vectors
    // would outlast the exit's deadline.
    indexing::IndexServices index = services.index;
    index.stopped = [own = services.index.stopped] { return syncs_stopping.load() || (own && own()); };
    // Files whose writes the full disk refused, in the order met. Declared
    // before the batch, whose last flush may still tell of them.
    std::vector<std::string> left;
    indexing::DocumentBatch batch(store, services.batch, services.now);
    indexing::Ingestor ingestor(store, index, batch);
    {
        std::unordered_set<std::string> with_rows;
        with_rows.reserve(known.size());
        for (const auto& [path, _] : known) with_rows.insert(path);
        // Without it, every file is looked up on its own.
        (void)ingestor.expect_link_files(link.knowledge_base_id, link.id, std::move(with_rows));
    }
    // A file counted as indexed whose writes the store then refused is a failure.
    // A silent model server ends the sync: every later file would wait as long.
    auto server_gone = [&]() -> std::optional<Result<SyncReport>> {
        if (!ingestor.server_timeout()) return std::nullopt;
        (void)batch.flush();
        return fail_link(store, link.id, *ingestor.server_timeout());
    };
    RefusedFiles refused;
    std::uint32_t handled = 0;
    auto progress = [&] {
        if (services.on_progress) services.on_progress(handled, report.collected);
    };
    // A file whose failure lies outside it: no stamp was kept, the next sync
    // takes it up again, and until then the link says it waits.
    std::optional<ErrorKind> waiting_kind;
    auto note_waiting = [&](const Error& e) {
        ++report.waiting;
        if (!waiting_kind) waiting_kind = e.kind();
    };
    // Hears how a file's writes ended; `counted`: the file is among the indexed.
    auto written = [&](const std::string& relative_path, std::shared_ptr<bool> counted) {
        return [&, relative_path, counted](const Status& s) {
            if (s) return;
            const bool no_space = full(s.error());
            if (!*counted) return;  // already a failure of its own
            --report.indexed;
            if (no_space) {
                left.push_back(relative_path);
            } else {
                ++report.failed;
                if (!refused_without_row(s.error())) note_waiting(s.error());
            }
        };
    };
    const std::uint64_t size_limit = std::uint64_t{limits.max_file_mb} * 1024 * 1024;
    // A file past the size limit keeps no document, and the summary says why.
    auto drop_oversized = [&](const records::ScannedFile& file) {
        ++report.skipped;
        ++report.oversized;
        batch.add([link_id = link.id, rel = file.relative_path](store::Db& db, std::vector<store::AuditEntryWrite>&) {
            return store::delete_link_document_by_path(db, link_id, rel);
        });
        note_flush(batch.flush_if_due());
    };
    // What the sync wrote so far is committed; the link stays "syncing".
    auto stopped = [&] {
        (void)batch.flush();
        return fail(std::string(kSyncStopped));
    };
    auto stopped_in_file = [&](const Error& e) { return e.is(ErrorKind::cancelled) && index.stopped(); };
    for (const records::ScannedFile& file : *files) {
        if (disk_full) break;
        if (index.stopped()) return stopped();
        progress();
        ++handled;
        if (file.size > size_limit) {
            drop_oversized(file);
            continue;
        }
        auto it = known.find(file.relative_path);
        if (it != known.end()) {
            const StoredStamp& st = it->second;
            if (st.matches(file)) continue;
            auto counted = std::make_shared<bool>(false);
            auto again = ingestor.reingest_document(st.id, indexing::FileStamp{file.mtime, file.size},
                                                    written(file.relative_path, counted));
            if (again) {
                // False: the bytes were those indexed, only the stamp was new.
                if (*again) {
                    ++report.indexed;
                    *counted = true;
                }
                note_flush(batch.flush_if_due());
                continue;
            }
            if (stopped_in_file(again.error())) return stopped();
            if (full(again.error())) {
                left.push_back(file.relative_path);
                break;
            }
            if (auto gone = server_gone()) return std::move(*gone);
        }
        auto counted = std::make_shared<bool>(false);
        auto ingested = ingestor.ingest_file(link.knowledge_base_id, file.path, link.id, file.relative_path, limits,
                                             written(file.relative_path, counted));
        if (ingested) {
            ++report.indexed;
            *counted = true;
        } else if (stopped_in_file(ingested.error())) {
            return stopped();
        } else if (full(ingested.error())) {
            left.push_back(file.relative_path);
            break;
        } else if (ingested.error().is(ErrorKind::too_large)) {
            drop_oversized(file);  // it grew after the collection read its size
            continue;
        } else if (ingest::is_skippable_ingest_error(ingested.error())) {
            ++report.skipped;
            // The file cannot be indexed at all: no document stays for it.
            batch.add([link_id = link.id, rel = file.relative_path](store::Db& db, std::vector<store::AuditEntryWrite>&) {
                return store::delete_link_document_by_path(db, link_id, rel);
            });
        } else {
            ++report.failed;
            // A refused file has no document row to carry its reason: the link does.
            if (refused_without_row(ingested.error())) refused.add(ingested.error(), file.relative_path);
            else if (!fails_for_the_input(ingested.error().kind())) note_waiting(ingested.error());
        }
        if (auto gone = server_gone()) return std::move(*gone);
        note_flush(batch.flush_if_due());
    }
    // The journal's errors list each reason once per sync, for the link, and
    // not again while the syncs after it refuse the same files for it (one
    // change to a file often makes several syncs). A sync stopped by a full
    // disk tells its refusals on the link alone.
    const std::vector<RefusedFile> before = refused_files_of(link.id);
    for (const RefusedFiles::Reason& r : refused.reasons) {
        if (disk_full) break;
        if (!before.empty() && refused_paths_for(before, r.text) == refused_paths_for(refused.files, r.text)) continue;
        batch.add([link_id = link.id, kb = link.knowledge_base_id, r](store::Db&,
                                                                     std::vector<store::AuditEntryWrite>& audit) {
            audit.push_back({store::AuditAction::IndexError, "link", link_id,
                             nlohmann::json{{"filename", r.first},
                                            {"error", r.text},
                                            {"count", r.count},
                                            {"knowledgeBaseId", kb}}});
            return Status{};
        });
    }
    // After a full disk too: a commit may still find room for what is queued.
    note_flush(batch.flush());
    if (disk_full) {
        return stop_for_full_disk(store, link, services, *files, handled, known, limits, report, refused,
                                  std::move(left));
    }
    report.summary = sync_summary_text(report, limits.max_file_mb);
    progress();
    for (const RefusedFiles::Reason& r : refused.reasons)
        report.summary = report.summary ? *report.summary + " " + refused_note(r) : refused_note(r);
    if (unreadable.count > 0) {
        std::string note = unreadable_entries_note(unreadable.count, unreadable.first.value_or(""));
        report.summary = report.summary ? *report.summary + " " + note : note;
    }
    keep_refused_files(link.id, std::move(refused.files));
    if (report.waiting > 0) {
        // Not "ready": the files left out are told until a sync indexes them.
        std::string text = waiting_files_note(report.waiting);
        if (report.summary) text = *report.summary + " " + text;
        if (auto s = store::record_link_sync_result(store, link.id, "error", text); !s) return fail(s.error());
        return fail(waiting_kind.value_or(ErrorKind::general), std::move(text));
    }
    if (auto s = store::record_link_sync_result(store, link.id, "ready", report.summary); !s) return fail(s.error());
    return report;
}

}  // namespace

std::vector<RefusedFile> refused_files_of(std::string_view link_id) {
    std::lock_guard lock(refused_mutex);
    auto it = refused_by_link.find(std::string(link_id));
    return it == refused_by_link.end() ? std::vector<RefusedFile>{} : it->second;
}

void forget_refused_files(std::string_view link_id) { keep_refused_files(std::string(link_id), {}); }

void confirm_link_emptying(std::string_view link_id) {
    std::lock_guard lock(emptying_mutex);
    emptying_confirmed.emplace(link_id);
}

bool link_sync_running(std::string_view link_id) {
    std::lock_guard lock(syncing_mutex);
    return syncing_link_ids.find(link_id) != syncing_link_ids.end();
}

SyncServices SyncServices::with_index(indexing::IndexServices index) {
    SyncServices s;
    s.index = std::move(index);
    s.data_dir = [] { return lib::resolve_data_dir(); };
    s.kinds = FileKinds::for_host();
    return s;
}

SyncServices SyncServices::for_host() { return with_index(indexing::IndexServices::for_host()); }

std::optional<std::string> sync_summary_message(std::uint32_t indexed, std::uint32_t skipped, std::uint32_t failed,
                                                std::uint32_t collected) {
    if (collected == 0)
        return "Aucun fichier indexable trouvé (documents, code, PDF, images…). Les dossiers système sont ignorés.";
    if (indexed == 0 && failed == 0)
        return fmt::format("Scan terminé : {} fichier(s) ignoré(s) (format non indexable ou vide).", skipped);
    if (failed > 0) return fmt::format("{} indexé(s), {} ignoré(s), {} en erreur.", indexed, skipped, failed);
    if (skipped > 0) return fmt::format("{} fichier(s) indexé(s), {} ignoré(s).", indexed, skipped);
    return std::nullopt;
}

std::string waiting_files_note(std::uint32_t count) {
    return fmt::format("{} fichier(s) en attente : indexation impossible pour l'instant (serveur de modèles ou "
                       "lecteur indisponible), reprise à la prochaine synchronisation.",
                       count);
}

std::string oversized_files_note(std::uint32_t count, std::uint32_t max_file_mb) {
    return fmt::format("{} fichier(s) ignoré(s) car trop volumineux (max {} Mo).", count, max_file_mb);
}

std::optional<std::string> sync_summary_text(const SyncReport& report, std::uint32_t max_file_mb) {
    if (report.oversized == 0)
        return sync_summary_message(report.indexed, report.skipped, report.failed, report.collected);
    const std::string note = oversized_files_note(report.oversized, max_file_mb);
    const std::uint32_t others = report.skipped - report.oversized;
    if (report.indexed == 0 && report.failed == 0 && others == 0) return "Scan terminé : " + note;
    auto rest = sync_summary_message(report.indexed, others, report.failed, report.collected);
    return rest ? *rest + " " + note : note;
}

std::string unreadable_entries_note(std::uint32_t count, std::string_view first_path) {
    return fmt::format("{} élément(s) illisible(s) ignoré(s), dont : {}", count, first_path);
}

Result<SyncReport> run_link_sync(store::ContextStore& store, std::string_view link_id, const SyncServices& services,
                                 IfRunning if_running) {
    SyncingLink guard(link_id, if_running);
    if (!guard.taken()) return SyncReport{.run = SyncRun::already_running};
    if (syncs_stopping.load()) return fail(std::string(kSyncStopped));
    auto link = store::get_context_link(store, link_id);
    if (!link) return fail(link.error());
    if (!link->enabled) return SyncReport{.run = SyncRun::disabled};
    if (auto s = store::record_link_sync_result(store, link_id, "syncing", std::nullopt); !s) {
        if (!s.error().is(ErrorKind::disk_full)) return fail(s.error());
        // The store gave back its room for this: the link tells why nothing was done.
        std::string text = full_data_folder(services) +
                           ". Synchronisation non commencée : elle reprendra une fois de la place libérée.";
        (void)store::record_link_sync_result(store, link_id, "error", text);
        fmt::print(stderr, "Synchronisation de {} : {}\n", link->path, text);
        return fail(ErrorKind::disk_full, std::move(text));
    }
    // Whatever goes wrong below, the link does not stay "syncing".
    try {
        return sync_files(store, *link, services);
    } catch (const std::exception& e) {
        return fail_link(store, link_id, fmt::format("Erreur interne de synchronisation : {}", e.what()));
    } catch (...) {
        return fail_link(store, link_id, "Erreur interne de synchronisation");
    }
}

void request_link_syncs_stop() { syncs_stopping.store(true); }

Status recover_interrupted_syncs(store::ContextStore& store) {
    auto links = store::list_all_context_links(store);
    if (!links) return fail(links.error());
    for (const records::ContextLink& link : *links) {
        if (link.last_sync_status != "syncing") continue;
        // Held for the write, so a sync of this process is never marked.
        SyncingLink guard(link.id, IfRunning::skip);
        if (!guard.taken()) continue;
        // Read again under the hold: a sync of this process may have run
        // and ended since the listing.
        auto now = store::get_context_link(store, link.id);
        if (!now || now->last_sync_status != "syncing") continue;
        if (auto s = store::record_link_sync_result(store, link.id, "error", std::string(kSyncInterrupted)); !s)
            return s;
    }
    return {};
}

Status sync_link(store::ContextStore& store, std::string_view link_id, const SyncServices& services,
                 IfRunning if_running) {
    auto report = run_link_sync(store, link_id, services, if_running);
    if (!report) return fail(report.error());
    if (report->run == SyncRun::already_running) return fail(ErrorKind::busy, kSyncAlreadyRunning);
    return {};
}

Result<records::ContextLink> link_and_sync_path(store::ContextStore& store, std::string_view path,
                                                std::string_view knowledge_base_id, std::string_view link_type,
                                                bool recursive, const SyncServices& services,
                                                const std::function<void(const records::ContextLink&)>& on_linked) {
    struct stat st {};
    if (::stat(std::string(path).c_str(), &st) != 0) return fail(fmt::format("Chemin introuvable : {}", path));
    std::optional<std::vector<std::string>> allowed;
    if (link_type == "drive") allowed = std::vector<std::string>{"*"};
    auto link = store::insert_context_link(store, knowledge_base_id, link_type, path, recursive, allowed);
    if (!link) return fail(link.error());
    if (on_linked) on_linked(*link);
    const Status synced = sync_link(store, link->id, services);
    auto now = store::get_context_link(store, link->id);
    if (!now) return fail(now.error());
    if (!synced && now->last_sync_status == "error")
        return fail(synced.error().kind(), now->last_sync_error.value_or("Échec de l'indexation"));
    // A disk too full to record even the failure on the link.
    if (!synced && synced.error().is(ErrorKind::disk_full)) return fail(synced.error());
    return now;
}

}  // namespace tolvaranix::sync
