/*
 * Checks how a text file is rewritten through a descriptor of its folder: what survives of the old
 * file, what is reported as lost, and what remains in the folder. A file with one name is replaced
 * by a rename and gets a new inode, while a file with several links is written in place, so the
 * tests compare inode numbers to tell the two apart. A successful rewrite returns a note, empty
 * when everything was kept. The ownership tests need root and are skipped without it, and the full
 * disk test runs in a child process with mounts of its own.
 */
#include "agent/text_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "support/private_mounts.hpp"
#include "support/rerun_in_child.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged_thread.hpp"

namespace tolvaranix::agent {
namespace {

namespace fs = std::filesystem;
using tolvaranix::testing::read_text;
using tolvaranix::testing::write_text;

// The value of the extended attribute `name` of `file`, nothing when absent.
std::optional<std::string> xattr_of(const fs::path& file, const std::string& name) {
    // A size of 0 asks for the length alone, and the second call must then return that same
    // length. An attribute with an empty value gives an empty string, while any failure gives
    // nothing.
    const ssize_t size = ::getxattr(file.c_str(), name.c_str(), nullptr, 0);
    if (size < 0) return std::nullopt;
    std::string value(static_cast<std::size_t>(size), '\0');
    if (::getxattr(file.c_str(), name.c_str(), value.data(), value.size()) != size) return std::nullopt;
    return value;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted for comparison. Hidden files are
    // included, which lets a forgotten temp file show up.
    std::sort(names.begin(), names.end());
    return names;
}

class TextFileTest : public ::testing::Test {
protected:
    TextFileTest() {
        // User attributes need a file system that keeps them: the temp
        // folder's, else one in the build tree.
        write_text(tmp / "probe", "x");
        if (::setxattr((tmp / "probe").c_str(), "user.probe", "1", 1, 0) == 0) {
            folder = tmp / "files";
        } else {
            // The process id keeps test processes that run at the same time out of each other's
            // folder.
            own_folder = fs::path(TLX_BINARY_DIR) / "tests" / ("text-file-" + std::to_string(::getpid()));
            folder = *own_folder;
        }
        // A run that ended before its destructor can leave this folder behind, and its files would
        // upset the checks on folder contents.
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    ~TextFileTest() override {
        if (own_folder) fs::remove_all(*own_folder);
    }

    Result<std::string> rewrite(const std::string& name, const std::string& text) {
        // O_PATH gives a descriptor that serves as a base for the calls ending in "at" but cannot
        // itself be used to list the folder.
        base::UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        // EXPECT is used because ASSERT returns without a value, which a function with a result
        // does not allow.
        EXPECT_GE(dir.get(), 0) << std::strerror(errno);
        return replace_text_file_at(dir.get(), name, folder / name, text);
    }

    static struct stat stat_of(const fs::path& file) {
        struct stat st {};
        // lstat looks at a symbolic link itself, not at the file it leads to.
        EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file;
        return st;
    }

    tolvaranix::testing::TempDir tmp;
    std::optional<fs::path> own_folder;
    fs::path folder;
};

TEST_F(TextFileTest, ARewriteKeepsTheOwnerGroupModeAndAttributes) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root, as the tests run";
    const fs::path file = folder / "shared.txt";
    write_text(file, "ancien texte\n");
    ASSERT_EQ(::chown(file.c_str(), 4321, 8765), 0) << std::strerror(errno);
    // The mode is set after the owner because a change of owner may clear the set-group-ID bit,
    // the leading 2 of 02664.
    ASSERT_EQ(::chmod(file.c_str(), 02664), 0);
    const std::string large(3000, 'v');  // ext4 keeps a value up to a block
    ASSERT_EQ(::setxattr(file.c_str(), "user.origin", "atelier", 7, 0), 0) << std::strerror(errno);
    ASSERT_EQ(::setxattr(file.c_str(), "user.large", large.data(), large.size(), 0), 0);
    const ino_t before = stat_of(file).st_ino;

    auto note = rewrite("shared.txt", "nouveau texte\n");
    ASSERT_TRUE(note) << note.error();
    EXPECT_EQ(*note, "") << "everything was kept";
    EXPECT_EQ(read_text(file), "nouveau texte\n");
    const struct stat st = stat_of(file);
    EXPECT_NE(st.st_ino, before) << "a file of one name is replaced by a rename";
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);
    // The mask 07777 leaves out the file type but keeps the special bits, so a lost set-group-ID
    // bit would be noticed.
    EXPECT_EQ(st.st_mode & 07777, 02664u);
    EXPECT_EQ(xattr_of(file, "user.origin"), "atelier");
    // Compared as a boolean, so a failure does not print 3000 characters.
    EXPECT_TRUE(xattr_of(file, "user.large") == large) << "the large attribute";
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"shared.txt"});
}

