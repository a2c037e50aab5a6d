// Records of the chat pipeline that the shared routines build or read.
#pragma once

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
