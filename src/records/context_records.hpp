// Records of the knowledge store as the shared routines see them.
//
// The records that leave the context store for the window and the relay
// carry their JSON descriptions here: write_record gives the window's text
// form (declared key order), to_value the relay's value form (keys by byte).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"

namespace tolvaranix::records {

// One retrieval hit. Internal: it has no JSON form of its own.
struct SearchHit {
    std::string chunk_id;
    std::string document_id;
    std::string content;
    std::string source;       // short label
    std::string source_full;  // uncut source path
    float score = 0.0f;
};

// A chunk hit with its embedding, before scoring (score 0.0 when loaded).
struct VectorCandidate {
    SearchHit hit;
    std::vector<float> vector;
};

struct UserMemoryFact {
    std::string id;
    std::string content;
    std::string created_at;
    std::string updated_at;
};

struct KnowledgeBase {
    std::string id;
    std::string name;
    std::string description;
    std::string system_instruction;
    std::uint32_t doc_count = 0;
    std::string status;
    std::string created_at;
};

// One base in the heartbeat; sync_status is "syncing", "error" or "ready".
struct KnowledgeBaseSummary {
    std::string id;
    std::string name;
    std::uint32_t doc_count = 0;
    std::uint32_t linked_doc_count = 0;
    std::string status;
    std::string sync_status;
};

inline auto json_record(json::Tag<KnowledgeBase>) {
    return json::record<KnowledgeBase>(
        "KnowledgeBase", json::field("id", &KnowledgeBase::id), json::field("name", &KnowledgeBase::name),
        json::field("description", &KnowledgeBase::description),
        json::field("systemInstruction", &KnowledgeBase::system_instruction),
        json::field("docCount", &KnowledgeBase::doc_count), json::field("status", &KnowledgeBase::status),
        json::field("createdAt", &KnowledgeBase::created_at));
}

struct ContextDocument {
    std::string id;
    std::string knowledge_base_id;
    std::string filename;
    std::string status;
    std::uint32_t chunk_count = 0;  // a duplicate shows its canonical document's count
    std::optional<std::string> error_message;
    std::string source_type;  // "linked" for a document of a linked source
    std::optional<std::string> link_id;
    std::optional<std::string> relative_path;
    std::optional<std::string> external_path;
    std::optional<std::int64_t> source_mtime;
    std::optional<std::uint64_t> source_size;
    std::string media_type;  // "image" or "text"
};

inline auto json_record(json::Tag<ContextDocument>) {
    return json::record<ContextDocument>(
        "ContextDocument", json::field("id", &ContextDocument::id),
        json::field("knowledgeBaseId", &ContextDocument::knowledge_base_id),
        json::field("filename", &ContextDocument::filename), json::field("status", &ContextDocument::status),
        json::field("chunkCount", &ContextDocument::chunk_count),
        json::field("errorMessage", &ContextDocument::error_message),
        json::field("sourceType", &ContextDocument::source_type), json::field("linkId", &ContextDocument::link_id),
        json::field("relativePath", &ContextDocument::relative_path),
        json::field("externalPath", &ContextDocument::external_path),
        json::field("sourceMtime", &ContextDocument::source_mtime),
        json::field("sourceSize", &ContextDocument::source_size),
        json::field("mediaType", &ContextDocument::media_type));
}

struct ContextLink {
    std::string id;
    std::string knowledge_base_id;
    std::string link_type;  // "file", "folder", "drive" or "repo"
    std::string path;
    bool recursive = false;
    bool enabled = false;
    std::optional<std::string> last_sync_at;
    std::string last_sync_status;
    std::optional<std::string> last_sync_error;
    std::uint32_t doc_count = 0;
    std::uint32_t symbol_count = 0;
    std::vector<std::string> allowed_extensions;
};

inline auto json_record(json::Tag<ContextLink>) {
    return json::record<ContextLink>(
        "ContextLink", json::field("id", &ContextLink::id),
        json::field("knowledgeBaseId", &ContextLink::knowledge_base_id),
        json::field("linkType", &ContextLink::link_type), json::field("path", &ContextLink::path),
        json::field("recursive", &ContextLink::recursive), json::field("enabled", &ContextLink::enabled),
        json::field("lastSyncAt", &ContextLink::last_sync_at),
        json::field("lastSyncStatus", &ContextLink::last_sync_status),
        json::field("lastSyncError", &ContextLink::last_sync_error),
        json::field("docCount", &ContextLink::doc_count), json::field("symbolCount", &ContextLink::symbol_count),
        json::field("allowedExtensions", &ContextLink::allowed_extensions));
}

}  // namespace tolvaranix::records

namespace tolvaranix::records {

inline auto json_record(json::Tag<UserMemoryFact>) {
    return json::record<UserMemoryFact>("UserMemoryFact", json::field("id", &UserMemoryFact::id),
                                        json::field("content", &UserMemoryFact::content),
                                        json::field("createdAt", &UserMemoryFact::created_at),
                                        json::field("updatedAt", &UserMemoryFact::updated_at));
}

// A memory listing: the opt-in setting as the caller read it, and the facts.
struct UserMemoryState {
    bool enabled = false;
    std::vector<UserMemoryFact> facts;
};

inline auto json_record(json::Tag<UserMemoryState>) {
    return json::record<UserMemoryState>("UserMemoryState", json::field("enabled", &UserMemoryState::enabled),
                                         json::field("facts", &UserMemoryState::facts));
}

struct Project {
    std::string id;
    std::string name;
    std::string description;
    std::string system_instruction;
    std::vector<std::string> knowledge_base_ids;  // ascending byte order
    std::string created_at;
    std::string updated_at;
    bool is_active = false;

    bool operator==(const Project&) const = default;
};

inline auto json_record(json::Tag<Project>) {
    return json::record<Project>("Project", json::field("id", &Project::id), json::field("name", &Project::name),
                                 json::field("description", &Project::description),
                                 json::field("systemInstruction", &Project::system_instruction),
                                 json::field("knowledgeBaseIds", &Project::knowledge_base_ids),
                                 json::field("createdAt", &Project::created_at),
                                 json::field("updatedAt", &Project::updated_at),
                                 json::field("isActive", &Project::is_active));
}

}  // namespace tolvaranix::records
