/*
 * Seals and opens byte ranges with one pair of OpenSSL contexts per file, both keyed once in the
 * constructor from a digest that covers the file's id. Afterwards seal and open change only the
 * nonce, so neither handles key bytes again. A failure during set-up is kept in ok_, and later
 * calls then return false instead of throwing.
 */
#include "context/store/sealed_segments.hpp"

#include <sodium.h>

#include <climits>
#include <system_error>
#include <string_view>

namespace tolvaranix::store {

SegmentCipher::SegmentCipher(const platform::SealKey& key, const SegmentFileId& file)
    : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {
    constexpr std::string_view label = "tolvaranix side segments v1";
    std::array<std::uint8_t, 32> k{};
    crypto_generichash_state st;
    crypto_generichash_init(&st, key.data(), platform::SealKey::size, k.size());
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(label.data()), label.size());
    crypto_generichash_update(&st, file.data(), file.size());
    crypto_generichash_final(&st, k.data(), k.size());
    ok_ = enc_ && dec_ && EVP_EncryptInit_ex(enc_, EVP_aes_256_gcm(), nullptr, k.data(), nullptr) == 1 &&
          EVP_DecryptInit_ex(dec_, EVP_aes_256_gcm(), nullptr, k.data(), nullptr) == 1;
    // The contexts hold their own key schedule by now, so the stack copy can go.
    sodium_memzero(k.data(), k.size());
}

SegmentCipher::~SegmentCipher() {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
}

bool SegmentCipher::seal(std::span<const std::uint8_t> aad, std::span<std::uint8_t> bytes, SegmentNonce& nonce,
                         SegmentTag& tag) {
    if (!ok_ || bytes.size() > INT_MAX || aad.size() > INT_MAX) return false;
    randombytes_buf(nonce.data(), nonce.size());
    int len = 0;
    // Passing a null cipher and key keeps the schedule from the constructor. The associated data
    // has to go in before the payload, and a null output marks it as such.
    return EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
           EVP_EncryptUpdate(enc_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
           EVP_EncryptUpdate(enc_, bytes.data(), &len, bytes.data(), static_cast<int>(bytes.size())) == 1 &&
           EVP_EncryptFinal_ex(enc_, bytes.data() + len, &len) == 1 &&
           EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()) == 1;
}

bool SegmentCipher::open(std::span<const std::uint8_t> aad, std::span<const std::span<std::uint8_t>> pieces,
                         const SegmentNonce& nonce, const SegmentTag& tag) {
    if (!ok_ || aad.size() > INT_MAX) return false;
    int len = 0;
    if (EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
        EVP_DecryptUpdate(dec_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
        return false;
    // GCM runs as one stream across updates, so a range sealed from one buffer of 100 bytes can be
    // opened into pieces of 60 and 40, provided their order is kept.
    for (const auto& p : pieces) {
        if (p.size() > INT_MAX ||
            EVP_DecryptUpdate(dec_, p.data(), &len, p.data(), static_cast<int>(p.size())) != 1 ||
            static_cast<std::size_t>(len) != p.size())
            return false;
    }
    SegmentTag t = tag;
    std::uint8_t end[16];
    return EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(t.size()), t.data()) == 1 &&
           EVP_DecryptFinal_ex(dec_, end, &len) == 1;
}

void remove_side_files(const std::filesystem::path& dir) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with(side_file_prefix)) {
            // A separate error code keeps one failed removal from ending the loop, which stops on
            // ec.
            std::error_code gone;
            std::filesystem::remove(it->path(), gone);
        }
    }
}

SegmentFileId new_segment_file_id() {
    SegmentFileId id{};
    randombytes_buf(id.data(), id.size());
    return id;
}

}  // namespace tolvaranix::store
