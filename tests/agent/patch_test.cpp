/*
 * Checks how a unified diff is matched to its target file, which diffs are refused, and what
 * preview and apply do to a real file in a linked folder. Both functions take the store, an
 * optional path and the patch text, and resolve the path through the enabled links. Preview
 * validates and counts without writing; apply rewrites the file in full or leaves it untouched.
 * The last test lets two threads patch one file at the same time.
 */
#include "agent/patch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "agent/sandbox.hpp"
#include "agent_fixture.hpp"
#include "support/unprivileged_thread.hpp"

namespace tolvaranix::agent {
namespace {

using namespace testing;

class PatchTest : public AgentTest {
  protected:
    PatchTest() {
        write_text(files / "repo" / "f.txt", "a\nb\nc\n");
        link_id = link(files / "repo");
    }

    // Messages and results name the resolved path, so expected texts must use this form: a temp
    // folder reached through a symbolic link would otherwise not match.
    std::string target() const { return canonical(files / "repo" / "f.txt"); }

    std::string link_id;
};

TEST(PatchTarget, FromThePathOrTheFirstUsableHeader) {
    struct Case {
        std::string path, patch;
        std::optional<std::string> want;
    };
    // A path that is not blank wins and is trimmed. Otherwise the first usable +++ header gives
    // the name: leading b/ parts are dropped, even two in a row, while a/ is kept, and a tab ends
    // the name. Empty names and /dev/null are skipped, so the fourth header of one case yields
    // "y". Without a space after +++ the line is not a header.
    const std::vector<Case> cases = {
        {"  src/x.c \n", "+++ b/other\n", "src/x.c"},
        {" \t", "+++ b/b/src/x\n", "src/x"},
        {"", "+++ a/x\n", "a/x"},
        {"",
         "--- a/f.txt\t2026-01-01 10:00:00.000000000 +0100\n+++ f.txt\t2026-01-02 "
         "11:00:00.000000000 +0100\n",
         "f.txt"},
        {"", "+++ /dev/null\n", std::nullopt},
        {"", "+++ \n+++ b/ \n+++ /dev/null\n+++ b/y\n", "y"},
        {"", "+++b/x\n@@ -1 +1 @@\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(patch_target_text(c.path, c.patch), c.want) << c.patch;
}

TEST_F(PatchTest, PreviewChecksInOrder) {
    // A bare hunk without file headers is enough when the path is given.
    const std::string hunk = "@@ -1 +1 @@\n-a\n+A\n";
    const std::string two_files = "diff --git a/f.txt b/f.txt\n--- a/f.txt\n+++ b/f.txt\n" + hunk +
                                  "diff --git a/g.txt b/g.txt\n--- a/g.txt\n+++ b/g.txt\n@@ -2 +2 @@\n-b\n+B\n";
    const std::string two_files_refused =
        "Patch refusé : il modifie 2 fichiers ; un patch ne s'applique qu'à un seul fichier.";
    struct Case {
        std::string path, patch, error;
    };
    fs::create_directories(files / "repo" / ".git");
    write_text(files / "repo" / ".git" / "config", "[core]\n");
    write_text(files / "repo" / ".git" / "hooks" / "pre-commit", "#!/bin/sh\n");
    // The link's own path has no .git in it. The refusal names .git/config, so the check has to
    // work on the resolved path.
    fs::create_symlink(files / "repo" / ".git" / "config", files / "repo" / "cfg");
    fs::create_directory(files / "repo" / "dir");
    // Opening a FIFO for reading blocks until a writer appears, so the file type must be checked
    // before any attempt to read, or this test would hang.
    ASSERT_EQ(::mkfifo((files / "repo" / "fifo").c_str(), 0600), 0);
    // An empty error means the patch is accepted. A header may carry more folders than the path
    // given, as long as they agree with the target: b/repo/f.txt fits repo/f.txt. In the last case
    // "+++ b" falls within the counts of its hunk, so it is an added line with the text "++ b".
    const std::vector<Case> cases = {
        {"f.txt", " \n\t ", "Patch vide."},
        {"f.txt", "+++ b/f.txt\n-a\n+A\n", "Format unified diff invalide (@@ manquant)."},
        {"", "--- a/f.txt\n+++ /dev/null\n" + hunk,
         "Chemin cible introuvable — indiquez path ou un en-tête +++ dans le patch."},
        {"../outside.txt", hunk, "Chemin hors périmètre autorisé : ../outside.txt"},
        {"", "+++ b/f.txt\t2026-01-01\n" + hunk, ""},  // the name ends at the tab
        {".git/config", hunk,
         "Patch refusé : " + canonical(files / "repo/.git/config") +
             " est dans un dossier .git, que les patchs ne modifient pas."},
        {".git/hooks/pre-commit", hunk,
         "Patch refusé : " + canonical(files / "repo/.git/hooks/pre-commit") +
             " est dans un dossier .git, que les patchs ne modifient pas."},
        {"cfg", hunk,
         "Patch refusé : " + canonical(files / "repo/.git/config") +
             " est dans un dossier .git, que les patchs ne modifient pas."},
        {"dir", hunk, "Patch refusé : " + canonical(files / "repo/dir") + " n'est pas un fichier ordinaire."},
        {"fifo", hunk, "Patch refusé : " + canonical(files / "repo/fifo") + " n'est pas un fichier ordinaire."},
        // One target, one file: a header of another file, or a second file, is refused.
        {"", two_files, two_files_refused},
        {"f.txt", two_files, two_files_refused},
        {"f.txt", "--- a/f.txt\n+++ b/f.txt\n" + hunk + "--- a/g.txt\n+++ /dev/null\n@@ -1 +0,0 @@\n-a\n",
         two_files_refused},
        {"", "--- a/f.txt\n+++ b/f.txt\n" + hunk + "--- a/f.txt\n+++ b/f.txt\n@@ -3 +3 @@\n-c\n+C\n",
         "Patch refusé : f.txt est nommé par 2 paires d'en-têtes ; un patch ne nomme son fichier qu'une fois."},
        {"f.txt", "--- a/g.txt\n+++ b/g.txt\n" + hunk,
         "Patch refusé : son en-tête nomme g.txt, pas le fichier cible " + target() + "."},
        {"f.txt", "+++ b/repo/f.txt\n" + hunk, ""},
        {"", "--- \"a/f.txt\"\n+++ \"b/f.txt\"\n" + hunk, ""},
        {"f.txt", "+++ b/f.txt\n@@ -1 +1 @@\n-a\n+++ b\n", ""},  // inside a hunk: not a header
    };
    for (const auto& c : cases) {
        auto r = preview_patch(store, c.path, c.patch);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error();
        } else {
            ASSERT_FALSE(r) << c.patch;
            EXPECT_EQ(r.error(), c.error) << c.patch;
        }
    }
    // Comes last because the cases above need the link to be enabled.
    ASSERT_TRUE(store::update_context_link_enabled(store, link_id, false));
    EXPECT_EQ(preview_patch(store, "f.txt", hunk).error(), no_linked_source_error);
}

TEST_F(PatchTest, PreviewCountsAndWritesNothing) {
    // The two additions are "+A" and "+++x", which is an added "++x" because no space follows the
    // pluses. The two removals are "-a" and the "- un point" line of the introduction; the file
    // headers are not counted.
    const std::string patch =
        "Sujet\n\n- un point\n--- a/f.txt\n+++ b/f.txt\n@@ -1,2 +1,3 @@\n-a\n+A\n+++x\n b\n";
    auto r = preview_patch(store, "", patch);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (PatchResult{target(), patch, 2, 2, 1}));
    EXPECT_EQ(write_patch_result(*r).dump(),
              R"J({"hunks":1,"linesAdded":2,"linesRemoved":2,"patch":)J" +
                  nlohmann::json(patch).dump() + R"J(,"path":")J" + target() + "\"}");
    EXPECT_EQ(read_text(files / "repo" / "f.txt"), "a\nb\nc\n");
}

TEST_F(PatchTest, ApplyReplacesTheFileAndKeepsItsMode) {
    ASSERT_EQ(::chmod((files / "repo" / "f.txt").c_str(), 0640), 0);
    ASSERT_TRUE(apply_patch(store, "f.txt", "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n"));
    EXPECT_EQ(read_text(files / "repo" / "f.txt"), "a\nB\nc\n");
    EXPECT_EQ(mode_of(files / "repo" / "f.txt"), 0640u);
    // Lists the folder to show that no temporary file stays behind after the replacement.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(files / "repo"))
        left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"f.txt"});

    // Through a link to the file: the file is patched, the link stays a link.
    fs::create_symlink(files / "repo" / "f.txt", files / "repo" / "alias");
    // Builds on the result of the first patch, so the file ends with both changes: "A" from here
    // and "B" from before.
    ASSERT_TRUE(apply_patch(store, "alias", "@@ -1 +1 @@\n-a\n+A\n"));
    EXPECT_TRUE(fs::is_symlink(files / "repo" / "alias"));
    EXPECT_EQ(read_text(files / "repo" / "f.txt"), "A\nB\nc\n");
}

