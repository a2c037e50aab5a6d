// Records of the background machinery as the shared routines see them: the
// job snapshot shown to the window and the relay, and one file found by the
// scan of a linked source. The jobs and scan modules own their writers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tolvaranix::records {

struct BackgroundJob {
    std::string id;
    std::string kind;  // "context.sync", "context.syncAll" or "agent.run"
    std::string status;
    std::string message;
    std::uint8_t progress = 0;  // 0 to 100
    std::optional<std::string> link_id;
};

struct ScannedFile {
    std::filesystem::path path;
    std::string relative_path;  // components joined with "/"
    std::int64_t mtime = 0;
    std::uint64_t size = 0;
};

}  // namespace tolvaranix::records
