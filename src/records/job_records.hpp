// Records of the background machinery as the shared routines see them: the
// job snapshot shown to the window and the relay, and one file found by the
// scan of a linked source. The jobs and scan modules own their writers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvaranix::records {

struct BackgroundJob {
    std::string id;
    std::string kind;  // "context.sync", "context.syncAll" or "agent.run"
    std::string status;
    std::string message;
    std::uint8_t progress = 0;  // 0 to 100
    std::optional<std::string> link_id;
    // The link whose sync the job runs at this moment, whatever its kind: a
    // sync of every link tells each link's count under that link's id.
    std::optional<std::string> sync_link_id;
};

// What a background job runs. Kinds are compared byte for byte.
enum class JobKind { context_sync, context_sync_all, agent_run };

constexpr std::string_view job_kind_text(JobKind kind) {
    switch (kind) {
        case JobKind::context_sync: return "context.sync";
        case JobKind::context_sync_all: return "context.syncAll";
        case JobKind::agent_run: return "agent.run";
    }
    return "";
}

struct JobRequest {
    JobKind kind = JobKind::context_sync_all;
    // "context.sync": the link to sync; none syncs every linked source.
    std::optional<std::string> link_id;
    // "agent.run": at least one byte, untrimmed, and the bases it may reach.
    std::string prompt;
    std::vector<std::string> context_ids;

    bool operator==(const JobRequest&) const = default;
};

struct ScannedFile {
    std::filesystem::path path;
    std::string relative_path;  // components joined with "/"
    std::int64_t mtime = 0;
    std::uint64_t size = 0;
};

}  // namespace tolvaranix::records
