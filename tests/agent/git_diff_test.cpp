/*
 * Exercises the review's diff functions against real git repositories built in a temporary folder,
 * with a fake `gh` first on PATH. Each test builds its repository through the fixture, calls
 * `run_git_diff` or `run_gh_pr_diff`, and checks the text or the exact French error that comes
 * back. Where a check is that some program did not run, the program leaves a marker file, and
 * several tests first run plain git to show that the program would have run. The diff text is also
 * fed to `list_touched_files` and `compute_diff_stats`, so the parsers are tested on git's real
 * output. Order matters within a test: configuration, index state and the fake's answer files
 * carry over from one step to the next.
 */
#include "agent/git_diff.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/pr_review.hpp"

#include "git_fixture.hpp"
#include "support/result_text.hpp"

namespace tolvaranix::agent::testing {
namespace {

using tolvaranix::testing::result_text;

// The suffix `cap_diff_output` puts after the bytes it keeps, so a cut result is longer than the
// cap by `kCut.size()`. That size is in bytes: "…", "é" and "à" count for more than one each.
const std::string kCut = "\n\n… [diff tronqué à 120000 octets pour la review locale]";

// Puts one change in the working tree (a.txt) and another in the index (b.txt), so each mode can
// be told apart by which of the two names or lines it shows.
TEST_F(GitTest, EveryModeOnARealRepository) {
    const fs::path repo = make_repo("depot");
    write_text(repo / "a.txt", "un\ndeux\n");
    git(repo, {"commit", "-q", "-am", "second"});
    write_text(repo / "a.txt", "un\ndeux\ntrois\n");  // in the working tree only
    write_text(repo / "b.txt", "nouveau\n");
    git(repo, {"add", "b.txt"});                       // in the index
    const std::string r = repo.string();

    auto working = run_git_diff(r, "working");
    ASSERT_TRUE(working) << working.error();
    EXPECT_NE(working->find("+trois"), std::string::npos);
    // b.txt is the same in the index and on disk, so a diff between those two has nothing to say
    // about it.
    EXPECT_EQ(working->find("b.txt"), std::string::npos);
    EXPECT_EQ(run_git_diff(r, "unstaged"), working);

    auto staged = run_git_diff(r, "staged");
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_NE(staged->find("+++ b/b.txt"), std::string::npos);
    EXPECT_EQ(staged->find("a.txt"), std::string::npos);

    // Anything that is not a mode of the table diffs against HEAD.
    auto head = run_git_diff(r, "head");
    ASSERT_TRUE(head) << head.error();
    EXPECT_NE(head->find("+trois"), std::string::npos);
    EXPECT_NE(head->find("+nouveau"), std::string::npos);
    // Mode names are matched exactly: "HEAD", "Staged" and the empty string all miss the table and
    // give the same result as "head".
    for (const char* mode : {"HEAD", "", "Staged", "autre"}) EXPECT_EQ(run_git_diff(r, mode), head) << mode;

    // A doubled "range:" prefix is accepted and both are dropped, leaving HEAD~1..HEAD. That range
    // holds only the second commit, so "deux" is added and the uncommitted "trois" is absent.
    auto range = run_git_diff(r, "range:range:HEAD~1..HEAD");
    ASSERT_TRUE(range) << range.error();
    EXPECT_NE(range->find("+deux"), std::string::npos);
    EXPECT_EQ(range->find("trois"), std::string::npos);

    // With nothing after the prefix the call fails in git rather than falling back to HEAD. The
    // error is the fixed French prefix followed by git's message, whose final newline is kept.
    auto empty_range = run_git_diff(r, "range:");
    ASSERT_FALSE(empty_range);
    EXPECT_TRUE(empty_range.error().starts_with("git diff a échoué : ")) << empty_range.error();
    EXPECT_TRUE(empty_range.error().ends_with("\n"));

    // A clean tree is an empty diff, not an error.
    git(repo, {"commit", "-q", "-am", "tout"});
    EXPECT_EQ(result_text(run_git_diff(r, "head")), "ok: ");

    // Only the given folder is tested, not its ancestors.
    fs::create_directories(repo / "sous");
    EXPECT_EQ(result_text(run_git_diff((repo / "sous").string(), "head")),
              "error: Le chemin indiqué n'est pas un dépôt Git.");
}

// "last-commit" is what HEAD itself changed, never the working tree or the
// index: the whole tree for a root commit, the first parent's side of a merge.
TEST_F(GitTest, LastCommitIsWhatHeadChanged) {
    // The edit to a.txt and the staged b.txt are left uncommitted on purpose: either one showing
    // up in the first result would mean the working tree or the index was read.
    const fs::path repo = make_repo("depot");
    const std::string r = repo.string();
    write_text(repo / "a.txt", "un\nen cours\n");
    write_text(repo / "b.txt", "indexé\n");
    git(repo, {"add", "b.txt"});

    auto root_commit = run_git_diff(r, "last-commit");
    ASSERT_TRUE(root_commit) << root_commit.error();
    // The whole text can be compared because a blob's id depends only on its content, not on the
    // commit's author or time.
    EXPECT_EQ(*root_commit, "diff --git a/a.txt b/a.txt\nnew file mode 100644\nindex 0000000..49fd79f\n--- /dev/null\n"
                            "+++ b/a.txt\n@@ -0,0 +1 @@\n+un\n");

    // Without `-a` this commits the index alone, so the edit to a.txt stays in the working tree
    // and must still be missing from the next diff.
    git(repo, {"commit", "-q", "-m", "second"});  // b.txt only
    auto second = run_git_diff(r, "last-commit");
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(second->find("+++ b/b.txt"), std::string::npos) << *second;
    EXPECT_EQ(second->find("a.txt"), std::string::npos) << *second;

    git(repo, {"checkout", "-q", "-b", "branche"});
    write_text(repo / "c.txt", "branche\n");
    git(repo, {"add", "c.txt"});
    git(repo, {"commit", "-q", "-m", "branche"});
    // "-" returns to the previous branch without naming it, since the name of the first branch
    // depends on git's configuration.
    git(repo, {"checkout", "-q", "-"});
    // This commit makes the two branches diverge. Without it the merge would be a fast-forward,
    // and HEAD would be an ordinary commit with one parent.
    write_text(repo / "d.txt", "principal\n");
    git(repo, {"add", "d.txt"});
    git(repo, {"commit", "-q", "-m", "principal"});
    git(repo, {"merge", "-q", "--no-edit", "branche"});
    auto merge = run_git_diff(r, "last-commit");
    ASSERT_TRUE(merge) << merge.error();
    // Against the first parent the merge brings in c.txt only, because d.txt was already committed
    // on that side.
    EXPECT_NE(merge->find("+++ b/c.txt"), std::string::npos) << *merge;
    EXPECT_EQ(merge->find("d.txt"), std::string::npos) << *merge;

    // No commit yet: git's own refusal.
    const fs::path empty = files / "vide";
    fs::create_directories(empty);
    git(empty, {"init", "-q"});
    auto none = run_git_diff(empty.string(), "last-commit");
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().starts_with("git diff a échoué : ")) << none.error();
}

// Checks that text taken from the mode can't become a git option, then that a configured external
// diff program stays unused in five modes.
TEST_F(GitTest, NoOptionReachesGitFromTheModeNorRunsTheRepositorysDiffProgram) {
    const fs::path repo = make_repo("depot");
    write_text(repo / "a.txt", "change\n");
    const fs::path written = root / "ecrit.txt";
    // The first value would make git write its diff to a file. The second shows that the leading
    // dash is looked for after repeated prefixes are dropped, and the third that a lone dash is
    // refused too.
    for (const std::string& mode : std::vector<std::string>{"range:--output=" + written.string(), "range:range:-p", "range:-"}) {
        auto refused = run_git_diff(repo.string(), mode);
        ASSERT_FALSE(refused) << mode;
        EXPECT_TRUE(refused.error().starts_with("Plage Git refusée : «")) << refused.error();
    }
    EXPECT_FALSE(fs::exists(written));

    // A configured external diff program would run on every diff.
    const fs::path marker = root / "ext-diff-ran";
    write_text(root / "ext.sh", "#!/bin/sh\ntouch " + marker.string() + "\n");
    fs::permissions(root / "ext.sh", fs::perms::owner_all);
    git(repo, {"config", "diff.external", (root / "ext.sh").string()});
    // a.txt differs from HEAD, so most of these modes have a real change to show and would call
    // the external program if it were allowed.
    for (const char* mode : {"working", "staged", "head", "range:HEAD", "last-commit"}) {
        auto diff = run_git_diff(repo.string(), mode);
        ASSERT_TRUE(diff) << diff.error();
    }
    EXPECT_FALSE(fs::exists(marker));
    // The exact list is pinned because order matters: the `-c` settings must come before the
    // `diff` subcommand, and `--end-of-options` must come right before the revision so that git
    // can't read it as an option.
    EXPECT_EQ(git_diff_arguments("range:HEAD~1"),
              (std::vector<std::string>{"-c", "core.fsmonitor=false", "-c", "core.quotePath=false", "diff",
                                        "--no-ext-diff", "--no-textconv", "--no-color", "--ignore-submodules=dirty",
                                        "--end-of-options", "HEAD~1"}));
}

TEST_F(GitTest, NoTextconvNorFsmonitorRunsAndEveryChangedNameIsCounted) {
    const fs::path repo = make_repo("depot");
    // These names hold accents, a space, a tab and a folder, the cases where git may quote a name
    // or add a tab after it in the header lines.
    const std::vector<std::string> names = {"résumé.txt", "avec espace.txt", "tab\tdans.txt", "été/où.md"};
    for (const auto& n : names) write_text(repo / n, "un\n");
    git(repo, {"add", "."});
    git(repo, {"commit", "-q", "-m", "noms"});
    for (const auto& n : names) write_text(repo / n, "deux\n");
    write_text(repo / "a.txt", "deux\n");

    // Both would run a program of the repository's own at every diff.
    const fs::path conv = root / "textconv-ran", monitor = root / "fsmonitor-ran";
    write_text(repo / ".gitattributes", "*.txt diff=conv\n");
    // git appends the file's path to the command, and `sh -c` receives it as `$0`. The program
    // therefore leaves its marker and then prints the file, as a working textconv would.
    git(repo, {"config", "diff.conv.textconv", "sh -c 'touch " + conv.string() + "; cat \"$0\"'"});
    write_text(root / "fsmonitor.sh", "#!/bin/sh\ntouch " + monitor.string() + "\nexit 1\n");
    fs::permissions(root / "fsmonitor.sh", fs::perms::owner_all);
    git(repo, {"config", "core.fsmonitor", (root / "fsmonitor.sh").string()});

    for (const char* mode : {"working", "head"}) {
        auto diff = run_git_diff(repo.string(), mode);
        ASSERT_TRUE(diff) << diff.error();
        EXPECT_FALSE(fs::exists(conv)) << mode;
        EXPECT_FALSE(fs::exists(monitor)) << mode;
        // Names as they are on disk: unquoted, without git's trailing tab.
        const auto touched = list_touched_files(*diff);
        // .gitattributes is in force but untracked, so it isn't listed. The names are in byte
        // order, which puts "été/où.md" last because its first byte is above the ASCII range.
        EXPECT_EQ(touched, (std::vector<std::string>{"a.txt", "avec espace.txt", "résumé.txt", "tab\tdans.txt",
                                                     "été/où.md"}))
            << *diff;
        EXPECT_EQ(compute_diff_stats(*diff).files_changed, 5u);
        EXPECT_EQ(run_static_checklist("+++ b/avec espace.txt\t\n+// TODO\n")[0].file, "avec espace.txt");
    }
}

// Runs git as a user would, outside the review's settings.
std::string plain_git(const fs::path& dir, const std::vector<std::string>& args) {
    process::SpawnOptions o;
    o.program = "git";
    o.search_path = true;
    o.cwd = dir.string();
    o.args = args;
    auto run = process::run_captured(o);
    // A failed run marks the test as failed but doesn't stop it; the caller then gets whatever git
    // printed, or an empty string if git could not be started.
    EXPECT_TRUE(run && run->exit.success()) << (run ? run->err : run.error());
    return run ? run->out : std::string();
}

// Filters, a credential helper and a hook are all set to leave a trace in one marker file. The
// review must leave that file absent and still produce the same text as git did before they were
// set.
TEST_F(GitTest, NoFilterHookOrHelperOfTheRepositoryRuns) {
    const fs::path repo = make_repo("depot");
    write_text(repo / "b.md", "un\n");
    git(repo, {"add", "b.md"});
    git(repo, {"commit", "-q", "-m", "md"});
    write_text(repo / "a.txt", "deux\n");
    write_text(repo / "b.md", "deux\n");
    // What git shows before the repository names any program.
    const std::string expected = plain_git(repo, {"-c", "core.quotePath=false", "diff", "--no-color", "HEAD"});
    ASSERT_NE(expected.find("+deux"), std::string::npos);

    // Each would mark its run and hold the review far past its limit.
    const fs::path marker = root / "ran";
    // The word appended to this command becomes `$0`, so the marker file tells which program ran,
    // for instance "clean" or "process".
    const std::string program = "sh -c 'echo \"$0\" >> " + marker.string() + "; sleep 200; cat' ";
    write_text(repo / ".gitattributes", "*.txt filter=marque\n");
    // The second driver is assigned in the repository's private attributes file, and its name
    // contains "=". git splits a `-c` setting at its first "=", so a setting for this driver can't
    // be written in that form.
    write_text(repo / ".git" / "info" / "attributes", "*.md filter=a.b=c\n");
    for (const std::string driver : {"marque", "a.b=c"}) {
        git(repo, {"config", "filter." + driver + ".clean", program + "clean"});
        git(repo, {"config", "filter." + driver + ".smudge", program + "smudge"});
        // With `required` set, git reports an error when the filter can't do its work instead of
        // passing the content through. The diffs below must succeed all the same.
        git(repo, {"config", "filter." + driver + ".required", "true"});
    }
    // A `process` command takes precedence over `clean` and `smudge` for the same driver, so it
    // needs its own entry.
    git(repo, {"config", "filter.a.b=c.process", program + "process"});
    git(repo, {"config", "credential.helper", program + "credential"});
    // git runs this hook after writing the index, which a mere diff can do when it refreshes
    // recorded file times.
    write_text(repo / ".git" / "hooks" / "post-index-change", "#!/bin/sh\necho hook >> " + marker.string() + "\n");
    fs::permissions(repo / ".git" / "hooks" / "post-index-change", fs::perms::owner_all);
    // Seen in a plain git run: the filters are live.
    ASSERT_EQ(plain_git(repo, {"-c", "filter.marque.clean=touch " + (root / "live").string() + "; cat", "-c",
                               "core.hooksPath=/dev/null", "diff",
                               "--stat", "HEAD", "--", "a.txt"}).empty(), false);
    // Without this proof, an absent marker could simply mean that the attributes matched no file.
    // The control run replaced the slow command, turned hooks off and named a.txt alone, so it
    // left the marker untouched.
    ASSERT_TRUE(fs::exists(root / "live"));
    // The index holds stale times, so every file is read again.
    std::filesystem::last_write_time(repo / "a.txt", std::filesystem::file_time_type::clock::now());

    for (const char* mode : {"head", "working", "staged", "last-commit"}) {
        const auto started = std::chrono::steady_clock::now();
        // The programs sleep for 200 seconds, so one that ran and was waited for would exceed this
        // 15-second limit and fail the call.
        auto diff = run_git_diff(repo.string(), mode, std::chrono::seconds(15));
        ASSERT_TRUE(diff) << mode << ": " << diff.error();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15)) << mode;
        if (std::string_view(mode) == "head") {
            // Byte for byte the text captured earlier, so the filters are kept out without
            // changing what the diff says.
            EXPECT_EQ(*diff, expected);
        }
    }
    EXPECT_FALSE(fs::exists(marker)) << read_text(marker);
}

