/*
 * Runs real programs (printf, sh, sleep, ls) through spawn and run_captured and checks what the
 * parent can see of them: output bytes, exit codes, error texts, /proc entries and open
 * descriptors. The group tests share one pattern: the shell prints the pid of a process below it,
 * the test reads that pid from the child's output pipe, ends the child, then polls /proc. ended
 * and ends_within do the polling, because a process cannot wait for its grandchild as it does for
 * its child.
 */
#include "base/process/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tolvaranix::process {
namespace {

using namespace std::chrono_literals;

TEST(Process, ArgumentsReachTheProgramUnchangedAndNoShellRuns) {
    SpawnOptions o;
    o.program = "printf";
    o.search_path = true;
    // A shell would run the echo after the semicolon and expand $(id). printf writes a bar after
    // each of its two arguments, so they must come back byte for byte.
    o.args = {"%s|%s|", "a b; echo injected", "$(id)"};
    auto r = run_captured(o);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->exit.success());
    EXPECT_EQ(r->out, "a b; echo injected|$(id)|");
}

TEST(Process, EnvironmentChangesAndExitCodesAndBothStreams) {
    SpawnOptions o;
    o.program = "/bin/sh";
    // Each command feeds a different result: the variable set through env goes to out, oops to err
    // and 7 to the exit code, so swapped or merged streams would show.
    o.args = {"-c", "echo \"$TLX_PROCESS_TEST\"; echo oops >&2; exit 7"};
    o.env = {{"TLX_PROCESS_TEST", "valeur"}};
    auto r = run_captured(o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit.code, 7);
    EXPECT_EQ(r->out, "valeur\n");
    EXPECT_EQ(r->err, "oops\n");
}

TEST(Process, MissingProgramIsAnError) {
    SpawnOptions o;
    o.program = "tlx-no-such-program";
    o.search_path = true;
    EXPECT_FALSE(spawn(o));
    // The same options are used again with a path and the PATH lookup off; here the error text
    // must also name the program.
    o.program = "/nonexistent/prog";
    o.search_path = false;
    auto r = spawn(o);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("/nonexistent/prog"), std::string::npos);
}

