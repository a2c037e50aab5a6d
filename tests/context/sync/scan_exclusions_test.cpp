/*
 * Checks which files and folders the indexing walk refuses, and when a mount point of the file
 * system table counts as absent. ScanExclusions is first built from a hand-written mount table,
 * then from the host with HOME set to a temp folder. The walk test gives such exclusions to
 * collect_link_files over a tree of bind mounts, kernel mounts and symlinks, in a child process.
 * It compares the files returned and also the paths the walk asked about, so a folder entered for
 * nothing shows too. The last test passes both tables as text and mounts nothing.
 */
#include "context/sync/scan_exclusions.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "context/sync/collect_files.hpp"
#include "file_kinds_stand_in.hpp"
#include "support/rerun_in_child.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::sync {
namespace {

namespace fs = std::filesystem;
using tolvaranix::testing::TempDir;
using tolvaranix::testing::write_text;

// Filled by hand with a device and a regular-file mode, so the device rule is tried with no file
// on disk behind it.
struct stat file_on(dev_t dev) {
    struct stat st {};
    st.st_dev = dev;
    st.st_mode = S_IFREG | 0644;
    return st;
}

TEST(ScanExclusions, KernelMountsOfTheMountTableByDevice) {
    // The third field is the device as major:minor and the file system type follows the lone dash:
    // the first line gives 0:21 and proc. The fields before the dash vary (shared:5, master:1 or
    // none), so the type has no fixed position from the left. The garbage line and the x:y device
    // must not upset the reading, nor must the missing newline at the end.
    const std::string mountinfo =
        "22 1 0:21 / /proc rw,nosuid shared:5 - proc proc rw\n"
        "36 35 0:30 / /srv/cg rw master:1 - cgroup2 none rw\n"
        "40 1 0:44 / /tmp rw - tmpfs tmpfs rw\n"
        "41 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "garbage line\n"
        "42 1 x:y / /bad rw - proc proc rw";
    // With an empty first argument, the answers below come from the mount table alone.
    const ScanExclusions ex = ScanExclusions::from({}, mountinfo);
    EXPECT_TRUE(ex.excludes(file_on(makedev(0, 21))));
    EXPECT_TRUE(ex.excludes(file_on(makedev(0, 30))));
    EXPECT_FALSE(ex.excludes(file_on(makedev(0, 44)))) << "tmpfs holds user files";
    EXPECT_FALSE(ex.excludes(file_on(makedev(8, 1))));
    EXPECT_TRUE(is_kernel_fs_type("sysfs"));
    EXPECT_TRUE(is_kernel_fs_type("devtmpfs"));
    EXPECT_FALSE(is_kernel_fs_type("ext4"));
}

TEST(ScanExclusions, HostFoldersAndEverythingBelowThem) {
    TempDir tmp;
    const fs::path data = tmp / "data";
    const fs::path home = tmp / "home";
    write_text(data / "context" / "kb" / "f.txt", "x");
    write_text(home / ".ssh" / "id_ed25519", "x");
    write_text(home / ".gnupg" / "pubring.kbx", "x");
    write_text(tmp / "libre" / "note.txt", "x");
    // A second way into .ssh whose own path shows nothing of it: libre/cles/id_ed25519 has to be
    // refused for where the link leads.
    fs::create_directory_symlink(home / ".ssh", tmp / "libre" / "cles");

    // The value is copied because setenv may invalidate the pointer getenv gave. An unset HOME is
    // kept as nullopt, apart from an empty one, so that it ends up unset again.
    const char* old_home = std::getenv("HOME");
    const std::optional<std::string> saved = old_home ? std::optional<std::string>(old_home) : std::nullopt;
    ::setenv("HOME", home.c_str(), 1);
    // HOME points to the temp folder during this call only, so the answers below must rest on what
    // the object took in here.
    const ScanExclusions ex = ScanExclusions::for_host(data);
    if (saved) ::setenv("HOME", saved->c_str(), 1);
    else ::unsetenv("HOME");

    for (const fs::path& p : {data, data / "context" / "kb" / "f.txt", home / ".ssh" / "id_ed25519",
                              home / ".gnupg", tmp / "libre" / "cles" / "id_ed25519", fs::path("/proc/self/environ"),
                              fs::path("/sys/kernel"), fs::path("/dev/null")})
        EXPECT_TRUE(ex.excludes_path(p)) << p;
    // The home folder stays open although two folders in it are closed, and a path that does not
    // exist is not excluded.
    for (const fs::path& p : {tmp / "libre" / "note.txt", home, tmp / "absent"}) EXPECT_FALSE(ex.excludes_path(p)) << p;
}

// Mounts made for one test in its private mount namespace, detached before
// the temp folder under them is removed.
struct Mounts {
    // In mount order; the destructor goes through it backwards, so a mount made inside another is
    // detached before the one that holds it.
    std::vector<fs::path> points;
    ~Mounts() {
        for (auto it = points.rbegin(); it != points.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    }
    // The target is recorded only once mounted, so the destructor leaves a failed one alone. A
    // failure is reported here with errno, before another call can change it.
    bool mount(const char* source, const fs::path& target, const char* type, unsigned long flags) {
        fs::create_directories(target);
        if (::mount(source, target.c_str(), type, flags, nullptr) != 0) {
            ADD_FAILURE() << "mount " << target << " : " << std::strerror(errno);
            return false;
        }
        points.push_back(target);
        return true;
    }
};

// Recursive and with the "*" extension, so that a file missing from a walk is missing because of
// the exclusions and not of a narrower link.
records::ContextLink link_on(const std::string& type, const fs::path& path) {
    records::ContextLink l;
    l.link_type = type;
    l.path = path.string();
    l.recursive = true;
    l.allowed_extensions = {"*"};
    return l;
}

// Strictly below: dir itself gives false. The '/' test keeps a mere text prefix out: /devices
// starts with /dev, but its character 4 is 'i'. dir must come without a trailing slash.
bool below(const fs::path& p, const fs::path& dir) {
    const std::string s = p.string();
    const std::string d = dir.string();
    return s.size() > d.size() && s.compare(0, d.size(), d) == 0 && s[d.size()] == '/';
}

// A linked folder holding a bind of the data folder, kernel mounts, links to
// every excluded folder and a link loop: the walk lists the two ordinary
// files and never looks inside the rest; links on excluded folders fail.
// Runs in a child with its own mount namespace, so nothing it mounts is seen
// outside.
TEST(CollectFilesExclusions, NeverEntersExcludedFoldersWhateverTheLink) {
    // The child runs this same body and goes past this block, while the parent only judges its
    // exit code. A skipped test also exits with 0, so the output is searched for the skip;
    // otherwise the parent would pass with nothing checked.
    if (!tolvaranix::testing::in_child()) {
        const auto run = tolvaranix::testing::rerun_in_child({});
        EXPECT_EQ(run.exit_code, 0) << run.output;
        if (run.output.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << run.output;
        return;
    }
    if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "pas d'espace de montage privé : " << std::strerror(errno);
    // A new namespace keeps the propagation of the mounts it copies, so a shared one would still
    // carry the mounts below to the outside. Making the whole tree private comes before any other
    // mount.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    Mounts outer;
    // An empty /tmp of our own, so the walk of "/" meets no file that vanishes meanwhile.
    ASSERT_TRUE(outer.mount("tmpfs", "/tmp", "tmpfs", 0));

    TempDir tmp;
    const fs::path data = tmp / "data";
    const fs::path home = tmp / "home";
    const fs::path root = tmp / "lien";
    write_text(data / "secret.txt", "x");
    write_text(data / "context" / "kb" / "doc.txt", "x");
    write_text(home / ".ssh" / "id_rsa.txt", "x");
    write_text(home / ".gnupg" / "key.txt", "x");
    write_text(root / "ok.txt", "x");
    write_text(root / "sub" / "ok2.md", "x");
    ::setenv("HOME", home.c_str(), 1);

    // Declared after tmp, hence destroyed before it: the bind is detached before the temp tree is
    // deleted, and the deletion cannot go through it into the data folder. The outer /tmp goes
    // last.
    Mounts mounts;
    // A bind is no symlink and keeps the device of the data folder, so neither a link test nor the
    // kernel device rule gives it away.
    ASSERT_TRUE(mounts.mount(data.c_str(), root / "bound-data", nullptr, MS_BIND));
    ASSERT_TRUE(mounts.mount("proc", root / "kproc", "proc", 0));
    ASSERT_TRUE(mounts.mount("sysfs", root / "ksys", "sysfs", 0));
    fs::create_directory_symlink(data, root / "data-link");
    fs::create_directory_symlink(data / "context", root / "context-link");
    fs::create_directory_symlink(home / ".ssh", root / "ssh-link");
    fs::create_directory_symlink(home / ".gnupg", root / "gnupg-link");
    for (const char* sys : {"/proc", "/sys", "/dev"})
        fs::create_directory_symlink(sys, root / (std::string("sys-") + (sys + 1)));
    // Two cycles, one at the top and one from below. A walk that followed them would list ok.txt
    // again as loop/ok.txt, then loop/loop/ok.txt, down to the depth limit.
    fs::create_directory_symlink(root, root / "loop");
    fs::create_directory_symlink(root, root / "sub" / "back");
    // Symlinks on single files, whose targets lie in excluded folders: the rule has to hold
    // without any folder being entered.
    fs::create_symlink("/proc/self/environ", root / "environ.txt");
    fs::create_symlink(home / ".ssh" / "id_rsa.txt", root / "key.txt");

    const ScanExclusions exclusions = ScanExclusions::for_host(data);
    testing::RecordingKinds kinds;
    // Both limits are far above what the tree holds, so a short list cannot come from a cap.
    auto files = collect_link_files(link_on("folder", root), {.max_scan_files = 10'000, .max_scan_depth = 40},
                                    kinds.kinds(), exclusions);
    ASSERT_TRUE(files) << files.error();
    std::vector<std::string> relative;
    for (const auto& f : *files) relative.push_back(f.relative_path);
    std::sort(relative.begin(), relative.end());
    EXPECT_EQ(relative, (std::vector<std::string>{"ok.txt", "sub/ok2.md"}));
    // Only the two ordinary folders were listed.
    for (const fs::path& asked : kinds.paths())
        EXPECT_TRUE(asked.parent_path() == root || asked.parent_path() == root / "sub") << asked;

    // The same places as the target of the link itself, reached by real path, bind, symlink or
    // single file. Inside a walk they are passed over in silence; here the call fails and names
    // the path as the link gives it, not as it resolves.
    for (const auto& [type, path] : std::vector<std::pair<std::string, fs::path>>{
             {"folder", data}, {"folder", root / "bound-data"}, {"repo", root / "context-link"},
             {"drive", root / "kproc"}, {"drive", "/proc"}, {"folder", "/sys/kernel"},
             {"file", home / ".ssh" / "id_rsa.txt"}, {"file", root / "key.txt"}}) {
        auto r = collect_link_files(link_on(type, path), {}, kinds.kinds(), exclusions);
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error(), "Chemin exclu de l'indexation : " + path.string());
    }

    // A drive link on "/" lists its top folders and never the kernel ones.
    testing::RecordingKinds drive_kinds;
    auto drive = collect_link_files(link_on("drive", "/"), {.max_scan_files = 100'000, .max_scan_depth = 1},
                                    drive_kinds.kinds(), exclusions);
    ASSERT_TRUE(drive) << drive.error();
    // Asking about /proc itself is allowed, since below is strict; a path inside it would show
    // that the folder was listed.
    for (const fs::path& asked : drive_kinds.paths())
        for (const char* sys : {"/proc", "/sys", "/dev"}) EXPECT_FALSE(below(asked, sys)) << asked;
}

// A mount point of the file system table with nothing mounted on it shows
// the folder beneath, not its disk.
TEST(AbsentMount, AFolderOfTheTableThatNothingIsMountedOn) {
    // In this table \040 stands for a space, so the second entry must match "/media/Disque
    // externe". Tabs as separators, a comment line and a comment after the fields are to be read
    // as well.
    const std::string fstab =
        "# <fs> <mount point> <type> <options>\n"
        "UUID=1234 / ext4 defaults 0 1\n"
        "/dev/sdb1\t/media/Disque\\040externe\tvfat noauto,user 0 0\n"
        "//nas/partage /mnt/nas cifs noauto 0 0 # le NAS\n"
        "/dev/sdc1 /mnt/monte ext4 defaults 0 2\n"
        "tmpfs /tmp tmpfs defaults 0 0\n";
    // The fifth field is the mount point: /, /mnt/monte and /tmp are mounted, which leaves two
    // entries of the table absent.
    const std::string mountinfo =
        "22 1 8:1 / / rw shared:1 - ext4 /dev/sda1 rw\n"
        "30 22 8:33 / /mnt/monte rw shared:9 - ext4 /dev/sdc1 rw\n"
        "31 22 0:40 / /tmp rw shared:10 - tmpfs tmpfs rw\n";
    struct Case {
        const char* folder;
        bool absent;
    };
    for (const Case& c : std::vector<Case>{{"/media/Disque externe", true},
                                           {"/media/Disque externe/", true},
                                           {"/mnt/nas", true},
                                           {"/mnt/monte", false},   // mounted
                                           {"/mnt/nas/Docs", false},  // beneath it: missing, not empty
                                           {"/home/moi/Docs", false},
                                           {"/", false}})
        EXPECT_EQ(is_absent_mount(c.folder, fstab, mountinfo), c.absent) << c.folder;
    // Absence needs an entry in the table: the folder that was absent above is an ordinary one
    // once the table is empty.
    EXPECT_FALSE(is_absent_mount("/mnt/nas", "", mountinfo));
}

}  // namespace
}  // namespace tolvaranix::sync