TEST_F(GitTest, APartialCloneMissingABlobFetchesNothingAndRunsNoProgram) {
    // A promisor repository that lets a clone leave its blobs behind.
    const fs::path origin = make_repo("origine");
    // The serving repository must allow filters, or it would not leave the blobs out of the clone.
    git(origin, {"config", "uploadpack.allowFilter", "true"});
    const fs::path repo = files / "clone";
    git(files, {"clone", "-q", "--filter=blob:none", "file://" + origin.string(), repo.string()});
    // A second commit reaches the clone without its blob; HEAD moves onto it
    // while the working tree keeps the first version, so the diff needs the
    // missing blob.
    write_text(origin / "a.txt", "deux\n");
    git(origin, {"commit", "-q", "-am", "second"});
    git(repo, {"fetch", "-q", "origin"});
    // A soft reset moves HEAD only. A hard one would write the new a.txt to disk and so fetch the
    // very blob that has to stay missing.
    git(repo, {"reset", "-q", "--soft", "FETCH_HEAD"});
    git(repo, {"config", "extensions.partialClone", "origin"});
    git(repo, {"config", "remote.origin.promisor", "true"});

    const fs::path marker = root / "ran";
    // The program records how it was called and then fails, so no fetch through it can supply the
    // blob.
    write_text(root / "program.sh", "#!/bin/sh\necho \"$0 $*\" >> " + marker.string() + "\nexit 1\n");
    fs::permissions(root / "program.sh", fs::perms::owner_all);
    const std::string program = (root / "program.sh").string();
    // One way of reaching a remote: `url` selects the transport and `key` is the git setting that
    // names the program run for it.
    struct Case {
        const char* name;
        std::string url, key;
    };
    const Case cases[] = {
        {"ssh", "ssh://depot.invalid/r.git", "core.sshCommand"},
        {"upload-pack", origin.string(), "remote.origin.uploadpack"},
        {"proxy", "git://depot.invalid/r.git", "core.gitProxy"},
    };
    for (const Case& c : cases) {
        git(repo, {"config", "remote.origin.url", c.url});
        git(repo, {"config", c.key, program});
        // Seen in a plain git run: the blob is missing and git fetches it
        // through the repository's program.
        process::SpawnOptions o;
        o.program = "git";
        o.search_path = true;
        o.cwd = repo.string();
        o.args = {"diff", "HEAD"};
        o.in = process::Stdio::null;
        auto plain = process::run_captured(o, std::chrono::seconds(60));
        ASSERT_TRUE(plain) << c.name << ": " << plain.error();
        EXPECT_FALSE(plain->exit.success()) << c.name;
        // Proves that this case really triggers the program. The marker is then removed, so that a
        // later one can only come from the review's own calls.
        ASSERT_TRUE(fs::exists(marker)) << c.name;
        fs::remove(marker);

        // Both modes need the missing blob: "head" compares it with the working tree and
        // "last-commit" with the parent's version.
        for (const char* mode : {"head", "last-commit"}) {
            auto diff = run_git_diff(repo.string(), mode, std::chrono::seconds(30));
            // git's own error, nothing fetched.
            ASSERT_FALSE(diff) << c.name << " " << mode << ": " << *diff;
            EXPECT_TRUE(diff.error().starts_with("git diff a échoué : ")) << diff.error();
            EXPECT_GT(diff.error().size(), std::string_view("git diff a échoué : ").size()) << diff.error();
            EXPECT_FALSE(fs::exists(marker)) << c.name << " " << mode << ": " << read_text(marker);
        }
        // The key is removed so that the next case has only its own program configured; the URL is
        // simply overwritten.
        git(repo, {"config", "--unset", c.key});
    }
}

