#include "context/sync/collect_files.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "file_kinds_stand_in.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::sync {
namespace {

namespace fs = std::filesystem;
using tolvaranix::testing::TempDir;
using tolvaranix::testing::write_text;
using Paths = std::vector<std::string>;

// Holds no source extension, no "csv" and no "exe", so the tests on "*", repositories and list
// entries pass a list of their own.
const std::vector<std::string> default_extensions = {"txt", "md", "pdf", "docx", "png", "jpg", "jpeg"};

class CollectFiles : public ::testing::Test {
  protected:
    records::ContextLink link(const std::string& type, const fs::path& path, bool recursive = true,
                              std::vector<std::string> allowed = default_extensions) {
        records::ContextLink l;
        l.id = "L";
        l.link_type = type;
        l.path = path.string();
        l.recursive = recursive;
        l.allowed_extensions = std::move(allowed);
        return l;
    }

    // Tests pass names such as "sub/c.md" without making the folder first, so write_text has to
    // create the parents.
    void file(const std::string& relative, const std::string& content = "x") { write_text(root / relative, content); }

    Result<std::vector<records::ScannedFile>> collect(const records::ContextLink& l, ScanLimits limits = {}) {
        return collect_link_files(l, limits, kinds.kinds(), ScanExclusions{});
    }

    // Keeps the walk's order. A failed collection is recorded as a test failure and gives an empty
    // list, so a test that expects no files cannot pass because of an error.
    Paths paths(const records::ContextLink& l, ScanLimits limits = {}) {
        auto r = collect(l, limits);
        EXPECT_TRUE(r) << r.error();
        Paths out;
        if (r)
            for (const auto& f : *r) out.push_back(f.relative_path);
        return out;
    }

    static Paths sorted(Paths p) {
        std::sort(p.begin(), p.end());
        return p;
    }

    // The stand-in kinds, whose folder opening fails with EACCES where
    // `refused` says (the tests run as root, so permissions cannot).
    void kinds_with_open_folder(std::function<bool(const fs::path&)> refused) {
        // A copy, so `kinds` itself keeps its own folder opening; the copied answers still record
        // into the same list.
        folder_kinds = kinds.kinds();
        folder_kinds.open_folder = [refused = std::move(refused)](const fs::path& p) -> DIR* {
            if (refused(p)) {
                // Set right before the null return, since errno carries the reason: EACCES is what
                // ErrorTexts expects to read as "accès refusé".
                errno = EACCES;
                return nullptr;
            }
            return ::opendir(p.c_str());
        };
    }

    // Call kinds_with_open_folder first: until then folder_kinds is only default-constructed.
    Result<std::vector<records::ScannedFile>> collect_with_folders(const records::ContextLink& l) {
        return collect_link_files(l, {}, folder_kinds, ScanExclusions{});
    }

