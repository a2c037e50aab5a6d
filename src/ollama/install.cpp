// Installation of the server from the vendor's pinned Linux archive: download
// into <data>/cache under a temporary name, SHA-256 check, unpack into
// <data>/runtime. Nothing downloaded is ever run before it matches the pin.
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "base/codec.hpp"
#include "base/errno_text.hpp"
#include "base/unique_fd.hpp"
#include "ollama/runtime.hpp"
#include "ollama/unpack.hpp"

namespace tolvaranix::ollama {
namespace fs = std::filesystem;
namespace {

using base::errno_text;

constexpr std::string_view download_step = "Téléchargement d'Ollama";

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { ok_ = ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1; }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view bytes) { ok_ = ok_ && EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) == 1; }
    // Lower-case hex; empty when the digest could not be computed.
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        if (!ok_ || EVP_DigestFinal_ex(ctx_, digest, &size) != 1) return {};
        return base::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
    }

private:
    EVP_MD_CTX* ctx_;
    bool ok_ = false;
};

std::string file_sha256(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    Sha256 sha;
    char buf[65536];
    while (in) {
        in.read(buf, sizeof buf);
        sha.update(std::string_view(buf, static_cast<std::size_t>(in.gcount())));
    }
    if (in.bad()) return {};
    return sha.hex();
}

std::string lower_hex(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The last component of the address's path; the vendor's name when it has none.
std::string archive_file_name(std::string_view url) {
    std::string_view path = url.substr(0, url.find_first_of("?#"));
    const auto scheme = path.find("://");
    if (scheme != std::string_view::npos) path.remove_prefix(scheme + 3);
    const auto slash = path.rfind('/');
    std::string name = slash == std::string_view::npos ? std::string() : std::string(path.substr(slash + 1));
    if (name.empty() || name == "." || name == "..") name = "ollama-linux-amd64.tgz";
    return name;
}

// The temp file of a download: removed unless renamed to its final name.
class PartFile {
public:
    static Result<PartFile> create(const fs::path& final_path) {
        std::string tmpl = final_path.string() + ".part-XXXXXX";
        const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
        if (fd < 0)
            return fail(fmt::format("{} : création d'un fichier dans le dossier {} impossible : {}", download_step,
                                    final_path.parent_path().string(), errno_text()));
        return PartFile(tmpl, fd);
    }
    PartFile(PartFile&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) { o.path_.clear(); }
    ~PartFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    int fd() const { return fd_; }
    const fs::path& path() const { return path_; }
    int close() { return ::close(std::exchange(fd_, -1)); }
    Status rename_to(const fs::path& final_path) {
        if (::rename(path_.c_str(), final_path.c_str()) != 0)
            return fail(fmt::format("{} : enregistrement de l'archive en {} impossible : {}", download_step,
                                    final_path.string(), errno_text()));
        path_.clear();
        return {};
    }

private:
    PartFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    fs::path path_;
    int fd_;
};

// A write of the downloaded bytes that failed, with the folder they go to.
Error download_write_text(const fs::path& archive, int err) {
    return fmt::format("{} interrompu : écriture de l'archive dans le dossier {} impossible : {}", download_step,
                       archive.parent_path().string(), errno_text(err));
}

std::string manual_install_text(std::string_view reason) {
    return fmt::format(
        "Installation automatique d'Ollama impossible ({}). Installez Ollama à la main : décompressez l'archive Linux "
        "officielle dans ~/.local (le programme doit se trouver en ~/.local/bin/ollama) ou placez le programme "
        "« ollama » dans un dossier du PATH, puis réessayez.",
        reason);
}

}  // namespace

