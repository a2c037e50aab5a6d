// A peer of the single-instance socket that connects and then says nothing,
// as a stopped start or a stuck script would.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace tolvaranix::testing {

// A connection to `host.sock` in `dir`, reached through the folder's
// descriptor so the folder's depth does not matter; -1 when it failed.
inline int silent_socket_peer(const std::filesystem::path& dir) {
    const int folder = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "/proc/self/fd/%d/host.sock", folder);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(folder);
    if (!connected && fd >= 0) ::close(fd);
    return connected ? fd : -1;
}

}  // namespace tolvaranix::testing
