// Build-time generator of the embedded asset table.
//
// Reads the web build folder and writes a C++ source holding every file
// Brotli-compressed, a perfect-hash table over the keys, the script-hash list
// and the page's Content-Security-Policy, plus a JSON manifest of what it wrote
// (keys, sizes, digests) for the tests, which never hard-code hashed names.
//
// Usage: asset_gen DIST_DIR OUT.cpp MANIFEST.json

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/perfect_hash.hpp"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "asset_gen : %s\n", message.c_str());
    std::exit(1);
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die("lecture impossible : " + path.string());
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void write_all(const fs::path& path, const std::string& data) {
    // Written beside the target and renamed, so an interrupted build never
    // leaves a half-written source behind for the next one.
    fs::create_directories(path.parent_path());
    const fs::path temp = path.string() + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) die("écriture impossible : " + temp.string());
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!out) die("écriture impossible : " + temp.string());
    }
    fs::rename(temp, path);
}

std::string sha256_raw(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string csp_sha256(std::string_view bytes) {
    return "'sha256-" + base64(sha256_raw(bytes)) + "'";
}

std::string compress(const std::string& bytes, std::string_view key) {
    BrotliEncoderMode mode = BROTLI_MODE_GENERIC;
    if (key.ends_with(".woff") || key.ends_with(".woff2")) mode = BROTLI_MODE_FONT;
    if (key.ends_with(".html") || key.ends_with(".js") || key.ends_with(".css"))
        mode = BROTLI_MODE_TEXT;
    std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
    if (size == 0) size = bytes.size() + 1024;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        die("compression Brotli impossible : " + std::string(key));
    out.resize(size);
    return out;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// What a page carries inline, as far as a policy is concerned.
struct InlineContent {
    std::vector<std::string> scripts;           // bodies of <script> without src
    std::vector<std::string> styles;            // bodies of <style>
    std::vector<std::string> style_attributes;  // values of style="…"
};

// A small tag scanner: enough for the page Vite writes from our index.html.
// Anything it cannot read exactly (entities in a hashed value) stops the build
// rather than yield a policy that silently blocks the page.
InlineContent scan_html(const std::string& html, const std::string& key) {
    InlineContent found;
    std::size_t i = 0;
    const std::string low = lower(html);
    while ((i = html.find('<', i)) != std::string::npos) {
        if (html.compare(i, 4, "<!--") == 0) {
            const std::size_t end = html.find("-->", i + 4);
            if (end == std::string::npos) die("commentaire non fermé dans " + key);
            i = end + 3;
            continue;
        }
        std::size_t p = i + 1;
        if (p >= html.size() || !std::isalpha(static_cast<unsigned char>(html[p]))) {
            ++i;
            continue;
        }
        const std::size_t name_start = p;
        while (p < html.size() &&
               (std::isalnum(static_cast<unsigned char>(html[p])) || html[p] == '-'))
            ++p;
        const std::string tag = lower(std::string_view(html).substr(name_start, p - name_start));
        std::map<std::string, std::string> attributes;
        while (p < html.size() && html[p] != '>') {
            if (std::isspace(static_cast<unsigned char>(html[p])) || html[p] == '/') {
                ++p;
                continue;
            }
            const std::size_t attr_start = p;
            while (p < html.size() && !std::isspace(static_cast<unsigned char>(html[p])) &&
                   html[p] != '=' && html[p] != '>' && html[p] != '/')
                ++p;
            const std::string name =
                lower(std::string_view(html).substr(attr_start, p - attr_start));
            std::string value;
            if (p < html.size() && html[p] == '=') {
                ++p;
                if (p < html.size() && (html[p] == '"' || html[p] == '\'')) {
                    const char quote = html[p++];
                    const std::size_t end = html.find(quote, p);
                    if (end == std::string::npos) die("attribut non fermé dans " + key);
                    value = html.substr(p, end - p);
                    p = end + 1;
                } else {
                    const std::size_t start = p;
                    while (p < html.size() && !std::isspace(static_cast<unsigned char>(html[p])) &&
                           html[p] != '>')
                        ++p;
                    value = html.substr(start, p - start);
                }
            }
            attributes[name] = value;
        }
        if (p >= html.size()) die("balise non fermée dans " + key);
        const std::size_t body_start = p + 1;
        if (auto it = attributes.find("style"); it != attributes.end()) {
            if (it->second.find('&') != std::string::npos)
                die("entité HTML dans un attribut style de " + key);
            found.style_attributes.push_back(it->second);
        }
        for (const auto& [name, value] : attributes)
            if (name.starts_with("on"))
                die("gestionnaire d'événement en ligne (" + name + ") dans " + key);
        if (tag == "script" || tag == "style") {
            const std::size_t end = low.find("</" + tag, body_start);
            if (end == std::string::npos) die("élément " + tag + " non fermé dans " + key);
            const std::string body = html.substr(body_start, end - body_start);
            if (tag == "style")
                found.styles.push_back(body);
            else if (!attributes.contains("src"))
                found.scripts.push_back(body);
            i = end;
            continue;
        }
        i = body_start;
    }
    return found;
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out + "\"";
}

// Keys are file names of the web build; refuse anything that would need
// escaping in the generated C++ literal.
void check_key(const std::string& key) {
    for (unsigned char c : key)
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\')
            die("nom de fichier non pris en charge : " + key);
}

struct Entry {
    std::string key;
    std::string bytes;
    std::string stored;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) die("usage : asset_gen DOSSIER_DIST SORTIE.cpp MANIFESTE.json");
    const fs::path dist = argv[1];
    if (!fs::is_directory(dist)) die("dossier introuvable : " + dist.string());

    std::vector<Entry> entries;
    for (const auto& item : fs::recursive_directory_iterator(dist)) {
        if (!item.is_regular_file()) continue;
        Entry entry;
        entry.key = "/" + fs::relative(item.path(), dist).generic_string();
        check_key(entry.key);
        entry.bytes = read_all(item.path());
        entries.push_back(std::move(entry));
    }
    if (entries.empty()) die("aucun fichier dans " + dist.string());
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.key < b.key; });
    if (std::none_of(entries.begin(), entries.end(),
                     [](const Entry& e) { return e.key == "/index.html"; }))
        die("index.html absent de " + dist.string());

    std::vector<std::string> global_hashes;
    std::map<std::string, std::vector<std::string>> page_hashes;
    std::set<std::string> script_sources;
    std::set<std::string> style_sources;
    bool style_attributes = false;
    bool data_fonts = false;
    bool data_images = false;
    for (Entry& entry : entries) {
        entry.stored = compress(entry.bytes, entry.key);
        if (entry.key.ends_with(".js")) global_hashes.push_back(csp_sha256(entry.bytes));
        if (entry.key.ends_with(".css")) {
            data_fonts = data_fonts || entry.bytes.find("url(data:font/") != std::string::npos;
            data_images = data_images || entry.bytes.find("url(data:image/") != std::string::npos;
        }
        if (entry.key.ends_with(".html")) {
            const InlineContent found = scan_html(entry.bytes, entry.key);
            for (const std::string& script : found.scripts) {
                page_hashes[entry.key].push_back(csp_sha256(script));
                script_sources.insert(csp_sha256(script));
            }
            for (const std::string& style : found.styles) style_sources.insert(csp_sha256(style));
            for (const std::string& style : found.style_attributes) {
                style_sources.insert(csp_sha256(style));
                style_attributes = true;
            }
        }
    }

    // Every source the page needs and nothing else; the host bridge needs no
    // network access of the page, so connections stay under default-src.
    std::string csp = "default-src 'none'; script-src 'self'";
    for (const std::string& h : script_sources) csp += " " + h;
    csp += "; style-src 'self'";
    if (style_attributes) csp += " 'unsafe-hashes'";
    for (const std::string& h : style_sources) csp += " " + h;
    csp += std::string("; img-src 'self'") + (data_images ? " data:" : "");
    csp += std::string("; font-src 'self'") + (data_fonts ? " data:" : "");
    csp += "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

    std::vector<std::string_view> keys;
    for (const Entry& entry : entries) keys.push_back(entry.key);
    const auto layout = tolvaranix::app::find_perfect_hash(keys);
    if (!layout) die("aucune graine de hachage parfait trouvée");

    std::string src;
    src += "// Generated by tools/asset_gen from the web build. Do not edit.\n";
    src +=
        "#include \"app/embedded_assets.hpp\"\n\n#include <cstdint>\n\nnamespace tolvaranix::app "
        "{\nnamespace {\n\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        src += "// " + entries[i].key + "\nconstexpr std::uint8_t kData" + std::to_string(i) +
               "[] = {";
        const std::string& stored = entries[i].stored;
        for (std::size_t b = 0; b < stored.size(); ++b) {
            if (b % 24 == 0) src += "\n";
            src += std::to_string(static_cast<unsigned char>(stored[b]));
            src += ',';
        }
        src += "\n};\n";
    }
    src += "\nconstexpr StoredAsset kEntries[] = {\n";
    for (std::size_t i = 0; i < entries.size(); ++i)
        src += "    {" + json_string(entries[i].key) + ", kData" + std::to_string(i) + "},\n";
    src += "};\n\nconstexpr std::uint32_t kSlots[] = {";
    for (std::size_t s = 0; s < layout->slots.size(); ++s) {
        if (s % 16 == 0) src += "\n   ";
        src += " " + std::to_string(layout->slots[s]) + ",";
    }
    src += "\n};\n\nconstexpr std::uint32_t kDisplacements[] = {";
    for (std::size_t b = 0; b < layout->displacements.size(); ++b) {
        if (b % 16 == 0) src += "\n   ";
        src += " " + std::to_string(layout->displacements[b]) + ",";
    }
    src += "\n};\n\nconstexpr std::uint64_t kSeed = " + std::to_string(layout->seed) + "u;\n\n";
    src += "}  // namespace\n\nAssetParts embedded_asset_parts() {\n    AssetParts parts;\n";
    src += "    parts.table = AssetTable{kEntries, kSeed, kDisplacements, kSlots};\n";
    for (const std::string& h : global_hashes)
        src +=
            "    parts.global_hashes.push_back({CspHash::Kind::script, " + json_string(h) + "});\n";
    for (const auto& [page, hashes] : page_hashes)
        for (const std::string& h : hashes)
            src += "    parts.page_hashes[" + json_string(page) +
                   "].push_back({CspHash::Kind::script, " + json_string(h) + "});\n";
    src +=
        "    return parts;\n}\n\nstd::string_view embedded_content_security_policy() {\n    "
        "return " +
        json_string(csp) + ";\n}\n\n}  // namespace tolvaranix::app\n";

    std::string manifest = "{\n  \"assets\": [\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        manifest += "    {\"key\": " + json_string(e.key) +
                    ", \"size\": " + std::to_string(e.bytes.size()) +
                    ", \"storedSize\": " + std::to_string(e.stored.size()) +
                    ", \"sha256\": " + json_string(hex(sha256_raw(e.bytes))) + "}" +
                    (i + 1 < entries.size() ? "," : "") + "\n";
    }
    manifest += "  ],\n  \"globalHashes\": [";
    for (std::size_t i = 0; i < global_hashes.size(); ++i)
        manifest += (i ? ", " : "") + json_string(global_hashes[i]);
    manifest += "],\n  \"contentSecurityPolicy\": " + json_string(csp) + "\n}\n";

    write_all(argv[2], src);
    write_all(argv[3], manifest);
    return 0;
}
