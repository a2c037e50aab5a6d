// Artifact extraction: every "```artifact" block of the assistant messages of
// a saved conversation is written as a Markdown file into the "creatives"
// folder of the data folder, with a JSON side file recording its title, the
// conversation it came from and when it was saved.
//
// Files never replace one another: each is written under a temporary name
// and renamed into place only where no file of that name exists; a name
// already taken (same second, same title) gets "-2", "-3"… on both the
// Markdown file and its side file. A conversation of a thread is saved whole
// again at each turn, so an artifact whose thread, title and text were
// already written (as its side file and Markdown file tell) is not written
// again; without a thread id every call writes what it finds. Blocking file
// work on the caller's thread; concurrent calls never lose each other's
// files, and those of threads never write one artifact twice.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "records/chat_records.hpp"

namespace tolvaranix::creatives {

inline constexpr std::string_view artifact_marker = "```artifact";
inline constexpr std::size_t slug_max_chars = 48;

struct Artifact {
    std::string title;
    std::string body;

    bool operator==(const Artifact&) const = default;
};

// The artifacts of one message text, in order.
std::vector<Artifact> collect_artifacts(std::string_view content);

// ASCII letters (lower-cased) and digits, one "-" for each run of white
// space, "-" or "_"; at most 48 characters; "artefact" when nothing is left.
std::string artifact_slug(std::string_view title);

struct ArtifactServices {
    std::function<std::filesystem::path()> data_dir;
    std::function<std::chrono::system_clock::time_point()> now;

    // The settings' data folder and the system clock.
    static ArtifactServices for_host();
};

// The full paths of the Markdown files written, in order (the artifacts the
// thread already had are left out). A failure to make
// the folder or to write a Markdown file is the result (files written before
// it stay); a side file that cannot be written is skipped.
Result<std::vector<std::string>> extract_artifacts(const std::optional<std::string>& thread_id,
                                                   std::span<const records::ChatMessage> messages,
                                                   const ArtifactServices& services = ArtifactServices::for_host());

}  // namespace tolvaranix::creatives