TEST_F(PatchTest, AFailedApplyLeavesTheFileAlone) {
    const auto before = fs::last_write_time(files / "repo" / "f.txt");
    EXPECT_EQ(apply_patch(store, "f.txt", "@@ -1,2 +1,2 @@\n a\n-x\n+X\n").error(),
              "Suppression incompatible à la ligne 2.");
    // The first hunk fits and the second does not. The unchanged text and time below show that
    // nothing is written until every hunk has fitted.
    EXPECT_EQ(apply_patch(store, "f.txt", "@@ -1 +1 @@\n-a\n+A\n@@ -3 +3 @@\n-z\n+Z\n").error(),
              "Suppression incompatible à la ligne 3.");
    EXPECT_EQ(read_text(files / "repo" / "f.txt"), "a\nb\nc\n");
    EXPECT_EQ(fs::last_write_time(files / "repo" / "f.txt"), before);

    // A two-file diff: the second file's hunk would land in the target.
    EXPECT_EQ(apply_patch(store, "f.txt",
                          "--- a/f.txt\n+++ b/f.txt\n@@ -1 +1 @@\n-a\n+A\n--- a/g.txt\n+++ b/g.txt\n@@ -2 +2 "
                          "@@\n-b\n+B\n")
                  .error(),
              "Patch refusé : il modifie 2 fichiers ; un patch ne s'applique qu'à un seul fichier.");
    EXPECT_EQ(read_text(files / "repo" / "f.txt"), "a\nb\nc\n");

    // The byte 0xff never occurs in UTF-8, so the file is refused while being read, before the
    // hunk is compared.
    write_text(files / "repo" / "bin.txt", "a\xff\n");
    EXPECT_EQ(apply_patch(store, "bin.txt", "@@ -1 +1 @@\n-a\n+A\n").error(),
              "Lecture impossible : Le fichier " + canonical(files / "repo/bin.txt") +
                  " ne contient pas du texte UTF-8 valide");

    // A read-only file in a writable folder: the rename would replace it.
    ASSERT_EQ(::chmod((files / "repo" / "f.txt").c_str(), 0444), 0);
    tolvaranix::testing::run_unprivileged([&] {
        const auto s = apply_patch(store, "f.txt", "@@ -1 +1 @@\n-a\n+A\n");
        // An ASSERT inside the lambda leaves only the lambda, so the checks of the content and
        // mode after it still run.
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), "Écriture impossible : " + target() + " : accès refusé");
    });
    EXPECT_EQ(read_text(files / "repo" / "f.txt"), "a\nb\nc\n");
    EXPECT_EQ(mode_of(files / "repo" / "f.txt"), 0444u);
}