Status OllamaRuntime::install_ollama(const WindowEvents& app) {
    if (locate_ollama_binary()) return {};

    const fs::path data = env_.data_dir ? env_.data_dir() : fs::path(".");
    const fs::path cache = data / "cache";
    std::error_code ec;
    fs::create_directories(cache, ec);
    if (ec)
        return fail(fmt::format("{} : création du dossier {} impossible : {}", download_step, cache.string(),
                                errno_text(ec)));
    const fs::path archive = cache / archive_file_name(env_.archive_url);
    const std::string pinned = lower_hex(env_.archive_sha256);
    // Without a pin nothing could ever be unpacked: refused before any download.
    if (pinned.empty()) {
        fs::remove(archive, ec);
        return fail(manual_install_text("empreinte SHA-256 de l'archive non configurée"));
    }

    std::string reason;
    const bool cached = fs::is_regular_file(archive, ec);
    if (cached) {
        // Verified again before every use: a file changed in the cache is never unpacked.
        if (file_sha256(archive) != pinned) {
            fs::remove(archive, ec);
            reason = fmt::format("archive en cache {} non conforme à l'empreinte SHA-256 attendue, supprimée",
                                 archive.string());
        }
    } else if (fs::is_directory(archive, ec)) {
        // Found before the download: the archive could never take its name.
        return fail(fmt::format("{} impossible : {} est un dossier, à la place de l'archive. Déplacez ou supprimez "
                                "ce dossier, puis réessayez.",
                                download_step, archive.string()));
    } else {
        emit_ollama_phase(app, kPhaseDownload, "Téléchargement d'Ollama (environ 150 Mo)…");
        auto part = PartFile::create(archive);
        if (!part) return fail(part.error());

        http::Request request = http::get(env_.archive_url);
        request.timeout = env_.timings.download_timeout;
        request.follow_redirects = true;
        long status = 0;
        std::optional<std::uint64_t> length;
        std::uint64_t received = 0;
        int write_error = 0;
        Sha256 sha;
        auto head = [&](long code, const std::vector<http::Header>& headers) {
            status = code;
            for (const auto& h : headers) {
                std::string name = h.name;
                for (char& c : name)
                    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                if (name != "content-length") continue;
                char* end = nullptr;
                const unsigned long long v = std::strtoull(h.value.c_str(), &end, 10);
                if (end && *end == '\0' && !h.value.empty()) length = v;
            }
        };
        auto sink = [&](long, std::string_view bytes) {
            if (status < 200 || status > 299) return true;  // an error page is never written
            received += bytes.size();
            if (!base::write_all(part->fd(), bytes.data(), bytes.size())) {
                write_error = errno;
                return false;
            }
            sha.update(bytes);
            OllamaProgress p;
            p.phase = std::string(kPhaseDownload);
            p.bytes_downloaded = received;
            p.bytes_total = length;
            if (length) {
                const std::uint64_t left = received > *length ? 0 : *length - received;
                if (*length != 0)
                    p.percent = static_cast<double>(received) / static_cast<double>(*length) * 100.0;
                p.message = fmt::format("Téléchargement d'Ollama : {} / {} · reste {} ({} %)", format_bytes_fr(received),
                                        format_bytes_fr(*length), format_bytes_fr(left),
                                        p.percent ? format_percent(*p.percent) : std::string("0"));
            } else {
                p.message = fmt::format("Téléchargement d'Ollama : {} téléchargés…", format_bytes_fr(received));
            }
            emit_ollama_progress(app, p);
            return true;
        };
        auto response = http::send_streaming(request, head, sink);
        if (write_error != 0) return fail(download_write_text(archive, write_error));
        if (!response)
            return fail(response.error().kind(), fmt::format("{} impossible : {}", download_step, response.error()));
        if (!response->ok()) {
            return fail(http::scrub_token(fmt::format("{} refusé : HTTP {} ({}) pour {}", download_step,
                                                      response->status, http::status_text_fr(response->status),
                                                      env_.archive_url)));
        }
        if (::fsync(part->fd()) != 0) return fail(download_write_text(archive, errno));
        OllamaProgress done;
        done.phase = std::string(kPhaseDownload);
        done.message = "Téléchargement d'Ollama terminé.";
        done.percent = 100.0;
        done.bytes_downloaded = length;
        done.bytes_total = length;
        emit_ollama_progress(app, done);
        if (part->close() != 0) return fail(download_write_text(archive, errno));

        // Only a complete file that matches the pin takes the final name.
        if (sha.hex() != pinned) {
            reason = fmt::format("archive téléchargée de {} non conforme à l'empreinte SHA-256 attendue, supprimée",
                                 http::scrub_token(env_.archive_url));
        } else if (auto renamed = part->rename_to(archive); !renamed) {
            return fail(renamed.error());
        }
    }

    if (reason.empty()) {
        emit_ollama_phase(app, kPhaseInstall, "Décompression de l'archive Ollama dans le dossier des données…");
        if (auto unpacked = unpack_archive(archive, data / "runtime"); !unpacked) {
            reason = unpacked.error();
        } else {
            for (int i = 0; i < env_.timings.install_checks; ++i) {
                reset_ollama_caches();
                if (locate_ollama_binary()) {
                    OllamaProgress p;
                    p.phase = std::string(kPhaseInstall);
                    p.message = "Ollama installé.";
                    p.percent = 100.0;
                    emit_ollama_progress(app, p);
                    return {};
                }
                OllamaProgress p;
                p.phase = std::string(kPhaseInstall);
                p.message = fmt::format("Finalisation de l'installation… ({}/{} s)", i, env_.timings.install_checks);
                p.percent = static_cast<double>(i) / static_cast<double>(env_.timings.install_checks) * 100.0;
                emit_ollama_progress(app, p);
                pause(env_.timings.install_pause);
            }
            // Unpacked without the program: the server is missing, not broken.
            return fail(ErrorKind::not_found,
                        manual_install_text(fmt::format("programme « ollama » introuvable dans {} après la décompression",
                                                        (data / "runtime").string())));
        }
    }
    return fail(manual_install_text(reason));
}

}  // namespace tolvaranix::ollama
