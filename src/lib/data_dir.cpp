/*
 * Works out where the host's files go and which mounted file systems count as drives. Paths come
 * from the environment or the passwd entry and are merely computed; ensure_data_layout is the one
 * function that creates folders. Drives start as mount table text: drives_from_mountinfo filters
 * and sorts it, mounted_drives stops there, and collect_windows_drives goes on to probe the mount
 * points. find_drive_root matches a user's text against such a list for both normalize functions.
 */
#include "lib/data_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/errno_text.hpp"
#include "base/nlohmann_json.hpp"

#include "base/fs.hpp"
#include "base/unicode.hpp"
#include "lib/mountinfo.hpp"

namespace tolvaranix::lib {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view app_folder_name = "Tolvaranix";
constexpr std::string_view drive_data_folder = "Tolvaranix-Host";
constexpr std::string_view self_mountinfo = "/proc/self/mountinfo";

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::optional<fs::path> passwd_home() {
    // sysconf gives -1 when the system states no size, hence the fixed fallback.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A user with no entry is not an error for getpwuid_r: it returns 0 and leaves found null, so
    // both are tested.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_dir || found->pw_dir[0] == '\0') {
        return std::nullopt;
    }
    // pw_dir points into buffer; the path copies it before buffer is freed.
    return fs::path(found->pw_dir);
}

std::optional<fs::path> home_dir() {
    if (auto home = env_text("HOME"); home && !home->empty()) return fs::path(*home);
    return passwd_home();
}

std::string_view without_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

// Both sides are compared without trailing slashes, so "/mnt/usb//" finds "/mnt/usb". The root
// drive "/" is stripped to an empty text, which is why an empty input is turned away first: it
// would otherwise match "/".
const WindowsDrive* find_drive_root(std::string_view text, std::span<const WindowsDrive> drives) {
    if (text.empty()) return nullptr;
    const std::string_view bare = without_trailing_slashes(text);
    for (const auto& drive : drives) {
        if (without_trailing_slashes(drive.path) == bare) return &drive;
    }
    return nullptr;
}

// Memory, kernel and control file systems: nothing the user keeps files on.
constexpr std::string_view pseudo_fs_types[] = {
    "autofs",        "binfmt_misc", "bpf",        "cgroup",     "cgroup2",         "configfs",
    "cpuset",        "debugfs",     "devpts",     "devtmpfs",   "efivarfs",        "fusectl",
    "hugetlbfs",     "mqueue",      "nfsd",       "nsfs",       "pipefs",          "proc",
    "pstore",        "ramfs",       "rpc_pipefs", "securityfs", "selinuxfs",       "sockfs",
    "squashfs",      "sysfs",       "tracefs",    "tmpfs",      "fuse.gvfsd-fuse", "fuse.portal",
    "fuse.snapfuse",
};

bool is_pseudo_fs(std::string_view type) {
    return std::find(std::begin(pseudo_fs_types), std::end(pseudo_fs_types), type) !=
           std::end(pseudo_fs_types);
}

// The character after root must be "/", so "/proc/fs" is under "/proc" but "/process" is not.
bool under(std::string_view mount_point, std::string_view root) {
    return mount_point == root ||
           (mount_point.size() > root.size() && mount_point.starts_with(root) &&
            mount_point[root.size()] == '/');
}

}  // namespace

std::optional<fs::path> account_home_dir() { return passwd_home(); }

std::optional<fs::path> local_app_data_dir() {
    // Relative values are ignored, as the XDG rules ask.
    if (auto xdg = env_text("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
        return fs::path(*xdg);
    }
    if (auto home = home_dir()) return *home / ".local" / "share";
    return std::nullopt;
}

// With no home folder at all the root is relative, "./Tolvaranix", and so depends on the working
// directory.
fs::path app_root_dir() { return local_app_data_dir().value_or(fs::path(".")) / app_folder_name; }

fs::path settings_path() { return app_root_dir() / "settings.json"; }

// Once a byte has been replaced, the text no longer names the same file on disk; valid UTF-8 comes
// back byte for byte.
std::string path_text(const fs::path& path) {
    const std::string& raw = path.native();
    if (base::is_valid_utf8(raw)) return raw;
    std::string out;
    for (char32_t c : base::decode_utf8(raw)) base::append_utf8(out, c);
    return out;
}

std::string default_data_dir_text() { return path_text(app_root_dir()); }

std::string default_settings_models_dir() { return path_text(app_root_dir() / "models"); }

// Unlike home_dir, an empty HOME is kept here rather than replaced by the passwd entry. This is
// the model server's store, not the "models" folder under the app root.
fs::path default_models_dir() {
    fs::path base;
    if (auto home = env_text("HOME"); home && base::is_valid_utf8(*home)) {
        // Set but empty leaves a relative ".ollama/models", as the server itself would.
        base = *home;
    } else {
        base = passwd_home().value_or(fs::path("."));
    }
    return base / ".ollama" / "models";
}

// A mount point listed several times, as when one mount covers another, gives one drive.
std::vector<WindowsDrive> drives_from_mountinfo(std::string_view mountinfo) {
    std::vector<WindowsDrive> drives;
    for (MountInfoEntry& mount : parse_mountinfo(mountinfo)) {
        if (is_pseudo_fs(mount.fs_type)) continue;
        std::string mount_point = std::move(mount.mount_point);
        if (mount_point.empty() || mount_point.front() != '/') continue;
        if (under(mount_point, "/proc") || under(mount_point, "/sys") ||
            under(mount_point, "/dev")) {
            continue;
        }
        // Done before the duplicate check, so that paths are compared in the form that is stored
        // and two that become the same text count once.
        if (!base::is_valid_utf8(mount_point)) mount_point = path_text(fs::path(mount_point));
        const bool seen = std::any_of(drives.begin(), drives.end(),
                                      [&](const WindowsDrive& d) { return d.path == mount_point; });
        if (seen) continue;
        drives.push_back({mount_point, "Disque " + mount_point});
    }
    std::stable_sort(drives.begin(), drives.end(),
                     [](const WindowsDrive& a, const WindowsDrive& b) { return a.path < b.path; });
    return drives;
}

// With an unreadable table no folder is taken for a drive root, so normalize_data_dir returns its
// input unchanged.
std::vector<WindowsDrive> mounted_drives(const fs::path& mountinfo) {
    auto text = base::read_file(mountinfo);
    if (!text) return {};
    return drives_from_mountinfo(*text);
}

std::vector<WindowsDrive> collect_windows_drives(const fs::path& mountinfo) {
    std::vector<WindowsDrive> drives = mounted_drives(mountinfo);
    // Keep only what answers like a folder, as a probe of a drive root would.
    std::erase_if(drives, [](const WindowsDrive& d) {
        // With the error code form, a mount that cannot be examined gives false instead of
        // throwing, and is dropped from the list.
        std::error_code ec;
        return !fs::is_directory(fs::path(d.path), ec);
    });
    return drives;
}

std::vector<WindowsDrive> collect_windows_drives() {
    return collect_windows_drives(fs::path(self_mountinfo));
}

// Starting from array() makes an empty list "[]" rather than "null". The replace handler matters
// in dump: the default one throws on text that is not UTF-8.
std::string write_windows_drives(const std::vector<WindowsDrive>& drives) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& d : drives) {
        nlohmann::ordered_json entry;
        entry["path"] = d.path;
        entry["label"] = d.label;
        out.push_back(std::move(entry));
    }
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

