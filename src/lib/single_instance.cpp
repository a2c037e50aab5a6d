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
#include "lib/settings_store.hpp"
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

// One request to the running host: "show", answered "ok". Every step is
// bounded by `limit`: a host whose backlog is full refuses the connection at
// once (the caller tries again within its own wait) rather than holding it.
Status ask_to_show(const fs::path& dir, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    const auto left = [&] {
        return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()),
                        std::chrono::milliseconds(0));
    };
    auto addr = SocketAddress::of(dir);
    if (!addr) return fail(addr.error());
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return fail("Prise impossible : " + errno_text(errno));
    if (::connect(fd.get(), addr->get(), addr->size()) != 0) {
        if (errno != EINPROGRESS) return fail("Le host lancé ne répond pas : " + errno_text(errno));
        if (!wait_fd(fd.get(), POLLOUT, left())) return fail("Le host lancé ne répond pas à temps");
        int err = 0;
        socklen_t len = sizeof(err);
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) return fail("Le host lancé ne répond pas : " + errno_text(err));
    }
    ssize_t sent = ::send(fd.get(), kShow.data(), kShow.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EAGAIN && wait_fd(fd.get(), POLLOUT, left()))
        sent = ::send(fd.get(), kShow.data(), kShow.size(), MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(kShow.size())) return fail("Le host lancé ne répond pas : " + errno_text(errno));
    char reply[8] = {};
    if (!wait_fd(fd.get(), POLLIN, left())) return fail("Le host lancé ne répond pas à temps");
    const ssize_t got = ::recv(fd.get(), reply, sizeof(reply), 0);
    if (got != static_cast<ssize_t>(kShown.size()) || std::string_view(reply, kShown.size()) != kShown)
        return fail("Réponse inattendue du host lancé");
    return {};
}

// A folder only its user can enter: anything else (another user's folder, a
// link to one, a folder open to others) would let someone else answer for us.
Status check_private_dir(const fs::path& dir) {
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) return fail(fmt::format("Dossier {} illisible : {}", dir.string(), errno_text(errno)));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
        return fail(fmt::format("Le dossier {} n'appartient pas à l'utilisateur ou est ouvert à d'autres", dir.string()));
    return {};
}

Result<fs::path> make_private_dir(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(fmt::format("Impossible de créer {} : {}", dir.string(), errno_text(errno)));
    if (auto checked = check_private_dir(dir); !checked) return fail(checked.error());
    return dir;
}

// The instance folder a data folder's holder wrote into its lock; none while
// it has not written it yet.
std::optional<fs::path> named_listener(int lock_fd) {
    char buf[4096];
    const ssize_t got = ::pread(lock_fd, buf, sizeof(buf), 0);
    if (got <= 1 || buf[got - 1] != '\n') return std::nullopt;
    return fs::path(std::string(buf, static_cast<std::size_t>(got - 1)));
}

std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point until) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
}

}  // namespace

Result<fs::path> instance_dir() {
    // A session without a login manager may name a runtime folder that is
    // only made a moment later: the host then runs on the /tmp folder, never
    // without a lock.
    // The temporary folder is the user's $TMPDIR when it names one: two
    // hosts on one data folder still meet at its own lock.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime && fs::path(runtime).is_absolute())
        if (auto dir = make_private_dir(fs::path(runtime) / "tolvaranix-host")) return dir;
    const char* tmpdir = std::getenv("TMPDIR");
    const fs::path temp = tmpdir && *tmpdir && fs::path(tmpdir).is_absolute() ? fs::path(tmpdir) : fs::path("/tmp");
    return make_private_dir(temp / fmt::format("tolvaranix-host-{}", ::getuid()));
}

struct DataFolderLock::Impl {
    Fd lock;
};

DataFolderLock::DataFolderLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DataFolderLock::~DataFolderLock() = default;

Status DataFolderLock::name_listener(const fs::path& instance_folder) {
    // The whole line in one write: a later start reads a name only once it ends.
    const std::string line = instance_folder.string() + "\n";
    if (::ftruncate(impl_->lock.get(), 0) != 0 ||
        ::pwrite(impl_->lock.get(), line.data(), line.size(), 0) != static_cast<ssize_t>(line.size()))
        return fail("Verrou du dossier de données inutilisable : " + errno_text(errno));
    return {};
}

struct InstanceLock::Impl {
    fs::path dir;
    Fd lock;
    Fd listener;
    int wake[2] = {-1, -1};
    std::thread thread;
    std::unique_ptr<DataFolderLock> data_lock;

    ~Impl() {
        if (thread.joinable()) {
            const char stop = 'x';
            (void)!::write(wake[1], &stop, 1);
            thread.join();
        }
        for (int fd : wake)
            if (fd >= 0) ::close(fd);
    }

    using Clock = std::chrono::steady_clock;
    struct Peer {
        Fd fd;
        Clock::time_point until;
        std::string got;
    };

    // Reads all the peer has sent so far; a whole "show" is answered. The
    // peer's descriptor is closed once it is done with (answered, closed, or
    // asking something else).
    static void read_request(Peer& peer, const std::function<void()>& on_show) {
        for (;;) {
            char buf[16];
            const ssize_t got = ::recv(peer.fd.get(), buf, sizeof(buf), MSG_DONTWAIT);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && errno == EAGAIN) return;
            if (got <= 0) break;
            peer.got.append(buf, static_cast<std::size_t>(got));
            if (peer.got.size() < kShow.size() && kShow.starts_with(peer.got)) continue;
            if (peer.got == kShow) {
                on_show();
                (void)::send(peer.fd.get(), kShown.data(), kShown.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            break;
        }
        peer.fd.reset();
    }

    // Every peer is served at once: a request is read as it comes, and a
    // peer that sends nothing is dropped after its short wait, so silent
    // connections never hold a later start back. A peer is read once more
    // before it is dropped: a request it sent is never lost.
    void serve(const std::function<void()>& on_show) {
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
            for (std::size_t i = 0; i < peers.size(); ++i)
                if (p[i + 2].revents || now >= peers[i].until) read_request(peers[i], on_show);
            std::erase_if(peers, [&](const Peer& peer) { return peer.fd.get() < 0 || now >= peer.until; });
            if (p[1].revents) accept_pending(peers, accept_again, on_show);
        }
    }