TEST_F(TextFileTest, WhatTheHostMayNotKeepIsTold) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root, as the tests run";
    // Without capabilities the host may give its new file only a group it is
    // in (root's 0 here), never another owner.
    struct Case {
        uid_t uid;
        gid_t gid;
        std::string lost;
    };
    // In the second case the file already has the host's group 0, so the owner alone is lost and
    // the note must not mention the group.
    const std::vector<Case> cases{
        {4321, 8765, "propriétaire (uid 4321), groupe (gid 8765)"},
        {4321, 0, "propriétaire (uid 4321)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lost);
        const fs::path file = folder / "f.txt";
        write_text(file, "a\n");
        ASSERT_EQ(::chown(file.c_str(), c.uid, c.gid), 0);
        // Without capabilities even root is held to the permission bits of another user's file,
        // and 0666 lets it read this one. The same mode is expected afterwards, though a usual
        // umask of 022 would have left a new file with 0644.
        ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
        Result<std::string> note;
        tolvaranix::testing::run_unprivileged([&] { note = rewrite("f.txt", "b\n"); });
        ASSERT_TRUE(note) << note.error();
        EXPECT_EQ(*note, "Fichier " + file.string() + " réécrit, sans conserver : " + c.lost + ".");
        EXPECT_EQ(read_text(file), "b\n");
        EXPECT_EQ(stat_of(file).st_gid, 0u) << "the host's own group where it could not keep another";
        EXPECT_EQ(stat_of(file).st_mode & 07777, 0666u);
    }
}

TEST_F(TextFileTest, AFileWithSeveralLinksIsWrittenInPlace) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root, as the tests run";
    const fs::path file = folder / "a.txt";
    write_text(file, "un\ndeux\n");
    ASSERT_EQ(::link(file.c_str(), (folder / "twin.txt").c_str()), 0);
    ASSERT_EQ(::chown(file.c_str(), 4321, 8765), 0);
    ASSERT_EQ(::setxattr(file.c_str(), "user.origin", "atelier", 7, 0), 0);
    const ino_t inode = stat_of(file).st_ino;

    // The first text is longer than the old one and the second shorter, so a rewrite that did not
    // cut the file to its new length would leave the end of the first text behind.
    for (const std::string text : {"un\ndeux\ntrois et plus encore\n", "1\n"}) {
        auto note = rewrite("a.txt", text);
        ASSERT_TRUE(note) << note.error();
        EXPECT_EQ(*note, "");
        EXPECT_EQ(read_text(file), text);
        EXPECT_EQ(read_text(folder / "twin.txt"), text) << "both names read the new text";
        const struct stat st = stat_of(file);
        // The same inode with two links shows that nothing was renamed over a.txt, which would
        // have left twin.txt with the old text.
        EXPECT_EQ(st.st_ino, inode);
        EXPECT_EQ(st.st_nlink, 2u);
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(xattr_of(folder / "twin.txt", "user.origin"), "atelier");
    }
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"a.txt", "twin.txt"}));
}

// Written in place, a file of several links could be left half written by a
// full disk: it is left as it was instead, under both names.
TEST(TextFileFullDisk, AFileOfSeveralLinksIsLeftWholeWhenTheDiskIsFull) {
    // The parent process starts this same test again in a child and stops here; the rest runs in
    // the child, so the private mounts do not affect other tests.
    if (!tolvaranix::testing::in_child()) {
        tolvaranix::testing::expect_child_passes();
        return;
    }
    if (auto why = tolvaranix::testing::enter_private_mounts()) GTEST_SKIP() << *why;
    tolvaranix::testing::TempDir tmp;
    // The disk holds 1 MiB. The file and its second name are created before it is filled, since
    // nothing would fit afterwards.
    tolvaranix::testing::PrivateTmpfs disk(tmp / "disk", 1 << 20);
    ASSERT_TRUE(disk.mounted());
    const fs::path folder = disk.path();
    write_text(folder / "a.txt", "ancien\n");
    ASSERT_EQ(::link((folder / "a.txt").c_str(), (folder / "twin.txt").c_str()), 0);
    {
        base::UniqueFd filler(::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_GE(filler.get(), 0);
        const std::string block(4096, 'f');
        // A partial write also returns a positive count, so the loop ends just when a write fails.
        // Closing the descriptor at the end of the block frees no space, because the filler file
        // stays.
        while (::write(filler.get(), block.data(), block.size()) > 0) {
        }
        ASSERT_EQ(errno, ENOSPC);
    }

    base::UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const auto written = replace_text_file_at(dir.get(), "a.txt", folder / "a.txt", std::string(256 << 10, 'n'));
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().is(ErrorKind::disk_full)) << written.error();
    // rfind with position 0 tests for a prefix: the start of the message is fixed, and the
    // system's reason after it may vary.
    EXPECT_EQ(written.error().text().rfind("Écriture impossible : " + (folder / "a.txt").string() + " : ", 0), 0u)
        << written.error();
    for (const char* name : {"a.txt", "twin.txt"}) {
        const std::string text = read_text(folder / name);
        EXPECT_TRUE(text == "ancien\n") << name << " : " << text.size() << " octets";
    }
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"a.txt", "filler", "twin.txt"}));
}

