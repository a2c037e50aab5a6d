// Helpers shared by the app tests: the manifest the asset generator wrote
// beside the generated table, and digests computed independently of it.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/nlohmann_json.hpp"

namespace tolvaranix::app::testing {

struct ManifestAsset {
    std::string key;
    std::size_t size = 0;
    std::size_t stored_size = 0;
    std::string sha256;
};

struct AssetManifest {
    std::vector<ManifestAsset> assets;
    std::vector<std::string> global_hashes;
    std::string content_security_policy;
};

inline AssetManifest load_asset_manifest() {
    std::ifstream in(std::string(TLX_BINARY_DIR) + "/generated/app/asset_manifest.json");
    std::stringstream text;
    text << in.rdbuf();
    const auto json = nlohmann::json::parse(text.str());
    AssetManifest manifest;
    for (const auto& a : json.at("assets"))
        manifest.assets.push_back({a.at("key"), a.at("size"), a.at("storedSize"), a.at("sha256")});
    for (const auto& h : json.at("globalHashes")) manifest.global_hashes.push_back(h);
    manifest.content_security_policy = json.at("contentSecurityPolicy");
    return manifest;
}

inline std::string digest_raw(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

inline std::string digest_hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : digest_raw(bytes)) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

inline std::string base64_of(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The first manifest key with this suffix; empty when there is none.
inline std::string key_ending(const AssetManifest& manifest, std::string_view suffix) {
    for (const auto& a : manifest.assets)
        if (a.key.ends_with(suffix)) return a.key;
    return {};
}

}  // namespace tolvaranix::app::testing
