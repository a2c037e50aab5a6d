// A D-Bus session bus of a test's own with a gnome-keyring on it, unlocked
// with a throwaway password, so that what a test locks, silences or stores
// never reaches another test. The bus serves no activation: nothing (no
// password prompter, no second daemon) is started on demand on it. Both
// daemons are children of this process, ended with it.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "support/host_program.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::testing {

class PrivateKeyring {
public:
    // Its files below `root` (made if needed); a keyring that did not come up
    // leaves ready() false.
    explicit PrivateKeyring(const std::filesystem::path& root) : root_(root) {
        std::filesystem::create_directories(root_ / "keyring");
        // gnome-keyring talks to a daemon it replaces only through a private folder.
        std::filesystem::permissions(root_ / "keyring", std::filesystem::perms::owner_all);
        std::filesystem::create_directories(root_ / "home");
        write_text(root_ / "password", "test");
        write_text(root_ / "session.conf", fmt::format(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)",
                                                       (root_ / "socket").string()));
        bus_ = std::make_unique<HostProgram>("/usr/bin/dbus-daemon", root_ / "bus.log", ProgramEnv{},
                                             std::vector<std::string>{"--config-file=" + (root_ / "session.conf").string(),
                                                                      "--nofork"});
        for (int i = 0; i < 1000 && !std::filesystem::exists(root_ / "socket"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        daemon_ = start_daemon(false);
        ready_ = wait_until_owned();
    }
    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;
    ~PrivateKeyring() {
        answer_again();
        daemon_.reset();
        replaced_.reset();
        bus_.reset();
    }

    bool ready() const { return ready_; }
    std::string address() const { return "unix:path=" + (root_ / "socket").string(); }
    // What a program on this bus needs: its bus, and the keyring's own home.
    ProgramEnv env() const { return {{"DBUS_SESSION_BUS_ADDRESS", address()}}; }

    // The answer of `gdbus call` on this bus, empty when it failed.
    std::string call(const std::string& arguments) const {
        const std::string command = fmt::format("DBUS_SESSION_BUS_ADDRESS='{}' timeout 20 gdbus call --session {} 2>/dev/null",
                                                address(), arguments);
        std::string out;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[512];
            while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
            ::pclose(pipe);
        }
        return out;
    }

    // The collection of the alias "default", as the service names it.
    std::string default_collection() const {
        const std::string reply = call("--dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
                                       "--method org.freedesktop.Secret.Service.ReadAlias default");
        const auto open = reply.find('\''), close = reply.rfind('\'');
        if (open == std::string::npos || close <= open) return "";
        return reply.substr(open + 1, close - open - 1);
    }

    // Locks the default collection through the Secret Service, as a desktop does.
    bool lock() const {
        const std::string collection = default_collection();
        if (collection.empty() || collection == "/") return false;
        call(fmt::format("--dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
                         "--method org.freedesktop.Secret.Service.Lock \"['{}']\"",
                         collection));
        return locked() == std::optional<bool>(true);
    }
    std::optional<bool> locked() const {
        const std::string collection = default_collection();
        if (collection.empty()) return std::nullopt;
        const std::string reply = call(fmt::format("--dest org.freedesktop.secrets --object-path {} --method "
                                                   "org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection "
                                                   "Locked",
                                                   collection));
        if (reply.find("true") != std::string::npos) return true;
        if (reply.find("false") != std::string::npos) return false;
        return std::nullopt;
    }

    // Unlocked from outside the program, through gnome-keyring's own way: a
    // daemon given the password takes the place of the running one.
    bool unlock_from_outside() {
        replaced_ = start_daemon(true);
        for (int i = 0; i < 1500; ++i) {
            if (locked() == std::optional<bool>(false)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // The daemon stops answering (it is stopped), then answers again.
    void stop_answering() {
        if (daemon_ && daemon_->pid() > 0) ::kill(daemon_->pid(), SIGSTOP);
    }
    void answer_again() {
        if (daemon_ && daemon_->pid() > 0) ::kill(daemon_->pid(), SIGCONT);
    }

private:
    std::unique_ptr<HostProgram> start_daemon(bool replace) const {
        ProgramEnv env = this->env();
        env["HOME"] = (root_ / "home").string();
        env["XDG_RUNTIME_DIR"] = (root_ / "keyring").string();
        const std::string flags = replace ? "--replace " : "";
        return std::make_unique<HostProgram>(
            "/bin/sh", root_ / (replace ? "replaced.log" : "keyring.log"), env,
            std::vector<std::string>{"-c",
                                     "exec gnome-keyring-daemon " + flags +
                                         "--foreground --unlock --components=secrets --control-directory=\"$0\" < \"$1\"",
                                     (root_ / "keyring").string(), (root_ / "password").string()});
    }

    bool wait_until_owned() const {
        for (int i = 0; i < 1000; ++i) {
            const std::string collection = default_collection();
            if (!collection.empty() && collection != "/" && locked() == std::optional<bool>(false)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::filesystem::path root_;
    std::unique_ptr<HostProgram> bus_;
    std::unique_ptr<HostProgram> daemon_;
    std::unique_ptr<HostProgram> replaced_;
    bool ready_ = false;
};

}  // namespace tolvaranix::testing
