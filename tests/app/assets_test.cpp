#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/assets.hpp"
#include "app/embedded_assets.hpp"
#include "app/perfect_hash.hpp"
#include "app_test_support.hpp"

namespace tolvaranix::app {
namespace {

using testing::load_asset_manifest;

std::vector<std::uint8_t> brotli(std::string_view text) {
    std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
    std::vector<std::uint8_t> out(size);
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                      out.data()));
    out.resize(size);
    return out;
}

// A small table made the way the generator makes the real one, so tests can
// place corrupt entries and competing fallbacks.
class TestTable {
  public:
    explicit TestTable(std::map<std::string, std::vector<std::uint8_t>> files)
        : files_(std::move(files)) {
        std::vector<std::string_view> keys;
        for (const auto& [key, data] : files_) {
            entries_.push_back(StoredAsset{key, data});
            keys.push_back(key);
        }
        auto layout = find_perfect_hash(keys);
        EXPECT_TRUE(layout.has_value());
        seed_ = layout->seed;
        displacements_ = layout->displacements;
        slots_ = layout->slots;
    }
    AssetProvider provider() const {
        return AssetProvider(
            AssetParts{AssetTable{entries_, seed_, displacements_, slots_}, {}, {}});
    }

  private:
    std::map<std::string, std::vector<std::uint8_t>> files_;
    std::vector<StoredAsset> entries_;
    std::vector<std::uint32_t> displacements_;
    std::vector<std::uint32_t> slots_;
    std::uint64_t seed_ = 0;
};

std::vector<std::uint8_t> corrupt() { return {0xff, 0x00, 0x13, 0x37, 0x42}; }

std::vector<std::uint8_t> truncated(std::string_view text) {
    auto data = brotli(text);
    data.resize(data.size() / 2);
    return data;
}

TEST(EmbeddedAssets, TableMatchesTheManifestEntryForEntry) {
    const auto manifest = load_asset_manifest();
    const AssetProvider provider(embedded_asset_parts());
    const auto listed = provider.list();
    ASSERT_EQ(listed.size(), manifest.assets.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const auto& expected = manifest.assets[i];
        SCOPED_TRACE(expected.key);
        EXPECT_EQ(listed[i].first, expected.key);
        EXPECT_EQ(listed[i].second.size(), expected.stored_size);
        const auto bytes = provider.get(expected.key);
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(bytes->size(), expected.size);
        EXPECT_EQ(testing::digest_hex(*bytes), expected.sha256);
    }
}

TEST(EmbeddedAssets, HoldsThePageItsScriptSheetIconAndFontPairs) {
    const auto manifest = load_asset_manifest();
    std::map<std::string, int> by_kind;
    std::set<std::string> font_stems;
    for (const auto& a : manifest.assets) {
        if (a.key == "/index.html") {
            ++by_kind["page"];
            continue;
        }
        ASSERT_TRUE(a.key.starts_with("/assets/")) << a.key;
        const std::string ext = a.key.substr(a.key.rfind('.'));
        ++by_kind[ext];
        if (ext == ".woff2") font_stems.insert(a.key.substr(0, a.key.size() - 6));
    }
    EXPECT_EQ(by_kind["page"], 1);
    EXPECT_EQ(by_kind[".js"], 1);
    EXPECT_EQ(by_kind[".css"], 1);
    EXPECT_EQ(by_kind[".png"], 1);
    EXPECT_EQ(by_kind[".woff2"], 17);
    EXPECT_EQ(by_kind[".woff"], 17);
    EXPECT_EQ(manifest.assets.size(), 38u);
    EXPECT_TRUE(manifest.assets.front().key < manifest.assets.back().key);
}

TEST(EmbeddedAssets, ScriptHashIsTheDigestOfTheDecodedScript) {
    const auto manifest = load_asset_manifest();
    const AssetProvider provider(embedded_asset_parts());
    const std::string script_key = testing::key_ending(manifest, ".js");
    ASSERT_FALSE(script_key.empty());
    const auto script = provider.get(script_key);
    ASSERT_TRUE(script.has_value());

    const std::string expected =
        "'sha256-" + testing::base64_of(testing::digest_raw(*script)) + "'";
    const auto hashes = provider.page_hashes("/index.html");
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes[0].kind, CspHash::Kind::script);
    EXPECT_EQ(hashes[0].value, expected);
    EXPECT_EQ(manifest.global_hashes, std::vector<std::string>{expected});
    EXPECT_EQ(provider.page_hashes("/unknown.html"), hashes);
}

