/*
 * Replaces the running process with a program file through execv, handing on the arguments found
 * in /proc/self/cmdline, and looks up the path of the running program.
 */
#include "updater/restart.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/errno_text.hpp"
#include "base/fs.hpp"

namespace tolvaranix::updater {

Status exec_program(const std::filesystem::path& program) {
    std::vector<std::string> args;
    if (auto cmdline = base::read_file("/proc/self/cmdline")) {
        std::string_view rest = *cmdline;
        while (!rest.empty()) {
            // Each argument ends with a NUL, so "host\0--x\0" gives two entries, and an empty
            // argument in the middle survives.
            auto end = rest.find('\0');
            args.emplace_back(rest.substr(0, end));
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
    }
    if (args.empty()) args.push_back(program.string());
    // These pointers reach into the strings of args, which must not change or grow from here on.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // execv discards whatever stdio still holds in its buffers, so they are written out first.
    std::fflush(nullptr);
    ::execv(program.c_str(), argv.data());
    return fail(fmt::format("Redémarrage impossible : {}", base::errno_text()));
}

std::filesystem::path running_program() {
    std::error_code ec;
    // Once the running file has been replaced, Linux adds " (deleted)" to this link, so the path
    // has to be read before an installation.
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path{} : path;
}

}  // namespace tolvaranix::updater
