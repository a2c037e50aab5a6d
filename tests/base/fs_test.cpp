/*
 * Exercises whole-file reads and atomic replacement on the real file system, with a fresh TempDir
 * per test. A replacement creates a temp file in the target's folder, writes it, syncs it, renames
 * it over the target and then syncs the folder. The tests break that chain at different steps and
 * check the French message, the content left at the target and, through names_in, that no temp
 * file stays behind. Some change process-wide state such as the file-size limit or the working
 * directory, and put it back before looking at the result.
 */
#include "base/fs.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "support/temp_dir.hpp"

namespace tolvaranix::base {
namespace {

namespace fs = std::filesystem;
using tolvaranix::testing::read_text;
using tolvaranix::testing::TempDir;
using tolvaranix::testing::write_text;

// Directory iteration has no fixed order, so the names are sorted to let tests compare whole
// lists. A leftover temp file would show up as an extra name.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission and special bits: 0100600 becomes
    // 0600.
    return st.st_mode & 07777;
}

TEST(ReadFile, WholeBytesOrFrenchError) {
    TempDir dir;
    // The explicit length keeps the NUL and what follows it. The byte FF and the CR LF pair would
    // expose a text conversion.
    const std::string bytes("a\0b\xFF\r\n", 6);
    write_text(dir / "f.bin", bytes);
    const auto r = read_file(dir / "f.bin");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, bytes);

    // An empty file is a success with an empty string, not an error.
    write_text(dir / "empty", "");
    EXPECT_EQ(read_file(dir / "empty").value(), "");

    const auto missing = read_file(dir / "absent.txt");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().starts_with("Impossible d'ouvrir ")) << missing.error();
    EXPECT_NE(missing.error().find("absent.txt"), std::string::npos);

    const auto folder = read_file(dir.path());
    ASSERT_FALSE(folder.has_value());
    EXPECT_NE(folder.error().find("c'est un dossier"), std::string::npos) << folder.error();
}

TEST(WriteFileAtomic, CreatesAndReplacesWithTheGivenMode) {
    TempDir dir;
    const auto target = dir / "settings.json";
    ASSERT_TRUE(write_file_atomic(target, "{\"a\":1}").has_value());
    EXPECT_EQ(read_text(target), "{\"a\":1}");
    // No mode was passed, so this fixes the default: read and write for the owner, nothing for
    // others.
    EXPECT_EQ(mode_of(target), 0600u);

    // An existing file with other rights takes the new content and the asked mode.
    ::chmod(target.c_str(), 0666);
    const auto r = write_file_atomic(target, "", fs::perms::owner_read | fs::perms::owner_write |
                                                     fs::perms::group_read | fs::perms::others_read);
    // Empty content still counts as a replacement: the seven bytes written before must be gone.
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(read_text(target), "");
    EXPECT_EQ(mode_of(target), 0644u);

    // The odd size, 3 MiB plus 7 bytes, leaves an uneven tail. As 31 is odd, the pattern runs
    // through all 256 byte values before it repeats.
    std::string big(3 * 1024 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
    ASSERT_TRUE(write_file_atomic(target, big).has_value());
    EXPECT_EQ(read_file(target).value(), big);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(WriteFileAtomic, FailuresLeaveNoTempFileAndKeepTheOldContent) {
    TempDir dir;
    // The target is a folder: the rename fails after the temp file was written.
    fs::create_directories(dir / "taken" / "inside");
    const auto onto_dir = write_file_atomic(dir / "taken", "x");
    ASSERT_FALSE(onto_dir.has_value());
    EXPECT_TRUE(onto_dir.error().starts_with("Impossible d'écrire ")) << onto_dir.error();
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});

    // The temp file is made next to the target, so a missing parent fails at that first step. The
    // folder must not be created on the way.
    const auto no_parent = write_file_atomic(dir / "absent" / "f.txt", "x");
    ASSERT_FALSE(no_parent.has_value());
    EXPECT_TRUE(no_parent.error().starts_with("Impossible de créer un fichier temporaire")) << no_parent.error();
    EXPECT_FALSE(fs::exists(dir / "absent"));

    // Appending an empty name leaves a trailing slash, so the path has no file name to write to.
    EXPECT_FALSE(write_file_atomic(dir.path() / "", "x").has_value());
}

