#include "archives/kb_archive.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <minizip/zip.h>

#include <locale.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/time.hpp"
#include "context/store/documents.hpp"
#include "context/store/knowledge_bases.hpp"

namespace tolvaranix::archives {
namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// The writer side: one archive, entries with fixed options, names once each.
class ZipWriter {
public:
    static Result<ZipWriter> create(const std::filesystem::path& path, std::chrono::system_clock::time_point when) {
        // Opened here first so a failure carries the system's own text.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return fail(errno_text(errno));
        ::close(fd);
        zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
        if (!zf) return fail(fmt::format("Écriture ZIP : impossible d'ouvrir {}", path.string()));
        return ZipWriter(zf, when);
    }
    ZipWriter(ZipWriter&& o) noexcept : zf_(std::exchange(o.zf_, nullptr)), info_(o.info_), names_(std::move(o.names_)) {}
    ~ZipWriter() {
        if (zf_) zipClose(zf_, nullptr);
    }

    Status add(const std::string& name, std::string_view data) {
        if (!names_.insert(name).second) return fail(fmt::format("Écriture ZIP : entrée en double « {} »", name));
        const uLong version_made_by = (3u << 8) | 45u;  // Unix, 4.5
        const uLong flags = is_ascii(name) ? 0 : (1u << 11);
        int rc = zipOpenNewFileInZip4_64(zf_, name.c_str(), &info_, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                         Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                         nullptr, 0, version_made_by, flags, 0);
        if (rc != ZIP_OK) return fail(fmt::format("Écriture ZIP : entrée « {} » refusée ({})", name, rc));
        std::size_t off = 0;
        while (off < data.size() || data.empty()) {
            const unsigned part = static_cast<unsigned>(std::min<std::size_t>(data.size() - off, 1u << 30));
            rc = zipWriteInFileInZip(zf_, data.data() + off, part);
            if (rc != ZIP_OK) break;
            off += part;
            if (data.empty()) break;
        }
        const int closed = zipCloseFileInZip(zf_);
        if (rc != ZIP_OK || closed != ZIP_OK) {
            return fail(fmt::format("Écriture ZIP : échec d'écriture de « {} » ({})", name, rc != ZIP_OK ? rc : closed));
        }
        return {};
    }

    Status finish() {
        const int rc = zipClose(std::exchange(zf_, nullptr), nullptr);
        if (rc != ZIP_OK) return fail(fmt::format("Écriture ZIP : échec de fermeture ({})", rc));
        return {};
    }

private:
    ZipWriter(zipFile zf, std::chrono::system_clock::time_point when) : zf_(zf) {
        const std::time_t t = std::chrono::system_clock::to_time_t(when);
        std::tm utc{};
        ::gmtime_r(&t, &utc);
        info_.tmz_date = {static_cast<uInt>(utc.tm_sec),  static_cast<uInt>(utc.tm_min),
                          static_cast<uInt>(utc.tm_hour), static_cast<uInt>(utc.tm_mday),
                          static_cast<uInt>(utc.tm_mon),  static_cast<uInt>(utc.tm_year + 1900)};
        info_.external_fa = 0100644ul << 16;
    }

    zipFile zf_ = nullptr;
    zip_fileinfo info_{};
    std::set<std::string> names_;
};

struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

std::string reader_error(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "Lecture ZIP : erreur inconnue";
}

// Streams the current entry to `target`, at most `cap` bytes.
Status write_entry(archive* a, const std::filesystem::path& target, std::uint64_t cap, const std::string& name) {
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(errno_text(errno));
    std::uint64_t total = 0;
    char buf[64 * 1024];
    Status status;
    for (;;) {
        const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
        if (n < 0) {
            status = fail(reader_error(a));
            break;
        }
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        if (total > cap) {
            status = fail(fmt::format("Fichier trop volumineux dans l'archive : {}", name));
            break;
        }
        for (la_ssize_t off = 0; off < n;) {
            const ssize_t w = ::write(fd, buf + off, static_cast<std::size_t>(n - off));
            if (w < 0) {
                if (errno == EINTR) continue;
                status = fail(errno_text(errno));
                break;
            }
            off += w;
        }
        if (!status) break;
    }
    if (::close(fd) != 0 && status) status = fail(errno_text(errno));
    if (!status) {
        std::error_code ec;
        std::filesystem::remove(target, ec);  // no cut-short file left as if whole
    }
    return status;
}

// libarchive turns entry names into the thread's character set; under the C
// locale a non-ASCII name would come out mangled. For the time of an import
// this thread alone reads UTF-8, whatever the process locale is.
class Utf8NamesOnThisThread {
public:
    Utf8NamesOnThisThread() : utf8_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {
        if (utf8_) previous_ = ::uselocale(utf8_);
    }
    ~Utf8NamesOnThisThread() {
        if (!utf8_) return;
        ::uselocale(previous_);
        ::freelocale(utf8_);
    }
    Utf8NamesOnThisThread(const Utf8NamesOnThisThread&) = delete;
    Utf8NamesOnThisThread& operator=(const Utf8NamesOnThisThread&) = delete;

private:
    locale_t utf8_;
    locale_t previous_ = static_cast<locale_t>(0);
};

}  // namespace