    TempDir tmp;
    // Built from tmp, so it must stay declared after it. The folder does not exist until a test
    // writes into it.
    fs::path root = tmp.path() / "lien";
    testing::RecordingKinds kinds;
    FileKinds folder_kinds;
};

TEST_F(CollectFiles, FolderLinkAdmitsByExtensionAndFollowsTheRecursiveFlag) {
    file("a.txt");
    file("b.exe");
    file("sub/c.md");
    EXPECT_EQ(sorted(paths(link("folder", root))), (Paths{"a.txt", "sub/c.md"}));
    EXPECT_EQ(paths(link("folder", root, false)), (Paths{"a.txt"}));
    // The entry's fields: the path as reached, the size and the stamp.
    auto r = collect(link("folder", root, false));
    // The size is read only when r holds a value, and the assertion guards the (*r)[0] reads
    // below.
    ASSERT_TRUE(r && r->size() == 1);
    struct stat st {};
    ASSERT_EQ(::stat((root / "a.txt").c_str(), &st), 0);
    EXPECT_EQ((*r)[0].path, root / "a.txt");
    // file() writes "x" by default, hence one byte.
    EXPECT_EQ((*r)[0].size, 1u);
    EXPECT_EQ((*r)[0].mtime, st.st_mtim.tv_sec);
}

TEST_F(CollectFiles, IgnoredFolderNamesAreWholeLowerCasedNamesNeverTheRoot) {
    for (const char* dir : {"node_modules", ".git", "Program Files", "System Volume Information", "WINDOWS",
                            "NODE_MODULES", "$Recycle.Bin"})
        file(std::string(dir) + "/hidden.txt");
    // Names that merely begin with an ignored one, such as ".github" with ".git" or "Windows10"
    // with "windows", must still be walked.
    for (const char* dir : {".github", "Windows10", "windows-backup", ".vscode"})
        file(std::string(dir) + "/seen.txt");
    EXPECT_EQ(sorted(paths(link("drive", root))),
              (Paths{".github/seen.txt", ".vscode/seen.txt", "Windows10/seen.txt", "windows-backup/seen.txt"}));
    // A link on an ignored folder itself is walked.
    EXPECT_EQ(paths(link("folder", root / "WINDOWS")), (Paths{"hidden.txt"}));
    // Every one of the 23 names, whatever its case.
    for (const char* dir : {".git", "Boot", "windows", "AppData", "drivers", "ProgramData", "Windows.old",
                            "$RECYCLE.BIN", "node_modules", "$Windows.~BT", "program files", "Program Files (x86)",
                            "Recovery", "PerfLogs", "MSOCache", "Packages", "system volume information", "EFI",
                            "AMD", "Intel", "NVIDIA", "Config.Msi", "WinSxS"})
        file(std::string(dir) + "/also-hidden.txt");
    // The same four files as before: none of the folders just added may contribute an entry.
    EXPECT_EQ(sorted(paths(link("drive", root))),
              (Paths{".github/seen.txt", ".vscode/seen.txt", "Windows10/seen.txt", "windows-backup/seen.txt"}));
}

TEST_F(CollectFiles, AdmissionRules) {
    file("report.docx");
    file("setup.exe");
    file("README.md");
    file("src/main.rs");
    file("src/app.ts");
    file("data.csv");
    struct Case {
        const char* what;
        std::string type;
        std::vector<std::string> allowed;
        Paths expected;
    };
    // In the first row setup.exe stays out although "exe" is listed, because "*" hands the
    // decision to the indexable test. In the second, data.csv and report.docx are neither "md" nor
    // source files. In the last, "CSV" is lowered to "csv" and matches, while ".docx" keeps its
    // dot and never equals "docx".
    const std::vector<Case> cases = {
        {"\"*\" admits the indexable files, whatever else the list holds", "folder", {"exe", "*"},
         {"README.md", "data.csv", "report.docx", "src/app.ts", "src/main.rs"}},
        {"a repository adds every source file", "repo", {"md"}, {"README.md", "src/app.ts", "src/main.rs"}},
        {"a folder does not", "folder", {"md"}, {"README.md"}},
        {"entries compare lower-cased, without a dot", "folder", {"CSV", ".docx"}, {"data.csv"}},
    };
    for (const auto& c : cases) EXPECT_EQ(sorted(paths(link(c.type, root, true, c.allowed))), c.expected) << c.what;
}

TEST_F(CollectFiles, FileCountCapKeepsTheFirstFilesInWalkOrder) {
    file("a.txt");
    file("n/b.txt");
    file("n/m/c.txt");
    file("d.txt");
    file("n/e.txt");
    // Left unsorted on purpose: the capped walk below must return the first three of these five in
    // this very order, which holds as long as the tree does not change in between.
    const Paths all = paths(link("folder", root));
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(paths(link("folder", root), {.max_scan_files = 3}), Paths(all.begin(), all.begin() + 3));
    // Zero means no file at all, not "no limit".
    EXPECT_TRUE(paths(link("folder", root), {.max_scan_files = 0}).empty());
    // Refused files do not count.
    file("refused.exe");
    // Six files on disk, five admitted: were refused.exe counted, a cap of 5 could push out a text
    // file.
    EXPECT_EQ(paths(link("folder", root), {.max_scan_files = 5}).size(), 5u);
}

TEST_F(CollectFiles, DepthLimit) {
    file("top.txt");
    file("1/one.txt");
    file("1/2/two.txt");
    // Depth 0 is the link's own folder, so "1/one.txt" needs depth 1 and "1/2/two.txt" depth 2.
    EXPECT_EQ(paths(link("folder", root), {.max_scan_depth = 0}), (Paths{"top.txt"}));
    EXPECT_EQ(sorted(paths(link("folder", root), {.max_scan_depth = 1})), (Paths{"1/one.txt", "top.txt"}));
    EXPECT_EQ(paths(link("folder", root)).size(), 3u);
}

TEST_F(CollectFiles, SizeCapLeavesOutLargerFilesOnlyInAFolderWalk) {
    fs::create_directories(root);
    // The comma operator writes the empty file first, then passes its path on, so resize_file
    // finds a file to extend. 10 MB is 10485760 bytes: a file of just that size is kept, one byte
    // more is left out.
    fs::resize_file((write_text(root / "exact.txt", ""), root / "exact.txt"), 10ull * 1024 * 1024);
    fs::resize_file((write_text(root / "over.txt", ""), root / "over.txt"), 10ull * 1024 * 1024 + 1);
    EXPECT_EQ(paths(link("folder", root), {.max_file_mb = 10}), (Paths{"exact.txt"}));
    // A file link takes its file whatever its size.
    auto r = collect(link("file", root / "over.txt"), {.max_file_mb = 10});
    ASSERT_TRUE(r && r->size() == 1);
    EXPECT_EQ((*r)[0].size, 10ull * 1024 * 1024 + 1);
}

TEST_F(CollectFiles, FileLinks) {
    file("plan.pdf");
    file("tool.exe");
    auto r = collect(link("file", root / "plan.pdf"));
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].relative_path, "plan.pdf");
    EXPECT_EQ((*r)[0].path, root / "plan.pdf");
    // A folder or a refused extension gives a successful, empty result, not an error; -> relies on
    // that.
    EXPECT_TRUE(collect(link("file", root))->empty()) << "a folder is no file";
    EXPECT_TRUE(collect(link("file", root / "tool.exe"))->empty()) << "extension not admitted";
    const std::string bad_name = std::string("bad\xff") + ".txt";
    file(bad_name);
    r = collect(link("file", root / bad_name));
    ASSERT_TRUE(r && r->size() == 1);
    // The byte 0xFF cannot occur in UTF-8, so the relative path shows U+FFFD in its place, while
    // `path` below must keep the raw byte or it would no longer name the file.
    EXPECT_EQ((*r)[0].relative_path, "bad\uFFFD.txt");
    EXPECT_EQ((*r)[0].path, root / bad_name);  // the bytes, as on disk
}

