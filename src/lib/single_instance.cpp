#include "lib/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "lib/startup.hpp"
#include "lib/tray.hpp"

namespace tolvaranix::lib {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kShow = "show\n";
constexpr std::string_view kShown = "ok\n";

std::string errno_text(int e) { return std::strerror(e); }

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

Result<sockaddr_un> socket_address(const fs::path& dir) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir / "host.sock").string();
    if (path.size() >= sizeof(addr.sun_path)) return fail("Chemin de la prise trop long : " + path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

// Waits up to `limit` for `fd` to be readable (or writable).
bool wait_fd(int fd, short events, std::chrono::milliseconds limit) {
    pollfd p{fd, events, 0};
    int r;
    do r = ::poll(&p, 1, static_cast<int>(limit.count()));
    while (r < 0 && errno == EINTR);
    return r > 0;
}

// One request to the running host: "show", answered "ok".
Status ask_to_show(const fs::path& dir, std::chrono::milliseconds limit) {
    auto addr = socket_address(dir);
    if (!addr) return fail(addr.error());
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return fail("Prise impossible : " + errno_text(errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0)
        return fail("Le host lancé ne répond pas : " + errno_text(errno));
    if (::send(fd.get(), kShow.data(), kShow.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kShow.size()))
        return fail("Le host lancé ne répond pas : " + errno_text(errno));
    char reply[8] = {};
    if (!wait_fd(fd.get(), POLLIN, limit)) return fail("Le host lancé ne répond pas à temps");
    const ssize_t got = ::recv(fd.get(), reply, sizeof(reply), 0);
    if (got != static_cast<ssize_t>(kShown.size()) || std::string_view(reply, kShown.size()) != kShown)
        return fail("Réponse inattendue du host lancé");
    return {};
}

}  // namespace

Result<fs::path> instance_dir() {
    fs::path dir;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime && fs::path(runtime).is_absolute())
        dir = fs::path(runtime) / "tolvaranix-host";
    else
        dir = fs::path("/tmp") / fmt::format("tolvaranix-host-{}", ::getuid());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(fmt::format("Impossible de créer {} : {}", dir.string(), errno_text(errno)));
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) return fail(fmt::format("Dossier {} illisible : {}", dir.string(), errno_text(errno)));
    // Another user's folder (or a link to one) would let that user answer for us.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
        return fail(fmt::format("Le dossier {} n'appartient pas à l'utilisateur ou est ouvert à d'autres", dir.string()));
    return dir;
}

struct InstanceLock::Impl {
    fs::path dir;
    Fd lock;
    Fd listener;
    int wake[2] = {-1, -1};
    std::thread thread;

    ~Impl() {
        if (thread.joinable()) {
            const char stop = 'x';
            (void)!::write(wake[1], &stop, 1);
            thread.join();
        }
        for (int fd : wake)
            if (fd >= 0) ::close(fd);
    }

    void serve(const std::function<void()>& on_show) {
        for (;;) {
            pollfd p[2] = {{listener.get(), POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (p[1].revents) return;
            Fd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (peer.get() < 0) continue;
            char request[16] = {};
            if (!wait_fd(peer.get(), POLLIN, std::chrono::seconds(2))) continue;
            const ssize_t got = ::recv(peer.get(), request, sizeof(request), 0);
            if (got != static_cast<ssize_t>(kShow.size()) || std::string_view(request, kShow.size()) != kShow) continue;
            on_show();
            (void)::send(peer.get(), kShown.data(), kShown.size(), MSG_NOSIGNAL);
        }
    }
};

InstanceLock::InstanceLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InstanceLock::~InstanceLock() = default;

Status InstanceLock::listen(std::function<void()> on_show) {
    if (impl_->thread.joinable()) return fail("Déjà à l'écoute");
    auto addr = socket_address(impl_->dir);
    if (!addr) return fail(addr.error());
    // We hold the lock: a socket file there was left by a host that ended.
    ::unlink(addr->sun_path);
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return fail("Prise impossible : " + errno_text(errno));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0 || ::listen(fd.get(), 8) != 0)
        return fail(fmt::format("Impossible d'écouter sur {} : {}", addr->sun_path, errno_text(errno)));
    if (::pipe2(impl_->wake, O_CLOEXEC) != 0) return fail("Tube impossible : " + errno_text(errno));
    impl_->listener = std::move(fd);
    impl_->thread = std::thread([impl = impl_.get(), on_show = std::move(on_show)] { impl->serve(on_show); });
    return {};
}

Result<InstanceClaim> claim_instance(const fs::path& dir, std::chrono::milliseconds wait) {
    const fs::path lock_path = dir / "host.lock";
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        Fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd.get() < 0) return fail(fmt::format("Impossible d'ouvrir {} : {}", lock_path.string(), errno_text(errno)));
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            auto impl = std::make_unique<InstanceLock::Impl>();
            impl->dir = dir;
            impl->lock = std::move(fd);
            return InstanceClaim{std::make_unique<InstanceLock>(std::move(impl)), std::nullopt};
        }
        if (errno != EWOULDBLOCK)
            return fail(fmt::format("Verrou {} inutilisable : {}", lock_path.string(), errno_text(errno)));
        // Held: the host may still be starting and not listen yet.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        Status asked = ask_to_show(dir, std::max(left, std::chrono::milliseconds(100)));
        if (asked) return InstanceClaim{nullptr, std::nullopt};
        if (std::chrono::steady_clock::now() >= until) return InstanceClaim{nullptr, asked.error()};
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// One host per user: a later start shows the running host's window and ends
// before it starts a relay, a tray or a store. A folder or lock that cannot
// be used at all is reported and the host starts alone.
std::unique_ptr<InstanceLock> claim_host_or_exit() {
    auto dir = instance_dir();
    if (!dir) {
        fmt::print(stderr, "Lancement unique : {}\n", dir.error());
        return nullptr;
    }
    auto claim = claim_instance(*dir);
    if (!claim) {
        fmt::print(stderr, "Lancement unique : {}\n", claim.error());
        return nullptr;
    }
    if (!claim->lock) {
        if (claim->other_host_unreachable) {
            fmt::print(stderr, "Tolvaranix Host est déjà lancé mais ne répond pas : {}\n", *claim->other_host_unreachable);
            std::fflush(nullptr);
            std::_Exit(1);
        }
        fmt::print("Tolvaranix Host est déjà lancé : sa fenêtre est affichée\n");
        std::fflush(nullptr);
        std::_Exit(0);
    }
    auto lock = std::move(claim->lock);
    auto listening = lock->listen([] {
        if (auto app = global_app_handle().get()) show_main_window(*app);
    });
    if (!listening) fmt::print(stderr, "Lancement unique : {}\n", listening.error());
    return lock;
}

}  // namespace tolvaranix::lib