std::optional<std::string> archive_member_name(std::string_view name) {
    constexpr std::string_view prefix = "files/";
    if (!name.starts_with(prefix)) return std::nullopt;
    while (name.starts_with(prefix)) name.remove_prefix(prefix.size());
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return std::nullopt;
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
        return std::nullopt;
    }
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/' || name[i] == '\\') {
            if (name.substr(start, i - start) == "..") return std::nullopt;
            start = i + 1;
        }
    }
    return std::string(name);
}

Status export_knowledge_base_archive(store::ContextStore& store, const std::filesystem::path& data_dir,
                                     std::string_view base_id, const std::filesystem::path& dest_path) {
    const auto started = std::chrono::system_clock::now();
    auto zip = ZipWriter::create(dest_path, started);
    if (!zip) return fail(zip.error());

    nlohmann::ordered_json meta;
    meta["exported_at"] = base::format_rfc3339(started);
    meta["knowledge_base_id"] = std::string(base_id);
    std::string meta_text;
    try {
        meta_text = meta.dump();
    } catch (const nlohmann::json::exception&) {
        return fail("Identifiant de base illisible (UTF-8 invalide)");
    }
    if (auto s = zip->add("meta.json", meta_text); !s) return s;

    auto docs = store::list_documents(store, base_id);
    if (!docs) return fail(docs.error());
    const auto folder = store::knowledge_base_dir(data_dir, base_id);
    for (const auto& d : *docs) {
        // Only a single name inside the base folder: a stored name with a
        // separator or ".." must not pull other files into the archive.
        if (!folder || !store::is_plain_path_component(d.filename)) continue;
        const auto source = *folder / d.filename;
        std::error_code ec;
        if (!std::filesystem::exists(source, ec) || ec) continue;
        auto bytes = base::read_file(source);
        if (!bytes) return fail(bytes.error());
        if (auto s = zip->add("files/" + d.filename, *bytes); !s) return s;
    }
    return zip->finish();
}

Result<records::KnowledgeBase> import_knowledge_base_archive(store::ContextStore& store,
                                                             const std::filesystem::path& data_dir,
                                                             const std::filesystem::path& archive_path,
                                                             const lib::ContextLimitsSettings& limits) {
    const Utf8NamesOnThisThread utf8_names;
    ArchivePtr a(archive_read_new());
    if (!a) return fail("Lecture ZIP : mémoire insuffisante");
    archive_read_support_format_zip_seekable(a.get());
    if (archive_read_open_filename(a.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
        return fail(reader_error(a.get()));
    }
    // The first header makes the reader load the central directory, so a
    // file that is no archive fails before any base exists.
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc < ARCHIVE_WARN) return fail(reader_error(a.get()));

    auto kb = store::insert_knowledge_base(store, "Import", "Base importée", limits);
    if (!kb) return fail(kb.error());
    const auto folder = store::knowledge_base_dir(data_dir, kb->id);
    if (!folder) return fail("Dossier de base invalide");
    std::error_code ec;
    std::filesystem::create_directories(*folder, ec);
    if (ec) return fail(ec.message());

    const std::uint64_t cap = static_cast<std::uint64_t>(limits.max_file_mb) * 1024 * 1024;
    for (; rc != ARCHIVE_EOF; rc = archive_read_next_header(a.get(), &entry)) {
        if (rc < ARCHIVE_WARN) return fail(reader_error(a.get()));
        const char* raw = archive_entry_pathname_utf8(entry);
        if (!raw) raw = archive_entry_pathname(entry);
        if (!raw) continue;
        const auto member = archive_member_name(raw);
        if (!member) continue;
        const auto target = *folder / *member;
        if (auto s = write_entry(a.get(), target, cap, *member); !s) return fail(s.error());
        (void)store::insert_uploaded_document(store, kb->id, *member, target, limits);
    }
    return *kb;
}

}  // namespace tolvaranix::archives
