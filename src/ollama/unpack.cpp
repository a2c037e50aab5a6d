/*
 * Extracts an archive with libarchive into a temporary sibling of the destination, then puts it in
 * place by renaming. Entries are checked one at a time as they stream from the reader to the disk
 * writer, so a refused entry may follow others already written; these lie in the staging folder,
 * which its guard deletes on an early return. An existing destination is moved aside before the
 * swap and moved back if the swap fails.
 */
#include "ollama/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/errno_text.hpp"

namespace tolvaranix::ollama {
namespace fs = std::filesystem;
namespace {

struct ReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};

// A relative path that stays inside its root once "." and ".." are applied.
bool stays_inside(const fs::path& relative) {
    // The check works on the text alone: "a/../b" becomes "b" and passes, while "a/../../b"
    // becomes "../b" and fails on its first component.
    if (relative.empty() || relative.is_absolute()) return false;
    const fs::path normal = relative.lexically_normal();
    if (normal.empty()) return false;
    const auto first = normal.begin();
    return *first != "..";
}

// Stricter than stays_inside, which accepts "a/../b": entries are written under their raw name,
// not the normalised one.
bool has_dotdot(const fs::path& p) {
    for (const auto& part : p)
        if (part == "..") return true;
    return false;
}

// libarchive's error in French, never its English text: the system's error
// when it carries one, else what the failed step means.
std::string archive_text(archive* a, std::string_view otherwise) {
    const int e = archive_errno(a);
    // libarchive's code for an unrecognised or damaged archive (EILSEQ on Linux).
    if (e == EILSEQ) return "format d'archive non reconnu ou archive endommagée";
    // Codes that are not errno values, such as -1 for a miscellaneous error, fall through to the
    // caller's text.
    if (e > 0) return base::errno_text(e);
    return std::string(otherwise);
}

constexpr std::string_view step = "Décompression d'Ollama";
constexpr std::string_view unreadable = "archive endommagée ou illisible";
constexpr std::string_view unwritable = "écriture refusée";

// Removes the staging folder on every way out unless kept.
struct Staging {
    fs::path path;
    bool keep = false;
    ~Staging() {
        if (!keep && !path.empty()) {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    }
};

Result<fs::path> make_temp_dir(const fs::path& beside, std::string_view tag) {
    // The folder sits next to `beside` because rename cannot cross file systems. For "data/ollama"
    // and ".part-" the template is "data/ollama.part-XXXXXX", whose X's mkdtemp replaces in place.
    std::string tmpl = (beside.parent_path() / (beside.filename().string() + std::string(tag) + "XXXXXX")).string();
    if (!::mkdtemp(tmpl.data()))
        return fail(fmt::format("création du dossier temporaire {} impossible : {}", tmpl, base::errno_text()));
    return fs::path(tmpl);
}

}  // namespace

Status unpack_archive(const fs::path& archive_path, const fs::path& dest) {
    const std::string archive_name = archive_path.string();
    const auto reading = [&](archive* a) {
        return fail(fmt::format("{} : lecture de {} impossible : {}", step, archive_name, archive_text(a, unreadable)));
    };
    const auto refused = [&](std::string_view why, const fs::path& entry) {
        return fail(fmt::format("{} : archive {} refusée : {} ({})", step, archive_name, why, entry.string()));
    };
    std::error_code ec;
    if (!dest.parent_path().empty()) fs::create_directories(dest.parent_path(), ec);
    if (ec)
        return fail(fmt::format("{} : création du dossier {} impossible : {}", step, dest.parent_path().string(),
                                base::errno_text(ec)));
    auto staged = make_temp_dir(dest, ".part-");
    if (!staged) return fail(fmt::format("{} : {}", step, staged.error()));
    // Declared before the two archive handles, so it is destroyed after them: the disk writer is
    // closed before the folder is deleted.
    Staging staging{*staged};

    std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
    std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
    if (!in || !out)
        return fail(fmt::format("{} : lecture de {} impossible : mémoire insuffisante", step, archive_name));
    archive_read_support_filter_all(in.get());
    archive_read_support_format_tar(in.get());
    archive_read_support_format_zip(in.get());
    // The writer also checks on disk: it refuses to go through a symlink created by an earlier
    // entry, which the textual checks below cannot see.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (archive_read_open_filename(in.get(), archive_path.c_str(), 65536) != ARCHIVE_OK) return reading(in.get());

    // Kept outside the loop because the lambda reads it by reference, also when the final close
    // fails.
    fs::path name;  // the entry being written
    const auto writing = [&](archive* a) {
        return fail(fmt::format("{} : écriture de « {} » dans {} impossible : {}", step, name.string(), dest.string(),
                                archive_text(a, unwritable)));
    };
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return reading(in.get());

        const char* raw = archive_entry_pathname(entry);
        // A missing name becomes the empty path, which stays_inside refuses.
        name = raw ? raw : "";
        if (!stays_inside(name) || has_dotdot(name)) return refused("entrée hors du dossier", name);
        const auto type = archive_entry_filetype(entry);
        if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) return refused("fichier spécial", name);
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            const fs::path link = target ? target : "";
            // A symlink target is relative to the link's own folder, and may contain "..": for
            // "bin/run", "../lib/run" gives "lib/run" and passes, while "../../lib" gives "../lib"
            // and is refused.
            if (!stays_inside(name.parent_path() / link) || link.is_absolute())
                return refused("lien hors du dossier", name);
        }
        if (const char* hard = archive_entry_hardlink(entry)) {
            const fs::path h = hard;
            if (!stays_inside(h) || has_dotdot(h)) return refused("lien hors du dossier", name);
            // A hard link names its target from the archive's root, so it needs the same staging
            // prefix as the entry path.
            archive_entry_set_hardlink(entry, (staging.path / h).c_str());
        }
        archive_entry_set_pathname(entry, (staging.path / name).c_str());
        // 04755 becomes 0755.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);

        if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return writing(out.get());
        if (type == AE_IFREG && archive_entry_size(entry) > 0) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                const int b = archive_read_data_block(in.get(), &block, &size, &offset);
                if (b == ARCHIVE_EOF) break;
                // Unlike at the header, a warning here is a failure, since the contents could be
                // incomplete.
                if (b != ARCHIVE_OK) return reading(in.get());
                if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) return writing(out.get());
            }
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return writing(out.get());
    }
    // Closing applies the directory modes and times that libarchive defers, using staging paths,
    // so it must come before the rename.
    if (archive_write_close(out.get()) != ARCHIVE_OK) return writing(out.get());

    // Swap the new tree in; the old one goes only after the swap.
    const auto swapping = [&](const std::error_code& why) {
        return fail(fmt::format("{} : remplacement du dossier {} impossible : {}", step, dest.string(),
                                base::errno_text(why)));
    };
    std::optional<fs::path> old;
    if (fs::exists(dest, ec)) {
        auto aside = make_temp_dir(dest, ".old-");
        if (!aside) return fail(fmt::format("{} : {}", step, aside.error()));
        // Only the unused name was wanted: with the empty folder gone, the rename also works when
        // dest is a plain file.
        fs::remove(*aside, ec);
        fs::rename(dest, *aside, ec);
        if (ec) return swapping(ec);
        old = *aside;
    }
    fs::rename(staging.path, dest, ec);
    if (ec) {
        // Copied because moving the old tree back overwrites ec, and the message must give the
        // swap's own error.
        const std::error_code why = ec;
        if (old) fs::rename(*old, dest, ec);
        return swapping(why);
    }
    staging.keep = true;
    // The new tree is already in place, so a failure to delete the old one does not fail the call.
    if (old) fs::remove_all(*old, ec);
    return {};
}

}  // namespace tolvaranix::ollama