TEST(Process, TimeLimitKillsTheWholeGroup) {
    SpawnOptions o;
    o.program = "/bin/sh";
    // The grandchild holds the pipes too: only a group kill ends the run.
    o.args = {"-c", "sleep 30 & sleep 30"};
    const auto t0 = std::chrono::steady_clock::now();
    auto r = run_captured(o, 200ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Délai dépassé : /bin/sh");
    // The bound is wide enough for a slow machine yet well below the 30 s that either sleep would
    // take if it were left to run out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

// Whether `pid` has ended (gone, or a zombie its new parent has not reaped).
bool ended(pid_t pid) {
    // A pid with no stat file, or one that vanishes before the line is read, counts as ended.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The line reads "pid (name) state ...", and the name may itself hold a parenthesis, so the
    // last one is looked for. In "812 (a) b) Z 1" the state Z stands two characters after it.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The state is looked at before the clock, so a process that has already ended gives true even
// with a limit of zero.
bool ends_within(pid_t pid, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ended(pid)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(Process, KillGroupEndsWhatTheChildStartedToo) {
    struct Case {
        const char* name;
        std::function<void(Child&)> end;
    };
    // The second case moves the Child into a local that dies at the end of the lambda, so its
    // destructor has to do the killing.
    const Case cases[] = {
        {"kill_group", [](Child& c) { c.kill_group(); }},
        {"destructor", [](Child& c) { Child gone = std::move(c); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpawnOptions o;
        o.program = "/bin/sh";
        // $! is the pid of the background sleep, and wait keeps the shell alive beside it until
        // the group is ended.
        o.args = {"-c", "sleep 60 & echo $!; wait"};
        o.out = Stdio::pipe;
        auto child = spawn(o);
        ASSERT_TRUE(child) << child.error();
        base::UniqueFd out = child->take_out();
        std::string pid_text;
        char ch;
        while (::read(out.get(), &ch, 1) == 1 && ch != '\n') pid_text += ch;
        // The loop above stops at the line feed rather than at end of file, because the sleep
        // holds the pipe open too and would block the read for a minute. stoi throws on an empty
        // text, so a shell that printed nothing fails here.
        const pid_t grandchild = std::stoi(pid_text);
        const pid_t leader = child->pid();
        c.end(*child);
        // In the destructor case the process was moved out of this Child, so there may be nothing
        // left here to wait for.
        if (child->pid() > 0) {
            EXPECT_TRUE(child->wait());
        }
        EXPECT_TRUE(ended(leader));
        EXPECT_TRUE(ends_within(grandchild, 20s)) << "the grandchild " << grandchild << " still runs";
        // Cleans up after a failed expectation, so that no sleep outlives the test.
        if (!ended(grandchild)) ::kill(grandchild, SIGKILL);
    }
}

// SIGTERM to the whole group first; SIGKILL after the grace only for a
// group where something still runs, the leader or what it started.
TEST(Process, StopGroupSendsSigtermFirstThenSigkillToWhatStillRuns) {
    struct Case {
        const char* name;
        const char* script;
        GroupEnd expected;
    };
    // An ignored signal stays ignored across fork and exec, so in the second case the sleep
    // ignores SIGTERM as its shell does. In the third the outer shell dies at SIGTERM, while the
    // inner one prints its own pid and becomes a sleep that keeps both that pid and the ignored
    // signal.
    const Case cases[] = {
        {"all of it stops at SIGTERM", "sleep 60 & echo $!; wait", GroupEnd::terminated},
        {"the leader ignores SIGTERM", "trap '' TERM; sleep 60 & echo $!; while :; do sleep 0.1; done",
         GroupEnd::killed},
        // It tells its pid once its trap is set.
        {"what it started ignores SIGTERM", "sh -c 'trap \"\" TERM; echo $$; exec sleep 60' & wait", GroupEnd::killed},
    };
    constexpr auto grace = 1500ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpawnOptions o;
        o.program = "/bin/sh";
        o.args = {"-c", c.script};
        o.out = Stdio::pipe;
        auto child = spawn(o);
        ASSERT_TRUE(child) << child.error();
        base::UniqueFd out = child->take_out();
        std::string pid_text;
        char ch;
        while (::read(out.get(), &ch, 1) == 1 && ch != '\n') pid_text += ch;
        const pid_t grandchild = std::stoi(pid_text);
        const pid_t leader = child->pid();
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(child->stop_group(grace), c.expected);
        const auto took = std::chrono::steady_clock::now() - started;
        // A kill that came before the grace was over would not have given the group its time to
        // stop.
        if (c.expected == GroupEnd::killed) {
            EXPECT_GE(took, grace);
        }
        EXPECT_TRUE(child->wait());
        EXPECT_TRUE(ended(leader));
        EXPECT_TRUE(ends_within(grandchild, 20s)) << "the grandchild " << grandchild << " still runs";
        // Asked after the grandchild has ended, since until then it could still count as a member
        // of the group.
        EXPECT_FALSE(group_has_others(leader, leader));
        if (!ended(grandchild)) ::kill(grandchild, SIGKILL);
    }
}

TEST(Process, AChildGetsNoDescriptorAboveTwo) {
    // A descriptor this process inherited without close-on-exec, as a
    // launcher or a test runner may hand down.
    const int inherited = ::fcntl(0, F_DUPFD, 57);
    // F_DUPFD gives the lowest free number from 57 up and leaves close-on-exec off in the copy, so
    // a plain exec would hand it on to ls.
    ASSERT_GE(inherited, 57);
    ASSERT_FALSE(::fcntl(inherited, F_GETFD) & FD_CLOEXEC);
    SpawnOptions list;
    list.program = "/bin/ls";
    list.args = {"/proc/self/fd"};
    auto r = run_captured(list);
    ::close(inherited);
    ASSERT_TRUE(r) << r.error();
    // 0, 1 and 2, and the folder ls itself opened to list them.
    EXPECT_EQ(r->out, "0\n1\n2\n3\n");
}

TEST(Process, PipesAreNotInheritedBySiblings) {
    SpawnOptions held;
    held.program = "/bin/sleep";
    held.args = {"5"};
    held.in = Stdio::pipe;
    held.out = Stdio::pipe;
    held.err = Stdio::pipe;
    auto first = spawn(held);
    ASSERT_TRUE(first);

    SpawnOptions list;
    list.program = "/bin/ls";
    list.args = {"/proc/self/fd"};
    // The array keeps the three ends open while ls runs; were they closed before, their absence
    // from the list would prove nothing.
    base::UniqueFd ends[3] = {first->take_in(), first->take_out(), first->take_err()};
    auto r = run_captured(list);
    ASSERT_TRUE(r);
    for (const auto& fd : ends) {
        ASSERT_GE(fd.get(), 3);
        EXPECT_TRUE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
        // The line feeds on both sides keep 5 from being found inside 15. The first line has none
        // before it, but these numbers start at 3.
        EXPECT_EQ(r->out.find("\n" + std::to_string(fd.get()) + "\n"), std::string::npos) << r->out;
    }
    first->kill_group();
    EXPECT_TRUE(first->wait());
}

TEST(Process, DeadlineWaitAndDetachLeaveNoZombie) {
    SpawnOptions o;
    o.program = "/bin/sleep";
    o.args = {"0.2"};
    auto child = spawn(o);
    ASSERT_TRUE(child);
    // The answer has two layers: the outer one tells of an error, the inner one is empty when the
    // deadline comes first. After 10 ms of a 0.2 s sleep the outer one is set and the inner one
    // empty.
    auto early = child->wait_until(std::chrono::steady_clock::now() + 10ms);
    ASSERT_TRUE(early);
    EXPECT_FALSE(*early);
    auto late = child->wait_until(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(late && *late);
    EXPECT_TRUE((*late)->success());

    o.args = {"0.05"};
    o.new_session = true;
    auto detached = spawn(o);
    ASSERT_TRUE(detached);
    // The pid is read before detach consumes the Child, as the checks below still need it.
    const pid_t pid = detached->pid();
    EXPECT_EQ(::getsid(pid), pid);
    std::move(*detached).detach();
    const auto end = std::chrono::steady_clock::now() + 10s;
    // A zombie keeps its /proc entry until it is reaped, so the entry going away shows that the
    // detached child was reaped.
    while (::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    EXPECT_NE(::access(("/proc/" + std::to_string(pid)).c_str(), F_OK), 0) << "left as a zombie";
}

TEST(Process, ReadLinesSplitsOnLineFeedAndDropsOneCarriageReturn) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    const std::string long_line(20000, 'x');
    // One carriage return goes with its line feed, so "b\r\r\n" leaves "b\r"; the one inside
    // "c\rd" stays, an empty line is kept, and "last" counts although no line feed follows it.
    const std::string text = "a\r\nb\r\r\n\n" + long_line + "\nc\rd\nlast";
    // Writing from a second thread means the test does not depend on how much a pipe holds. The
    // thread closes the write end when done, which gives read_lines the end of file it needs to
    // finish.
    std::thread writer([&] {
        (void)!::write(p[1], text.data(), text.size());
        ::close(p[1]);
    });
    std::vector<std::string> lines;
    read_lines(p[0], [&](std::string_view l) { lines.emplace_back(l); });
    writer.join();
    ::close(p[0]);
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b\r", "", long_line, "c\rd", "last"}));
}

TEST(Process, FindInPathWantsAnExecutableFile) {
    testing::TempDir tmp;
    testing::write_text(tmp / "tool", "#!/bin/sh\n");
    // A folder named tool comes first in PATH and has execute bits of its own, so both lookups
    // must pass over it; the first must also refuse the plain file, which cannot be executed yet.
    std::filesystem::create_directories(tmp / "dir" / "tool");
    const std::string old = std::getenv("PATH");
    ::setenv("PATH", ((tmp / "dir").string() + ":" + tmp.path().string()).c_str(), 1);
    EXPECT_EQ(find_in_path("tool"), std::nullopt);
    std::filesystem::permissions(tmp / "tool", std::filesystem::perms::owner_all);
    EXPECT_EQ(find_in_path("tool"), (tmp / "tool").string());
    ::setenv("PATH", old.c_str(), 1);
}

}  // namespace
}  // namespace tolvaranix::process
