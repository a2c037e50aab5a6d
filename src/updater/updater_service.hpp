// The updater: our Linux stand-in for a desktop framework's updater service.
//
// Built from the updater settings of the application configuration
// ({"endpoints": [manifest address], "pubkey": Base64 of a minisign public
// key file}), it reads the release manifest ("version", "notes", "pub_date",
// "platforms" keyed by target, each entry with "url" and "signature"), offers
// an update when the manifest's version is newer than the running one by
// semantic-version precedence, and installs it: the file is downloaded over
// https (plain http only to this machine) into a temp file beside the
// program, its minisign signature is checked against the built-in key, and
// only then is the program file swapped for it by one rename.
//
// An Updater is immutable once made; check() and download_and_install() may
// run from any thread. Callers that must not install twice at once serialise
// download_and_install() themselves (update_check.hpp does).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/nlohmann_json.hpp"

#include "app/semver.hpp"
#include "base/result.hpp"
#include "updater/minisign.hpp"

namespace tolvaranix::updater {

inline constexpr std::string_view kLinuxTarget = "linux-x86_64";

struct UpdaterOptions {
    std::string current_version;
    std::string target{kLinuxTarget};
    // The file an installation replaces: the running program.
    std::filesystem::path program;
    std::chrono::milliseconds check_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds download_connect_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds download_timeout{std::chrono::minutes(30)};
};

struct AvailableUpdate {
    std::string version;  // semantic version text, without a leading "v"
    std::string download_url;
    std::string signature;  // Base64 of the minisign signature file
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
};

class Updater {
public:
    // Fails when the settings name no manifest address, an address that is
    // not https (or http to this machine), or no readable public key, or when
    // the running version is not a semantic version.
    static Result<Updater> create(const nlohmann::json& settings, UpdaterOptions options);

    // None when the manifest offers nothing newer (or answers 204). The
    // addresses are tried in order; the last failure is the error.
    Result<std::optional<AvailableUpdate>> check() const;

    // Downloads, verifies and swaps the program file. On any failure the
    // program file is untouched and no temp file stays behind.
    Status download_and_install(const AvailableUpdate& update) const;

    const UpdaterOptions& options() const { return options_; }

private:
    Updater() = default;
    Result<std::optional<AvailableUpdate>> check_endpoint(const std::string& url) const;

    std::vector<std::string> endpoints_;
    MinisignPublicKey key_;
    app::SemVer current_;
    UpdaterOptions options_;
};

}  // namespace tolvaranix::updater
