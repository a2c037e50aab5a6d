/*
 * Pins down the rules for the data folder: where it falls by default, how a chosen folder or drive
 * is rewritten, which mounts count as drives, and what gets created on disk. Several tests run a
 * table of inputs through the function and compare text, while the mount and folder tests work
 * inside a temporary directory. Expectations that depend on the account take their home folder
 * from the passwd entry. The two normalizing tests and the JSON test share one fixed drive list,
 * so the machine's own mounts don't affect them.
 */
#include "lib/data_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/settings_env.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::lib {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::TempDir;

// Reads the home folder from the account database, not from HOME, which the tests change. A
// missing entry or a null pw_dir gives an empty string, because building a std::string from a null
// pointer is undefined.
std::string passwd_home_text() {
    const passwd* pw = getpwuid(getuid());
    return pw && pw->pw_dir ? pw->pw_dir : "";
}

TEST(AppRoot, FollowsXdgDataHomeThenHome) {
    // nullopt means the variable is unset and "" means it is set but empty. The table needs both,
    // as the two states take separate paths through the environment lookup even where the result
    // is the same.
    struct Case {
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::string root;
    };
    const std::string pw = passwd_home_text();
    const Case cases[] = {
        {"/srv/data", "/home/ana", "/srv/data/Tolvaranix"},
        {"/srv/data/", "/home/ana", "/srv/data/Tolvaranix"},
        {std::nullopt, "/home/ana", "/home/ana/.local/share/Tolvaranix"},
        {"", "/home/ana", "/home/ana/.local/share/Tolvaranix"},
        // A relative XDG_DATA_HOME is not a data home.
        {"relative/share", "/home/ana", "/home/ana/.local/share/Tolvaranix"},
        {std::nullopt, std::nullopt, pw + "/.local/share/Tolvaranix"},
        {std::nullopt, "", pw + "/.local/share/Tolvaranix"},
    };
    for (const auto& c : cases) {
        EnvGuard env;
        // Both variables are set or unset in each row, so no result depends on the shell that
        // started the tests or on the row before.
        c.xdg ? env.set("XDG_DATA_HOME", *c.xdg) : env.unset("XDG_DATA_HOME");
        c.home ? env.set("HOME", *c.home) : env.unset("HOME");
        EXPECT_EQ(app_root_dir().string(), c.root) << c.xdg.value_or("<unset>");
        EXPECT_EQ(app_root().string(), c.root);
        // The settings file and the models folder must hang off the same root: with XDG_DATA_HOME
        // at /srv/data/ the trailing slash is absorbed and the file is
        // /srv/data/Tolvaranix/settings.json, with one separator at each join.
        EXPECT_EQ(settings_path().string(), c.root + "/settings.json");
        EXPECT_EQ(default_data_dir_text(), c.root);
        EXPECT_EQ(default_settings_models_dir(), c.root + "/models");
    }
}

