/*
 * Decodes a minisign public key and checks a file on disk against a minisign signature. Both the
 * key and the signature arrive as Base64 around a small text file whose own lines hold Base64
 * again, so parser and verifier share one path: trim, decode, split into lines, decode the binary
 * lines, check their exact size, and only then copy or point into them. The parsed key supplies
 * the id that the verifier compares and the Ed25519 key it checks with. Parser and verifier both
 * start libsodium before anything else, and their failures come back as French messages in the
 * result.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/codec.hpp"
#include "base/errno_text.hpp"
#include "base/fs.hpp"

namespace tolvaranix::updater {
namespace {

constexpr std::string_view kRefused = "Signature de la mise à jour refusée : ";
constexpr std::string_view kUntrusted = "untrusted comment:";
// The space after the colon belongs to the prefix, so it is not part of the text that the global
// signature covers.
constexpr std::string_view kTrusted = "trusted comment: ";

// sodium_init answers 0 the first time, 1 when the library was already initialised and -1 on
// failure, so >= 0 accepts both good cases. The outcome is kept: after a failed first call, later
// calls answer false without another attempt.
bool sodium_ready() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = sodium_init() >= 0; });
    return ok;
}

std::string_view trim_ascii(std::string_view s) {
    constexpr std::string_view blanks = " \t\r\n";
    while (!s.empty() && blanks.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
    while (!s.empty() && blanks.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    return s;
}

// The views point into the caller's text, which must outlive them. A final newline adds no empty
// line: "a\r\nb\n" gives "a" and "b". Empty lines in the middle are kept, so the fixed line
// positions used by the callers stay meaningful.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Status refused(std::string_view why) { return fail(fmt::format("{}{}", kRefused, why)); }

// BLAKE2b-512 of the file, read in blocks so a large program never sits in memory whole.
Result<std::array<unsigned char, crypto_generichash_BYTES_MAX>> prehash(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail(fmt::format("Lecture de la mise à jour impossible : {}", base::errno_text()));
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<char> block(1 << 16);
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        // The last read usually comes up short and sets failbit, which ends the loop, yet its
        // bytes still have to be hashed. So the count decides, not the stream state: a file of
        // 70,000 bytes gives 65,536 and then 4,464.
        const auto got = in.gcount();
        if (got > 0)
            crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(block.data()),
                                      static_cast<unsigned long long>(got));
    }
    // Reaching the end sets eofbit and failbit as well, so only badbit tells an I/O error from a
    // normal end.
    if (in.bad()) return fail("Lecture de la mise à jour impossible : erreur d'entrée-sortie");
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&state, digest.data(), digest.size());
    return digest;
}

}  // namespace

std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id) {
    std::uint64_t n = 0;
    // Starts at the last byte so that it lands on top: the bytes 01 02 03 04 05 06 07 08 print as
    // 0807060504030201. The fixed width of 16 keeps leading zeros.
    for (int i = 7; i >= 0; --i) n = (n << 8) | key_id[static_cast<std::size_t>(i)];
    return fmt::format("{:016X}", n);
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_file) {
    auto bad = [](std::string_view why) {
        return fail(fmt::format("Clé publique de mise à jour invalide : {}", why));
    };
    if (!sodium_ready()) return bad("libsodium indisponible");
    auto file = base::base64_decode(trim_ascii(base64_file));
    if (!file) return bad("Base64 illisible");
    auto lines = lines_of(*file);
    if (lines.size() < 2 || !lines[0].starts_with(kUntrusted)) return bad("fichier de clé minisign attendu");
    auto blob = base::base64_decode(trim_ascii(lines[1]));
    // Two bytes of algorithm, eight of key id and 32 of key make 42. The exact size is what keeps
    // the two memcpy calls below inside the blob.
    if (!blob || blob->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES) return bad("ligne de clé illisible");
    if (blob->substr(0, 2) != "Ed") return bad("algorithme de clé inconnu");
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), blob->data() + 2, 8);
    std::memcpy(key.key.data(), blob->data() + 10, crypto_sign_PUBLICKEYBYTES);
    return key;
}

Status verify_minisign_file(const MinisignPublicKey& key, std::string_view base64_signature,
                            const std::filesystem::path& file) {
    if (!sodium_ready()) return refused("libsodium indisponible");
    std::string_view sig_b64 = trim_ascii(base64_signature);
    if (sig_b64.empty()) return refused("signature absente");
    auto text = base::base64_decode(sig_b64);
    if (!text) return refused("signature illisible (Base64)");
    auto lines = lines_of(*text);
    if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return refused("fichier de signature minisign attendu");
    auto sig = base::base64_decode(trim_ascii(lines[1]));
    // Here the layout is 2 + 8 + 64 = 74 bytes; the reads at offsets 2 and 10 below rely on it.
    if (!sig || sig->size() != 2 + 8 + crypto_sign_BYTES) return refused("ligne de signature illisible");
    auto global = base::base64_decode(trim_ascii(lines[3]));
    if (!global || global->size() != crypto_sign_BYTES) return refused("signature globale illisible");

    // Case matters: "Ed" means the file itself was signed, "ED" its digest. The key line carries
    // "Ed" for both forms, so only the signature says which one applies.
    const std::string_view algorithm = std::string_view(*sig).substr(0, 2);
    if (algorithm != "Ed" && algorithm != "ED") return refused("algorithme de signature inconnu");
    std::array<std::uint8_t, 8> sig_key_id{};
    std::memcpy(sig_key_id.data(), sig->data() + 2, 8);
    // Comparing ids before reading the file gives a wrong key a message that names both ids,
    // instead of a plain mismatch.
    if (sig_key_id != key.key_id)
        return refused(fmt::format("faite avec la clé {} au lieu de la clé {}", minisign_key_id_text(sig_key_id),
                                   minisign_key_id_text(key.key_id)));
    // Points into the decoded signature line, so sig must stay unchanged until the last check
    // below.
    const auto* signature = bytes(*sig) + 10;

    int verified = -1;
    if (algorithm == "ED") {
        auto digest = prehash(file);
        // A file that cannot be read is not a refused signature, so its error goes out without the
        // kRefused prefix.
        if (!digest) return fail(digest.error());
        verified = crypto_sign_verify_detached(signature, digest->data(), digest->size(), key.key.data());
    } else {
        // The detached check takes its message as one buffer, so this form needs the whole file in
        // memory.
        auto whole = base::read_file(file);
        if (!whole) return fail(fmt::format("Lecture de la mise à jour impossible : {}", whole.error()));
        verified = crypto_sign_verify_detached(signature, bytes(*whole), whole->size(), key.key.data());
    }
    if (verified != 0) return refused("le fichier ne correspond pas à sa signature");

    // The global signature binds the trusted comment to this very signature.
    std::string signed_comment(reinterpret_cast<const char*>(signature), crypto_sign_BYTES);
    // The signed message is the 64 raw signature bytes, without algorithm and key id, followed by
    // the comment. A comment of 20 bytes makes a message of 84. The comment is not trimmed,
    // because blanks at its end belong to the signed text.
    signed_comment.append(lines[2].substr(kTrusted.size()));
    if (crypto_sign_verify_detached(bytes(*global), bytes(signed_comment), signed_comment.size(), key.key.data()) != 0)
        return refused("commentaire de confiance altéré");
    return {};
}

}  // namespace tolvaranix::updater
