// A tmpfs of a test's own size, for a real full disk: mounted in a private
// mount namespace of the process (run the test in a child, see
// rerun_in_child.hpp), detached at its end. Needs root; where there is no
// mount namespace to enter, the test skips (a CI run then fails).
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace tolvaranix::testing {

// Why the process could not have mounts of its own; empty once it has.
inline std::string enter_private_mounts() {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("pas d'espace de montage privé : ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("montages non privés : ") + std::strerror(errno);
    return {};
}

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
