// The built-in file tools a local model may call while it answers:
// list_dir, read_file, search_chunks and stat. Every path goes through the
// sandbox resolver; results are JSON objects (keys in byte order), failures
// French texts that reach the model unchanged.
//
// No state of its own; calls may run at once on different threads. Each call
// blocks its thread for the file system, settings and store work it does.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/nlohmann_json.hpp"

#include "base/result.hpp"
#include "context/store/context_store.hpp"

namespace tolvaranix::agent {

// read_file reports "truncated" for files larger than this, whatever window it returns.
inline constexpr std::uint64_t read_file_truncation_bytes = 32768;
inline constexpr std::uint64_t read_file_default_limit = 200;

// The four function-tool definitions, built fresh, in the order list_dir,
// read_file, search_chunks, stat.
std::vector<nlohmann::json> builtin_tool_definitions();

// Runs the tool named exactly `name` (case-sensitive) with the model's
// arguments. `roots` go unchanged to every path resolution (empty: read from
// the store); `context_ids` narrow search_chunks only.
Result<nlohmann::json> run_builtin_tool(store::ContextStore& store, std::string_view name,
                                        const nlohmann::json& arguments,
                                        std::span<const std::filesystem::path> roots,
                                        std::span<const std::string> context_ids);

// The bases search_chunks looks in: the context ids as given when there is
// one, else every knowledge base.
Result<std::vector<std::string>> resolve_search_bases(store::ContextStore& store,
                                                      std::span<const std::string> context_ids);

}  // namespace tolvaranix::agent
