// Patch preview and apply for one text file of the linked sources: the
// target comes from the caller's path or the patch's "+++ " header, passes
// the sandbox resolver, and may not lie in a ".git" folder (a patched
// repository configuration or hook could make git run a program). A patch
// is for one file: a second file header, or a header naming another file, is
// refused, as every hunk would land in the target.
//
// preview_patch writes nothing. apply_patch reads the file whole through the
// held folder, applies every hunk or none, and rewrites the file there with
// replace_text_file_at (atomic unless the file has several hard links; owner,
// attributes and mode kept). Applies are serialised process-wide so two
// patches to one file never lose each other's change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/nlohmann_json.hpp"

#include "base/result.hpp"
#include "context/store/context_store.hpp"

namespace tolvaranix::agent {

struct PatchResult {
    std::string path;   // the resolved target
    std::string patch;  // as received
    std::uint32_t lines_added = 0;
    std::uint32_t lines_removed = 0;
    std::uint32_t hunks = 0;

    bool operator==(const PatchResult&) const = default;
};

// {"hunks","linesAdded","linesRemoved","patch","path"}.
nlohmann::json write_patch_result(const PatchResult& result);

// The target text: `path` trimmed when not blank, else the name of the
// first "+++ " header that has one (up to a tab, git's quoting undone, "b/"
// prefixes dropped, "/dev/null" skipped). Nothing when neither gives a name.
std::optional<std::string> patch_target_text(std::string_view path, std::string_view patch);

// `path` is the caller's target ("" when none was given).
Result<PatchResult> preview_patch(store::ContextStore& store, std::string_view path,
                                  std::string_view patch);
Status apply_patch(store::ContextStore& store, std::string_view path, std::string_view patch);

}  // namespace tolvaranix::agent
