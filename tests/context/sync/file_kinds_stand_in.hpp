// The indexer's file-kind answers as the collection tests need them: by name,
// with the code and text lists of the indexer, and is_indexable_file asking
// the disk whether the path names a regular file. Every path asked about is
// recorded, so a test can tell which files a walk looked at.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.hpp"
#include "context/sync/collect_files.hpp"

namespace tolvaranix::sync::testing {

// The size must match the number of entries: a larger one would leave empty strings at the end,
// and a file without an extension would then count as listed.
inline constexpr std::array<std::string_view, 18> code_list = {
    "c", "h", "rs", "ts", "js", "py", "go", "cs", "rb", "tsx", "jsx", "cpp", "hpp", "php", "sql", "vue", "java", "svelte"};
inline constexpr std::array<std::string_view, 18> text_list = {
    "log", "csv", "json", "xml", "yaml", "yml", "html", "htm", "ini",
    "cfg", "env", "rtf", "toml", "rst", "tex", "properties", "conf", "config"};

// Compares exactly, so callers lower the extension first.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

// After the last "."; none for no ".", a leading-only "." and "..".
inline std::string path_extension(const std::filesystem::path& path) {
    const std::string name = path.filename().native();
    const std::size_t dot = name.rfind('.');
    // "notes.tar.gz" gives "gz", while ".env" and "README" give nothing.
    if (name == ".." || dot == std::string::npos || dot == 0) return {};
    const std::string ext = name.substr(dot + 1);
    // An extension that is not valid UTF-8 counts as none. Only the extension is checked, so
    // "bad\xff.txt" still gives "txt".
    return base::is_valid_utf8(ext) ? ext : std::string();
}

inline bool ends_with_any(std::string_view s, std::initializer_list<std::string_view> suffixes) {
    return std::any_of(suffixes.begin(), suffixes.end(), [&](std::string_view x) { return s.ends_with(x); });
}

// The lock and the list are held by shared pointers, so copies of this struct and the FileKinds
// made from it record into one list.
struct RecordingKinds {
    std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::filesystem::path>> asked = std::make_shared<std::vector<std::filesystem::path>>();

    FileKinds kinds() const {
        // Captures the pointers and not `this`, so the answers stay valid after the RecordingKinds
        // that made them is gone.
        auto record = [lock = lock, asked = asked](const std::filesystem::path& p) {
            std::lock_guard guard(*lock);
            asked->push_back(p);
        };
        auto is_code = [](const std::filesystem::path& p) {
            return listed(code_list, base::to_lower_full(path_extension(p)));
        };
        auto indexable = [](const std::filesystem::path& p) {
            struct stat st {};
            // stat follows symbolic links: a link to a regular file passes, a dangling one does
            // not.
            if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
            const std::string name = p.filename().native();
            // A name that is not UTF-8 becomes empty and matches nothing below. Such a file can be
            // admitted by a listed extension but not by "*".
            const std::string lower = base::is_valid_utf8(name) ? base::to_lower_full(name) : std::string();
            const std::size_t dot = lower.rfind('.');
            // Without a dot the whole name is compared: a file named "java" is found in the code
            // list, while "config" is not taken as text because text_ext asks for a dot. ".env"
            // has one, so it counts as text although path_extension gives it no extension.
            const std::string name_ext = dot == std::string::npos ? lower : lower.substr(dot + 1);
            const bool text_ext = dot != std::string::npos && listed(text_list, name_ext);
            return ends_with_any(lower, {".txt", ".md", ".pdf", ".docx", ".png", ".jpg", ".jpeg"}) ||
                   listed(code_list, name_ext) || text_ext;
        };
        FileKinds k;
        k.is_indexable_file = [=](const std::filesystem::path& p) {
            record(p);
            return indexable(p);
        };
        k.is_code_file = [=](const std::filesystem::path& p) {
            record(p);
            return is_code(p);
        };
        k.extension_allowed = [=](const std::filesystem::path& p, std::span<const std::string> allowed) {
            record(p);
            // Checked first, so one "*" overrides the other entries, and the disk is asked only in
            // this case.
            if (std::find(allowed.begin(), allowed.end(), "*") != allowed.end()) return indexable(p);
            const std::string ext = base::to_lower_full(path_extension(p));
            // Entries are lowered but keep a leading dot, so "CSV" admits data.csv and ".docx"
            // admits nothing.
            return std::any_of(allowed.begin(), allowed.end(),
                               [&](const std::string& a) { return base::to_lower_full(a) == ext; });
        };
        return k;
    }

    // Returns a copy made under the lock, so a test can go through it while a walk is still
    // recording.
    std::vector<std::filesystem::path> paths() const {
        std::lock_guard guard(*lock);
        return *asked;
    }
};

}  // namespace tolvaranix::sync::testing
