// Folders that no walk of a linked source enters, whatever link leads there:
// the host's data folder, the user's ~/.ssh and ~/.gnupg, /proc, /sys, /dev,
// and every mount of a kernel file system (proc, sysfs, devtmpfs, cgroup, …)
// wherever it is mounted. A folder is known by its device and inode, so a
// bind mount or a symlink of an excluded folder is excluded too.
//
// Built once per collection from the disk and the mount table; immutable
// afterwards and safe to share between threads.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

namespace tolvaranix::sync {

struct FolderId {
    dev_t dev = 0;
    ino_t ino = 0;

    auto operator<=>(const FolderId&) const = default;
};

inline FolderId folder_id(const struct stat& st) { return {st.st_dev, st.st_ino}; }

class ScanExclusions {
  public:
    // Excludes nothing.
    ScanExclusions() = default;

    // The host's set: `data_dir` and the app root, ".ssh" and ".gnupg" of $HOME and of the
    // account's home, /proc, /sys, /dev and the kernel mounts of
    // /proc/self/mountinfo. Folders that do not exist are left out.
    static ScanExclusions for_host(const std::filesystem::path& data_dir);

    // `folders` (those that exist) and the kernel mounts listed in a
    // mountinfo text.
    static ScanExclusions from(std::span<const std::filesystem::path> folders, std::string_view mountinfo);

    // The entry (metadata read following links) is an excluded folder or
    // lies on a kernel file system.
    bool excludes(const struct stat& st) const;

    // The path, resolved, or any folder above it is excluded. A path that
    // cannot be resolved is not.
    bool excludes_path(const std::filesystem::path& path) const;

  private:
    std::vector<FolderId> folders_;
    std::vector<dev_t> devices_;
};

// Whether `folder` is a mount point of the file system table that nothing is
// mounted on now (an external disk unplugged, a share down): what it shows is
// the folder beneath, not the files its link was made for. The second form
// reads /etc/fstab and /proc/self/mountinfo; tables that cannot be read name
// no such folder.
bool is_absent_mount(const std::filesystem::path& folder, std::string_view fstab, std::string_view mountinfo);
bool is_absent_mount(const std::filesystem::path& folder);

// Whether a mountinfo file system type is a kernel one (proc, sysfs,
// devtmpfs, cgroup, …), never a store of user files.
bool is_kernel_fs_type(std::string_view type);

}  // namespace tolvaranix::sync