// Makes one change of each kind in a single diff and compares the parsed totals with `git diff
// --numstat`, so git itself is the reference for the counts.
TEST_F(GitTest, CountsAreGitsOwnForEveryKindOfChange) {
    const fs::path repo = make_repo("depot");
    // A repository of its own, as a submodule.
    const fs::path sub = repo / "sub";
    fs::create_directories(sub);
    // Adding a folder that is itself a repository records its current commit instead of its files,
    // which is how the entry "sub" arises.
    git(sub, {"init", "-q"});
    write_text(sub / "s.txt", "s\n");
    git(sub, {"add", "s.txt"});
    git(sub, {"commit", "-q", "-m", "s"});
    const std::string latin = std::string("latin\xe9.txt");
    write_text(repo / "renomme.txt", "une ligne\ndeux lignes\ntrois\n");
    // The length is given because the content starts with a zero byte, where a plain C string
    // would end.
    write_text(repo / "binaire.bin", std::string("\0\1\2\3", 4));
    write_text(repo / "efface.txt", "un\ndeux\n");
    write_text(repo / "mode.sh", "echo\n");
    write_text(repo / "crlf.txt", "un\r\ndeux\r\n");
    write_text(repo / "résumé.txt", "un\n");
    write_text(repo / latin, "un\n");
    write_text(repo / "avec espace.txt", "un\n");
    write_text(repo / "plus.txt", "un\n");
    git(repo, {"add", "."});
    git(repo, {"commit", "-q", "-m", "tout"});

    write_text(repo / "a.txt", "deux\n");
    // The content is untouched, so the diff has rename lines but no hunk and no "+++" header. It
    // must still count as one file, under its new name.
    git(repo, {"mv", "renomme.txt", "nouveau nom.txt"});
    write_text(repo / "binaire.bin", std::string("\0\1\2\4\5", 5));
    fs::remove(repo / "efface.txt");
    // Only the executable bit changes, which again gives a file entry without any hunk.
    fs::permissions(repo / "mode.sh", fs::perms::owner_exec, fs::perm_options::add);
    write_text(repo / "crlf.txt", "un\r\ntrois\r\nquatre\r\n");
    write_text(repo / "résumé.txt", "deux\n");
    write_text(repo / latin, "deux\n");
    write_text(repo / "avec espace.txt", "un\ndeux\n");
    // Added lines that read like headers.
    write_text(repo / "plus.txt", "un\n++ b/piège.txt\n-- a/x\n++ b/y\n");
    write_text(sub / "s.txt", "t\n");
    // The new commit moves the one recorded by the outer repository. `--ignore-submodules=dirty`
    // hides uncommitted edits in a submodule but not this, so "sub" counts as changed with one
    // line each way.
    git(sub, {"commit", "-q", "-am", "t"});

    auto diff = run_git_diff(repo.string(), "head");
    ASSERT_TRUE(diff) << diff.error();
    const std::string numstat = plain_git(repo, {"diff", "--numstat", "HEAD"});
    std::size_t files = 0, added = 0, removed = 0;
    std::istringstream rows(numstat);
    // Each row is one file. Only the first two fields are read, so quoting or spaces in the name
    // that follows don't matter.
    for (std::string row; std::getline(rows, row); ++files) {
        std::istringstream fields(row);
        std::string a, r;
        fields >> a >> r;
        // numstat prints "-" in place of both counts for a binary file, which adds a file but no
        // lines.
        if (a != "-") added += std::stoul(a);
        if (r != "-") removed += std::stoul(r);
    }
    const auto stats = compute_diff_stats(*diff);
    EXPECT_EQ(files, 11u) << numstat;
    // The line "++ b/piège.txt" added to plus.txt appears in the diff as "+++ b/piège.txt". Taking
    // it for a header would give a twelfth file and one added line too few.
    EXPECT_EQ(stats.files_changed, files) << *diff;
    EXPECT_EQ(stats.lines_added, added) << *diff;
    EXPECT_EQ(stats.lines_removed, removed) << *diff;
    auto touched = list_touched_files(*diff);
    std::sort(touched.begin(), touched.end());
    // Byte 0xE9 alone isn't valid UTF-8, so it is shown as its octal value, 351, while the valid
    // "résumé.txt" is left as it is.
    EXPECT_EQ(touched, (std::vector<std::string>{"a.txt", "avec espace.txt", "binaire.bin", "crlf.txt", "efface.txt",
                                                 "latin\\351.txt", "mode.sh", "nouveau nom.txt", "plus.txt", "résumé.txt",
                                                 "sub"}))
        << *diff;
    // The name stays readable in the diff text too; a changed line keeps its own decoding.
    EXPECT_NE(diff->find("+++ b/latin\\351.txt"), std::string::npos) << *diff;
}

