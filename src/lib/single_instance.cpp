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

#include "base/deadline.hpp"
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
        return base::time_left(until);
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

// What a lock's holder says of where it takes later starts' requests: one
// line, the folder it listens in, or "-" when it listens nowhere. Nothing
// yet (an empty file, or a line not ended) while it is still starting.
constexpr std::string_view kNoListener = "-";
constexpr const char* kUnlistened =
    "il n'a pas pu ouvrir d'accès pour les lancements suivants ; utilisez sa fenêtre, ou quittez-le avant de relancer";

struct Listener {
    enum class Kind { starting, none, folder } kind = Kind::starting;
    fs::path folder;
};

Listener listener_in(std::string_view text) {
    if (text.size() <= 1 || text.back() != '\n') return {};
    text.remove_suffix(1);
    if (text == kNoListener) return {Listener::Kind::none, {}};
    return {Listener::Kind::folder, fs::path(std::string(text))};
}

Listener listener_of(int fd) {
    char buf[4096];
    ssize_t got;
    do got = ::pread(fd, buf, sizeof(buf), 0);
    while (got < 0 && errno == EINTR);
    if (got <= 0) return {};
    return listener_in(std::string_view(buf, static_cast<std::size_t>(got)));
}

// Writes the holder's line, whole, in place of what the file held.
Status write_line(int fd, std::string_view line) {
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size()))
        return fail(errno_text(errno));
    return {};
}

std::string fallback_name() { return fmt::format("tolvaranix-host-{}", ::getuid()); }

// The user's $TMPDIR when it names an absolute folder, then /tmp.
std::vector<fs::path> temp_roots() {
    std::vector<fs::path> roots;
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir && *tmpdir && fs::path(tmpdir).is_absolute() && fs::path(tmpdir) != "/tmp") roots.emplace_back(tmpdir);
    roots.emplace_back("/tmp");
    return roots;
}

// A holder that cannot write its data folder's lock (a read-only mount, a
// file it may not write) says where it listens in a note of the temporary
// folder instead, named after the lock file's identity, so that a start from
// another runtime folder finds it. The writer keeps the note locked while it
// lives: a note nobody holds was left by a host that has ended.
std::string note_name(const struct stat& lock) {
    return fmt::format("data-lock-{}-{}", static_cast<unsigned long long>(lock.st_dev),
                       static_cast<unsigned long long>(lock.st_ino));
}

// The note of the live holder of the lock `lock`, if one wrote it.
std::optional<Listener> noted_listener(const struct stat& lock) {
    for (const fs::path& root : temp_roots()) {
        const fs::path dir = root / fallback_name();
        if (!check_private_dir(dir)) continue;
        Fd fd(::open((dir / note_name(lock)).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st{};
        if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) continue;
        if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK) continue;
        return listener_of(fd.get());
    }
    return std::nullopt;
}

// The temporary folder's own: the user's $TMPDIR when it names a usable
// folder, else /tmp.
Result<fs::path> temp_instance_dir() {
    std::string why;
    for (const fs::path& root : temp_roots()) {
        auto dir = make_private_dir(root / fallback_name());
        if (dir) return dir;
        why += (why.empty() ? "" : " ; ") + dir.error();
    }
    return fail(why);
}

}  // namespace

Result<fs::path> instance_dir() {
    // A session without a login manager may name a runtime folder that is
    // only made a moment later: the host then runs on the temporary folder,
    // never without a lock. Two hosts on one data folder still meet at its
    // own lock, whichever folder each took.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime && fs::path(runtime).is_absolute())
        if (auto dir = make_private_dir(fs::path(runtime) / "tolvaranix-host")) return dir;
    return temp_instance_dir();
}

struct DataFolderLock::Impl {
    fs::path path;
    Fd lock;
    bool writable = false;  // opened for writing, and emptied when taken
    struct stat identity{};
    Fd note;  // held while this host lives, when the lock could not be written
    fs::path note_path;

    ~Impl() {
        // The note goes before the lock: a later holder's note is never removed.
        if (note.get() >= 0) ::unlink(note_path.c_str());
    }

    Status say(std::string_view line) {
        if (writable) {
            if (auto written = write_line(lock.get(), line); !written)
                return fail(fmt::format("Verrou du dossier de données {} inutilisable : {}", path.string(),
                                        written.error()));
            return {};
        }
        auto dir = temp_instance_dir();
        if (!dir)
            return fail(fmt::format("Le verrou du dossier de données {} ne s'écrit pas, et aucun dossier temporaire "
                                    "ne peut dire où joindre ce host : {}",
                                    path.string(), dir.error()));
        const fs::path path = *dir / note_name(identity);
        const fs::path part = *dir / fmt::format("{}.{}", note_name(identity), ::getpid());
        ::unlink(part.c_str());
        Fd fd(::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        Status done;
        if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX) != 0)
            done = fail(errno_text(errno));
        else
            done = write_line(fd.get(), line);
        // Put in place whole: a later start reads the old note or the new one.
        if (done && ::rename(part.c_str(), path.c_str()) != 0) done = fail(errno_text(errno));
        if (!done) {
            ::unlink(part.c_str());
            return fail(fmt::format("Impossible d'écrire {} : {}", path.string(), done.error()));
        }
        note = std::move(fd);
        note_path = path;
        return {};
    }
};