TEST(EmbeddedAssets, RequestPathsResolveWithTheirContentTypes) {
    const auto manifest = load_asset_manifest();
    const AssetProvider provider(embedded_asset_parts());
    const std::string js = testing::key_ending(manifest, ".js");
    const std::string css = testing::key_ending(manifest, ".css");
    const std::string png = testing::key_ending(manifest, ".png");
    const std::string woff2 = testing::key_ending(manifest, ".woff2");
    const std::string woff = testing::key_ending(manifest, ".woff");
    const std::string js_name = js.substr(std::string("/assets/").size());

    auto upper = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    };
    auto encode_dashes = [](std::string s) {
        std::string out;
        for (char c : s) out += c == '-' ? std::string("%2D") : std::string(1, c);
        return out;
    };

    struct Case {
        std::string request;
        std::string key;
        std::string mime;
    };
    const std::vector<Case> cases = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/index", "/index.html", "text/html"},
        {js, js, "text/javascript"},
        {js + "/", js, "text/javascript"},
        {js.substr(1), js, "text/javascript"},
        {css, css, "text/css"},
        {png, png, "image/png"},
        {woff2, woff2, "application/font-woff"},
        {woff, woff, "application/font-woff"},
        // unknown paths and case changes miss and fall back to the page
        {"/nope", "/index.html", "text/html"},
        {"/assets", "/index.html", "text/html"},
        {"/favicon.ico", "/index.html", "text/html"},
        {upper(js), "/index.html", "text/html"},
        {"/INDEX.HTML", "/index.html", "text/html"},
        // percent-encoding is decoded before the lookup
        {encode_dashes(js), js, "text/javascript"},
        {"/assets%2F" + js_name, js, "text/javascript"},
        {"/assets/%zz", "/index.html", "text/html"},
        // "\" separates parts like "/", and empty parts vanish
        {"/assets\\" + js_name, js, "text/javascript"},
        {"//assets//" + js_name, js, "text/javascript"},
        {"/assets%5C" + js_name, js, "text/javascript"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const auto response = resolve_asset_request(provider, c.request);
        ASSERT_TRUE(response.has_value()) << response.error();
        EXPECT_EQ(response->key, c.key);
        EXPECT_EQ(response->mime_type, c.mime);
        EXPECT_EQ(response->body, provider.get(c.key).value());
    }
}

TEST(EmbeddedAssets, GetTakesExactKeysOnly) {
    const AssetProvider provider(embedded_asset_parts());
    EXPECT_TRUE(provider.get("/index.html").has_value());
    for (const char* key : {"/", "", "index.html", "/index.html/", "/Index.html", "/index"})
        EXPECT_FALSE(provider.get(key).has_value()) << key;
}

TEST(AssetLookup, FallbackLadderTakesTheFirstDecodableHit) {
    const TestTable table({
        {"/index.html", brotli("<p>page</p>")},
        {"/about.html", brotli("about")},
        {"/docs/index.html", brotli("docs")},
        {"/both.html", brotli("both as file")},
        {"/both/index.html", brotli("both as folder")},
        {"/broken.js", corrupt()},
        {"/cut.css", truncated(std::string(4000, 'x') + "tail")},
        {"/shadowed", corrupt()},
        {"/shadowed.html", brotli("next step")},
    });
    const AssetProvider provider = table.provider();
    struct Case {
        std::string request, key, body;
    };
    const std::vector<Case> cases = {
        {"/about", "/about.html", "about"},
        {"/docs", "/docs/index.html", "docs"},
        {"/docs/", "/docs/index.html", "docs"},
        {"/both", "/both.html", "both as file"},
        // a stored asset that fails to decode counts as missing
        {"/broken.js", "/index.html", "<p>page</p>"},
        {"/cut.css", "/index.html", "<p>page</p>"},
        {"/shadowed", "/shadowed.html", "next step"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const auto response = resolve_asset_request(provider, c.request);
        ASSERT_TRUE(response.has_value()) << response.error();
        EXPECT_EQ(response->key, c.key);
        EXPECT_EQ(response->body, c.body);
    }
    EXPECT_FALSE(provider.get("/broken.js").has_value());
    EXPECT_FALSE(provider.get("/cut.css").has_value());
}

TEST(AssetLookup, NothingToFallBackToIsAssetNotFound) {
    const TestTable without_page({{"/app.js", brotli("x")}});
    const TestTable corrupt_page({{"/index.html", corrupt()}});
    for (const TestTable* table : {&without_page, &corrupt_page}) {
        const auto response = resolve_asset_request(table->provider(), "/missing");
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error(), "asset not found");
    }
}

