// Texts the update check reports about a release manifest, shared by its tests.
#pragma once

#include <string>
#include <string_view>

namespace tolvaranix::updater::testing {

inline const std::string kManifestNewer =
    "Version {} disponible sur le site, mais la mise à jour automatique n'est pas configurée (artefacts non signés). "
    "Téléchargez l'installateur manuellement.";

// The text with its "{}" replaced by `value`.
inline std::string with(std::string text, std::string_view value) {
    return text.replace(text.find("{}"), 2, value);
}

}  // namespace tolvaranix::updater::testing
