#include "agent/unified_diff.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "support/temp_dir.hpp"

namespace tolvaranix::agent {
namespace {

namespace fs = std::filesystem;
using tolvaranix::testing::read_text;
using tolvaranix::testing::write_text;

constexpr std::string_view file_header = "--- a/f\n+++ b/f\n";
const std::string bom = "\xEF\xBB\xBF";

TEST(HunkHeaders, OldStartAndInsertionForm) {
    struct Case {
        std::string header;
        std::optional<std::uint64_t> old_start;  // none: refused
        bool pure_insertion = false;
    };
    const std::vector<Case> cases = {
        {"@@ -12,3 +12,4 @@ int main()", 12},
        {"@@ -3 +3 @@", 3},
        {"@@ -3,0 +4,2 @@", 3, true},
        {"@@ -0,0 +1,2 @@", 0, true},
        {"@@ -18446744073709551615 +1 @@", std::numeric_limits<std::uint64_t>::max()},
        // Other "@@" lines: the first word, its "-" dropped, one "+" allowed.
        {"@@ --5 +5 @@", 5},
        {"@@ +7 @@", 7},
        {"@@ -+4 +4 @@", 4},
        {"@@-2,1+2,1@@", 2},
        {"@@ @@", std::nullopt},
        {"@@", std::nullopt},
        {"@@ -x,1 +1 @@", std::nullopt},
        {"@@ -+ +1 @@", std::nullopt},
        {"@@ -18446744073709551616 +1 @@", std::nullopt},
        {"@@@ -1 -1 +1 @@@", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_unified_diff(c.header + "\n");
        ASSERT_EQ(parsed.hunks.size(), 1u) << c.header;
        if (!c.old_start) {
            EXPECT_EQ(parsed.error, "En-tête de hunk invalide : " + c.header);
            continue;
        }
        EXPECT_FALSE(parsed.error) << c.header << ": " << *parsed.error;
        EXPECT_EQ(parsed.hunks[0].old_start, *c.old_start) << c.header;
        EXPECT_EQ(parsed.hunks[0].pure_insertion, c.pure_insertion) << c.header;
    }
}

TEST(HunkBodies, ReadByTheirCounts) {
    // "---" and "+++" inside a counted body are body lines; outside, headers.
    const auto p = parse_unified_diff(
        "commit message\n- a listed point\n+ another\n--- a/f\n+++ b/f\n"
        "@@ -1,3 +1,3 @@\n title\n----\n+++compteur;\n\n"
        "--- a/g\n+++ b/g\n@@ +1 @@\n---\n+x\n\\ No newline at end of file\n");
    ASSERT_FALSE(p.error) << *p.error;
    ASSERT_EQ(p.hunks.size(), 2u);
    const auto& h = p.hunks[0].lines;
    ASSERT_EQ(h.size(), 4u);
    EXPECT_EQ(h[1].kind, HunkLineKind::removal);
    EXPECT_EQ(h[1].text, "---");
    EXPECT_EQ(h[2].kind, HunkLineKind::addition);
    EXPECT_EQ(h[2].text, "++compteur;");
    EXPECT_EQ(h[3].kind, HunkLineKind::context);  // the blank line
    EXPECT_EQ(h[3].text, "");
    // A header without counts reads to the next header and skips "---".
    ASSERT_EQ(p.hunks[1].lines.size(), 1u);
    EXPECT_TRUE(p.hunks[1].lines[0].no_newline);
    // Counts: the lines before the first hunk too, as they read.
    EXPECT_EQ(p.hunk_count, 2u);
    EXPECT_EQ(p.lines_removed, 2u);
    EXPECT_EQ(p.lines_added, 3u);

    // A body cut short by the next header keeps what it has, minus the
    // blank lines that trail it.
    const auto short_body =
        parse_unified_diff("@@ -1,5 +1,5 @@\n a\n-b\n+c\n\n\n@@ -9 +9 @@\n-x\n+y\n");
    ASSERT_FALSE(short_body.error);
    EXPECT_EQ(short_body.hunks[0].lines.size(), 3u);

    // Body lines after a body its counts closed are refused, not dropped;
    // a mailed patch's "-- " signature is not one.
    EXPECT_EQ(parse_unified_diff("@@ -1 +1 @@\n-a\n+A\n b\n-c\n").error,
              "Ligne de patch hors hunk après « @@ -1 +1 @@ » :  b");
    EXPECT_EQ(parse_unified_diff("@@ -1,2 +1,2 @@\n a\n-b\n+B\ngarbage\n+C\n").error,
              "Ligne de patch hors hunk après « @@ -1,2 +1,2 @@ » : +C");
    EXPECT_FALSE(parse_unified_diff("@@ -1 +1 @@\n-a\n+A\n-- \n2.39.2\n\n").error);
}

// One case of the apply table, checked against `git apply` on the same
// bytes. Where git's result differs on purpose, the case says why.
enum class Git { same, rejects, differs };

struct ApplyCase {
    std::string name;
    std::string file;
    std::string hunks;  // the patch after its ---/+++ header
    std::string want;   // the patched bytes, or the error text
    bool ok;
    Git git;
    bool zero_context = false;  // written as diff -U0 writes it
};

class ApplyTable : public ::testing::Test {
  protected:
    ApplyTable() {
        ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        // The build folder lies inside a repository: keep git from finding it.
        ::setenv("GIT_CEILING_DIRECTORIES", fs::absolute(tmp.path()).c_str(), 1);
    }

    // git's result, or none when it refuses the patch.
    std::optional<std::string> git_apply(const ApplyCase& c, int index) {
        const fs::path dir = tmp.path() / ("case" + std::to_string(index));
        write_text(dir / "f", c.file);
        write_text(dir / "p", std::string(file_header) + c.hunks);
        const std::string cmd = "cd '" + dir.string() + "' && git apply " +
                                (c.zero_context ? "--unidiff-zero " : "") + "p >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) return std::nullopt;
        return read_text(dir / "f");
    }

    tolvaranix::testing::TempDir tmp;
};

TEST_F(ApplyTable, MatchesGitApply) {
    const std::string nonl = "\\ No newline at end of file\n";
    const std::vector<ApplyCase> cases = {
        {"change", "a\nb\nc\n", "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n", "a\nB\nc\n", true, Git::same},
        {"two hunks", "1\n2\n3\n4\n5\n6\n7\n8\n",
         "@@ -1,2 +1,2 @@\n-1\n+one\n 2\n@@ -6,3 +6,3 @@\n 6\n-7\n+seven\n 8\n",
         "one\n2\n3\n4\n5\n6\nseven\n8\n", true, Git::same},
        {"bom quoted", bom + "a\nb\n", "@@ -1,2 +1,2 @@\n " + bom + "a\n-b\n+B\n", bom + "a\nB\n",
         true, Git::same},
        {"bom line replaced", bom + "a\nb\n", "@@ -1,2 +1,2 @@\n-" + bom + "a\n+" + bom + "A\n b\n",
         bom + "A\nb\n", true, Git::same},
        // The mark is part of line 1: a patch that does not quote it does not match.
        {"bom unquoted", bom + "a\nb\n", "@@ -1,2 +1,2 @@\n-a\n+A\n b\n",
         "Suppression incompatible à la ligne 1.", false, Git::rejects},
        {"bom before insertion at top", bom + "a\n", "@@ -0,0 +1 @@\n+x\n", "x\n" + bom + "a\n", true,
         Git::same, true},
        {"crlf as git diff writes it", "a\r\nb\r\nc\r\n",
         "@@ -1,3 +1,4 @@\n a\r\n-b\r\n+B\r\n+B2\r\n c\r\n", "a\r\nB\r\nB2\r\nc\r\n", true,
         Git::same},
        // A CRLF file stays CRLF under a patch written with "\n".
        {"crlf file, lf patch", "a\r\nb\r\nc\r\nd\r\n", "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n",
         "a\r\nB\r\nc\r\nd\r\n", true, Git::rejects},
        {"append with context", "a\nb\n", "@@ -1,2 +1,4 @@\n a\n b\n+c\n+d\n", "a\nb\nc\nd\n", true,
         Git::same},
        {"append, no context", "a\nb\n", "@@ -2,0 +3,2 @@\n+c\n+d\n", "a\nb\nc\nd\n", true,
         Git::same, true},
        {"insert after line 1", "a\nb\nc\n", "@@ -1,0 +2 @@\n+X\n", "a\nX\nb\nc\n", true, Git::same,
         true},
        {"insert at top", "a\nb\n", "@@ -0,0 +1 @@\n+X\n", "X\na\nb\n", true, Git::same, true},
        {"two insertions at one place", "a\nb\n", "@@ -1,0 +2 @@\n+X\n@@ -1,0 +2 @@\n+Y\n",
         "a\nX\nY\nb\n", true, Git::differs,
         true},  // git puts the second before the first; we keep patch order
        {"empty file", "", "@@ -0,0 +1,2 @@\n+a\n+b\n", "a\nb\n", true, Git::same},
        {"remove every line", "a\nb\n", "@@ -1,2 +0,0 @@\n-a\n-b\n", "", true, Git::same},
        {"no final newline, last line changed", "a\nb",
         "@@ -1,2 +1,2 @@\n a\n-b\n" + nonl + "+c\n" + nonl, "a\nc", true, Git::same},
        {"final newline added", "a\nb", "@@ -1,2 +1,2 @@\n a\n-b\n" + nonl + "+b\n", "a\nb\n", true,
         Git::same},
        {"final newline removed", "a\nb\n", "@@ -1,2 +1,2 @@\n a\n-b\n+b\n" + nonl, "a\nb", true,
         Git::same},
        {"append after a last line without newline", "a\nb",
         "@@ -1,2 +1,3 @@\n a\n-b\n" + nonl + "+b\n+c\n", "a\nb\nc\n", true, Git::same},
        {"untouched last line without newline", "a\nb\nc", "@@ -1,2 +1,2 @@\n-a\n+A\n b\n",
         "A\nb\nc", true, Git::same},
        // A patch that says the added line ends with a newline is taken at its word.
        {"insert after a last line without newline", "a\nb", "@@ -2,0 +3 @@\n+c\n", "a\nb\nc\n",
         true, Git::differs, true},  // git glues "c" to "b"
        {"blank last line kept", "a\nb\n\n", "@@ -1,2 +1,2 @@\n-a\n+A\n b\n", "A\nb\n\n", true,
         Git::same},
        {"markdown rule removed", "title\n---\ntext\n", "@@ -1,3 +1,2 @@\n title\n----\n text\n",
         "title\ntext\n", true, Git::same},
        {"added ++ line", "int a;\n", "@@ -1 +1,2 @@\n int a;\n+++compteur;\n",
         "int a;\n++compteur;\n", true, Git::same},
        {"blank context line", "a\n\nb\n", "@@ -1,3 +1,3 @@\n-a\n+A\n\n b\n", "A\n\nb\n", true,
         Git::same},
        {"git file headers between hunks are skipped", "a\nb\n",
         "@@ -1 +1 @@\n-a\n+A\ndiff --git a/f b/f\nindex 1..2 100644\n--- a/f\n+++ b/f\n@@ -2 +2 "
         "@@\n-b\n+B\n",
         "A\nB\n", true, Git::same, true},
        // Refusals: nothing comes out.
        {"context differs", "a\nb\nc\n", "@@ -1,3 +1,3 @@\n a\n-b\n+B\n d\n",
         "Contexte du patch incompatible à la ligne 3.", false, Git::rejects},
        {"context with trailing space", "a\nb\n", "@@ -1,2 +1,2 @@\n a \n-b\n+B\n",
         "Contexte du patch incompatible à la ligne 1.", false, Git::rejects},
        {"removal differs", "a\nb\nc\n", "@@ -1,3 +1,3 @@\n a\n-x\n+B\n c\n",
         "Suppression incompatible à la ligne 2.", false, Git::rejects},
        {"context past the end", "a\n", "@@ -1,2 +1,2 @@\n a\n b\n",
         "Contexte du patch incompatible à la ligne 2.", false, Git::rejects},
        {"overlapping hunks", "1\n2\n3\n4\n",
         "@@ -1,3 +1,3 @@\n 1\n-2\n+b\n 3\n@@ -2,2 +2,2 @@\n 2\n-3\n+c\n",
         "Hunks chevauchants ou ordre invalide.", false, Git::rejects},
        {"descending hunks", "1\n2\n3\n4\n", "@@ -4 +4 @@\n-4\n+d\n@@ -1 +1 @@\n-1\n+a\n",
         "Hunks chevauchants ou ordre invalide.", false, Git::differs,
         true},  // git finds each hunk by itself
        {"past the end", "a\nb\n", "@@ -3,0 +4 @@\n+x\n", "Hunk hors limites.", false, Git::differs,
         true},  // git looks for a place of its own
        {"body longer than its counts", "a\nb\nc\n", "@@ -1 +1 @@\n-a\n+A\n b\n-c\n+C\n",
         "Ligne de patch hors hunk après « @@ -1 +1 @@ » :  b", false, Git::differs,
         true},  // git drops the rest
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string patch = std::string(file_header) + c.hunks;
        const auto ours = apply_unified_diff(c.file, parse_unified_diff(patch));
        if (c.ok) {
            ASSERT_TRUE(ours) << ours.error();
            EXPECT_EQ(*ours, c.want);
        } else {
            ASSERT_FALSE(ours) << *ours;
            EXPECT_EQ(ours.error(), c.want);
        }
        const auto git = git_apply(c, index++);
        switch (c.git) {
            case Git::same:
                ASSERT_TRUE(git) << "git apply refused it";
                EXPECT_EQ(*git, c.want);
                break;
            case Git::rejects:
                EXPECT_FALSE(git) << "git apply gave " << *git;
                break;
            case Git::differs:
                ASSERT_TRUE(git) << "git apply refused it";
                if (ours) {
                    EXPECT_NE(*git, *ours);
                }
                break;
        }
    }
}

// Patches over a file that starts with a byte-order mark, with the verdicts
// of git apply (run here) and of GNU patch 2.7.6 with its default fuzz
// (recorded, and checked again where "patch" is installed). Where the two
// agree we agree with them; where they part, GNU patch's fuzz ignored a
// context line, and we, without fuzz, refuse as git does.
TEST_F(ApplyTable, ByteOrderMarkCorpusMatchesGitAndGnuPatch) {
    struct Verdict {
        bool applies;
        std::string result;
    };
    struct Case {
        const char* name;
        std::string file, hunks;
        Verdict git, gnu;
    };
    const Verdict refused{false, ""};
    const std::vector<Case> cases = {
        {"removal without the mark", bom + "a\nb\n", "@@ -1,2 +1,2 @@\n-a\n+A\n b\n", refused, refused},
        {"removal with the mark", bom + "a\nb\n", "@@ -1,2 +1,2 @@\n-" + bom + "a\n+" + bom + "A\n b\n",
         {true, bom + "A\nb\n"}, {true, bom + "A\nb\n"}},
        {"context with the mark", bom + "a\nb\n", "@@ -1,2 +1,2 @@\n " + bom + "a\n-b\n+B\n",
         {true, bom + "a\nB\n"}, {true, bom + "a\nB\n"}},
        {"context without the mark", bom + "a\nb\n", "@@ -1,2 +1,2 @@\n a\n-b\n+B\n", refused,
         {true, bom + "a\nB\n"}},
        {"three lines, context without the mark", bom + "a\nb\nc\n", "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n",
         refused, {true, bom + "a\nB\nc\n"}},
        {"away from the mark", bom + "a\nb\nc\n", "@@ -2,2 +2,2 @@\n b\n-c\n+C\n", {true, bom + "a\nb\nC\n"},
         {true, bom + "a\nb\nC\n"}},
        {"the mark removed", bom + "a\nb\n", "@@ -1,2 +1,2 @@\n-" + bom + "a\n+a\n b\n", {true, "a\nb\n"},
         {true, "a\nb\n"}},
        {"the mark added", "a\nb\n", "@@ -1,2 +1,2 @@\n-a\n+" + bom + "a\n b\n", {true, bom + "a\nb\n"},
         {true, bom + "a\nb\n"}},
        {"a mark quoted where the file has none", "a\nb\n", "@@ -1,2 +1,2 @@\n-" + bom + "a\n+A\n b\n", refused,
         refused},
    };
    const bool have_patch = std::system("patch --version >/dev/null 2>&1") == 0;
    int index = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ApplyCase as_git{c.name, c.file, c.hunks, "", true, Git::same};
        const auto git = git_apply(as_git, index);
        EXPECT_EQ(git.has_value(), c.git.applies) << "git apply: " << git.value_or("(refusé)");
        if (git && c.git.applies) {
            EXPECT_EQ(*git, c.git.result);
        }
        if (have_patch) {
            const fs::path dir = tmp.path() / ("gnu" + std::to_string(index));
            write_text(dir / "f", c.file);
            write_text(dir / "p", std::string(file_header) + c.hunks);
            const std::string cmd = "cd '" + dir.string() +
                                    "' && patch -s -p1 --no-backup-if-mismatch -r - < p >/dev/null 2>&1";
            const bool applied = std::system(cmd.c_str()) == 0;
            EXPECT_EQ(applied, c.gnu.applies) << "GNU patch";
            if (applied && c.gnu.applies) {
                EXPECT_EQ(read_text(dir / "f"), c.gnu.result);
            }
        }
        ++index;
        const auto ours = apply_unified_diff(c.file, parse_unified_diff(std::string(file_header) + c.hunks));
        if (!c.git.applies || !c.gnu.applies) {
            EXPECT_FALSE(ours) << "applied where " << (c.git.applies ? "GNU patch" : "git") << " refuses: " << *ours;
            if (!ours) {
                EXPECT_TRUE(ours.error().ends_with("incompatible à la ligne 1.")) << ours.error();
            }
        } else {
            ASSERT_TRUE(ours) << ours.error();
            EXPECT_EQ(*ours, c.git.result);
        }
    }
}

// Cases git cannot take (no file header, or forms it reads otherwise).
TEST(ApplyChecks, WithoutGit) {
    struct Case {
        std::string file, patch, want;  // want: the bytes, or the error text
    };
    const std::vector<Case> cases = {
        {"a\n", "x @@ y\n", "Aucun hunk trouvé dans le patch."},
        {"a\n", "@@ -1 +1 @@\n-a\n+b\n@@ -x +1 @@\n", "En-tête de hunk invalide : @@ -x +1 @@"},
        // An old start of 0 or 1 both mean the top; a lenient header lands before its line.
        {"a\nb\n", "@@ +2 @@\n+X\n", "a\nX\nb\n"},
        {"a\nb\n", "@@ -0 +1 @@\n-a\n+A\n", "A\nb\n"},
        // Additions at one past the last line append; two past is out of bounds.
        {"a\n", "@@ +2 @@\n+b\n", "a\nb\n"},
        {"a\n", "@@ +3 @@\n+b\n", "Hunk hors limites."},
        // A patch sent with "\r\n" applies to a file written with "\n", which stays so.
        {"a\nb\n", "@@ -1,2 +1,2 @@\r\n a\r\n-b\r\n+B\r\n", "a\nB\n"},
        // A file without any line end takes the patch's own.
        {"", "@@ -0,0 +1,2 @@\r\n+a\r\n+b\r\n", "a\r\nb\r\n"},
        // A lone "\r" stays part of its line.
        {"a\rb\nc\n", "@@ -1,2 +1,2 @@\n a\rb\n-c\n+C\n", "a\rb\nC\n"},
    };
    for (const auto& c : cases) {
        const auto got = apply_unified_diff(c.file, parse_unified_diff(c.patch));
        EXPECT_EQ(got ? *got : got.error(), c.want) << c.patch;
    }
}

}  // namespace
}  // namespace tolvaranix::agent
