// A mount namespace of the calling process's own, for tests that need a
// read-only folder, a /tmp of their own or a small disk to fill: what they mount is seen by this
// process and the processes it starts, and goes with them. Root enters one
// directly; another user through a user namespace of its own, where it keeps
// its uid and gid. Meant for a test's child process (rerun_in_child), entered
// before that process starts a thread: a namespace is a thread's own, and
// threads started earlier stay outside.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvaranix::testing {

// Empty once entered, else why it could not be.
inline std::optional<std::string> enter_private_mounts() {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(uid == 0 ? CLONE_NEWNS : CLONE_NEWNS | CLONE_NEWUSER) != 0)
        return std::string("pas d'espace de montage privé : ") + std::strerror(errno);
    if (uid != 0) {
        const auto put = [](const char* file, const std::string& text) {
            std::ofstream out(file);
            out << text;
            out.flush();
            return static_cast<bool>(out);
        };
        if (!put("/proc/self/setgroups", "deny") ||
            !put("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !put("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
            return std::string("pas de correspondance d'identifiants dans l'espace de noms d'utilisateur");
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("montages non privés : ") + std::strerror(errno);
    return std::nullopt;
}

// Folders bound by a test, undone in the reverse order when it ends, so that
// its temporary folders can be removed.
class BoundFolders {
public:
    BoundFolders() = default;
    BoundFolders(const BoundFolders&) = delete;
    BoundFolders& operator=(const BoundFolders&) = delete;
    ~BoundFolders() {
        for (auto it = points_.rbegin(); it != points_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    }

    // `target` shows the folder `source`, read-only when asked. Empty when
    // done, else why not.
    std::optional<std::string> bind(const std::filesystem::path& source, const std::filesystem::path& target,
                                    bool read_only) {
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return "montage de " + source.string() + " sur " + target.string() + " : " + std::strerror(errno);
        points_.push_back(target);
        if (read_only && ::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            return "remontage en lecture seule de " + target.string() + " : " + std::strerror(errno);
        return std::nullopt;
    }

private:
    std::vector<std::filesystem::path> points_;
};

// A tmpfs of a test's own size, for a real full disk, mounted once the
// process has mounts of its own, detached at its end.
class PrivateTmpfs {
public:
    explicit PrivateTmpfs(std::filesystem::path where, std::uint64_t bytes) : at_(std::move(where)) {
        std::filesystem::create_directories(at_);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) == 0;
        if (!mounted_) ADD_FAILURE() << "mount tmpfs " << at_ << " : " << std::strerror(errno);
    }
    ~PrivateTmpfs() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    PrivateTmpfs(const PrivateTmpfs&) = delete;
    PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;

    const std::filesystem::path& path() const { return at_; }
    bool mounted() const { return mounted_; }

    // A new size, kept at least what the files already take.
    bool resize(std::uint64_t bytes) {
        const std::string options = "size=" + std::to_string(bytes);
        if (::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0) return true;
        ADD_FAILURE() << "remount " << at_ << " size=" << bytes << " : " << std::strerror(errno);
        return false;
    }
    std::uint64_t used() const {
        struct statvfs st {};
        if (::statvfs(at_.c_str(), &st) != 0) return 0;
        return std::uint64_t{st.f_blocks - st.f_bfree} * st.f_frsize;
    }

private:
    std::filesystem::path at_;
    bool mounted_ = false;
};

}  // namespace tolvaranix::testing
