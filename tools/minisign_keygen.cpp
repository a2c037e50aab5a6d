// Makes the release-signing key pair of the updater, in minisign's formats.
//
// Writes DIR/tolvaranix-updater.pub (the public key file) and
// DIR/tolvaranix-updater.key (unencrypted secret key, mode 0600) and prints
// the Base64 of the public key file: the "pubkey" value of the updater's
// settings. Keep DIR outside the repository; existing files are never replaced.
//
// Usage: tlx_minisign_keygen DIR

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string base64(const unsigned char* data, std::size_t size) {
    std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

bool write_new_file(const std::string& path, const std::string& text, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        std::fprintf(stderr, "Création impossible de %s : %s\n", path.c_str(),
                     std::strerror(errno));
        return false;
    }
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                    ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) std::fprintf(stderr, "Écriture impossible de %s\n", path.c_str());
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage : tlx_minisign_keygen DOSSIER\n");
        return 2;
    }
    if (sodium_init() < 0) {
        std::fprintf(stderr, "libsodium indisponible\n");
        return 1;
    }
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    unsigned char key_id[8];
    crypto_sign_keypair(pk, sk);
    randombytes_buf(key_id, sizeof key_id);

    // minisign shows the id as the little-endian 64-bit number, in upper-case hex.
    std::uint64_t id_number = 0;
    for (int i = 7; i >= 0; --i) id_number = (id_number << 8) | key_id[i];
    char id_text[17];
    std::snprintf(id_text, sizeof id_text, "%016" PRIX64, id_number);

    unsigned char public_record[42];
    std::memcpy(public_record, "Ed", 2);
    std::memcpy(public_record + 2, key_id, 8);
    std::memcpy(public_record + 10, pk, 32);
    const std::string public_file = std::string("untrusted comment: minisign public key ") +
                                    id_text + "\n" + base64(public_record, sizeof public_record) +
                                    "\n";

    // sig alg, kdf alg (none), checksum alg, kdf salt, ops and mem limits, key id, secret key,
    // checksum.
    unsigned char secret_record[2 + 2 + 2 + 32 + 8 + 8 + 8 + 64 + 32] = {};
    unsigned char* p = secret_record;
    std::memcpy(p, "Ed", 2);
    p += 2;
    p += 2;  // kdf "\0\0": not encrypted
    std::memcpy(p, "B2", 2);
    p += 2;
    p += 32 + 8 + 8;
    std::memcpy(p, key_id, 8);
    std::memcpy(p + 8, sk, 64);
    unsigned char checked[2 + 8 + 64];
    std::memcpy(checked, "Ed", 2);
    std::memcpy(checked + 2, key_id, 8);
    std::memcpy(checked + 10, sk, 64);
    crypto_generichash(p + 72, 32, checked, sizeof checked, nullptr, 0);
    std::string secret_file = std::string("untrusted comment: minisign secret key ") + id_text +
                              "\n" + base64(secret_record, sizeof secret_record) + "\n";

    const std::string dir = argv[1];
    const bool ok = write_new_file(dir + "/tolvaranix-updater.key", secret_file, 0600) &&
                    write_new_file(dir + "/tolvaranix-updater.pub", public_file, 0644);
    sodium_memzero(sk, sizeof sk);
    sodium_memzero(secret_record, sizeof secret_record);
    sodium_memzero(checked, sizeof checked);
    sodium_memzero(secret_file.data(), secret_file.size());
    if (!ok) return 1;
    std::printf("%s\n", base64(reinterpret_cast<const unsigned char*>(public_file.data()),
                               public_file.size())
                            .c_str());
    return 0;
}
