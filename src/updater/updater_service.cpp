/*
 * Finds a newer release in a JSON manifest and swaps it in for the program file. Updater::create
 * validates the settings once, so the later steps can rely on having at least one endpoint, a
 * parsed key and a parsed current version. check asks the endpoints in order and yields an
 * AvailableUpdate, which download_and_install then takes. The installation runs in a fixed order:
 * write to a temporary file beside the program, flush it, verify the signature, copy the
 * permissions, rename. A failure before the rename leaves the installed program as it was.
 */
#include "updater/updater_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "base/errno_text.hpp"
#include "base/http/client.hpp"
#include "base/json/record.hpp"
#include "lib/credentials.hpp"
#include "updater/version.hpp"

namespace tolvaranix::updater {
namespace {

struct ReleaseManifest {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    // Entries are read one by one: a broken entry of another platform is not ours to refuse.
    std::map<std::string, nlohmann::json> platforms;
};

// Read only for the target of this updater, once the manifest's version has proved newer.
struct PlatformEntry {
    std::string url;
    std::string signature;
};

inline auto json_record(json::Tag<ReleaseManifest>) {
    return json::record<ReleaseManifest>("ReleaseManifest", json::field("version", &ReleaseManifest::version),
                                         json::field("notes", &ReleaseManifest::notes),
                                         json::field("pub_date", &ReleaseManifest::pub_date),
                                         json::defaulted("platforms", &ReleaseManifest::platforms));
}

inline auto json_record(json::Tag<PlatformEntry>) {
    return json::record<PlatformEntry>("PlatformEntry", json::field("url", &PlatformEntry::url),
                                       json::field("signature", &PlatformEntry::signature));
}

bool has_http_scheme(std::string_view url) {
    auto colon = url.find("://");
    if (colon == std::string_view::npos) return false;
    std::string scheme;
    for (char c : url.substr(0, colon)) scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    return scheme == "https" || scheme == "http";
}

// Releases come over https; plain http is only for a backend on this machine.
bool is_secure_transport(std::string_view url) {
    return has_http_scheme(url) && lib::require_secure_backend_url(url).has_value();
}

// Removes the temp file unless the install went through.
class TempFile {
public:
    // Takes over the descriptor and the path: both are cleaned up by the destructor, on every
    // early return of the installation.
    explicit TempFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    ~TempFile() {
        close();
        if (!kept_) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    // Forgets the descriptor even when ::close fails, so the destructor cannot close a number that
    // another thread has since been given. A second call does nothing and answers 0. The result
    // matters, since a late write error may show up only here.
    int close() {
        int rc = 0;
        if (fd_ >= 0) rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }
    // To be called once the rename has succeeded, when the temporary name no longer belongs to
    // this object.
    void keep() { kept_ = true; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    bool kept_ = false;
};

using base::errno_text;

}  // namespace

Result<Updater> Updater::create(const nlohmann::json& settings, UpdaterOptions options) {
    auto invalid = [](std::string_view why) {
        return fail(fmt::format("Configuration de mise à jour invalide : {}", why));
    };
    Updater u;
    // Indexing a const json with an absent key is undefined, so contains comes before each access.
    // Settings of another shape leave the list empty and are refused just below.
    if (settings.is_object() && settings.contains("endpoints") && settings["endpoints"].is_array()) {
        for (const auto& e : settings["endpoints"]) {
            if (!e.is_string()) return invalid("adresse de manifeste illisible");
            u.endpoints_.push_back(e.get<std::string>());
        }
    }
    if (u.endpoints_.empty()) return invalid("aucune adresse de manifeste");
    // One unacceptable address refuses the whole configuration, even if others would do.
    for (const auto& e : u.endpoints_)
        if (!is_secure_transport(e)) return invalid(fmt::format("adresse de manifeste non sécurisée (https requis) : {}", http::scrub_token(e)));

    if (!settings.contains("pubkey") || !settings["pubkey"].is_string()) return invalid("clé publique absente");
    auto key = parse_minisign_public_key(settings["pubkey"].get<std::string>());
    if (!key) return fail(key.error());
    u.key_ = *key;

    auto current = app::SemVer::parse(strip_version_prefix(options.current_version));
    if (!current) return fail(current.error());
    u.current_ = std::move(*current);
    if (options.program.empty()) return invalid("programme à remplacer inconnu");
    // Moved last, because the version and the program path are still read from options above.
    u.options_ = std::move(options);
    return u;
}

Result<std::optional<AvailableUpdate>> Updater::check() const {
    // The first endpoint that answers ends the search, even with nothing to install. If the first
    // times out and the second answers 204, the result is "no update" and a third is not asked.
    // When all fail, the caller gets the error of the last one.
    Result<std::optional<AvailableUpdate>> last = std::optional<AvailableUpdate>{};
    for (const auto& url : endpoints_) {
        last = check_endpoint(url);
        if (last) return last;
    }
    return last;
}

Result<std::optional<AvailableUpdate>> Updater::check_endpoint(const std::string& url) const {
    http::Request request = http::get(url);
    request.timeout = options_.check_timeout;
    request.follow_redirects = true;
    request.headers.push_back({"Accept", "application/json"});
    auto response = http::send(request);
    if (!response) return fail(fmt::format("Manifeste de mise à jour inaccessible : {}", response.error()));
    // The release server's way of saying there is nothing to install.
    if (response->status == 204) return std::optional<AvailableUpdate>{};
    if (!response->ok())
        return fail(fmt::format("Manifeste de mise à jour inaccessible : {}", http::status_failure_text(request, response->status)));

    auto manifest = json::read_record<ReleaseManifest>(response->body);
    if (!manifest) return fail(fmt::format("Manifeste de mise à jour illisible : {}", manifest.error()));
    auto version = app::SemVer::parse(strip_version_prefix(manifest->version));
    if (!version) return fail(fmt::format("Manifeste de mise à jour illisible : {}", version.error()));
    // Strictly newer only: with 1.4.0 installed, a manifest for 1.4.0 or 1.3.9 offers nothing.
    // This comes before the platform lookup, so a missing entry for the target is an error only
    // when there is something to install.
    if (!(*version > current_)) return std::optional<AvailableUpdate>{};

    auto entry = manifest->platforms.find(options_.target);
    if (entry == manifest->platforms.end())
        return fail(fmt::format("Manifeste de mise à jour : aucun fichier pour la plateforme {}", options_.target));
    auto platform = json::read_record<PlatformEntry>(entry->second);
    if (!platform)
        return fail(fmt::format("Manifeste de mise à jour illisible ({}) : {}", options_.target, platform.error()));
    if (!is_secure_transport(platform->url))
        return fail(fmt::format("Adresse de téléchargement refusée (https requis) : {}", http::scrub_token(platform->url)));

    // The version is the parsed one written out again, not the manifest's raw text.
    return std::optional<AvailableUpdate>{AvailableUpdate{
        .version = version->to_string(),
        .download_url = std::move(platform->url),
        .signature = std::move(platform->signature),
        .notes = std::move(manifest->notes),
        .pub_date = std::move(manifest->pub_date),
    }};
}

Status Updater::download_and_install(const AvailableUpdate& update) const {
    // Checked again because AvailableUpdate is a plain value that need not come from check.
    if (!is_secure_transport(update.download_url))
        return fail(fmt::format("Adresse de téléchargement refusée (https requis) : {}", http::scrub_token(update.download_url)));

    const std::filesystem::path& program = options_.program;
    std::filesystem::path dir = program.parent_path();
    // A bare name such as "host" has no parent path, and the template below would otherwise start
    // at the root.
    if (dir.empty()) dir = ".";
    // Beside the program, so the final rename stays on one file system.
    std::string tmpl = (dir / ("." + program.filename().string() + ".update-XXXXXX")).string();
    // mkostemp fills in the X's inside tmpl, so "/opt/app/host" may give
    // "/opt/app/.host.update-a1B2c3". TempFile must therefore be built from tmpl after this call.
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return fail(fmt::format("Écriture de la mise à jour impossible dans {} : {}", dir.string(), errno_text()));
    TempFile temp(tmpl, fd);

    std::string write_error;
    http::Request request = http::get(update.download_url);
    request.connect_timeout = options_.download_connect_timeout;
    request.timeout = options_.download_timeout;
    request.follow_redirects = true;
    // The callback may run many times, once for each piece received. Returning false stops the
    // transfer; write_error then holds the reason.
    auto response = http::send_streaming(request, [&](long code, std::string_view bytes) {
        if (code < 200 || code > 299) return true;  // an error page is never written
        while (!bytes.empty()) {
            ssize_t n = ::write(temp.fd(), bytes.data(), bytes.size());
            // A signal may interrupt the write before any byte is taken, so it is tried again. A
            // short write is handled by dropping the n bytes written and going round: 4,096 of
            // 10,000 leaves 5,904.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                write_error = fmt::format("Écriture de la mise à jour impossible : {}", errno_text());
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    });
    // Looked at before the response, because stopping the transfer can make the response fail too,
    // with a text that hides the real cause, such as a full disk.
    if (!write_error.empty()) return fail(write_error);
    if (!response) return fail(fmt::format("Téléchargement de la mise à jour impossible : {}", response.error()));
    if (!response->ok())
        return fail(fmt::format("Téléchargement de la mise à jour impossible : {}",
                                http::status_failure_text(request, response->status)));
    // The data must reach the disk before the rename, or a crash could leave the program's name on
    // an incomplete file. If fsync fails, close is skipped here and left to the destructor.
    if (::fsync(temp.fd()) != 0 || temp.close() != 0)
        return fail(fmt::format("Écriture de la mise à jour impossible : {}", errno_text()));

    // Nothing is replaced before the signature holds.
    if (auto verified = verify_minisign_file(key_, update.signature, temp.path()); !verified) return verified;

    struct stat old{};
    // mkostemp creates the file as 0600, which could not be executed. The new file takes the old
    // one's permission bits, including setuid, setgid and sticky; with no old file to ask, it gets
    // 0755.
    const mode_t mode = ::stat(program.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0755;
    if (::chmod(temp.path().c_str(), mode) != 0)
        return fail(fmt::format("Installation de la mise à jour impossible : {}", errno_text()));
    // rename swaps the name in one step: others see either the old program or the new one. The
    // running process keeps its old file open and carries on with it.
    if (::rename(temp.path().c_str(), program.c_str()) != 0)
        return fail(fmt::format("Installation de la mise à jour impossible : {}", errno_text()));
    temp.keep();
    // Flushing the directory makes the rename itself last through a crash. Its failure is ignored,
    // because the new program is already in place and reporting an error would be misleading.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace tolvaranix::updater