TEST(RewriteTempName, OnlyOurExactPattern) {
    // In the last name the part between the first dot and ".tmp-" is ".tmp", which is odd but not
    // empty, so it matches.
    for (const std::string name : {".a.md.tmp-0123456789abcdef", ".x.tmp-ffffffffffffffff", "..tmp.tmp-0000000000000000"})
        EXPECT_TRUE(is_rewrite_temp_name(name)) << name;
    // The refused names include 15 and 17 digits, capital digits, the letter g and a suffix.
    // "..tmp-0123456789abcdef" fails because nothing stands between its first dot and ".tmp-".
    for (const std::string name :
         {"a.md.tmp-0123456789abcdef", ".a.md.tmp-0123456789abcde", ".a.md.tmp-0123456789abcdef0",
          ".a.md.tmp-0123456789ABCDEF", ".a.md.tmp-0123456789abcdeg", ".a.md.tmp-0123456789abcdef.bak",
          "..tmp-0123456789abcdef", ".a.md.tmp0123456789abcdef", ".a.md-tmp-0123456789abcdef", ""})
        EXPECT_FALSE(is_rewrite_temp_name(name)) << name;
}

TEST_F(TextFileTest, AWriteRemovesOnlyOurStaleTempFiles) {
    write_text(folder / "big.txt", "texte\n");
    const std::string stale = ".big.txt.tmp-0123456789abcdef";
    const std::string fresh = ".big.txt.tmp-fedcba9876543210";
    const std::vector<std::string> near{".big.txt.tmp-0123456789abcde", ".big.txt.tmp-0123456789abcdef.bak",
                                        "big.txt.tmp-0123456789abcdef", ".big.txt.tmp-0123456789ABCDEF",
                                        ".big.txt.tmp-0123456789abcdeg"};
    for (const auto& name : near) write_text(folder / name, "à l'utilisateur");
    write_text(folder / stale, "reste d'une écriture interrompue");
    // This folder and the link below match the pattern by name and are made old as well, so their
    // kind alone must save them from removal.
    fs::create_directory(folder / ".dir.tmp-0123456789abcdef");
    fs::create_symlink("big.txt", folder / ".link.tmp-0123456789abcdef");
    write_text(tmp / "other" / stale, "un autre dossier");
    // Written before this program started, links themselves included, except the fresh one.
    const auto make_old = [](const fs::path& p) {
        // Both times go back 3600 seconds. AT_SYMLINK_NOFOLLOW dates the link itself; without it
        // big.txt would be dated and the link would stay new.
        struct timespec times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
    };
    for (const auto& name : near) make_old(folder / name);
    for (const auto& name : {stale, std::string(".dir.tmp-0123456789abcdef"), std::string(".link.tmp-0123456789abcdef")})
        make_old(folder / name);
    make_old(tmp / "other" / stale);
    // Created last and not made old: its name fits the pattern, but its time is later than the
    // start of this program, so it may belong to a write still under way.
    write_text(folder / fresh, "une écriture en cours");

    auto note = rewrite("big.txt", "nouveau\n");
    ASSERT_TRUE(note) << note.error();
    EXPECT_EQ(read_text(folder / "big.txt"), "nouveau\n");
    std::vector<std::string> want = near;
    // The stale name is the one left out of this list; the folder, the link and the fresh file are
    // expected to remain.
    want.insert(want.end(), {"big.txt", fresh, ".dir.tmp-0123456789abcdef", ".link.tmp-0123456789abcdef"});
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names_in(folder), want) << "only the stale temp file of ours is gone";
    for (const auto& name : near) EXPECT_EQ(read_text(folder / name), "à l'utilisateur");
    EXPECT_TRUE(fs::exists(tmp / "other" / stale)) << "another folder is left to its own next write";
}

}  // namespace
}  // namespace tolvaranix::agent
