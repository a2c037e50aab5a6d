/*
 * Checks how versions, a manifest and an error text become the result shown to the user, without a
 * server or files. Tables feed the builders for the "no automatic install" and "no update" cases
 * and compare whole results, so a changed flag fails as surely as a changed message. The last test
 * fixes the exact JSON text.
 */
#include "updater/update_result.hpp"

#include <gtest/gtest.h>

#include "manifest_texts.hpp"

namespace tolvaranix::updater {
namespace {

using testing::kManifestNewer;
using testing::with;

// A newer manifest wins over the error: 1.0.0-rc.2 counts as newer than 1.0.1, so "boom"
// disappears from the message. Without a newer version the error is reported, and with no error an
// older or absent manifest gives the same sentence.
TEST(UpdateResult, WithoutAutoInstallFollowsTheManifestThenTheError) {
    struct Case {
        std::string current;
        std::optional<std::string> manifest;
        std::string error;
        UpdateCheckResult expected;
    } cases[] = {
        {"1.0.1", "1.0.0-rc.2", "boom", {"1.0.1", "1.0.0-rc.2", true, false, with(kManifestNewer, "1.0.0-rc.2")}},
        {"0.2.6", "0.3.0", "", {"0.2.6", "0.3.0", true, false, with(kManifestNewer, "0.3.0")}},
        {"0.2.6", "0.2.6", "boom", {"0.2.6", "0.2.6", false, false, "Vérification auto indisponible : boom"}},
        {"0.2.6", std::nullopt, "boom", {"0.2.6", std::nullopt, false, false, "Vérification auto indisponible : boom"}},
        {"0.2.6", "0.2.5", "", {"0.2.6", "0.2.5", false, false, "Vous avez la dernière version publiée."}},
        {"0.2.6", std::nullopt, "", {"0.2.6", std::nullopt, false, false, "Vous avez la dernière version publiée."}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(update_result_without_auto_install(c.current, c.manifest, c.error), c.expected) << c.error;
}

TEST(UpdateResult, NoUpdateComparesTheManifestByteForByte) {
    struct Case {
        std::optional<std::string> manifest;
        std::string message;
    } cases[] = {
        {std::nullopt, "Aucune version distante détectée."},
        {"0.2.6", "Vous avez la dernière version publiée."},
        {"0.2.5", "Version installée 0.2.6 (manifeste distant : 0.2.5)."},
        {"0.3.0", "Version installée 0.2.6 (manifeste distant : 0.3.0)."},
        {"0.2.6.0", "Version installée 0.2.6 (manifeste distant : 0.2.6.0)."},
    };
    for (const auto& c : cases) {
        UpdateCheckResult r = update_result_no_update("0.2.6", c.manifest);
        EXPECT_EQ(r, (UpdateCheckResult{"0.2.6", c.manifest, false, false, c.message}));
    }
}

// Compared as text, so key order and spacing matter, and an absent remote version must be written
// as null, not left out.
TEST(UpdateResult, JsonIsCompactInDeclaredOrderWithNullRemote) {
    EXPECT_EQ(write_update_check_result(update_result_no_update("0.2.6", std::nullopt)),
              R"({"currentVersion":"0.2.6","remoteVersion":null,"updateAvailable":false,"autoUpdateReady":false,)"
              R"("message":"Aucune version distante détectée."})");
    EXPECT_EQ(write_update_check_result(update_result_offered("0.2.6", "0.3.0")),
              R"({"currentVersion":"0.2.6","remoteVersion":"0.3.0","updateAvailable":true,"autoUpdateReady":true,)"
              R"("message":"Mise à jour 0.3.0 disponible — installation automatique possible."})");
}

}  // namespace
}  // namespace tolvaranix::updater
