#include "archives/kb_archive.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>

#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include "base/errno_text.hpp"
#include "base/nlohmann_json.hpp"

#include "base/fs.hpp"
#include "base/unicode.hpp"
#include "base/time.hpp"
#include "context/store/documents.hpp"
#include "context/store/knowledge_bases.hpp"

namespace tolvaranix::archives {
namespace {

std::string errno_text(int err) { return base::errno_text(err); }

bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

void put_le(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint64_t get_le(std::string_view in, std::size_t at, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)]);
    return value;
}

}  // namespace

Status complete_zip64_end(const std::filesystem::path& zip, std::uint64_t entries) {
    if (entries < 0xFFFF) return {};
    constexpr std::size_t eocd_size = 22, locator_size = 20;
    auto bytes = base::read_file(zip);
    if (!bytes) return fail(bytes.error());
    const std::string_view all(*bytes);
    if (all.size() < eocd_size || get_le(all, all.size() - eocd_size, 4) != 0x06054b50) {
        return fail("Écriture ZIP : fin de répertoire introuvable");
    }
    const std::size_t eocd_at = all.size() - eocd_size;
    if (eocd_at >= locator_size && get_le(all, eocd_at - locator_size, 4) == 0x07064b50) return {};

    // A count of 0xFFFF or more only fits the ZIP64 end record; the classic
    // record then says 0xFFFF, "see ZIP64".
    const std::uint64_t cd_size = get_le(all, eocd_at + 12, 4);
    const std::uint64_t cd_offset = get_le(all, eocd_at + 16, 4);
    std::string tail;
    put_le(tail, 0x06064b50, 4);
    put_le(tail, 44, 8);               // size of the rest of this record
    put_le(tail, (3u << 8) | 45u, 2);  // made by: Unix, 4.5
    put_le(tail, 45, 2);               // needed: 4.5
    put_le(tail, 0, 4);
    put_le(tail, 0, 4);
    put_le(tail, entries, 8);
    put_le(tail, entries, 8);
    put_le(tail, cd_size, 8);
    put_le(tail, cd_offset, 8);
    put_le(tail, 0x07064b50, 4);
    put_le(tail, 0, 4);
    put_le(tail, eocd_at, 8);  // where the ZIP64 end record starts
    put_le(tail, 1, 4);
    std::string eocd(all.substr(eocd_at));
    eocd[8] = eocd[9] = eocd[10] = eocd[11] = static_cast<char>(0xFF);
    tail += eocd;

    const int fd = ::open(zip.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return fail(errno_text(errno));
    std::size_t off = 0;
    while (off < tail.size()) {
        const ssize_t w = ::pwrite(fd, tail.data() + off, tail.size() - off, static_cast<off_t>(eocd_at + off));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            const int err = errno;
            ::close(fd);
            return fail(errno_text(err));
        }
        off += static_cast<std::size_t>(w);
    }
    if (::close(fd) != 0) return fail(errno_text(errno));
    return {};
}

namespace {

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
        return ZipWriter(zf, when, path);
    }
    ZipWriter(ZipWriter&& o) noexcept
        : zf_(std::exchange(o.zf_, nullptr)), info_(o.info_), names_(std::move(o.names_)), path_(std::move(o.path_)) {}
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
        return complete_zip64_end(path_, names_.size());
    }

private:
    ZipWriter(zipFile zf, std::chrono::system_clock::time_point when, std::filesystem::path path)
        : zf_(zf), path_(std::move(path)) {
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
    std::filesystem::path path_;
};

struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

std::string reader_error(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "Lecture ZIP : erreur inconnue";
}

// What one import may write: each entry and the whole of it.
struct ImportBudget {
    std::uint64_t per_entry = 0;
    std::uint64_t remaining = 0;  // for the whole import
    std::uint64_t total = 0;      // the whole cap, for its message
};

std::string total_cap_error(std::uint64_t total) {
    return fmt::format("Archive trop volumineuse : plus de {} Mo à écrire", total / (1024 * 1024));
}