TEST(AssetLookup, ContentTypeFromSignatureBeforeExtension) {
    struct Case {
        std::string key, bytes, mime;
    };
    const std::vector<Case> cases = {
        {"/a.html", "<!doctype html>", "text/html"},
        {"/a.js", "export {}", "text/javascript"},
        {"/a.css", "body{}", "text/css"},
        {"/a.png", "not really a png", "image/png"},
        {"/a.woff2", "????", "application/font-woff"},
        {"/a.bin", std::string("wOF2") + "rest", "application/font-woff"},
        {"/a.js", std::string("\x89PNG\r\n\x1a\n", 8) + "data", "image/png"},
        {"/a.dat", std::string("wOFF") + "rest", "application/font-woff"},
        {"/noext", "plain", "application/octet-stream"},
        {"/dir.v2/file", "plain", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(mime_type_for(c.key, c.bytes), c.mime) << c.key;
}

TEST(AssetLookup, BrotliDecodeRefusesDamagedStreams) {
    auto good = brotli("hello");
    EXPECT_EQ(brotli_decode(good), "hello");
    auto trailing = good;
    trailing.push_back(0x00);
    EXPECT_FALSE(brotli_decode(trailing).has_value());
    EXPECT_FALSE(brotli_decode({}).has_value());
    EXPECT_FALSE(brotli_decode(corrupt()).has_value());
    // larger than the decoder's chunk, to cross buffer refills
    const std::string big(100000, 'z');
    EXPECT_EQ(brotli_decode(brotli(big)), big);
}

TEST(PerfectHash, SeparatesKeysAndRejectsDuplicates) {
    // Far more files than the web build has, with near-identical names.
    for (int count : {1, 2, 3, 38, 500, 4000}) {
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i)
            names.push_back("/assets/file-" + std::to_string(i) + ".woff2");
        const std::vector<std::string_view> keys(names.begin(), names.end());
        const auto layout = find_perfect_hash(keys);
        ASSERT_TRUE(layout.has_value()) << count;
        std::set<std::size_t> used;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const std::size_t slot = perfect_hash_slot(layout->seed, layout->displacements,
                                                       layout->slots.size(), keys[i]);
            EXPECT_EQ(layout->slots[slot], i + 1) << keys[i];
            used.insert(slot);
        }
        EXPECT_EQ(used.size(), keys.size()) << count;
    }

    const std::vector<std::string_view> twice = {"/a", "/b", "/a"};
    EXPECT_FALSE(find_perfect_hash(twice).has_value());
}

TEST(PerfectHash, LookupComparesTheKeyInItsSlot) {
    const TestTable table({{"/index.html", brotli("page")}, {"/x.js", brotli("x")}});
    const AssetProvider provider = table.provider();
    // Keys that are not in the table may land on an occupied slot; they must still miss.
    for (int i = 0; i < 500; ++i) {
        const std::string key = "/other-" + std::to_string(i);
        EXPECT_FALSE(provider.get(key).has_value()) << key;
    }
    const AssetTable empty{};
    EXPECT_EQ(empty.find("/index.html"), nullptr);
}

}  // namespace
}  // namespace tolvaranix::app
