#include "context/ingest/upload.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/errno_text.hpp"
#include "base/uuid.hpp"

namespace tolvaranix::ingest {

namespace fs = std::filesystem;

namespace {

std::string os_error_text(int err) { return base::errno_text(err); }

// Writes every byte and syncs; the OS error text otherwise.
Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd) != 0) return fail(os_error_text(errno));
    return {};
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// The bytes under a name of their own in `folder`, synced: no other name
// ever shows a part of them.
Result<fs::path> write_partial(const fs::path& folder, std::string_view bytes) {
    for (int attempt = 0;; ++attempt) {
        const fs::path partial =
            folder / fmt::format("{}{}{}", kPartialUploadPrefix, base::new_uuid_v4(), kPartialUploadSuffix);
        const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == EEXIST && attempt < 8) continue;
            return fail(os_error_text(errno));
        }
        Status written = write_all(fd, bytes);
        if (::close(fd) != 0 && written) written = fail(os_error_text(errno));
        if (!written) {
            remove_quietly(partial);
            return fail(written.error());
        }
        return partial;
    }
}

// The first name of `folder` for `file_name` that nothing holds now.
Result<fs::path> free_upload_path(const fs::path& folder, std::string_view file_name, unsigned& n) {
    const fs::path name{std::string(file_name)};
    const std::string stem = name.stem().string();
    const std::string extension = name.extension().string();
    for (;; ++n) {
        const fs::path candidate =
            folder / (n == 1 ? std::string(file_name) : fmt::format("{}-{}{}", stem, n, extension));
        struct stat st {};
        if (::lstat(candidate.c_str(), &st) != 0) {
            if (errno == ENOENT) return candidate;
            return fail(os_error_text(errno));
        }
        if (n == 100000) return fail(os_error_text(EEXIST));
    }
}

// Gives the partial file its name unless something holds that name already
// (then false): an exclusive rename, or a link and an unlink where the file
// system has no such rename.
Result<bool> place_upload(const fs::path& partial, const fs::path& target) {
    if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS) return fail(os_error_text(errno));
    if (::link(partial.c_str(), target.c_str()) != 0) {
        if (errno == EEXIST) return false;
        return fail(os_error_text(errno));
    }
    remove_quietly(partial);
    return true;
}

}  // namespace

bool is_partial_upload_name(std::string_view name) {
    return name.size() > kPartialUploadPrefix.size() + kPartialUploadSuffix.size() &&
           name.starts_with(kPartialUploadPrefix) && name.ends_with(kPartialUploadSuffix);
}

Status check_upload_size(std::uint64_t length, const UploadLimits& limits) {
    if (length > static_cast<std::uint64_t>(limits.max_file_mb) * upload_mib)
        return fail(fmt::format("Fichier trop volumineux (max {} Mo)", limits.max_file_mb));
    return {};
}

bool is_upload_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

std::string_view stored_upload_name(std::string_view file_name) {
    const auto cut = file_name.find_last_of("/\\");
    const std::string_view name = cut == std::string_view::npos ? file_name : file_name.substr(cut + 1);
    if (name.empty() || name == "." || name == "..") return {};
    for (const char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return {};
    return name;
}

Status check_upload_name_length(std::string_view stored_name) {
    if (stored_name.size() <= kMaxUploadNameBytes) return {};
    return fail(fmt::format("Nom de fichier trop long : {} octets ({} au plus)", stored_name.size(), kMaxUploadNameBytes));
}

Result<std::string> ingest_uploaded_file(std::string_view base_id, std::string_view file_name, std::string_view bytes,
                                         const UploadLimits& limits, const UploadServices& services) {
    if (auto size = check_upload_size(bytes.size(), limits); !size) return fail(size.error());
    if (!is_upload_name(base_id)) return fail(fmt::format("Identifiant de base invalide : {}", base_id));
    const std::string_view sent_name = file_name;
    file_name = stored_upload_name(sent_name);
    if (file_name.empty()) return fail(fmt::format("Nom de fichier invalide : {}", sent_name));
    if (auto length = check_upload_name_length(file_name); !length) return fail(length.error());

    // The base is looked up before anything is made on disk: an id that
    // names no base leaves neither a folder nor a file.
    auto exists = services.base_exists(base_id);
    if (!exists) return fail(exists.error());
    if (!*exists) return fail("Base de contexte introuvable");

    const fs::path folder = services.base_dir(base_id);
    std::error_code ec;
    const bool had_folder = fs::is_directory(folder, ec);
    fs::create_directories(folder, ec);
    if (ec) return fail(base::errno_text(ec));

    const auto forget_folder = [&] {
        if (!had_folder) {
            std::error_code ignored;
            fs::remove(folder, ignored);  // only when still empty
        }
    };

    // The bytes are written and synced under a partial name first, the row
    // comes next, the file's own name last: a crash at any point leaves a
    // partial file (removed at the next start) or a row with its whole file,
    // never a row over a part of one nor a stray file without a row.
    auto partial = write_partial(folder, bytes);
    if (!partial) {
        forget_folder();
        return fail(partial.error());
    }
    if (services.find_dead_upload && services.delete_document) {
        auto dead = services.find_dead_upload(base_id, file_name);
        if (!dead) {
            remove_quietly(*partial);
            return fail(dead.error());
        }
        if (*dead) services.delete_document(**dead);
    }
    unsigned n = 1;
    auto path = free_upload_path(folder, file_name, n);
    if (!path) {
        remove_quietly(*partial);
        forget_folder();
        return fail(path.error());
    }
    auto id = services.insert_document(base_id, file_name, *path);
    if (!id) {
        remove_quietly(*partial);
        forget_folder();
        return fail(id.error());
    }
    for (;;) {
        auto placed = place_upload(*partial, *path);
        if (placed && *placed) break;
        Status moved = placed ? Status{} : Status(fail(placed.error()));
        if (moved) {
            // Another upload took the name meanwhile: the next free one.
            ++n;
            auto next = free_upload_path(folder, file_name, n);
            moved = next ? services.set_document_path(*id, *next) : Status(fail(next.error()));
            if (moved) {
                *path = *next;
                continue;
            }
        }
        remove_quietly(*partial);
        if (services.delete_document) services.delete_document(*id);
        return fail(moved.error());
    }
    auto indexed = services.index_document(*id, file_name, bytes);
    if (!indexed) return fail(indexed.error());
    return *id;
}

}  // namespace tolvaranix::ingest
