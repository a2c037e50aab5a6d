/*
 * Builds the set of folders and devices a walk must stay out of, and tells an unmounted disk's
 * folder from a mounted one. Named folders become device and inode pairs and kernel mounts become
 * device numbers, so later checks compare identities instead of path text. The host's set is
 * gathered first and then goes through the same builder as any other list. The mount point test is
 * separate: it compares normalized paths from two tables and uses none of that set.
 */
#include "context/sync/scan_exclusions.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <string>

#include "base/fs.hpp"
#include "lib/data_dir.hpp"
#include "lib/mountinfo.hpp"

namespace tolvaranix::sync {

namespace fs = std::filesystem;

namespace {

// Names are matched whole, so "tmpfs" is not a kernel type here. The array size must equal the
// number of names: a larger one would add empty entries, and an empty type would then match.
constexpr std::array<std::string_view, 25> kernel_fs_types = {
    "autofs",  "binfmt_misc", "bpf",       "cgroup",  "cgroup2", "configfs",   "cpuset",
    "debugfs", "devpts",      "devtmpfs",  "efivarfs", "fusectl", "hugetlbfs", "mqueue",
    "nfsd",    "nsfs",        "pipefs",    "proc",    "pstore",  "rpc_pipefs", "securityfs",
    "selinuxfs", "sockfs",    "sysfs",     "tracefs",
};

constexpr std::array<std::string_view, 3> system_folders = {"/proc", "/sys", "/dev"};

// Devices of the kernel mounts of a mountinfo text.
std::vector<dev_t> kernel_devices(std::string_view mountinfo) {
    std::vector<dev_t> out;
    for (const lib::MountInfoEntry& mount : lib::parse_mountinfo(mountinfo)) {
        if (!mount.device || !is_kernel_fs_type(mount.fs_type)) continue;
        if (std::find(out.begin(), out.end(), *mount.device) == out.end()) out.push_back(*mount.device);
    }
    return out;
}

}  // namespace

bool is_kernel_fs_type(std::string_view type) {
    return std::find(kernel_fs_types.begin(), kernel_fs_types.end(), type) != kernel_fs_types.end();
}

ScanExclusions ScanExclusions::from(std::span<const fs::path> folders, std::string_view mountinfo) {
    ScanExclusions out;
    for (const fs::path& folder : folders) {
        struct stat st {};
        // stat follows links, so a symlinked ".ssh" is recorded as its target. A folder created
        // after this point is not in the set.
        if (folder.empty() || ::stat(folder.c_str(), &st) != 0) continue;
        const FolderId id = folder_id(st);
        if (std::find(out.folders_.begin(), out.folders_.end(), id) == out.folders_.end()) out.folders_.push_back(id);
    }
    out.devices_ = kernel_devices(mountinfo);
    return out;
}

ScanExclusions ScanExclusions::for_host(const fs::path& data_dir) {
    // The app root keeps settings.json and credentials.json wherever the data folder is.
    std::vector<fs::path> folders = {data_dir, lib::app_root_dir()};
    std::vector<fs::path> homes;
    // $HOME can differ from the account's home, so both count; when they agree, from() drops the
    // duplicates.
    if (const char* home = std::getenv("HOME"); home && home[0] != '\0') homes.emplace_back(home);
    if (auto home = lib::account_home_dir()) homes.push_back(*home);
    for (const fs::path& home : homes) {
        folders.push_back(home / ".ssh");
        folders.push_back(home / ".gnupg");
    }
    for (std::string_view folder : system_folders) folders.emplace_back(folder);
    // Without a readable mount table the named folders still hold.
    auto mountinfo = base::read_file("/proc/self/mountinfo");
    return from(folders, mountinfo ? std::string_view(*mountinfo) : std::string_view());
}

bool ScanExclusions::excludes(const struct stat& st) const {
    // The device test covers files too, while the inode test below is for directories only.
    if (std::find(devices_.begin(), devices_.end(), st.st_dev) != devices_.end()) return true;
    return S_ISDIR(st.st_mode) &&
           std::find(folders_.begin(), folders_.end(), folder_id(st)) != folders_.end();
}

bool ScanExclusions::excludes_path(const fs::path& path) const {
    char resolved[PATH_MAX];
    // Resolving first makes the climb follow the real parents, not those of a symlink.
    if (!::realpath(path.c_str(), resolved)) return false;
    for (fs::path at = resolved;; at = at.parent_path()) {
        struct stat st {};
        if (::stat(at.c_str(), &st) == 0 && excludes(st)) return true;
        // The root is its own parent, which ends the climb after "/" itself has been tested.
        if (at == at.parent_path()) return false;
    }
}

bool is_absent_mount(const fs::path& folder, std::string_view fstab, std::string_view mountinfo) {
    const auto normal = [](const fs::path& path) {
        fs::path p = path.lexically_normal();
        // "/mnt/disk/" has an empty last component, so its parent is "/mnt/disk"; "/" has no
        // relative part and stays whole.
        if (p.has_relative_path() && !p.has_filename()) p = p.parent_path();  // "/mnt/disk/"
        return p;
    };
    const fs::path wanted = normal(folder);
    const auto same = [&](const std::string& point) { return normal(point) == wanted; };
    const auto points = lib::parse_fstab_mount_points(fstab);
    // Only the mount point itself counts: with "/mnt/disk" in fstab, "/mnt/disk/photos" gives
    // false.
    if (std::none_of(points.begin(), points.end(), same)) return false;
    const auto mounts = lib::parse_mountinfo(mountinfo);
    return std::none_of(mounts.begin(), mounts.end(),
                        [&](const lib::MountInfoEntry& m) { return same(m.mount_point); });
}

bool is_absent_mount(const fs::path& folder) {
    auto fstab = base::read_file("/etc/fstab");
    if (!fstab) return false;
    auto mountinfo = base::read_file("/proc/self/mountinfo");
    if (!mountinfo) return false;
    return is_absent_mount(folder, *fstab, *mountinfo);
}

}  // namespace tolvaranix::sync
