// The client activity log: one JSON line per thing a web client did through
// the relay (chat sessions, saved chats and histories), appended to
// "activity/client-events.jsonl" in the data folder. Nothing reads it back.
//
// Each line is {"at", "details", "event"} (keys in byte order) as compact
// JSON and a "\n", written with one append, so lines of events logged at the
// same moment from different threads never mix. Every failure drops the
// event silently: logging never disturbs the operation it reports.
//
// Thread-safety: any thread, no lock.
#pragma once

#include <filesystem>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tolvaranix::activity {

// Into the effective data folder.
void append_client_event(std::string_view event, nlohmann::json details);
// Into `data_dir`.
void append_client_event(const std::filesystem::path& data_dir, std::string_view event, nlohmann::json details);

}  // namespace tolvaranix::activity
