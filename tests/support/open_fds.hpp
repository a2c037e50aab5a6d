// The descriptors a process has open, read from its /proc fd folder.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace tolvaranix::testing {

// Sorted; the descriptor of the folder listing itself is left out.
inline std::vector<int> open_fds_of(const std::string& proc_fd_dir = "/proc/self/fd") {
    std::vector<int> fds;
    if (DIR* d = ::opendir(proc_fd_dir.c_str())) {
        const int own = ::dirfd(d);
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const int fd = std::atoi(e->d_name);
            if (fd != own) fds.push_back(fd);
        }
        ::closedir(d);
    }
    std::sort(fds.begin(), fds.end());
    return fds;
}

}  // namespace tolvaranix::testing
