// Runs a piece of a test on a thread of its own that sees a small file
// system (a tmpfs of a given size) mounted on a folder, to meet a full disk
// where the code under test writes. The mount lives in a mount namespace of
// that thread alone, so no other thread or process ever sees it, and it goes
// with the thread. Needs the right to make a mount namespace (root, as CI
// runs the tests); without it the piece is not run.
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace tolvaranix::testing {

// Empty when `body` ran; else why the small disk could not be made.
inline std::string with_small_disk(const std::filesystem::path& folder, std::uint64_t bytes,
                                   const std::function<void()>& body) {
    std::string trouble;
    std::thread worker([&] {
        // A namespace of this thread's own: the threads it starts share it.
        if (::unshare(CLONE_NEWNS) != 0) {
            trouble = std::string("unshare(CLONE_NEWNS) : ") + std::strerror(errno);
            return;
        }
        // Nothing mounted here goes back to the namespace it came from.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            trouble = std::string("mount --make-rprivate / : ") + std::strerror(errno);
            return;
        }
        std::filesystem::create_directories(folder);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            trouble = std::string("mount tmpfs : ") + std::strerror(errno);
            return;
        }
        body();
    });
    worker.join();
    return trouble;
}

}  // namespace tolvaranix::testing