// Streams the current entry to `target`, within the budget. An empty entry is
// not read at all: some codecs fail on an empty member.
Status write_entry(archive* a, const std::filesystem::path& target, ImportBudget& budget, const std::string& name,
                   bool empty) {
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(errno_text(errno));
    std::uint64_t total = 0;
    char buf[64 * 1024];
    Status status;
    for (; !empty;) {
        const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
        if (n < 0) {
            status = fail(reader_error(a));
            break;
        }
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        if (total > budget.per_entry) {
            status = fail(fmt::format("Fichier trop volumineux dans l'archive : {}", name));
            break;
        }
        if (static_cast<std::uint64_t>(n) > budget.remaining) {
            status = fail(total_cap_error(budget.total));
            break;
        }
        budget.remaining -= static_cast<std::uint64_t>(n);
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

Result<ArchivePtr> open_archive(const std::filesystem::path& path) {
    ArchivePtr a(archive_read_new());
    if (!a) return fail("Lecture ZIP : mémoire insuffisante");
    archive_read_support_format_zip_seekable(a.get());
    // No header charset: names without the UTF-8 flag come as their bytes,
    // which entry_member() reads (UTF-8 when they are, else code page 437).
    if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) return fail(reader_error(a.get()));
    return a;
}

// The free bytes of the disk under `path` (its nearest existing folder).
std::optional<std::uint64_t> free_space_near(std::filesystem::path path) {
    std::error_code ec;
    while (!path.empty() && !std::filesystem::exists(path, ec)) {
        if (path == path.parent_path()) break;
        path = path.parent_path();
    }
    struct statvfs st {};
    if (path.empty() || ::statvfs(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// Code page 437, bytes 0x80 to 0xFF.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

std::string cp437_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        base::append_utf8(out, b < 0x80 ? char32_t{b} : char32_t{kCp437High[b - 0x80]});
    }
    return out;
}

// The names that carry the UTF-8 flag and still are not UTF-8, from the
// central directory: libarchive hands them over like unflagged ones.
std::set<std::string> flagged_names_not_utf8(const std::filesystem::path& path) {
    std::set<std::string> out;
    unzFile uf = unzOpen64(path.c_str());
    if (!uf) return out;
    for (int rc = unzGoToFirstFile(uf); rc == UNZ_OK; rc = unzGoToNextFile(uf)) {
        unz_file_info64 info{};
        if (unzGetCurrentFileInfo64(uf, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) break;
        if ((info.flag & (1u << 11)) == 0) continue;
        std::string name(info.size_filename, '\0');
        if (unzGetCurrentFileInfo64(uf, &info, name.data(), static_cast<uLong>(name.size()), nullptr, 0, nullptr, 0) !=
            UNZ_OK)
            break;
        if (!base::is_valid_utf8(name)) out.insert(std::move(name));
    }
    unzClose(uf);
    return out;
}

struct Member {
    std::string name;  // the document's file name
    std::string key;   // the file it lands on, below the base folder
};

// The stored file an entry becomes, or none when it is skipped: folders,
// names outside the layout or leaving the base folder, names that are not
// UTF-8 although flagged as such.
std::optional<Member> entry_member(archive_entry* entry, const std::set<std::string>& flagged_not_utf8) {
    if (archive_entry_filetype(entry) == AE_IFDIR) return std::nullopt;
    const char* raw = archive_entry_pathname_utf8(entry);
    if (!raw) raw = archive_entry_pathname(entry);
    if (!raw) return std::nullopt;
    std::string name(raw);
    // Info-ZIP on Linux, bsdtar and others write UTF-8 names without the
    // flag: bytes that are UTF-8 are taken as such, and only others are the
    // format's code page 437. A flagged name that is not UTF-8 is broken.
    if (!base::is_valid_utf8(name)) {
        if (flagged_not_utf8.contains(name)) return std::nullopt;
        name = cp437_to_utf8(name);
    }
    if (name.ends_with('/')) return std::nullopt;
    auto member = archive_member_name(name);
    if (!member || member->empty()) return std::nullopt;
    std::string key = std::filesystem::path(*member).lexically_normal().generic_string();
    if (key.empty() || key == "." || key.ends_with('/')) return std::nullopt;
    return Member{std::move(*member), std::move(key)};
}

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
    const std::uint64_t mib = 1024 * 1024;
    const std::uint64_t entry_cap = static_cast<std::uint64_t>(limits.max_file_mb) * mib;
    const std::uint64_t total_cap = static_cast<std::uint64_t>(limits.max_docs_per_base) * entry_cap;

    // Everything the directory tells is checked before the base exists: the
    // names, each size and the total against the caps and the free space.
    std::uint64_t declared = 0;
    const std::set<std::string> flagged_not_utf8 = flagged_names_not_utf8(archive_path);
    {
        auto a = open_archive(archive_path);
        if (!a) return fail(a.error());
        std::set<std::string> seen;
        archive_entry* entry = nullptr;
        for (int rc; (rc = archive_read_next_header(a->get(), &entry)) != ARCHIVE_EOF;) {
            if (rc < ARCHIVE_WARN) return fail(reader_error(a->get()));
            auto member = entry_member(entry, flagged_not_utf8);
            if (!member) continue;
            const bool known = seen.count(member->key) != 0;
            if (!known && seen.size() >= limits.max_docs_per_base) continue;
            seen.insert(member->key);
            const std::uint64_t size =
                archive_entry_size_is_set(entry) ? static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0)) : 0;
            if (size > entry_cap) return fail(fmt::format("Fichier trop volumineux dans l'archive : {}", member->name));
            declared += size;
            if (declared > total_cap) return fail(total_cap_error(total_cap));
        }
    }
    if (auto room = free_space_near(data_dir); room && declared > *room) {
        return fail(fmt::format("Espace disque insuffisant pour importer l'archive ({} Mo nécessaires)",
                                (declared + mib - 1) / mib));
    }

    auto kb = store::insert_knowledge_base(store, "Import", "Base importée", limits);
    if (!kb) return fail(kb.error());
    // From here a failure takes the new base, its rows and its files away.
    auto undo = [&](std::string error) -> Result<records::KnowledgeBase> {
        (void)store::remove_knowledge_base(store, data_dir, kb->id);
        if (const auto folder = store::knowledge_base_dir(data_dir, kb->id)) {
            std::error_code ignored;
            std::filesystem::remove_all(*folder, ignored);
        }
        return fail(std::move(error));
    };
    const auto folder = store::knowledge_base_dir(data_dir, kb->id);
    if (!folder) return undo("Dossier de base invalide");
    std::error_code ec;
    std::filesystem::create_directories(*folder, ec);
    if (ec) return undo(base::errno_text(ec));

    auto a = open_archive(archive_path);
    if (!a) return undo(a.error());
    ImportBudget budget{entry_cap, total_cap, total_cap};
    if (auto room = free_space_near(*folder)) budget.remaining = std::min(budget.remaining, *room);
    std::set<std::string> written;
    archive_entry* entry = nullptr;
    for (int rc; (rc = archive_read_next_header(a->get(), &entry)) != ARCHIVE_EOF;) {
        if (rc < ARCHIVE_WARN) return undo(reader_error(a->get()));
        auto member = entry_member(entry, flagged_not_utf8);
        if (!member) continue;
        // Two entries on one file make one document: the later data stays.
        const bool known = written.count(member->key) != 0;
        if (!known && written.size() >= limits.max_docs_per_base) break;  // no file without its row
        const auto target = *folder / member->key;
        // Archives made by zip tools keep sub-folders ("files/notes/plan.md");
        // the key is normalised and free of "..", so they stay inside the base folder.
        if (target.has_parent_path() && target.parent_path() != *folder) {
            std::filesystem::create_directories(target.parent_path(), ec);
            if (ec) return undo(base::errno_text(ec));
        }
        const bool empty = archive_entry_size_is_set(entry) && archive_entry_size(entry) == 0;
        if (auto s = write_entry(a->get(), target, budget, member->name, empty); !s) return undo(s.error());
        if (known) continue;
        written.insert(member->key);
        auto doc = store::insert_uploaded_document(store, kb->id, member->key, target, limits);
        if (!doc) return undo(doc.error());
    }
    return *kb;
}

}  // namespace tolvaranix::archives