TEST_F(CollectFiles, ErrorTexts) {
    file("plain.txt");
    const fs::path gone = root / "supprimé";
    EXPECT_EQ(collect(link("folder", gone)).error(), "Chemin introuvable : " + gone.string());
    // root exists here, so only the link type can be the cause.
    EXPECT_EQ(collect(link("web", root)).error(), "Type de lien inconnu : web");
    // A folder link on a file: listing it fails with ENOTDIR, told in French
    // with the path, and no entry comes back.
    EXPECT_EQ(collect(link("folder", root / "plain.txt")).error(),
              "Dossier illisible : " + (root / "plain.txt").string() + " (ce n'est pas un dossier)");
    // The link's own folder that cannot be listed fails the link.
    kinds_with_open_folder([&](const fs::path& p) { return p == root; });
    EXPECT_EQ(collect_with_folders(link("folder", root)).error(),
              "Dossier illisible : " + root.string() + " (accès refusé)");
}

// One entry that cannot be read never fails a link: a dangling link and a
// sub-folder that cannot be listed are passed over, counted, the first named.
TEST_F(CollectFiles, UnreadableEntriesArePassedOverAndCounted) {
    file("plain.txt");
    file("fermé/caché.txt");
    file("ouvert/vu.md");
    // The target does not exist but ".md" is an admitted extension, so the entry fails on reading
    // and not on its name.
    fs::create_symlink(root / "absent", root / "ouvert" / "dangling.md");
    kinds_with_open_folder([&](const fs::path& p) { return p == root / "fermé"; });
    UnreadableEntries unreadable;
    auto r = collect_link_files(link("folder", root), {}, folder_kinds, ScanExclusions{}, &unreadable);
    ASSERT_TRUE(r) << r.error();
    Paths got;
    for (const auto& f : *r) got.push_back(f.relative_path);
    EXPECT_EQ(sorted(got), (Paths{"ouvert/vu.md", "plain.txt"}));
    // One for the refused folder and one for the dangling link. caché.txt adds nothing, since its
    // folder is never listed.
    EXPECT_EQ(unreadable.count, 2u);
    ASSERT_TRUE(unreadable.first);
    // Either may come first, depending on the order in which root is listed.
    EXPECT_TRUE(*unreadable.first == (root / "fermé").string() || *unreadable.first == (root / "ouvert/dangling.md").string())
        << *unreadable.first;
}

// Two names that are not UTF-8 and read the same once decoded give one entry.
TEST_F(CollectFiles, NamesThatReadTheSameAfterDecodingGiveOneEntry) {
    file("a\xe9.txt");
    file("a\xe8.txt");
    file("b.txt");
    EXPECT_EQ(sorted(paths(link("folder", root))), (Paths{"a\uFFFD.txt", "b.txt"}));
}

TEST_F(CollectFiles, RelativePathsAreUtf8WithForwardSlashes) {
    file(std::string("d\xff/n\xfe.txt"));
    // On Linux a backslash is an ordinary character of a name and must not be turned into a
    // separator.
    file("a\\b.txt");
    EXPECT_EQ(sorted(paths(link("folder", root))), (Paths{"a\\b.txt", "d\uFFFD/n\uFFFD.txt"}));
}

TEST_F(CollectFiles, LinkCyclesEndAndAFolderIsListedOnce) {
    file("a.txt");
    file("sub/b.txt");
    fs::create_directory_symlink(root, root / "self");
    fs::create_directory_symlink(root, root / "sub" / "up");
    fs::create_directory_symlink(root / "sub", root / "alias");
    // A file link inside the tree is an ordinary admitted file.
    fs::create_symlink(root / "a.txt", root / "a-link.txt");
    // The high limit leaves room for paths such as self/self/a.txt to repeat, so it is the
    // once-only listing of each folder that keeps the result at three files.
    const Paths found = sorted(paths(link("folder", root), {.max_scan_depth = 50}));
    ASSERT_EQ(found.size(), 3u);
    // "-" sorts before ".", and both sort before the "l" of "alias", so the first two places are
    // fixed whichever name b.txt was reached by.
    EXPECT_EQ(found[0], "a-link.txt");
    EXPECT_EQ(found[1], "a.txt");
    EXPECT_TRUE(found[2] == "sub/b.txt" || found[2] == "alias/b.txt") << found[2];
}

}  // namespace
}  // namespace tolvaranix::sync
