#include "context/sync/scan_exclusions.hpp"

#include <pwd.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/fs.hpp"

namespace tolvaranix::sync {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 25> kernel_fs_types = {
    "autofs",  "binfmt_misc", "bpf",       "cgroup",  "cgroup2", "configfs",   "cpuset",
    "debugfs", "devpts",      "devtmpfs",  "efivarfs", "fusectl", "hugetlbfs", "mqueue",
    "nfsd",    "nsfs",        "pipefs",    "proc",    "pstore",  "rpc_pipefs", "securityfs",
    "selinuxfs", "sockfs",    "sysfs",     "tracefs",
};

constexpr std::array<std::string_view, 3> system_folders = {"/proc", "/sys", "/dev"};

std::optional<fs::path> account_home() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
        found->pw_dir[0] == '\0')
        return std::nullopt;
    return fs::path(found->pw_dir);
}

std::optional<unsigned> parse_number(std::string_view text) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Devices of the kernel mounts: "id parent major:minor root mount-point
// options [optional…] - type source super-options".
std::vector<dev_t> kernel_devices(std::string_view mountinfo) {
    std::vector<dev_t> out;
    std::size_t pos = 0;
    while (pos < mountinfo.size()) {
        std::size_t end = mountinfo.find('\n', pos);
        if (end == std::string_view::npos) end = mountinfo.size();
        const std::string_view line = mountinfo.substr(pos, end - pos);
        pos = end + 1;

        std::vector<std::string_view> fields;
        for (std::size_t i = 0; i < line.size();) {
            while (i < line.size() && line[i] == ' ') ++i;
            const std::size_t start = i;
            while (i < line.size() && line[i] != ' ') ++i;
            if (i > start) fields.push_back(line.substr(start, i - start));
        }
        const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
        if (fields.size() < 3 || dash == fields.end() || dash + 1 == fields.end()) continue;
        if (!is_kernel_fs_type(*(dash + 1))) continue;
        const std::string_view numbers = fields[2];
        const std::size_t colon = numbers.find(':');
        if (colon == std::string_view::npos) continue;
        const auto major_number = parse_number(numbers.substr(0, colon));
        const auto minor_number = parse_number(numbers.substr(colon + 1));
        if (!major_number || !minor_number) continue;
        const dev_t dev = makedev(*major_number, *minor_number);
        if (std::find(out.begin(), out.end(), dev) == out.end()) out.push_back(dev);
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
        if (folder.empty() || ::stat(folder.c_str(), &st) != 0) continue;
        const FolderId id = folder_id(st);
        if (std::find(out.folders_.begin(), out.folders_.end(), id) == out.folders_.end()) out.folders_.push_back(id);
    }
    out.devices_ = kernel_devices(mountinfo);
    return out;
}

ScanExclusions ScanExclusions::for_host(const fs::path& data_dir) {
    std::vector<fs::path> folders = {data_dir};
    std::vector<fs::path> homes;
    if (const char* home = std::getenv("HOME"); home && home[0] != '\0') homes.emplace_back(home);
    if (auto home = account_home()) homes.push_back(*home);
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
    if (std::find(devices_.begin(), devices_.end(), st.st_dev) != devices_.end()) return true;
    return S_ISDIR(st.st_mode) &&
           std::find(folders_.begin(), folders_.end(), folder_id(st)) != folders_.end();
}

bool ScanExclusions::excludes_path(const fs::path& path) const {
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return false;
    for (fs::path at = resolved;; at = at.parent_path()) {
        struct stat st {};
        if (::stat(at.c_str(), &st) == 0 && excludes(st)) return true;
        if (at == at.parent_path()) return false;
    }
}

}  // namespace tolvaranix::sync