fs::path normalize_data_dir(std::string_view folder, std::span<const WindowsDrive> drives) {
    if (!find_drive_root(folder, drives)) return fs::path(folder);
    std::string out(folder);
    // Adds a slash only when missing: "/mnt/usb" gives "/mnt/usb/Tolvaranix-Host", and "/" gives
    // "/Tolvaranix-Host" without doubling it.
    if (out.empty() || out.back() != '/') out.push_back('/');
    out += drive_data_folder;
    return fs::path(out);
}

fs::path normalize_data_dir(std::string_view folder) {
    // The mount table alone: a hung network mount must not block a save.
    return normalize_data_dir(folder, mounted_drives(fs::path(self_mountinfo)));
}

// The result is the drive itself, with no sub-folder added as in normalize_data_dir: " /mnt/usb//
// " gives "/mnt/usb".
std::string normalize_drive_root(std::string_view text, std::span<const WindowsDrive> drives) {
    const std::string_view trimmed = base::trim_ws(text);
    if (const WindowsDrive* drive = find_drive_root(trimmed, drives)) return drive->path;
    return std::string(trimmed);
}

// Builds names alone and does not look at the disk. "cache" is created by ensure_data_layout but
// is not part of what the window gets.
HostDataLayout build_data_layout(const fs::path& folder) {
    return HostDataLayout{
        path_text(folder),
        path_text(folder / "models"),
        path_text(folder / "context"),
        path_text(folder / "creatives"),
        path_text(folder / "activity"),
    };
}

std::string write_host_data_layout(const HostDataLayout& layout) {
    nlohmann::ordered_json out;
    out["dataDir"] = layout.data_dir;
    out["modelsDir"] = layout.models_dir;
    out["contextDir"] = layout.context_dir;
    out["creativesDir"] = layout.creatives_dir;
    out["activityDir"] = layout.activity_dir;
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Climbs from the parent of dir to the nearest part that exists. If /data/file is a plain file and
// dir is /data/file/x/models, x cannot be found and /data/file is named. When that nearest part is
// a folder, or dir itself is the plain file, the system's text is used.
std::string data_folder_failure(const fs::path& dir, const std::error_code& ec) {
    // Something other than a folder where one of the path's folders goes:
    // the one to name is that part, which may sit above `dir`.
    for (fs::path part = dir.parent_path(); !part.empty(); part = part.parent_path()) {
        std::error_code probe;
        const fs::file_status st = fs::status(part, probe);
        if (!probe && fs::exists(st)) {
            if (!fs::is_directory(st)) {
                return fmt::format("Dossier de données : impossible de créer {} ({} n'est pas un dossier)",
                                   path_text(dir), path_text(part));
            }
            break;
        }
        // The parent of "/" is "/" itself, so the loop would not end there without this; a
        // relative path ends on an empty parent.
        if (part == part.parent_path()) break;
    }
    return fmt::format("Dossier de données : impossible de créer {} ({})", path_text(dir), base::errno_text(ec));
}

// The order of the array puts the folder first, so a failure on it is told with its own path
// instead of a sub-folder's.
Status ensure_data_layout(const fs::path& folder) {
    const std::array<fs::path, 6> tree = {folder,
                                          folder / "models",
                                          folder / "context",
                                          folder / "creatives",
                                          folder / "activity",
                                          folder / "cache"};
    for (const auto& dir : tree) {
        std::error_code ec;
        // The return value is false for a folder that already exists, so ec alone tells a failure;
        // calling this again on a finished tree succeeds.
        fs::create_directories(dir, ec);
        if (ec) return fail(data_folder_failure(dir, ec));
    }
    return {};
}

}  // namespace tolvaranix::lib