// One thread takes the even lines and the other the odd ones, 20 patches each. If reading and
// writing were not one step, both could start from the same text and the later write would undo
// the other's line.
TEST_F(PatchTest, ConcurrentAppliesKeepEveryChange) {
    std::string text;
    for (int i = 0; i < 40; ++i) text += "l" + std::to_string(i) + "\n";
    write_text(files / "repo" / "f.txt", text);
    const auto worker = [&](int first) {
        for (int i = first; i < 40; i += 2) {
            const std::string n = std::to_string(i + 1), l = "l" + std::to_string(i);
            // Each hunk swaps one line for one line and has no context, so line numbers never
            // shift and the other thread's edits cannot break the match. For i = 1 it is "@@ -2 +2
            // @@" with -l1 and +L1.
            auto s = apply_patch(
                store, "f.txt",
                "@@ -" + n + " +" + n + " @@\n-" + l + "\n+L" + std::to_string(i) + "\n");
            EXPECT_TRUE(s) << s.error();
        }
    };
    std::thread a(worker, 0), b(worker, 1);
    a.join();
    b.join();
    std::string want;
    for (int i = 0; i < 40; ++i) want += "L" + std::to_string(i) + "\n";
    EXPECT_EQ(read_text(files / "repo" / "f.txt"), want);
}

}  // namespace
}  // namespace tolvaranix::agent
