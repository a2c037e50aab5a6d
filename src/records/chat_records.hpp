// Records of the chat pipeline that the shared routines build or read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"

namespace tolvaranix::records {

// The fields of a chat or playbook request that the playbook folder reads.
// The chat pipeline reads the payload key by key (a key of another JSON kind
// counts as missing) and owns the other fields.
struct ChatStartPayload {
    std::optional<std::string> path;
    std::optional<std::string> link_id;
    std::vector<std::string> context_ids;
};

// One playbook as listed to the relay.
struct PlaybookInfo {
    std::string id;
    std::string name;
    std::string description;
    bool requires_link = false;

    bool operator==(const PlaybookInfo&) const = default;
};

inline auto json_record(json::Tag<PlaybookInfo>) {
    return json::record<PlaybookInfo>("PlaybookInfo", json::field("id", &PlaybookInfo::id),
                                      json::field("name", &PlaybookInfo::name),
                                      json::field("description", &PlaybookInfo::description),
                                      json::field("requiresLink", &PlaybookInfo::requires_link));
}

}  // namespace tolvaranix::records

namespace tolvaranix::records {

// One stored message of a saved conversation.
struct ChatMessage {
    std::string role;
    std::string content;

    bool operator==(const ChatMessage&) const = default;
};

inline auto json_record(json::Tag<ChatMessage>) {
    return json::record<ChatMessage>("ChatMessage", json::field("role", &ChatMessage::role),
                                     json::field("content", &ChatMessage::content));
}

// A saved thread as read back with its messages.
struct ThreadSummary {
    std::string id;
    std::string title;
    std::optional<std::string> model;
    std::vector<std::string> context_ids;
    std::string created_at;
    std::uint32_t message_count = 0;
    std::string updated_at;
    std::optional<std::string> parent_thread_id;
    std::optional<std::uint32_t> fork_at_index;
    std::optional<std::string> root_thread_id;

    bool operator==(const ThreadSummary&) const = default;
};

inline auto json_record(json::Tag<ThreadSummary>) {
    using R = ThreadSummary;
    return json::record<R>("ThreadSummary", json::field("id", &R::id), json::field("title", &R::title),
                           json::field("model", &R::model), json::field("contextIds", &R::context_ids),
                           json::field("createdAt", &R::created_at), json::field("messageCount", &R::message_count),
                           json::field("updatedAt", &R::updated_at),
                           json::field("parentThreadId", &R::parent_thread_id),
                           json::field("forkAtIndex", &R::fork_at_index),
                           json::field("rootThreadId", &R::root_thread_id));
}

// A thread as the listings give it: no context ids, no creation time.
struct ThreadListSummary {
    std::string id;
    std::string title;
    std::optional<std::string> model;
    std::uint32_t message_count = 0;
    std::string updated_at;
    std::optional<std::string> parent_thread_id;
    std::optional<std::uint32_t> fork_at_index;
    std::optional<std::string> root_thread_id;

    bool operator==(const ThreadListSummary&) const = default;
};

inline auto json_record(json::Tag<ThreadListSummary>) {
    using R = ThreadListSummary;
    return json::record<R>("ThreadSummary", json::field("id", &R::id), json::field("title", &R::title),
                           json::field("model", &R::model), json::field("messageCount", &R::message_count),
                           json::field("updatedAt", &R::updated_at),
                           json::field("parentThreadId", &R::parent_thread_id),
                           json::field("forkAtIndex", &R::fork_at_index),
                           json::field("rootThreadId", &R::root_thread_id));
}

}  // namespace tolvaranix::records