// Reads the state letter from /proc. In "12 (sleep) S 1" the last ")" is at index 9 and the state
// at 11; searching from the end copes with a program name that contains ")". A missing entry or a
// zombie ("Z") counts as no longer running.
bool running_now(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// A killed process takes a moment to be gone.
bool still_running(pid_t pid) {
    // Polls every 10 ms and gives up after 10 seconds, returning true only if the process is still
    // there by then.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (running_now(pid)) {
        if (std::chrono::steady_clock::now() > until) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST_F(GitTest, GitAndGhRunsEndAtTheirLimitWithTheirWholeGroup) {
    const fs::path repo = make_repo("depot");
    // A git that never answers, with a child of its own.
    const fs::path git_bin = root / "git-bin", pids = root / "git-pids";
    // The script records its child's pid and its own, then waits. Killing the shell alone would
    // leave the `sleep` behind, which is what the pid checks would catch.
    write_text(git_bin / "git", "#!/bin/sh\nsleep 300 &\necho $! > " + pids.string() + "\necho $$ >> " +
                                    pids.string() + "\nwait\n");
    fs::permissions(git_bin / "git", fs::perms::owner_all);
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", (git_bin.string() + ":" + path).c_str(), 1);

    const auto started = std::chrono::steady_clock::now();
    const auto late = run_git_diff(repo.string(), "head", std::chrono::milliseconds(1000));
    const auto took = std::chrono::steady_clock::now() - started;
    ::setenv("PATH", path.c_str(), 1);
    // PATH is back to its former value by now, so the calls that follow find the real git again.
    EXPECT_EQ(result_text(late), "error: git n'a pas répondu dans le délai de 1 s : opération arrêtée.");
    EXPECT_LT(took, std::chrono::seconds(10));
    std::ifstream git_pids(pids);
    int count = 0;
    for (pid_t pid; git_pids >> pid; ++count) EXPECT_FALSE(still_running(pid)) << pid;
    // Shows that both pids were read; with an empty file the loop above would pass without
    // checking anything.
    EXPECT_EQ(count, 2);

    // Makes the fake hang in the same way, with a child of its own, and write both pids to its
    // control folder.
    gh_answer("sleep", "300");
    // gh's limit also bounds the real git calls made before it, which a
    // loaded machine can slow past a second.
    EXPECT_EQ(result_text(run_gh_pr_diff(repo.string(), 4, std::chrono::milliseconds(3000))),
              "error: gh n'a pas répondu dans le délai de 3 s : opération arrêtée.");
    std::ifstream gh_pids(gh_control / "pids");
    count = 0;
    for (pid_t pid; gh_pids >> pid; ++count) EXPECT_FALSE(still_running(pid)) << pid;
    EXPECT_EQ(count, 2);
    EXPECT_EQ(git_run_limit, std::chrono::seconds(120));
}

TEST_F(GitTest, OutputIsCappedAtACharacterBoundary) {
    // Output of exactly the cap's size is returned unchanged; the next cases go past it.
    const std::string exact(diff_output_cap, 'x');
    EXPECT_EQ(cap_diff_output(exact), exact);
    // "é" straddles the mark: the cut falls before it.
    const std::string straddle = std::string(diff_output_cap - 1, 'x') + "é" + "fin";
    EXPECT_EQ(cap_diff_output(straddle), std::string(diff_output_cap - 1, 'x') + kCut);
    EXPECT_EQ(cap_diff_output(exact + "y"), exact + kCut);
    // Invalid bytes become U+FFFD (three bytes) before the cap is measured.
    EXPECT_EQ(decode_output_lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
    // The input is one byte under the cap, but its last byte grows to three when decoded: cap - 2
    // + 3 = cap + 1. The cut then falls before the replacement character, leaving cap - 2 bytes.
    EXPECT_EQ(cap_diff_output(decode_output_lossy(std::string(diff_output_cap - 2, 'x') + "\xff")),
              std::string(diff_output_cap - 2, 'x') + kCut);

    const fs::path repo = make_repo("gros");
    write_text(repo / "gros.txt", std::string(130000, 'z') + "\n");
    git(repo, {"add", "gros.txt"});
    auto big = run_git_diff(repo.string(), "staged");
    ASSERT_TRUE(big) << big.error();
    // The content around the cut is plain ASCII, so no byte is given up for a character boundary
    // and the size is exact.
    EXPECT_EQ(big->size(), diff_output_cap + kCut.size());
    EXPECT_TRUE(big->ends_with(kCut));
}

TEST_F(GitTest, PullRequestDiffsComeFromTheGitHubCli) {
    const fs::path repo = make_repo("depot");
    const std::string r = repo.string();
    EXPECT_TRUE(probe_gh_cli());

    gh_answer("stdout", "diff --git a/x b/x\n+pr\n");
    EXPECT_EQ(result_text(run_gh_pr_diff(r, 42)), "ok: diff --git a/x b/x\n+pr\n");
    // The first recorded line is the folder `gh` ran in, made canonical here in case the temporary
    // path goes through a symbolic link. The remaining lines are its arguments, one per line.
    EXPECT_EQ(gh_args(), (std::vector<std::string>{fs::canonical(repo).string(), "pr", "diff", "42", "--color",
                                                   "never"}));

    gh_answer("stdout", std::string(diff_output_cap + 5, 'p'));
    auto big = run_gh_pr_diff(r, 1);
    ASSERT_TRUE(big);
    EXPECT_TRUE(big->ends_with(kCut));

    // Output made only of white space counts as an empty diff and is reported as an error,
    // although `gh` exited with 0.
    gh_answer("stdout", " \n\t\n");
    EXPECT_EQ(result_text(run_gh_pr_diff(r, 1)), "error: Le diff de la PR est vide.");

    // The blank "stdout" answer from the previous step is still in place, but the exit code
    // decides: the error carries what `gh` wrote to stderr.
    gh_answer("stderr", "no pull requests found\n");
    gh_answer("code", "1");
    EXPECT_EQ(result_text(run_gh_pr_diff(r, 7)), "error: gh pr diff a échoué : no pull requests found\n");

    EXPECT_EQ(result_text(run_gh_pr_diff((root / "nulle-part").string(), 7)),
              "error: Le chemin indiqué n'est pas un dépôt Git.");

    // The file's existence is enough to make the fake fail `--version`. The failing "code" and
    // "stderr" answers are still set, so this message shows that the missing program is reported
    // ahead of a failed diff.
    gh_answer("absent", "");
    EXPECT_FALSE(probe_gh_cli());
    EXPECT_EQ(result_text(run_gh_pr_diff(r, 7)),
              "error: GitHub CLI (gh) n'est pas installé ou accessible depuis le PATH.");
}

TEST_F(GitTest, LinkedRepositoriesAreFoundUpwardsOncePerRepository) {
    const fs::path top = make_repo("projet");
    fs::create_directories(top / "a" / "b" / "c");
    fs::create_directories(top / "z");
    const fs::path other = make_repo("autre");
    write_text(other / "src" / "main.c", "int main;\n");
    // A worktree or submodule holds a ".git" file.
    const fs::path worktree = files / "arbre";
    fs::create_directories(worktree / "doc");
    write_text(worktree / ".git", "gitdir: /ailleurs\n");
    fs::path deep = files / "profond";
    git(files, {"init", "-q", "profond"});
    // Twelve folders below its repository, this link gives no entry in the result, while the one
    // three folders below "projet" does: the upward search has a limit.
    for (int i = 0; i < 12; ++i) deep /= "n";
    fs::create_directories(deep);
    const fs::path hidden = make_repo("cache");

    const std::string base = make_base("Code");
    const std::string deep_link = link(top / "a" / "b" / "c", base);
    link(top / "z", base);
    const std::string file_link = link(other / "src" / "main.c", base, "file");
    const std::string tree_link = link(worktree / "doc", base);
    link(deep, base);
    // Deep enough that the search never climbs to a repository holding the temp folder.
    fs::path no_repo = files / "sans-depot";
    for (int i = 0; i < 12; ++i) no_repo /= "n";
    fs::create_directories(no_repo);
    link(no_repo, base);
    const std::string off = link(hidden, base);
    // "cache" is a valid repository, but its link is disabled, so it must not be listed.
    ASSERT_TRUE(store::update_context_link_enabled(store, off, false));

    auto repos = find_linked_git_repos(store);
    ASSERT_TRUE(repos) << repos.error();
    // Seven links give three entries: two share "projet", and the too deep, repository-less and
    // disabled ones are left out.
    ASSERT_EQ(repos->size(), 3u);
    EXPECT_EQ((*repos)[0].path, worktree.string());
    EXPECT_EQ((*repos)[0].link_id, tree_link);
    // For a link to a file, the entry holds the folder of the repository around it, not the file's
    // path.
    EXPECT_EQ((*repos)[1].path, other.string());
    EXPECT_EQ((*repos)[1].link_id, file_link);
    EXPECT_EQ((*repos)[2].path, top.string());
    EXPECT_EQ((*repos)[2].link_id, deep_link);  // ".../a/b/c" comes before ".../z"
    EXPECT_EQ((*repos)[2].knowledge_base_id, base);
    for (const auto& e : *repos) EXPECT_TRUE(e.has_gh);
    // Pins the serialized key names and their order as well as the values.
    EXPECT_EQ(json::write_record((*repos)[1]),
              R"({"linkId":")" + file_link + R"(","path":")" + other.string() + R"(","knowledgeBaseId":")" + base +
                  R"(","hasGh":true})");

    // The second search reports `gh` as missing, so its presence is checked again on each call
    // rather than remembered from the first.
    gh_answer("absent", "");
    repos = find_linked_git_repos(store);
    ASSERT_TRUE(repos);
    for (const auto& e : *repos) EXPECT_FALSE(e.has_gh);
    // `has_git_dir` accepts a ".git" file as well as a folder and looks only at the path given, so
    // "a" inside "projet" doesn't qualify.
    EXPECT_TRUE(has_git_dir(worktree.string()));
    EXPECT_FALSE(has_git_dir((top / "a").string()));
}

}  // namespace
}  // namespace tolvaranix::agent::testing
