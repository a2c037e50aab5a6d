/*
 * Feeds minisign key and signature texts to the parser and the verifier, and compares the French
 * message each refusal gives. Both inputs are Base64 wrapped around a small text file, so a case
 * can fail at the outer Base64, at the line layout, at the algorithm mark, at the key id or at the
 * signature itself. TestKey makes the keys and signatures, and the signed program is a real file
 * in a temp directory. The messages are compared word for word, so rewording one in the updater
 * means changing it here too.
 */
#include "updater/minisign.hpp"

#include <gtest/gtest.h>

#include "app/config.hpp"
#include "support/temp_dir.hpp"
#include "update_fixtures.hpp"

namespace tolvaranix::updater {
namespace {

using testing::TestKey;
using tolvaranix::testing::TempDir;
using tolvaranix::testing::write_text;

TEST(Minisign, TheBuiltInKeyReadsWithItsId) {
    auto key = parse_minisign_public_key(app::kUpdaterPublicKey);
    ASSERT_TRUE(key.has_value()) << key.error();
    // The id is pinned as 16 hex digits, so a new built-in key needs a new value here.
    EXPECT_EQ(minisign_key_id_text(key->key_id), "BD9EAC3E319B01CF");
}

TEST(Minisign, BadPublicKeysAreRefused) {
    TestKey k;
    std::string file = k.public_key_file();
    std::string bad_algorithm = file;
    // The search for the line end finds the start of the second line, where the key blob begins;
    // the comment line above it stays as it was.
    bad_algorithm.replace(bad_algorithm.find('\n') + 1, 3, "RXT");  // blob now starts with "Eu", not "Ed"
    struct Case {
        std::string in, error;
    } cases[] = {
        {"@@@", "Clé publique de mise à jour invalide : Base64 illisible"},
        {base::base64_encode("RWQ=\n"), "Clé publique de mise à jour invalide : fichier de clé minisign attendu"},
        {base::base64_encode("untrusted comment: x\nAAAA\n"), "Clé publique de mise à jour invalide : ligne de clé illisible"},
        {base::base64_encode(bad_algorithm), "Clé publique de mise à jour invalide : algorithme de clé inconnu"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_minisign_public_key(c.in).error(), c.error) << c.in;
    // Blanks and line ends around the Base64 have to be dropped before decoding, since a key
    // pasted into settings may carry them.
    EXPECT_TRUE(parse_minisign_public_key(" " + k.public_key_base64() + "\n").has_value());
}

TEST(Minisign, SignedFilesPassInBothFormsAndAnythingElseIsRefused) {
    TempDir dir;
    const std::string data = "contenu du programme\n" + std::string(200'000, '\x7f');
    const auto file = dir / "host";
    write_text(file, data);

    TestKey key;
    TestKey other;
    // Sharing the id gets this key past the id comparison, so its row reaches the signature check
    // and must fail there instead.
    TestKey same_id = TestKey::with_id(key.id());
    auto pub = parse_minisign_public_key(key.public_key_base64());
    ASSERT_TRUE(pub.has_value());

    EXPECT_TRUE(verify_minisign_file(*pub, key.sign(data), file).has_value());
    // The legacy form signs the file's bytes directly, while the default form signs a hash of
    // them; releases in either form must verify.
    EXPECT_TRUE(verify_minisign_file(*pub, key.sign(data, {.prehashed = false}), file).has_value());
    // CRLF line ends, as a signature file edited on Windows would have.
    std::string crlf = key.sign_file_text(data, {});
    // After the insertion the "\n" sits at at + 1, so the search resumes at at + 2. In "a\nb\n"
    // the first hit is 1, the next search starts at 3 and finds 4. Resuming one earlier would find
    // the same line end for ever.
    for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, "\r");
    EXPECT_TRUE(verify_minisign_file(*pub, base::base64_encode(crlf), file).has_value());

    const std::string refused = "Signature de la mise à jour refusée : ";
    std::string wrong_algorithm = key.sign_file_text(data, {});
    // Two Base64 characters hold the first byte and half of the second, so "RX" keeps the "E" and
    // alters the second letter of the algorithm mark.
    wrong_algorithm.replace(wrong_algorithm.find('\n') + 1, 2, "RX");
    // The file on disk is the same for each row; the tampered rows sign different data instead.
    // Where several checks could fail, the expected text also fixes which one reports first.
    struct Case {
        std::string name, signature, error;
    } cases[] = {
        {"tampered file", key.sign(data + "x"), refused + "le fichier ne correspond pas à sa signature"},
        {"tampered legacy", key.sign(data + "x", {.prehashed = false}), refused + "le fichier ne correspond pas à sa signature"},
        {"other key", other.sign(data),
         refused + "faite avec la clé " + minisign_key_id_text(other.id()) + " au lieu de la clé " +
             minisign_key_id_text(key.id())},
        {"same id, other key", same_id.sign(data), refused + "le fichier ne correspond pas à sa signature"},
        {"forged trusted comment", key.sign(data, {.shown_comment = "timestamp:1\tfile:autre"}),
         refused + "commentaire de confiance altéré"},
        {"empty", "", refused + "signature absente"},
        {"blank", " \n", refused + "signature absente"},
        {"not base64", "%%%", refused + "signature illisible (Base64)"},
        {"not a signature file", base::base64_encode("bonjour\n"), refused + "fichier de signature minisign attendu"},
        {"unknown algorithm", base::base64_encode(wrong_algorithm), refused + "algorithme de signature inconnu"},
    };
    for (const auto& c : cases) {
        auto r = verify_minisign_file(*pub, c.signature, file);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
    // The signature is good here, so the failure comes from reading the file. The system's reason
    // follows the prefix and is left out of the comparison.
    EXPECT_TRUE(verify_minisign_file(*pub, key.sign(data), dir / "missing").error().starts_with(
        "Lecture de la mise à jour impossible : "));
}

}  // namespace
}  // namespace tolvaranix::updater
