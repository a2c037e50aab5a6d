// Where the host keeps its files.
//
// Two roots: the app root ($XDG_DATA_HOME/Tolvaranix, by default
// ~/.local/share/Tolvaranix) holds settings.json and credentials.json and never
// moves; the data folder, chosen by the user and by default the app root
// itself, holds everything else ("models", "context", "creatives", "activity",
// "cache", the databases and the provider key file).
//
// Nothing here keeps state: every call reads the environment (XDG_DATA_HOME,
// HOME) and the mount table afresh, so tests point the host at a temp folder
// by setting XDG_DATA_HOME. Safe from any thread as long as nobody changes the
// environment meanwhile.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.hpp"

namespace tolvaranix::lib {

// The user's data home: $XDG_DATA_HOME when it is an absolute path, else
// $HOME/.local/share (the passwd entry when HOME is unset or empty); none when
// no home folder can be found at all.
std::optional<std::filesystem::path> local_app_data_dir();

// The home folder of the account the process runs as (its passwd entry),
// whatever $HOME says; none when the entry has no home.
std::optional<std::filesystem::path> account_home_dir();

// local_app_data_dir() (or "." when there is none) joined with "Tolvaranix".
// Never fails, creates nothing.
std::filesystem::path app_root_dir();
inline std::filesystem::path app_root() { return app_root_dir(); }

// App root joined with "settings.json".
std::filesystem::path settings_path();

// Path as UTF-8 text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The app root as text: default of HostSettings.dataDir.
std::string default_data_dir_text();
// App root joined with "models", as text: default of HostSettings.modelsDir.
std::string default_settings_models_dir();

// The model server's own default store: $HOME/.ollama/models (the passwd home
// when HOME is unset or not UTF-8, "." when there is none).
std::filesystem::path default_models_dir();

// A mounted real file system offered for linking a whole drive: "path" is its
// mount point, "label" is "Disque " followed by it.
struct WindowsDrive {
    std::string path;
    std::string label;

    bool operator==(const WindowsDrive&) const = default;
};

// Mount points of real file systems listed in a mountinfo text, in byte
// order, each once. Pseudo and memory file systems, and anything mounted
// under /proc, /sys or /dev, are left out. Pure: does not look at the disk.
std::vector<WindowsDrive> drives_from_mountinfo(std::string_view mountinfo);

// The drives listed in the mountinfo file, without looking at the mounts
// themselves; an unreadable table gives no drive.
std::vector<WindowsDrive> mounted_drives(const std::filesystem::path& mountinfo);

// The drives of /proc/self/mountinfo (or of `mountinfo`) whose mount point can
// be examined as a folder. Never fails: an unreadable table gives no drive.
std::vector<WindowsDrive> collect_windows_drives();
std::vector<WindowsDrive> collect_windows_drives(const std::filesystem::path& mountinfo);

// Compact JSON array of {"path","label"} objects.
std::string write_windows_drives(const std::vector<WindowsDrive>& drives);

// A data folder chosen by the user (already trimmed, not empty). The root of a
// drive, with any number of trailing "/", becomes its sub-folder
// "Tolvaranix-Host" so the host never spreads over a whole disk; any other
// folder comes back unchanged, trailing separators included. The one-argument
// form reads the drives from /proc/self/mountinfo and never touches a mount.
std::filesystem::path normalize_data_dir(std::string_view folder);
std::filesystem::path normalize_data_dir(std::string_view folder,
                                         std::span<const WindowsDrive> drives);

// The drive path given to link_context_drive: trimmed; a drive root with extra
// trailing "/" comes back in the drive's own form; anything else as trimmed.
std::string normalize_drive_root(std::string_view text, std::span<const WindowsDrive> drives);

// What the window is shown of the data folder.
struct HostDataLayout {
    std::string data_dir;
    std::string models_dir;
    std::string context_dir;
    std::string creatives_dir;
    std::string activity_dir;

    bool operator==(const HostDataLayout&) const = default;
};

HostDataLayout build_data_layout(const std::filesystem::path& folder);

// Compact JSON with the keys dataDir, modelsDir, contextDir, creativesDir, activityDir.
std::string write_host_data_layout(const HostDataLayout& layout);

// Creates the folder and its "models", "context", "creatives", "activity" and
// "cache" sub-folders, parents included. Stops at the first failure with
// data_folder_failure()'s text; folders made before it stay.
Status ensure_data_layout(const std::filesystem::path& folder);

// "Dossier de données : impossible de créer <dir> (<why>)", where <why>
// names the part of the path that is not a folder when one is in the way,
// else is the system's text for `ec`.
std::string data_folder_failure(const std::filesystem::path& dir, const std::error_code& ec);

}  // namespace tolvaranix::lib