TEST(WriteFileAtomic, WriteErrorMidwayRemovesTheTempFile) {
    TempDir dir;
    const auto target = dir / "db.enc";
    write_text(target, "old");
    // A file-size limit makes the kernel refuse the write half-way (EFBIG).
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit returns an error; by default the signal would
    // end the test process.
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    // Lowering just the soft limit lets the test raise it again without privileges. Of the 8192
    // bytes at most 1024 fit, so some content is already on disk when the error comes.
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto r = write_file_atomic(target, std::string(8192, 'n'));
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    // Limit and handler are restored before the first assertion on the result, which could leave
    // the test early and pass the small limit on to later tests.
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("(écriture)"), std::string::npos) << r.error();
    EXPECT_EQ(read_text(target), "old");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"db.enc"});
}

// Once the rename is done the new file is in place: a folder that cannot be
// synced afterwards is a warning, not a failure a caller would retry.
TEST(WriteFileAtomic, AFolderThatCannotBeSyncedIsOnlyAWarning) {
    // In /tmp, which everyone may cross: the child writes as nobody.
    TempDir dir("/tmp");
    const fs::path folder = dir / "no-read";
    fs::create_directories(folder);
    write_text(folder / "f.txt", "old");
    // Search and write, no read: the rename works, opening the folder does not.
    fs::permissions(folder, fs::perms::owner_write | fs::perms::owner_exec | fs::perms::others_write |
                                fs::perms::others_exec);
    // To reach the file, nobody needs the search bit on this parent folder too. Reading it is not
    // needed, since the path is known.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
    const fs::path err_file = dir / "stderr.txt";
    const std::string err_path = err_file.string();

    // Root reads every folder: the write runs in a child as nobody.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Opened before the change of user, because nobody has no write right in this folder. The
        // descriptor stays usable afterwards.
        const int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(3);
        // The group goes first: once the user id is no longer root, changing the group would be
        // refused. Without root the step is skipped, and the owner's own missing read bit has the
        // same effect.
        if (::geteuid() == 0 && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
            ::_exit(4);
        }
        const auto r = write_file_atomic(folder / "f.txt", "new", fs::perms::owner_read | fs::perms::owner_write |
                                                                      fs::perms::others_read);
        if (!r) std::fprintf(stderr, "%s\n", r.error().c_str());
        // _exit runs no destructors and flushes no stdio, so the child's copy of dir is not torn
        // down under the parent, and the message is flushed by hand.
        std::fflush(stderr);
        ::_exit(r ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The owner gets the read right back before the status is asserted, so the folder can be
    // listed again whatever the outcome.
    fs::permissions(folder, fs::perms::owner_all);
    const std::string err = read_text(err_file);
    ASSERT_TRUE(WIFEXITED(status));
    // Status 1 means the write reported an error; 3 and 4 mean the child failed while setting up.
    EXPECT_EQ(WEXITSTATUS(status), 0) << err;
    EXPECT_EQ(read_text(folder / "f.txt"), "new");
    EXPECT_NE(err.find("synchronisation du dossier impossible"), std::string::npos) << err;
}

TEST(WriteFileAtomic, FailedSyncOfTheNewContentKeepsTheOldFile) {
    TempDir dir;
    const auto target = dir / "settings.json";
    write_text(target, "old");
    // The first sync is the temp file's; nothing may be renamed before it holds.
    const auto r = base::detail::write_file_atomic(target, "new", fs::perms::owner_read | fs::perms::owner_write,
                                                   [](int) {
                                                       // Takes the place of the sync call and fails the way
                                                       // fsync does, with -1 and errno set, so no faulty
                                                       // disk is needed.
                                                       errno = EIO;
                                                       return -1;
                                                   });
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("(synchronisation)"), std::string::npos) << r.error();
    EXPECT_EQ(read_text(target), "old");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(WriteFileAtomic, BareFileNameGoesToTheCurrentFolder) {
    TempDir dir;
    const auto old_cwd = fs::current_path();
    // A bare name has an empty parent path, which has to be taken as the current folder both for
    // the temp file and for the folder sync.
    fs::current_path(dir.path());
    const auto r = write_file_atomic("plain.txt", "ici");
    // The working directory belongs to the whole process, so it is put back before an assertion
    // can return and before dir is destroyed.
    fs::current_path(old_cwd);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(read_text(dir / "plain.txt"), "ici");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"plain.txt"});
}

}  // namespace
}  // namespace tolvaranix::base