DataFolderLock::DataFolderLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DataFolderLock::~DataFolderLock() = default;

Status DataFolderLock::name_listener(const fs::path& instance_folder) {
    return impl_->say(instance_folder.string() + "\n");
}

Status DataFolderLock::name_no_listener() { return impl_->say(std::string(kNoListener) + "\n"); }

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

    Status start_listening(std::function<void()> on_show) {
        auto addr = SocketAddress::of(dir);
        if (!addr) return fail(addr.error());
        // We hold the lock: a socket file there was left by a host that ended.
        ::unlink(addr->path());
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (fd.get() < 0) return fail("Prise impossible : " + errno_text(errno));
        if (::bind(fd.get(), addr->get(), addr->size()) != 0 || ::listen(fd.get(), 64) != 0)
            return fail(fmt::format("Impossible d'écouter sur {} : {}", (dir / "host.sock").string(), errno_text(errno)));
        if (::pipe2(wake, O_CLOEXEC) != 0) return fail("Tube impossible : " + errno_text(errno));
        listener = std::move(fd);
        thread = std::thread([this, on_show = std::move(on_show)] { serve(on_show); });
        return {};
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
    auto listening = impl_->start_listening(std::move(on_show));
    if (!listening) {
        // Later starts learn at once that this host takes no request.
        if (impl_->lock.get() >= 0) (void)write_line(impl_->lock.get(), std::string(kNoListener) + "\n");
        if (impl_->data_lock)
            if (auto said = impl_->data_lock->name_no_listener(); !said)
                fmt::print(stderr, "Lancement unique : {}\n", said.error());
        return listening;
    }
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
            // What an ended holder said of itself is not this host's.
            (void)!::ftruncate(fd.get(), 0);
            auto impl = std::make_unique<InstanceLock::Impl>();
            impl->dir = dir;
            impl->lock = std::move(fd);
            return InstanceClaim{std::make_unique<InstanceLock>(std::move(impl)), std::nullopt};
        }
        if (errno != EWOULDBLOCK)
            return fail(fmt::format("Verrou {} inutilisable : {}", lock_path.string(), errno_text(errno)));
        if (listener_of(fd.get()).kind == Listener::Kind::none) return InstanceClaim{nullptr, kUnlistened};
        // Held: the host may still be starting and not listen yet.
        const auto left = base::time_left(until);
        Status asked = ask_to_show(dir, std::max(left, std::chrono::milliseconds(100)));
        if (asked) return InstanceClaim{nullptr, std::nullopt};
        if (std::chrono::steady_clock::now() >= until) return InstanceClaim{nullptr, asked.error()};
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

