// The kernel's mount table as /proc/self/mountinfo writes it: one line per
// mount, "id parent major:minor root mount-point options [optional…] - type
// source super-options". Pure text reading; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tolvaranix::lib {

struct MountInfoEntry {
    std::optional<dev_t> device;  // none when "major:minor" does not read
    std::string mount_point;      // unescaped (\040 and the like)
    std::string fs_type;
};

// The lines that have the fields up to the type, in order; others are skipped.
std::vector<MountInfoEntry> parse_mountinfo(std::string_view text);

// The mount points of a file system table (/etc/fstab: "source mount-point
// type options…" split by blanks, '#' starting a comment), unescaped, in
// order; lines without one are skipped.
std::vector<std::string> parse_fstab_mount_points(std::string_view text);

}  // namespace tolvaranix::lib