TEST(AppRoot, CreatesNothing) {
    TempDir tmp;
    EnvGuard env;
    // Points the root inside the empty temporary folder, so a directory made while computing a
    // path would show up in the is_empty check.
    env.set("XDG_DATA_HOME", tmp.path().string());
    (void)app_root_dir();
    (void)settings_path();
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// An empty HOME differs here from the app root: it gives a relative path, while the app root falls
// back to the passwd entry. The byte 0xFF never occurs in UTF-8, so a HOME holding it is passed
// over for the passwd entry too.
TEST(DefaultModelsDir, FollowsHome) {
    const std::string pw = passwd_home_text();
    struct Case {
        std::optional<std::string> home;
        std::string dir;
    };
    const Case cases[] = {
        {"/home/ana", "/home/ana/.ollama/models"},
        // Set but empty: the server's relative default under the current folder.
        {"", ".ollama/models"},
        {std::nullopt, pw + "/.ollama/models"},
        {"/home/\xff", pw + "/.ollama/models"},
    };
    for (const auto& c : cases) {
        EnvGuard env;
        c.home ? env.set("HOME", *c.home) : env.unset("HOME");
        EXPECT_EQ(default_models_dir().string(), c.dir);
    }
}

// The root drive is a prefix of every absolute path, so a function that matched drives by prefix
// instead of by whole path would go wrong with this list.
const std::vector<WindowsDrive> two_drives = {{"/", "Disque /"}, {"/mnt/usb", "Disque /mnt/usb"}};

// Only a path that equals a drive root, trailing separators aside, gets the extra folder.
// "/mnt/usb/" matches and becomes "/mnt/usb/Tolvaranix-Host"; "/mnt/usbkey" merely starts with the
// same letters and stays, as does "/mnt", which is above a drive but is not one.
TEST(NormalizeDataDir, DriveRootsGetTheirOwnSubFolder) {
    struct Case {
        std::string chosen;
        std::string stored;
    };
    const Case cases[] = {
        {"/", "/Tolvaranix-Host"},
        {"///", "///Tolvaranix-Host"},
        {"/mnt/usb", "/mnt/usb/Tolvaranix-Host"},
        {"/mnt/usb/", "/mnt/usb/Tolvaranix-Host"},
        // Extra separators stay, as chosen.
        {"/mnt/usb//", "/mnt/usb//Tolvaranix-Host"},
        {"/mnt/usb/Tolvaranix", "/mnt/usb/Tolvaranix"},
        {"/mnt/usb/Data/", "/mnt/usb/Data/"},
        {"/mnt/usbkey", "/mnt/usbkey"},
        {"/mnt", "/mnt"},
        {"relative/dir", "relative/dir"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_data_dir(c.chosen, two_drives).string(), c.stored) << c.chosen;
    }
}

// Trimming comes first and covers tabs and the no-break space U+00A0. What is left takes the
// listed spelling if it is a drive, so "/mnt/usb//" becomes "/mnt/usb"; another folder keeps its
// trailing slash, as "/mnt/usb/Projets/" does.
TEST(NormalizeDriveRoot, TrimsAndGivesTheDriveItsOwnForm) {
    struct Case {
        std::string given;
        std::string root;
    };
    const Case cases[] = {
        {"  /mnt/usb  ", "/mnt/usb"},
        {"\t/mnt/usb//\u00a0", "/mnt/usb"},
        {" / ", "/"},
        {"//", "/"},
        {"/mnt/usb/Projets/", "/mnt/usb/Projets/"},
        {" /home/ana/ ", "/home/ana/"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_drive_root(c.given, two_drives), c.root) << c.given;
    }
}

TEST(Drives, RealFileSystemsOfTheMountTable) {
    // Before the lone "-" a row may carry no optional field, one (shared:5) or two (shared:9
    // master:2), so the type must be found from the dash and not by counting columns. The table
    // writes a space in a mount point as the octal escape \040.
    const std::string mountinfo =
        "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
        "22 27 0:21 / /sys rw,relatime - sysfs sysfs rw\n"
        "23 27 0:6 / /dev rw,relatime - devtmpfs devtmpfs rw,size=1k\n"
        "25 23 0:23 / /dev/shm rw,relatime - tmpfs tmpfs rw\n"
        "40 27 8:17 / /srv/backup rw,relatime shared:5 - xfs /dev/sdb1 rw\n"
        "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard\n"
        "31 22 0:28 / /sys/fs/cgroup rw,relatime - cgroup2 cgroup2 rw\n"
        "33 27 0:30 / /tmp rw - tmpfs tmpfs rw\n"
        "50 27 8:33 / /media/ana/Cl\xc3\xa9\\040USB rw,nosuid shared:9 master:2 - vfat /dev/sdc1 "
        "rw\n"
        "51 27 0:40 / /mnt/nas rw - nfs4 nas:/export rw\n"
        "52 27 8:17 /sub /srv/backup rw - xfs /dev/sdb1 rw\n"
        "53 27 7:1 / /snap/core/123 ro - squashfs /dev/loop1 ro\n"
        "54 27 8:18 / /dev/disk-by-mistake rw - ext4 /dev/sdb2 rw\n"
        "garbage line\n"
        "\n";
    // Sorted by path, although the table has /srv/backup before /. That mount point appears twice
    // in the table and once here, and the ext4 row under /dev is left out because of its place,
    // not its type.
    const std::vector<WindowsDrive> expected = {
        {"/", "Disque /"},
        {"/media/ana/Cl\xc3\xa9 USB", "Disque /media/ana/Cl\xc3\xa9 USB"},
        {"/mnt/nas", "Disque /mnt/nas"},
        {"/srv/backup", "Disque /srv/backup"},
    };
    EXPECT_EQ(drives_from_mountinfo(mountinfo), expected);
    EXPECT_TRUE(drives_from_mountinfo("").empty());
}

TEST(Drives, OnlyFoldersThatAnswerAreListed) {
    TempDir tmp;
    fs::create_directories(tmp / "present");
    const std::string present = (tmp / "present").string();
    const std::string gone = (tmp / "gone").string();
    // The missing folder comes first, so the reader has to go past it to reach the one that
    // exists.
    testing::write_text(tmp / "mountinfo", "1 0 8:1 / " + gone + " rw - ext4 /dev/sda1 rw\n" +
                                               "2 0 8:2 / " + present +
                                               " rw - ext4 /dev/sda2 rw\n");
    const std::vector<WindowsDrive> expected = {{present, "Disque " + present}};
    EXPECT_EQ(collect_windows_drives(tmp / "mountinfo"), expected);
    // The plain table, for saves: no mount is looked at.
    EXPECT_EQ(mounted_drives(tmp / "mountinfo").size(), 2u);
    // A table that can't be opened gives an empty list, the same answer as an empty table.
    EXPECT_TRUE(mounted_drives(tmp / "no-such-table").empty());
    EXPECT_TRUE(collect_windows_drives(tmp / "no-such-table").empty());

    // This machine's own table has at least the root file system.
    const auto real = collect_windows_drives();
    // Must stop the test when the list is empty, since front() on an empty vector is undefined.
    ASSERT_FALSE(real.empty());
    EXPECT_EQ(real.front(), (WindowsDrive{"/", "Disque /"}));
}

TEST(Drives, WrittenAsCompactJson) {
    EXPECT_EQ(write_windows_drives(two_drives),
              R"([{"path":"/","label":"Disque /"},{"path":"/mnt/usb","label":"Disque /mnt/usb"}])");
    EXPECT_EQ(write_windows_drives({}), "[]");
}

TEST(DataLayout, JoinsEachNameOnce) {
    const HostDataLayout expected{"/e/Data", "/e/Data/models", "/e/Data/context",
                                  "/e/Data/creatives", "/e/Data/activity"};
    EXPECT_EQ(build_data_layout("/e/Data"), expected);
    // Only data_dir changes: the folder's own text keeps the slash as given, while the four paths
    // under it come out as they do without it, with no "//".
    HostDataLayout trailing = expected;
    trailing.data_dir = "/e/Data/";
    EXPECT_EQ(build_data_layout("/e/Data/"), trailing);
    EXPECT_EQ(write_host_data_layout(expected),
              R"({"dataDir":"/e/Data","modelsDir":"/e/Data/models","contextDir":"/e/Data/context",)"
              R"("creativesDir":"/e/Data/creatives","activityDir":"/e/Data/activity"})");
}

TEST(DataLayout, TextOfANonUtf8PathIsReplaced) {
    EXPECT_EQ(path_text("/data/\xff"
                        "x"),
              "/data/\uFFFDx");
    // 0xC3 opens a two-byte UTF-8 sequence that never ends here, so it becomes one U+FFFD and the
    // name joined after it stays intact.
    EXPECT_EQ(build_data_layout("/d\xc3").models_dir, "/d\uFFFD/models");
    // U+FFFD is written as EF BF BD, so a C3 byte found in the JSON could only be the raw one from
    // the path.
    EXPECT_EQ(write_host_data_layout(build_data_layout("/d\xc3")).find('\xc3'), std::string::npos);
}

TEST(EnsureDataLayout, CreatesTheTree) {
    TempDir tmp;
    // Neither "a" nor "b" exists yet, so the missing parents must be made as well. "cache" is
    // checked below although the layout's JSON has no key for it.
    const fs::path folder = tmp / "a" / "b" / "Data";
    ASSERT_TRUE(ensure_data_layout(folder).has_value());
    for (const char* name : {"models", "context", "creatives", "activity", "cache"}) {
        EXPECT_TRUE(fs::is_directory(folder / name)) << name;
    }
    // A second time is not an error.
    EXPECT_TRUE(ensure_data_layout(folder).has_value());
}

TEST(EnsureDataLayout, StopsAtTheFirstFolderItCannotMakeAndSaysWhichAndWhy) {
    TempDir tmp;
    testing::write_text(tmp / "Data" / "models", "a file in the way");
    testing::write_text(tmp / "plain", "x");
    // 300 bytes is over the 255 that usual Linux file systems allow for one name, so the system
    // call itself fails while no file blocks the path.
    const std::string long_name(300, 'n');
    struct Case {
        fs::path folder;
        std::string text;
    };
    const Case cases[] = {
        // A file where a folder of the tree goes.
        {tmp / "Data",
         "Dossier de données : impossible de créer " + (tmp / "Data" / "models").string() + " (ce n'est pas un dossier)"},
        // A file above the folder, right above it or further up.
        {tmp / "plain" / "Data", "Dossier de données : impossible de créer " + (tmp / "plain" / "Data").string() + " (" +
                                     (tmp / "plain").string() + " n'est pas un dossier)"},
        {tmp / "plain" / "a" / "Data", "Dossier de données : impossible de créer " +
                                           (tmp / "plain" / "a" / "Data").string() + " (" + (tmp / "plain").string() +
                                           " n'est pas un dossier)"},
        // Nothing in the way: the system's reason.
        {tmp / long_name, "Dossier de données : impossible de créer " + (tmp / long_name).string() +
                              " (nom de fichier trop long)"},
    };
    for (const Case& c : cases) {
        auto result = ensure_data_layout(c.folder);
        // error() may only be read on a failed result, so a success has to end the test here.
        ASSERT_FALSE(result.has_value()) << c.folder;
        EXPECT_EQ(result.error(), c.text);
    }
    // Folders made before the failure stay; none after it is made.
    EXPECT_TRUE(fs::is_directory(tmp / "Data"));
    // "context" comes after "models" in the creation order, so its absence shows that work stopped
    // at the blocked folder.
    EXPECT_FALSE(fs::exists(tmp / "Data" / "context"));
}

}  // namespace
}  // namespace tolvaranix::lib