namespace {

struct OpenedLock {
    Fd fd;
    bool writable = false;
};

// The data folder's lock file, for writing when it can be; else, when it
// exists, for reading alone (a read-only mount, a file the user may not
// write), which flock takes just as well. A link is never followed: the lock
// must be this folder's own file.
Result<OpenedLock> open_data_lock(const fs::path& data_dir, const fs::path& lock_path) {
    OpenedLock out;
    out.fd = Fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    out.writable = out.fd.get() >= 0;
    if (!out.writable) {
        const int for_writing = errno;
        struct stat st{};
        if (::lstat(lock_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return fail(fmt::format("le verrou du dossier de données {} est un lien symbolique ({}) ; "
                                    "supprimez ce lien puis relancez",
                                    data_dir.string(), lock_path.string()));
        out.fd = Fd(::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (out.fd.get() < 0) {
            const int for_reading = errno;
            if (for_reading == for_writing)
                return fail(fmt::format("impossible d'ouvrir le verrou du dossier de données {} ({}) : {}",
                                        data_dir.string(), lock_path.string(), errno_text(for_writing)));
            return fail(fmt::format("impossible d'ouvrir le verrou du dossier de données {} ({}) : en écriture, {} ; "
                                    "en lecture, {}",
                                    data_dir.string(), lock_path.string(), errno_text(for_writing),
                                    errno_text(for_reading)));
        }
    }
    struct stat st{};
    if (::fstat(out.fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(fmt::format("le verrou du dossier de données {} ({}) n'est pas un fichier ordinaire",
                                data_dir.string(), lock_path.string()));
    return out;
}

}  // namespace

Result<DataFolderClaim> claim_data_folder(const fs::path& data_dir, std::chrono::milliseconds wait) {
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec)
        return fail(fmt::format("impossible de créer le dossier de données {} : {}", data_dir.string(),
                                base::errno_text(ec)));
    const fs::path lock_path = data_dir / "host.lock";
    const auto began = std::chrono::steady_clock::now();
    const auto until = began + wait;
    // How long a holder of a lock that cannot be written may take to write
    // its note, from its lock to its note: a few file operations.
    constexpr auto kNoteGrace = std::chrono::seconds(1);
    for (;;) {
        auto opened = open_data_lock(data_dir, lock_path);
        if (!opened) return fail(opened.error());
        const int fd = opened->fd.get();
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            auto impl = std::make_unique<DataFolderLock::Impl>();
            // What an ended holder said of itself is not this host's; a lock
            // that cannot be emptied is spoken for through a note instead.
            impl->writable = opened->writable && ::ftruncate(fd, 0) == 0;
            if (::fstat(fd, &impl->identity) != 0)
                return fail(fmt::format("le verrou du dossier de données {} ({}) est illisible : {}", data_dir.string(),
                                        lock_path.string(), errno_text(errno)));
            impl->path = lock_path;
            impl->lock = std::move(opened->fd);
            return DataFolderClaim{std::make_unique<DataFolderLock>(std::move(impl)), std::nullopt};
        }
        if (errno != EWOULDBLOCK)
            return fail(fmt::format("le système de fichiers du dossier de données {} refuse son verrou ({}) : {}",
                                    data_dir.string(), lock_path.string(), errno_text(errno)));
        // Held: its host says where it listens in its note, else in the lock;
        // it may still be starting and not have said it yet. A lock this
        // start cannot write, its holder could not write either: the line in
        // it is an earlier run's, and only the note speaks for the holder,
        // which writes it as soon as it holds the lock.
        struct stat identity{};
        std::optional<Listener> noted;
        if (::fstat(fd, &identity) == 0) noted = noted_listener(identity);
        const Listener listener = noted ? *noted : opened->writable ? listener_of(fd) : Listener{};
        if (listener.kind == Listener::Kind::none) return DataFolderClaim{nullptr, kUnlistened};
        std::string why = "il n'indique pas encore où le joindre";
        if (!noted && !opened->writable) {
            why = "son verrou ne s'écrit pas et il n'a laissé aucune note dans le dossier temporaire pour dire où le "
                  "joindre";
            if (std::chrono::steady_clock::now() - began >= kNoteGrace) return DataFolderClaim{nullptr, why};
        }
        if (listener.kind == Listener::Kind::folder) {
            Status asked = check_private_dir(listener.folder);
            if (asked) asked = ask_to_show(listener.folder, std::max(base::time_left(until), std::chrono::milliseconds(100)));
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

[[noreturn]] void end_with(const std::string& text) {
    fmt::print(stderr, "{}\n", text);
    std::fflush(nullptr);
    std::_Exit(1);
}

}  // namespace

// One host per user and per data folder: a later start shows the running
// host's window and ends before it starts a relay, a tray or a store. A
// runtime folder that cannot be used at all is reported and the host starts
// with the data folder's lock alone; without that lock it does not start.
std::unique_ptr<InstanceLock> claim_host_or_exit(std::chrono::milliseconds wait) {
    std::unique_ptr<InstanceLock> lock;
    if (auto dir = instance_dir(); !dir) {
        fmt::print(stderr, "Lancement unique : {}\n", dir.error());
    } else if (auto claim = claim_instance(*dir, wait); !claim) {
        fmt::print(stderr, "Lancement unique : {}\n", claim.error());
    } else if (!claim->lock) {
        if (claim->other_host_unreachable)
            end_with("Tolvaranix Host est déjà lancé mais ne répond pas : " + *claim->other_host_unreachable);
        end_as_shown();
    } else {
        lock = std::move(claim->lock);
    }
    const bool can_listen = lock != nullptr;
    if (!lock) lock = std::make_unique<InstanceLock>(std::make_unique<InstanceLock::Impl>());

    // Before anything opens the store: another host on this folder, whatever
    // its runtime folder, keeps it.
    const fs::path data_dir = resolve_data_dir();
    auto data = claim_data_folder(data_dir, wait);
    if (!data)
        end_with(fmt::format("Tolvaranix Host ne démarre pas : {}. Sans ce verrou, un autre host pourrait utiliser "
                             "les mêmes données en même temps.",
                             data.error()));
    if (!data->lock) {
        if (data->other_host_unreachable)
            end_with(fmt::format("Le dossier de données {} est déjà utilisé par un autre Tolvaranix Host, "
                                 "qui ne répond pas : {}",
                                 data_dir.string(), *data->other_host_unreachable));
        end_as_shown();
    }
    if (!can_listen)
        if (auto said = data->lock->name_no_listener(); !said) fmt::print(stderr, "Lancement unique : {}\n", said.error());
    lock->keep(std::move(data->lock));

    if (can_listen) {
        auto listening = lock->listen([] {
            if (auto app = global_app_handle().get()) show_main_window(*app);
        });
        if (!listening) fmt::print(stderr, "Lancement unique : {}\n", listening.error());
    }
    return lock;
}

}  // namespace tolvaranix::lib