    void accept_pending(std::vector<Peer>& peers, std::optional<Clock::time_point>& accept_again,
                        const std::function<void()>& on_show) {
        for (;;) {
            Fd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (peer.get() < 0) {
                // Out of descriptors or memory: the pending peers wait in the
                // backlog a moment rather than this loop spinning on them.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                    accept_again = Clock::now() + kAcceptBackoff;
                return;
            }
            // The oldest peer makes room for the newest, once what it sent is read.
            if (peers.size() >= kMaxPeers) {
                read_request(peers.front(), on_show);
                peers.erase(peers.begin());
            }
            peers.push_back({std::move(peer), Clock::now() + kPeerWait, {}});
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
    if (impl_->data_lock) return impl_->data_lock->name_listener(impl_->dir);
    return {};
}

void InstanceLock::keep(std::unique_ptr<DataFolderLock> data_lock) {
    impl_->data_lock = std::move(data_lock);
    if (impl_->data_lock && impl_->thread.joinable())
        if (auto named = impl_->data_lock->name_listener(impl_->dir); !named)
            fmt::print(stderr, "Lancement unique : {}\n", named.error());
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

Result<DataFolderClaim> claim_data_folder(const fs::path& data_dir, std::chrono::milliseconds wait) {
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec)
        return fail(fmt::format("Impossible de créer le dossier de données {} : {}", data_dir.string(),
                                base::errno_text(ec)));
    const fs::path lock_path = data_dir / "host.lock";
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        Fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd.get() < 0) return fail(fmt::format("Impossible d'ouvrir {} : {}", lock_path.string(), errno_text(errno)));
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            auto impl = std::make_unique<DataFolderLock::Impl>();
            impl->lock = std::move(fd);
            return DataFolderClaim{std::make_unique<DataFolderLock>(std::move(impl)), std::nullopt};
        }
        if (errno != EWOULDBLOCK)
            return fail(fmt::format("Verrou {} inutilisable : {}", lock_path.string(), errno_text(errno)));
        // Held: its host may still be starting and not have named its folder yet.
        std::string why = "il n'indique pas encore où le joindre";
        if (auto folder = named_listener(fd.get())) {
            Status asked = check_private_dir(*folder);
            if (asked) asked = ask_to_show(*folder, std::max(time_left(until), std::chrono::milliseconds(100)));
            if (asked) return DataFolderClaim{nullptr, std::nullopt};
            why = asked.error();
        }
        if (std::chrono::steady_clock::now() >= until) return DataFolderClaim{nullptr, why};
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

namespace {

[[noreturn]] void end_as_shown() {
    fmt::print("Tolvaranix Host est déjà lancé : sa fenêtre est affichée\n");
    std::fflush(nullptr);
    std::_Exit(0);
}

[[noreturn]] void end_unreachable(const std::string& text) {
    fmt::print(stderr, "{}\n", text);
    std::fflush(nullptr);
    std::_Exit(1);
}

}  // namespace

// One host per user and per data folder: a later start shows the running
// host's window and ends before it starts a relay, a tray or a store. A
// runtime folder that cannot be used at all is reported and the host starts
// with the data folder's lock alone.
std::unique_ptr<InstanceLock> claim_host_or_exit(std::chrono::milliseconds wait) {
    std::unique_ptr<InstanceLock> lock;
    if (auto dir = instance_dir(); !dir) {
        fmt::print(stderr, "Lancement unique : {}\n", dir.error());
    } else if (auto claim = claim_instance(*dir, wait); !claim) {
        fmt::print(stderr, "Lancement unique : {}\n", claim.error());
    } else if (!claim->lock) {
        if (claim->other_host_unreachable)
            end_unreachable("Tolvaranix Host est déjà lancé mais ne répond pas : " + *claim->other_host_unreachable);
        end_as_shown();
    } else {
        lock = std::move(claim->lock);
    }
    const bool can_listen = lock != nullptr;
    if (!lock) lock = std::make_unique<InstanceLock>(std::make_unique<InstanceLock::Impl>());

    // Before anything opens the store: another host on this folder, whatever
    // its runtime folder, keeps it.
    const fs::path data_dir = resolve_data_dir();
    if (auto data = claim_data_folder(data_dir, wait); !data) {
        fmt::print(stderr, "Lancement unique : {}\n", data.error());
    } else if (!data->lock) {
        if (data->other_host_unreachable)
            end_unreachable(fmt::format("Le dossier de données {} est déjà utilisé par un autre Tolvaranix Host, "
                                        "qui ne répond pas : {}",
                                        data_dir.string(), *data->other_host_unreachable));
        end_as_shown();
    } else {
        lock->keep(std::move(data->lock));
    }

    if (can_listen) {
        auto listening = lock->listen([] {
            if (auto app = global_app_handle().get()) show_main_window(*app);
        });
        if (!listening) fmt::print(stderr, "Lancement unique : {}\n", listening.error());
    }
    return lock;
}

}  // namespace tolvaranix::lib
