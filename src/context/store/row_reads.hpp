// Small typed reads and statement loops shared by the knowledge-store files.
// Not thread-safe: they act on the caller's statement.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/result.hpp"
#include "context/store/sqlite.hpp"

namespace tolvaranix::store::detail {

inline Result<std::uint32_t> get_u32(const Statement& row, int index) {
    auto v = row.get_int64(index);
    if (!v) return fail(v.error());
    if (*v < 0 || *v > std::numeric_limits<std::uint32_t>::max())
        return fail(fmt::format("Integer {} out of range at index {}", *v, index));
    return static_cast<std::uint32_t>(*v);
}

inline Result<std::optional<std::uint64_t>> get_optional_u64(const Statement& row, int index) {
    auto v = row.get_optional_int64(index);
    if (!v) return fail(v.error());
    if (!*v) return std::optional<std::uint64_t>{};
    if (**v < 0) return fail(fmt::format("Integer {} out of range at index {}", **v, index));
    return std::optional<std::uint64_t>{static_cast<std::uint64_t>(**v)};
}

// Runs one statement to its end on the connection's cached statement; the
// changed-row count is dropped.
template <class... A>
Status exec_bound(Db& db, std::string_view sql, const A&... args) {
    auto stmt = db.cached(sql);
    if (!stmt) return fail(stmt.error());
    if (auto s = (*stmt)->bind_all(args...); !s) return s;
    auto n = (*stmt)->execute();
    (*stmt)->reset();
    if (!n) return fail(n.error());
    return {};
}


// The path as text, with U+FFFD for bytes that are not UTF-8.
std::string path_to_text(const std::filesystem::path& path);

}  // namespace tolvaranix::store::detail
