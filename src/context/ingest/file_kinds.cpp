/*
 * Classifies files by comparing the lower-cased end of their name with fixed extension lists, and
 * asks the file system just for the regular-file check. Two notions of extension live side by
 * side: the path sense, where a leading dot starts no extension, and the looser name tests, where
 * ".env" counts as a text file. A change to one does not carry over to the other.
 */
#include "context/ingest/file_kinds.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "base/unicode.hpp"
#include "context/ingest/utf8_lossy.hpp"

namespace tolvaranix::ingest {
namespace {

// Extensions, without their dot, of source files and of text formats read as is.
constexpr std::array<std::string_view, 18> kCode{"c",   "h",   "rs",  "ts",  "js",  "py",  "go",   "cs",   "rb",
                                                  "tsx", "jsx", "cpp", "hpp", "php", "sql", "vue", "java", "svelte"};
// Entries must be lower case, since names are lowered before the comparison. The array size must
// follow the entries: a slot left over would be an empty string, which here matches a name ending
// in "." and in the code list a path without extension.
constexpr std::array<std::string_view, 18> kText{"log", "csv", "json", "xml",  "yaml", "yml", "html",       "htm",  "ini",
                                                  "cfg", "env", "rtf",  "toml", "rst",  "tex", "properties", "conf", "config"};

bool in_list(std::span<const std::string_view> list, std::string_view ext) {
    return std::find(list.begin(), list.end(), ext) != list.end();
}

// The final component of a path, U+FFFD where it is not UTF-8 (its
// extension still counts); "" for ".." or ".".
std::string final_component(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "." || name == "..") return {};
    return detail::decode_utf8_lossy(name);
}

// The extension in the path sense: none when the name has no "." or only a leading one.
std::string path_extension_lower(std::string_view path) {
    // "Rapport.PDF" gives "pdf" and "archive.tar.gz" gives "gz"; "notes." gives an empty
    // extension, like a name with no dot.
    const std::string name = final_component(path);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return base::to_lower_full(name.substr(dot + 1));
}

bool is_regular_file(std::string_view path) {
    struct stat st {};
    const std::string p(path);
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool has_code_extension(std::string_view lower) {
    const auto dot = lower.rfind('.');
    // A bare name is compared whole, so a file called "go" passes here although is_code_file
    // refuses it.
    return in_list(kCode, dot == std::string_view::npos ? lower : lower.substr(dot + 1));
}

bool has_text_extension(std::string_view lower) {
    return std::any_of(kText.begin(), kText.end(), [&](std::string_view ext) {
        // The size test comes first and keeps the index from wrapping: "env" alone fails it, while
        // ".env" finds its dot at index 0.
        return lower.size() > ext.size() && lower.ends_with(ext) && lower[lower.size() - ext.size() - 1] == '.';
    });
}

bool is_image_file(std::string_view name) {
    const std::string lower = base::to_lower_full(name);
    return lower.ends_with(".png") || lower.ends_with(".jpg") || lower.ends_with(".jpeg");
}

bool is_code_file(std::string_view path) { return in_list(kCode, path_extension_lower(path)); }

bool is_indexable_file(std::string_view path) { return is_regular_file(path) && is_indexable_name(path); }

bool is_indexable_name(std::string_view path) {
    const std::string name = final_component(path);
    const std::string lower = base::to_lower_full(name);
    return lower.ends_with(".txt") || lower.ends_with(".md") || lower.ends_with(".pdf") ||
           lower.ends_with(".docx") || has_code_extension(lower) || is_image_file(name) ||
           has_text_extension(lower);
}

bool extension_allowed(std::string_view path, const std::vector<std::string>& allowed) {
    // "*" anywhere in the list decides alone. Without it neither the file's existence nor its kind
    // is checked: an entry "zip" admits "a.zip". Entries carry no dot, since ".pdf" would never
    // equal the extension "pdf", and an empty list admits nothing.
    if (std::find(allowed.begin(), allowed.end(), "*") != allowed.end()) return is_indexable_file(path);
    const std::string ext = path_extension_lower(path);
    return std::any_of(allowed.begin(), allowed.end(),
                       [&](const std::string& entry) { return base::to_lower_full(entry) == ext; });
}

bool is_skippable_ingest_error(const Error& error) { return error.is(ErrorKind::cannot_index); }

}  // namespace tolvaranix::ingest
