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
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/errno_text.hpp"
#include "lib/startup.hpp"
#include "lib/tray.hpp"

namespace tolvaranix::lib {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kShow = "show\n";
constexpr std::string_view kShown = "ok\n";
// How long a connected peer has to send its request, how many wait at once,
// and the pause after an accept that failed for want of descriptors.
constexpr std::chrono::milliseconds kPeerWait{250};
constexpr std::size_t kMaxPeers = 64;
constexpr std::chrono::milliseconds kAcceptBackoff{100};

std::string errno_text(int e) { return base::errno_text(e); }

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

// The socket's address. A folder whose path leaves no room in sun_path (108
// bytes) is reached through a descriptor of this process instead, by a name
// of a few bytes whatever the folder's length; the socket still lives in the
// 0700 folder, so only its user reaches it.
class SocketAddress {
public:
    static Result<SocketAddress> of(const fs::path& dir) {
        SocketAddress out;
        out.addr_.sun_family = AF_UNIX;
        std::string path = (dir / "host.sock").string();
        if (path.size() >= sizeof(out.addr_.sun_path)) {
            out.dir_ = Fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (out.dir_.get() < 0)
                return fail(fmt::format("Dossier {} illisible : {}", dir.string(), errno_text(errno)));
            path = fmt::format("/proc/self/fd/{}/host.sock", out.dir_.get());
        }
        std::memcpy(out.addr_.sun_path, path.c_str(), path.size() + 1);
        return out;
    }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
    socklen_t size() const { return sizeof(addr_); }
    const char* path() const { return addr_.sun_path; }

private:
    sockaddr_un addr_{};
    Fd dir_;  // open while the address is in use
};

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
    auto addr = SocketAddress::of(dir);
    if (!addr) return fail(addr.error());
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return fail("Prise impossible : " + errno_text(errno));
    if (::connect(fd.get(), addr->get(), addr->size()) != 0)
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

    // Every peer is served at once: a request is read as it comes, and a
    // peer that sends nothing is dropped after its short wait, so silent
    // connections never hold a later start back.
    void serve(const std::function<void()>& on_show) {
        using Clock = std::chrono::steady_clock;
        struct Peer {
            Fd fd;
            Clock::time_point until;
            std::string got;
        };
        std::vector<Peer> peers;
        std::optional<Clock::time_point> accept_again;  // after a failed accept
        for (;;) {
            auto now = Clock::now();
            if (accept_again && now >= *accept_again) accept_again.reset();
            std::vector<pollfd> p;
            p.push_back({wake[0], POLLIN, 0});
            p.push_back({accept_again ? -1 : listener.get(), POLLIN, 0});
            auto next = accept_again.value_or(Clock::time_point::max());
            for (const Peer& peer : peers) {
                p.push_back({peer.fd.get(), POLLIN, 0});
                next = std::min(next, peer.until);
            }
            int timeout = -1;
            if (next != Clock::time_point::max())
                timeout = static_cast<int>(
                    std::chrono::ceil<std::chrono::milliseconds>(std::max(next - now, Clock::duration::zero())).count());
            if (::poll(p.data(), p.size(), timeout) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (p[0].revents) return;
            now = Clock::now();
            for (std::size_t i = 0; i < peers.size(); ++i) {
                if (!p[i + 2].revents) continue;
                Peer& peer = peers[i];
                char buf[16];
                const ssize_t got = ::recv(peer.fd.get(), buf, sizeof(buf), MSG_DONTWAIT);
                if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (got <= 0) {
                    peer.fd.reset();
                    continue;
                }
                peer.got.append(buf, static_cast<std::size_t>(got));
                if (peer.got.size() < kShow.size() && kShow.starts_with(peer.got)) continue;
                if (peer.got == kShow) {
                    on_show();
                    (void)::send(peer.fd.get(), kShown.data(), kShown.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                }
                peer.fd.reset();
            }
            std::erase_if(peers, [&](const Peer& peer) { return peer.fd.get() < 0 || now >= peer.until; });
            if (p[1].revents) accept_pending(peers, accept_again);
        }
    }

    template <class Peers>
    void accept_pending(Peers& peers, std::optional<std::chrono::steady_clock::time_point>& accept_again) {
        for (;;) {
            Fd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (peer.get() < 0) {
                // Out of descriptors or memory: the pending peers wait in the
                // backlog a moment rather than this loop spinning on them.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                    accept_again = std::chrono::steady_clock::now() + kAcceptBackoff;
                return;
            }
            // The oldest silent peer makes room for the newest.
            if (peers.size() >= kMaxPeers) peers.erase(peers.begin());
            peers.push_back({std::move(peer), std::chrono::steady_clock::now() + kPeerWait, {}});
        }
    }
};

InstanceLock::InstanceLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InstanceLock::~InstanceLock() = default;

Status InstanceLock::listen(std::function<void()> on_show) {
    if (impl_->thread.joinable()) return fail("Déjà à l'écoute");
    auto addr = SocketAddress::of(impl_->dir);
    if (!addr) return fail(addr.error());
    // We hold the lock: a socket file there was left by a host that ended.
    ::unlink(addr->path());
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return fail("Prise impossible : " + errno_text(errno));
    if (::bind(fd.get(), addr->get(), addr->size()) != 0 || ::listen(fd.get(), 64) != 0)
        return fail(fmt::format("Impossible d'écouter sur {} : {}", (impl_->dir / "host.sock").string(),
                                errno_text(errno)));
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
