// The chat history store: saved conversations in chat_history.db in the data
// folder, apart from context.db and never sealed.
//
// Every operation opens the file itself (creating the folder, the file with
// mode 0600 and the schema when missing), works and closes it; nothing is
// cached. A save or a branching is one transaction, so a failure never leaves
// a thread with part of its messages. Safe from any thread: each call has its
// own connection, and SQLite's locks order the writers (5 s busy timeout).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "context/store/sqlite.hpp"
#include "records/chat_records.hpp"

namespace tolvaranix::history {

inline constexpr const char* history_db_name = "chat_history.db";

struct MessageInput {
    std::string role;
    std::string content;
};

struct ThreadWithMessages {
    records::ThreadSummary thread;
    std::vector<records::ChatMessage> messages;
};

// The three schema statements, on an open connection.
Status init_history_schema(store::Db& db);

// Each operation takes the data folder (lib::resolve_data_dir() in the host).
Status ensure_history_db(const std::filesystem::path& data_dir);

// A title past its length bound (base/text_bound.hpp) is refused before the
// file is opened; a branch's title is its source's, cut to fit " (branche)".
Result<std::string> save_conversation(const std::filesystem::path& data_dir,
                                      const std::optional<std::string>& thread_id,
                                      const std::optional<std::string>& title,
                                      const std::optional<std::string>& model,
                                      const std::vector<std::string>& context_ids,
                                      const std::vector<MessageInput>& messages);

Result<ThreadWithMessages> get_thread(const std::filesystem::path& data_dir, const std::string& thread_id);

Result<std::string> fork_thread(const std::filesystem::path& data_dir, const std::string& source_id,
                                std::uint32_t fork_index, const std::optional<std::string>& model,
                                const std::vector<std::string>& context_ids);

Result<std::vector<records::ThreadListSummary>> list_recent_threads(const std::filesystem::path& data_dir,
                                                                    std::uint32_t limit);

Result<std::vector<records::ThreadListSummary>> list_thread_family(const std::filesystem::path& data_dir,
                                                                   const std::string& root_id);

Status delete_thread(const std::filesystem::path& data_dir, const std::string& thread_id);

}  // namespace tolvaranix::history
