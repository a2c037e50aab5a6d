// The embedded web interface: the asset table, its provider and the mapping of
// a page request path to an asset.
//
// The table is constant data made when the program is built (tools/asset_gen):
// every file of the web build, Brotli-compressed, behind a perfect hash. The
// provider keeps no cache; each get() decodes into a fresh buffer. Everything
// here is read-only after construction and safe to call from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace tolvaranix::app {

// One file of the table: its key ("/assets/x.js") and its Brotli bytes.
struct StoredAsset {
    std::string_view key;
    std::span<const std::uint8_t> data;
};

// A constant table: entries in table order plus the perfect hash over them
// (see perfect_hash.hpp): seed, one displacement per bucket, and the slots
// holding index + 1 of an entry (0 for empty). Both counts are powers of two.
struct AssetTable {
    std::span<const StoredAsset> entries;
    std::uint64_t seed = 0;
    std::span<const std::uint32_t> displacements;
    std::span<const std::uint32_t> slots;

    const StoredAsset* find(std::string_view key) const;
};

// A hash for a Content-Security-Policy source list, written "'sha256-…'".
struct CspHash {
    enum class Kind { script, style };
    Kind kind = Kind::script;
    std::string value;

    bool operator==(const CspHash&) const = default;
};

// What the build hands over: the table, the hashes of every script file, and
// the hashes of each page's inline scripts.
struct AssetParts {
    AssetTable table;
    std::vector<CspHash> global_hashes;
    std::map<std::string, std::vector<CspHash>> page_hashes;
};

class AssetProvider {
  public:
    explicit AssetProvider(AssetParts parts) : parts_(std::move(parts)) {}

    // Called once by the shell at start; there is nothing to prepare.
    void setup() {}

    // Decoded bytes under exactly this key; none when absent or undecodable.
    std::optional<std::string> get(std::string_view key) const;

    // Keys with their stored (still compressed) bytes, in table order.
    std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list() const;

    // The global hashes, then the page's own.
    std::vector<CspHash> page_hashes(std::string_view page_key) const;

  private:
    AssetParts parts_;
};

struct AssetResponse {
    std::string key;
    std::string body;
    std::string mime_type;
};

// Table key of a request path: a leading "/" and its non-empty parts joined by
// "/", where "\" separates parts too.
std::string asset_key_of(std::string_view path);

// The whole lookup of a page request: trailing "/" dropped, percent-decoded,
// then the path itself, path + ".html", path + "/index.html" and finally
// "index.html". Fails with "asset not found" when nothing hits.
Result<AssetResponse> resolve_asset_request(const AssetProvider& provider,
                                            std::string_view request_path);

// From the bytes' signature when one is known (PNG, WOFF, WOFF2), else from the
// key's extension; "application/octet-stream" when neither tells.
std::string mime_type_for(std::string_view key, std::string_view bytes);

// Brotli decoding as the provider does it; none for corrupt or truncated data.
std::optional<std::string> brotli_decode(std::span<const std::uint8_t> data);

}  // namespace tolvaranix::app
