// Unified diffs: reading a patch into hunks, and applying them strictly (no
// fuzz, no offset search) to the text of one file.
//
// A hunk whose header reads "@@ -a[,b] +c[,d] @@" (as diff -u, diff -U0 and
// git diff write it) has its body read by those counts, so a body line that
// begins with "---" or "+++" is a body line, an empty line inside it is an
// empty context line, and "@@ -N,0 +M,k @@" inserts after line N. Any other
// header starting with "@@" is read leniently: its body runs to the next
// header, and "---"/"+++" lines in it are ignored.
//
// Applying keeps the file's own line endings (added lines take the file's
// first line end) and the final-newline state of every line the patch does
// not change; a leading byte-order mark is part of line 1, which a patch
// must quote with it to match; "\ No newline at end of file" marks
// are honoured.
//
// Pure functions over their arguments; safe from any thread. Parsed hunks
// hold views into the patch text, which must outlive them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tolvaranix::agent {

enum class HunkLineKind { context, removal, addition };

struct HunkLine {
    HunkLineKind kind = HunkLineKind::context;
    std::string_view text;    // without the leading mark
    bool no_newline = false;  // followed by "\ No newline at end of file"
};

struct PatchHunk {
    std::string_view header;
    std::uint64_t old_start = 0;  // 1-based as written
    bool pure_insertion = false;  // the old count was written as 0
    std::vector<HunkLine> lines;
};

struct ParsedPatch {
    std::vector<PatchHunk> hunks;
    // Every line that begins with "@@" opens one hunk.
    std::uint32_t hunk_count = 0;
    // Body lines, plus the "-"/"+" lines outside hunks (not "---"/"+++").
    std::uint32_t lines_added = 0;
    std::uint32_t lines_removed = 0;
    bool crlf = false;  // the patch's own first line end is "\r\n"
    // The first fault that forbids applying: an unreadable hunk header, or
    // body lines after a hunk that its counts had already closed.
    std::optional<std::string> error;
};

ParsedPatch parse_unified_diff(std::string_view patch);

// The patched text, or the first failing check's French text; nothing is
// produced unless every hunk applies.
Result<std::string> apply_unified_diff(std::string_view file_text, const ParsedPatch& patch);

}  // namespace tolvaranix::agent
