// User memory: short facts the user keeps about themselves, in the
// user_memory table of context.db, and the memory block that hands the facts
// bearing on one question to a model's prompt (only while the
// userMemoryEnabled setting is on).
//
// Every store call runs in one cycle of the given store; thread-safety is the
// store's.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "context/store/context_store.hpp"
#include "records/context_records.hpp"

namespace tolvaranix::user_memory {

inline constexpr std::size_t max_facts = 100;
inline constexpr std::size_t max_fact_chars = 500;
inline constexpr std::size_t max_block_facts = 5;

// Trims and checks the text, then stores it.
Result<records::UserMemoryFact> remember_user_fact(store::ContextStore& store, std::string_view text);
// Stores an already checked text, under the 100-fact limit.
Result<records::UserMemoryFact> insert_memory_fact(store::ContextStore& store, const std::string& content);
// Newest first.
Result<std::vector<records::UserMemoryFact>> list_memory_facts(store::ContextStore& store);
Status remove_memory_fact(store::ContextStore& store, const std::string& id);

// The prompt block for one question, or nothing (setting off, no matching
// fact, or any failure on the way).
std::optional<std::string> build_user_memory_block(store::ContextStore& store, std::string_view question);

// The block text for facts already listed; nothing when none matches.
std::optional<std::string> format_user_memory_block(const std::vector<records::UserMemoryFact>& facts,
                                                    std::string_view question);

}  // namespace tolvaranix::user_memory
