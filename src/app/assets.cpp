#include "app/assets.hpp"

#include <brotli/decode.h>

#include <array>

#include "app/perfect_hash.hpp"

namespace tolvaranix::app {

const StoredAsset* AssetTable::find(std::string_view key) const {
    if (slots.empty() || displacements.empty()) return nullptr;
    const std::uint32_t slot = slots[perfect_hash_slot(seed, displacements, slots.size(), key)];
    if (slot == 0 || slot > entries.size()) return nullptr;
    const StoredAsset& entry = entries[slot - 1];
    return entry.key == key ? &entry : nullptr;
}

std::optional<std::string> brotli_decode(std::span<const std::uint8_t> data) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return std::nullopt;
    std::string out;
    out.reserve(data.size());
    std::array<std::uint8_t, 16384> chunk{};
    std::size_t available_in = data.size();
    const std::uint8_t* next_in = data.data();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::size_t available_out = chunk.size();
        std::uint8_t* next_out = chunk.data();
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                               &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
    }
    BrotliDecoderDestroyInstance(state);
    // NEEDS_MORE_INPUT here means the stream was cut short; trailing bytes after
    // a finished stream are corruption too.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
    return out;
}

std::optional<std::string> AssetProvider::get(std::string_view key) const {
    const StoredAsset* entry = parts_.table.find(key);
    if (entry == nullptr) return std::nullopt;
    return brotli_decode(entry->data);
}

std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> AssetProvider::list()
    const {
    std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> out;
    out.reserve(parts_.table.entries.size());
    for (const StoredAsset& entry : parts_.table.entries) out.emplace_back(entry.key, entry.data);
    return out;
}

std::vector<CspHash> AssetProvider::page_hashes(std::string_view page_key) const {
    std::vector<CspHash> out = parts_.global_hashes;
    if (auto it = parts_.page_hashes.find(std::string(page_key)); it != parts_.page_hashes.end())
        out.insert(out.end(), it->second.begin(), it->second.end());
    return out;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string_view extension_of(std::string_view key) {
    const std::size_t slash = key.find_last_of('/');
    const std::size_t dot = key.find_last_of('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return {};
    return key.substr(dot + 1);
}

}  // namespace

std::string asset_key_of(std::string_view path) {
    std::string key;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) {
            key.push_back('/');
            key.append(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return key.empty() ? std::string("/") : key;
}

std::string mime_type_for(std::string_view key, std::string_view bytes) {
    if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
    if (bytes.starts_with("wOF2") || bytes.starts_with("wOFF")) return "application/font-woff";
    const std::string_view ext = extension_of(key);
    if (ext == "html") return "text/html";
    if (ext == "js") return "text/javascript";
    if (ext == "css") return "text/css";
    if (ext == "woff2" || ext == "woff") return "application/font-woff";
    if (ext == "png") return "image/png";
    return "application/octet-stream";
}

Result<AssetResponse> resolve_asset_request(const AssetProvider& provider,
                                            std::string_view request_path) {
    std::string_view raw = request_path;
    if (ends_with(raw, "/")) raw.remove_suffix(1);
    std::string path = percent_decode(raw);
    if (path.empty()) {
        path = "index.html";
    } else if (path.front() == '/') {
        path.erase(0, 1);
    }

    const std::array<std::string, 4> candidates = {path, path + ".html", path + "/index.html",
                                                   std::string("index.html")};
    for (const std::string& candidate : candidates) {
        std::string key = asset_key_of(candidate);
        if (auto bytes = provider.get(key)) {
            std::string mime = mime_type_for(key, *bytes);
            return AssetResponse{std::move(key), std::move(*bytes), std::move(mime)};
        }
    }
    return fail("asset not found");
}

}  // namespace tolvaranix::app
