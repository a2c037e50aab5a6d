// The built page, served from the embedded table under its policy, loads in a
// real browser (headless Chromium) without a single policy violation.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/assets.hpp"
#include "app/embedded_assets.hpp"
#include "support/temp_dir.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the browser
// inherits the test's environment.
extern char** environ;

namespace tolvaranix::app {
namespace {

constexpr const char* kChromium = "/usr/bin/chromium";

// A loopback HTTP server in front of the asset provider, as the window's
// scheme handler serves it: every response carries the policy. Reports of
// violations arrive as POSTs to /csp-report.
class PageServer {
  public:
    // Binds to port 0 so that the kernel picks a free port, then reads the choice back with
    // getsockname. The socket is listening before the constructor returns, so a browser can
    // connect at once, even if the accept thread has not run yet.
    explicit PageServer(std::string policy)
        : policy_(std::move(policy)), provider_(embedded_asset_parts()) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 64) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("loopback listener failed");
        port_ = ntohs(addr.sin_port);
        // Started last, once listener_ is ready. The members declared after accept_thread_ already
        // exist here, because they are all constructed before the constructor body runs.
        accept_thread_ = std::thread([this] { accept_loop(); });
    }

    // The order matters: once the accept thread is joined, workers_ can no longer grow and may be
    // walked without a lock, and nothing polls the listener any more when it is closed.
    ~PageServer() {
        stop_ = true;
        accept_thread_.join();
        for (auto& t : workers_) t.join();
        ::close(listener_);
    }

    int port() const { return port_; }

    // Returns a copy made under the lock, since a worker may still append while the caller reads.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<std::string> reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }

  private:
    // Polls with a 50 ms limit instead of blocking in accept, so that stop_ is noticed soon after
    // the destructor sets it. Each connection gets its own thread, and a slow one does not hold up
    // the others.
    void accept_loop() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Reads until the headers and the announced body are in, or 5 s pass.
    static std::string read_request(int fd) {
        std::string data;
        char buf[8192];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // The deadline is checked once per round and a poll waits at most 100 ms, so a silent peer
        // holds its thread for little more than the 5 s.
        while (std::chrono::steady_clock::now() < deadline) {
            const std::size_t head_end = data.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                // Without a Content-Length the body counts as empty. With the header end at 40 and
                // a length of 12, the request is complete at 40 + 4 + 12 = 56 bytes.
                std::size_t length = 0;
                const std::size_t at = data.find("Content-Length: ");
                // A match beyond head_end lies in the body and must not be taken for a header.
                if (at != std::string::npos && at < head_end)
                    length = std::stoul(data.substr(at + 16));
                if (data.size() >= head_end + 4 + length) return data;
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // Zero means that the peer closed and a negative value is an error; what has come in
            // so far is returned, so the caller may get an incomplete request.
            if (n <= 0) break;
            data.append(buf, static_cast<std::size_t>(n));
        }
        return data;
    }

