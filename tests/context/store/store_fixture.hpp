// Helpers shared by the context store tests: a key provider that counts and
// can be told to fail, and looks at the files of a data folder.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "context/store/context_store.hpp"
#include "context/store/sqlite.hpp"
#include "platform/seal/seal_key.hpp"
#include "support/fixed_seal_key.hpp"

namespace tolvaranix::store::testing {

class CountingKeyProvider final : public platform::SealKeyProvider {
public:
    explicit CountingKeyProvider(std::uint8_t fill = 0x42) : inner_(fill) {}

    Result<platform::SealKey> seal_key(platform::KeyUse use) override {
        ++calls;
        if (use == platform::KeyUse::create_if_missing) ++creations;
        if (failing) return fail("clé indisponible (test)");
        return inner_.seal_key(use);
    }

    std::atomic<int> calls{0};
    std::atomic<int> creations{0};
    std::atomic<bool> failing{false};

private:
    tolvaranix::testing::FixedSealKeyProvider inner_;
};

inline std::string file_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::int64_t mtime_ns(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Files of the folder (not below it) that hold database pages in the clear:
// anything named like the plaintext or its side files, and anything that
// starts with the SQLite header.
inline std::vector<std::string> plaintext_files(const std::filesystem::path& dir) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (!entry.is_regular_file()) continue;
        const std::string name = entry.path().filename().string();
        const bool named = name == "context.db" || name == "context.db-journal" || name == "context.db-wal" ||
                           name == "context.db-shm";
        const bool header = file_bytes(entry.path()).rfind(std::string("SQLite format 3") + '\0', 0) == 0;
        if (named || header) found.push_back(name);
    }
    return found;
}

inline Result<std::int64_t> count_rows(Db& db, const std::string& table) {
    return db.query_row("SELECT COUNT(*) FROM " + table, [](const Statement& r) { return r.get_int64(0); });
}

// A marker table that the schema step leaves alone, to tell databases apart.
inline Status write_marker(Db& db, std::string_view value) {
    if (auto s = db.exec("CREATE TABLE IF NOT EXISTS marker(v TEXT); DELETE FROM marker;"); !s) return s;
    auto n = db.execute("INSERT INTO marker VALUES (?1)", value);
    if (!n) return fail(n.error());
    return {};
}

inline Result<std::string> read_marker(Db& db) {
    return db.query_row("SELECT v FROM marker", [](const Statement& r) { return r.get_text(0); });
}

// A plain SQLite file with only the marker in it, like one an earlier build left.
inline void make_plain_db(const std::filesystem::path& path, std::string_view value) {
    auto db = Db::open(path);
    if (!db || !write_marker(*db, value)) std::abort();
}

}  // namespace tolvaranix::store::testing
