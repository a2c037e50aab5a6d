/*
 * Turns the outcome of an update check into the record shown to the user, with one builder for
 * each outcome of the updater: an offer, a failure, or nothing to install. The manifest version is
 * read separately and only adds to the updater's verdict; it can announce a newer version when the
 * updater failed, but never makes an update installable.
 */
#include "updater/update_result.hpp"

#include <fmt/format.h>

#include "updater/version.hpp"

namespace tolvaranix::updater {

std::string write_update_check_result(const UpdateCheckResult& result) { return json::write_record(result); }

UpdateCheckResult update_result_offered(std::string_view current, std::string_view offered) {
    return UpdateCheckResult{
        .current_version = std::string(current),
        .remote_version = std::string(offered),
        .update_available = true,
        .auto_update_ready = true,
        .message = fmt::format("Mise à jour {} disponible — installation automatique possible.", offered),
    };
}

UpdateCheckResult update_result_without_auto_install(std::string_view current,
                                                     const std::optional<std::string>& manifest,
                                                     std::string_view error) {
    UpdateCheckResult r{.current_version = std::string(current), .remote_version = manifest};
    // auto_update_ready stays false here, which leads the background cycle to notify instead of
    // install. The updater's error text is left out of this message.
    if (manifest && is_newer_version(*manifest, current)) {
        r.update_available = true;
        r.message = fmt::format(
            "Version {} disponible sur le site, mais la mise à jour automatique n'est pas configurée (artefacts non "
            "signés). Téléchargez l'installateur manuellement.",
            *manifest);
    } else if (error.empty()) {
        r.message = "Vous avez la dernière version publiée.";
    } else {
        r.message = fmt::format("Vérification auto indisponible : {}", error);
    }
    return r;
}

UpdateCheckResult update_result_no_update(std::string_view current, const std::optional<std::string>& manifest) {
    // update_available stays false whatever the manifest says, because the updater has already
    // answered.
    UpdateCheckResult r{.current_version = std::string(current), .remote_version = manifest};
    if (!manifest) {
        r.message = "Aucune version distante détectée.";
    } else if (*manifest == current) {
        r.message = "Vous avez la dernière version publiée.";
    } else {
        // Reached for any textual difference, older or newer: with 1.2.0 installed and 1.1.0 in
        // the manifest, the message simply shows both.
        r.message = fmt::format("Version installée {} (manifeste distant : {}).", current, *manifest);
    }
    return r;
}

}  // namespace tolvaranix::updater