    // Handles one connection from the first byte to the close. The target is the text between the
    // first two spaces of the request line: in "GET /app.js?x HTTP/1.1" they are at 3 and 13,
    // which gives the nine characters "/app.js?x".
    void serve(int fd) {
        const std::string request = read_request(fd);
        const std::size_t sp1 = request.find(' ');
        // If there is no first space, sp1 + 1 wraps round to 0 and this search fails as well, so
        // the test below catches both cases.
        const std::size_t sp2 = request.find(' ', sp1 + 1);
        if (sp1 == std::string::npos || sp2 == std::string::npos) {
            ::close(fd);
            return;
        }
        const std::string method = request.substr(0, sp1);
        std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
        std::string response;
        if (method == "POST" && path == "/csp-report") {
            std::lock_guard lock(mutex_);
            reports_.push_back(request.substr(request.find("\r\n\r\n") + 4));
            response = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
        } else {
            // The query is cut off before the path is recorded, so the lookup and the suffix
            // checks in the tests see the bare path.
            if (const std::size_t q = path.find('?'); q != std::string::npos) path.resize(q);
            {
                // The inner scope releases the lock before the lookup and the sending, so one slow
                // transfer does not block the other workers.
                std::lock_guard lock(mutex_);
                requests_.push_back(path);
            }
            const auto asset = resolve_asset_request(provider_, path);
            const std::string body = asset ? asset->body : std::string("asset not found");
            // The 404 answer carries the policy too. The report-uri directive is added to the
            // given policy so that the browser posts violations back to this server, where the
            // branch above collects them.
            response = std::string(asset ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                       "\r\nContent-Type: " + (asset ? asset->mime_type : "text/plain") +
                       "\r\nContent-Security-Policy: " + policy_ + "; report-uri /csp-report" +
                       "\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n" + body;
        }
        std::size_t sent = 0;
        // send may take only part of the buffer, so the loop goes on from sent. MSG_NOSIGNAL turns
        // a connection closed early by the browser into an error return; a SIGPIPE would end the
        // whole test process.
        while (sent < response.size()) {
            const ssize_t n =
                ::send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }

    std::string policy_;
    AssetProvider provider_;
    int listener_ = -1;
    int port_ = 0;
    // Atomic because the destructor's thread writes it while the accept thread reads it.
    std::atomic<bool> stop_{false};
    std::thread accept_thread_;
    std::vector<std::thread> workers_;  // touched by the accept thread only, joined after it
    mutable std::mutex mutex_;          // guards: requests_, reports_
    std::vector<std::string> requests_;
    std::vector<std::string> reports_;
};

// Result of one browser run. finished is true only for a normal exit with status 0; after a failed
// start both texts stay empty, and after a time-out they hold what had been written by then.
struct BrowserRun {
    std::string dom;
    std::string console;  // Chromium's log, console messages included
    bool finished = false;
};

// Runs the browser on one address and collects the page as it stands after scripts ran, along with
// the log. Output goes to files and not to pipes, so the child cannot block on a full pipe while
// this function is only waiting for its exit.
BrowserRun load_in_chromium(const std::string& url) {
    tolvaranix::testing::TempDir dir;
    const std::string out = (dir / "dom.html").string();
    const std::string err = (dir / "chromium.log").string();
    std::vector<std::string> args = {kChromium,
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + (dir / "profile").string(),
                                     "--virtual-time-budget=5000",
                                     "--enable-logging=stderr",
                                     "--v=0",
                                     "--dump-dom",
                                     url};
    // posix_spawn wants mutable pointers ended by a null. They point into the strings of args, so
    // args must not change from here until the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its helpers go with it on a time-out
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, kChromium, &actions, &attr, argv.data(), environ);
    // Both objects have served once the spawn returns; destroying them before rc is examined
    // covers the failure path too.
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    BrowserRun run;
    if (rc != 0) return run;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    int status = 0;
    while (true) {
        // With WNOHANG this gives 0 while the browser still runs, so the loop can watch the
        // deadline between naps of 20 ms.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            run.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            break;
        }
        // The negative pid addresses the process group made by POSIX_SPAWN_SETPGROUP, helpers
        // included. The blocking waitpid then reaps the killed browser, and finished stays false.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run.dom = tolvaranix::testing::read_text(out);
    run.console = tolvaranix::testing::read_text(err);
    return run;
}

// Picks the log lines that speak of a policy violation, cut to 300 characters to keep failure
// output short. A last line without a line break is still examined, since its end is set to the
// size of the text.
std::vector<std::string> violation_lines(const std::string& console) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < console.size()) {
        std::size_t end = console.find('\n', start);
        if (end == std::string::npos) end = console.size();
        const std::string line = console.substr(start, end - start);
        if (line.find("Content Security Policy") != std::string::npos ||
            line.find("Refused to") != std::string::npos)
            lines.push_back(line.substr(0, 300));
        start = end + 1;
    }
    return lines;
}

// Only the ending is compared, so folder and file name can change without touching the tests.
bool any_request_ending(const std::vector<std::string>& requests, std::string_view suffix) {
    for (const auto& r : requests)
        if (r.ends_with(suffix)) return true;
    return false;
}

class PageUnderPolicy : public ::testing::Test {
  protected:
    // A skip in SetUp keeps the test body from running, so a machine without the browser reports a
    // skip and not a failure.
    void SetUp() override {
        if (::access(kChromium, X_OK) != 0)
            GTEST_SKIP() << "chromium absent (scripts/setup l'installe)";
    }
};

TEST_F(PageUnderPolicy, BuiltPageLoadsWithoutViolations) {
    PageServer server{std::string(embedded_content_security_policy())};
    const BrowserRun run =
        load_in_chromium("http://127.0.0.1:" + std::to_string(server.port()) + "/");
    // Must come first: a browser that never ran leaves an empty log and no reports, and the checks
    // for violations would then pass on nothing.
    ASSERT_TRUE(run.finished) << run.console.substr(0, 2000);

    // The script ran (React mounted the shell), the sheet, icon and fonts came in.
    EXPECT_NE(run.dom.find("class=\"brand-mark__text\""), std::string::npos) << run.dom;
    EXPECT_NE(run.dom.find("Tolvaranix"), std::string::npos);
    const auto requests = server.requests();
    EXPECT_TRUE(any_request_ending(requests, ".js"));
    EXPECT_TRUE(any_request_ending(requests, ".css"));
    EXPECT_TRUE(any_request_ending(requests, ".png"));
    EXPECT_TRUE(any_request_ending(requests, ".woff2"));

    // Comparing with an empty vector, rather than testing empty(), makes a failure print the
    // offending lines.
    EXPECT_EQ(violation_lines(run.console), std::vector<std::string>{});
    EXPECT_EQ(server.reports(), std::vector<std::string>{});
}

// Guards the check itself: a policy without the page's style hashes and data
// fonts must be seen to fail, or the test above would prove nothing.
TEST_F(PageUnderPolicy, AStricterPolicyIsSeenToBeViolated) {
    PageServer server{
        "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'"};
    const BrowserRun run =
        load_in_chromium("http://127.0.0.1:" + std::to_string(server.port()) + "/");
    ASSERT_TRUE(run.finished) << run.console.substr(0, 2000);
    // One channel is enough here: this fails only if neither the log nor the reports show a
    // violation.
    EXPECT_FALSE(violation_lines(run.console).empty() && server.reports().empty());
    // Shows that the log really catches the browser's complaint, which the test above relies on
    // when it finds none.
    EXPECT_NE(run.console.find("inline style"), std::string::npos);
}

}  // namespace
}  // namespace tolvaranix::app
