#include "agent/sandbox.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "agent/file_tools.hpp"
#include "agent/patch.hpp"
#include "agent_fixture.hpp"

namespace tolvaranix::agent {
namespace {

using namespace testing;

class SandboxTest : public AgentTest {
  protected:
    SandboxTest() {
        write_text(files / "data" / "a.txt", "a");
        write_text(files / "data" / "sub" / "b.txt", "b");
        write_text(files / "data2" / "secret.txt", "s");
        write_text(files / "outside.txt", "o");
        write_text(files / "single.txt", "1");
        fs::create_symlink(files / "outside.txt", files / "data" / "link_out");
        fs::create_symlink(files / "data2", files / "data" / "dir_out");
        fs::create_symlink("a.txt", files / "data" / "link_in");
        fs::create_directory_symlink(files / "data", files / "data_link");
    }

    std::string f(const std::string& rel) const { return (files / rel).string(); }
};

TEST_F(SandboxTest, EscapeTable) {
    const std::string out = "Chemin hors périmètre autorisé : ";
    struct Case {
        std::vector<std::string> roots;
        std::string candidate;
        std::string want;  // a path, or the error text
        bool ok;
    };
    const std::string data = f("data"), gone = f("gone");
    const std::vector<Case> cases = {
        {{data}, "a.txt", canonical(f("data/a.txt")), true},
        {{data}, f("data/sub/b.txt"), canonical(f("data/sub/b.txt")), true},
        {{data}, f("data/sub/../a.txt"), canonical(f("data/a.txt")), true},
        {{data}, "", canonical(data), true},
        {{data}, "sub/", canonical(f("data/sub")), true},
        {{data + "/"}, "a.txt", canonical(f("data/a.txt")), true},
        {{f("data_link")}, "a.txt", canonical(f("data/a.txt")), true},
        {{data}, "link_in", canonical(f("data/a.txt")), true},
        // ".." and absolute paths out of the root
        {{data}, "../outside.txt", out + "../outside.txt", false},
        {{data}, "sub/../../outside.txt", out + "sub/../../outside.txt", false},
        {{data}, f("outside.txt"), out + f("outside.txt"), false},
        {{data}, "/etc/passwd", out + "/etc/passwd", false},
        // symbolic links leading out
        {{data}, "link_out", out + "link_out", false},
        {{data}, "dir_out/secret.txt", out + "dir_out/secret.txt", false},
        // a sibling that only shares the prefix
        {{data}, f("data2/secret.txt"), out + f("data2/secret.txt"), false},
        {{data}, "../data2/secret.txt", out + "../data2/secret.txt", false},
        // nothing on disk under an existing root
        {{data}, "missing.txt", out + "missing.txt", false},
        // a root that does not exist: compared as written, never with ".."
        {{gone}, "x.txt", f("gone/x.txt"), true},
        {{gone + "/"}, "x.txt", f("gone/x.txt"), true},
        {{gone}, "../outside.txt", out + "../outside.txt", false},
        {{gone}, "sub/../x.txt", out + "sub/../x.txt", false},
        {{f("gone/../data")}, "a.txt", out + "a.txt", false},
        {{gone}, f("outside.txt"), out + f("outside.txt"), false},
        {{data}, f("gone/x.txt"), out + f("gone/x.txt"), false},
        // a file as root admits that file alone
        {{f("single.txt")}, f("single.txt"), canonical(f("single.txt")), true},
        {{f("single.txt")}, "", out, false},
        {{f("single.txt")}, "x", out + "x", false},
        // roots are tried in order; the first that contains the path wins
        {{data, f("data2")}, "secret.txt", canonical(f("data2/secret.txt")), true},
        {{gone, data}, "a.txt", f("gone/a.txt"), true},
        {{}, "a.txt", std::string(no_linked_source_error), false},
        // the system would stop at the NUL and read "a.txt"
        {{data}, std::string("a.txt\0/../../outside.txt", 23), "Chemin invalide : caractère nul interdit.", false},
    };
    for (const auto& c : cases) {
        const std::vector<fs::path> roots(c.roots.begin(), c.roots.end());
        auto got = resolve_in_roots(c.candidate, roots);
        const std::string where = "roots[0]=" + (c.roots.empty() ? std::string() : c.roots[0]) +
                                  " candidate=" + c.candidate;
        if (c.ok) {
            ASSERT_TRUE(got) << where << ": " << got.error();
            EXPECT_EQ(got->string(), c.want) << where;
        } else {
            ASSERT_FALSE(got) << where << " resolved to " << got->string();
            EXPECT_EQ(got.error(), c.want) << where;
        }
    }
}

TEST_F(SandboxTest, RootsComeFromEnabledLinksOfEveryBase) {
    EXPECT_EQ(resolve_sandbox_path(store, "a.txt", {}).error(), no_linked_source_error);

    const std::string data_link = link(files / "data");
    const std::string data2_link = link(files / "data2");
    ASSERT_TRUE(store::update_context_link_enabled(store, data2_link, false));
    EXPECT_EQ(load_sandbox_roots(store), std::vector<fs::path>{files / "data"});

    EXPECT_EQ(resolve_sandbox_path(store, "a.txt", {}).value(),
              fs::canonical(files / "data" / "a.txt"));
    EXPECT_EQ(resolve_sandbox_path(store, f("data2/secret.txt"), {}).error(),
              "Chemin hors périmètre autorisé : " + f("data2/secret.txt"));
    // Roots handed in are used as they are, without reading the links.
    const std::vector<fs::path> given{files / "data2"};
    EXPECT_TRUE(resolve_sandbox_path(store, "secret.txt", given));

    ASSERT_TRUE(store::update_context_link_enabled(store, data_link, false));
    EXPECT_EQ(resolve_sandbox_path(store, "a.txt", {}).error(), no_linked_source_error);
}

// A home of its own (with the keys a user keeps there) and the settings in
// the app root, as the host finds them.
class ExclusionTest : public AgentTest {
  protected:
    ExclusionTest() {
        if (const char* old = std::getenv("HOME")) saved_home_ = old;
        ::setenv("HOME", home.c_str(), 1);
        write_text(home / ".ssh" / "id_rsa", "PRIVATE\n");
        write_text(home / ".ssh" / "authorized_keys", "ssh-ed25519 AAAA\n");
        write_text(home / ".gnupg" / "pubring.kbx", "k\n");
        write_text(home / "notes.txt", "a\n");
        fs::create_directory_symlink(home / ".ssh", home / "keys");
        write_settings(R"({"mcpServers":[{"env":{"TOKEN":"secret"}}]})");
    }
    ~ExclusionTest() override {
        if (saved_home_)
            ::setenv("HOME", saved_home_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }

    fs::path home = root / "home";

  private:
    std::optional<std::string> saved_home_;
};

TEST_F(ExclusionTest, KeysHostDataAndKernelFoldersStayOutWhateverIsLinked) {
    const std::string out = "Chemin hors périmètre autorisé : ";
    const std::string settings = (root / "xdg" / "Tolvaranix" / "settings.json").string();
    struct Case {
        fs::path root;
        std::string tool, path;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {home, "read_file", ".ssh/id_rsa", false},
        {home, "read_file", "keys/id_rsa", false},  // a link inside the home leading to them
        {home, "list_dir", ".ssh", false},
        {home, "stat", ".gnupg/pubring.kbx", false},
        {home, "read_file", "notes.txt", true},
        {home, "list_dir", "", true},
        {"/", "read_file", "/proc/self/environ", false},
        {"/", "list_dir", "/proc", false},
        {"/", "stat", "/sys", false},
        {"/", "read_file", "/dev/null", false},
        {"/", "read_file", settings, false},
        {"/", "read_file", (home / ".ssh" / "id_rsa").string(), false},
        {"/", "read_file", (home / "notes.txt").string(), true},
    };
    for (const auto& c : cases) {
        const std::vector<fs::path> roots{c.root};
        auto r = run_builtin_tool(store, c.tool, {{"path", c.path}}, roots, {});
        const std::string where = c.root.string() + " " + c.tool + " " + c.path;
        if (c.allowed) {
            EXPECT_TRUE(r) << where << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << where << " gave " << r->dump().substr(0, 200);
            EXPECT_EQ(r.error(), out + c.path) << where;
        }
    }

    // Patches of a linked home, then of a linked "/".
    const std::string patch = "@@ -1 +1 @@\n-ssh-ed25519 AAAA\n+ssh-ed25519 BBBB\n";
    link(home);
    EXPECT_EQ(apply_patch(store, ".ssh/authorized_keys", patch).error(), out + ".ssh/authorized_keys");
    EXPECT_EQ(preview_patch(store, "keys/authorized_keys", patch).error(), out + "keys/authorized_keys");
    EXPECT_TRUE(apply_patch(store, "notes.txt", "@@ -1 +1 @@\n-a\n+b\n"));
    link("/");
    const std::string keys = (home / ".ssh" / "authorized_keys").string();
    EXPECT_EQ(apply_patch(store, keys, patch).error(), out + keys);
    EXPECT_EQ(apply_patch(store, settings, "@@ -1 +1 @@\n-x\n+y\n").error(), out + settings);
    EXPECT_EQ(read_text(home / ".ssh" / "authorized_keys"), "ssh-ed25519 AAAA\n");
    EXPECT_EQ(read_text(home / "notes.txt"), "b\n");
}

// A thread swaps a folder of the linked source for a link to a folder
// outside it, back and forth, while the tools and patches use a file there.
class SwapRaceTest : public AgentTest {
  protected:
    SwapRaceTest() {
        write_text(inside / "sub" / "f.txt", "x\n");
        write_text(outside / "f.txt", "x\n");
        ::stat((outside / "f.txt").c_str(), &outside_before);
    }

    // Swaps back to back, and every sixteenth time the real folder left in
    // place a while (0.1 to 0.8 ms): the swaps land inside every step of the
    // tools, and still a loaded machine's patch can run to its end.
    void swap_until(const std::atomic<bool>& stop) {
        const fs::path sub = inside / "sub", real = inside / "sub.real";
        for (unsigned round = 0; !stop.load(); ++round) {
            ::rename(sub.c_str(), real.c_str());
            ::symlink(outside.c_str(), sub.c_str());
            ::unlink(sub.c_str());
            ::rename(real.c_str(), sub.c_str());
            if (round % 16 == 15) std::this_thread::sleep_for(std::chrono::microseconds(100 * (round / 16 % 8 + 1)));
        }
    }

    void expect_outside_untouched() {
        struct stat now {};
        ASSERT_EQ(::stat((outside / "f.txt").c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, outside_before.st_ino);
        EXPECT_EQ(now.st_mtim.tv_sec, outside_before.st_mtim.tv_sec);
        EXPECT_EQ(now.st_mtim.tv_nsec, outside_before.st_mtim.tv_nsec);
        EXPECT_EQ(read_text(outside / "f.txt"), "x\n");
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(outside)) names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"f.txt"}) << "no temp file outside";
    }

    fs::path inside = files / "inside";
    fs::path outside = files / "outside";
    struct stat outside_before {};
};

TEST_F(SwapRaceTest, ReadsNeverLeadOut) {
    write_text(outside / "f.txt", "dehors\n");
    ::stat((outside / "f.txt").c_str(), &outside_before);
    const std::vector<fs::path> roots{inside};
    std::atomic<bool> stop{false};
    std::thread swapper([&] { swap_until(stop); });
    int outside_reads = 0, inside_reads = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (int i = 0; i < 20000 || (inside_reads == 0 && std::chrono::steady_clock::now() < deadline); ++i) {
        auto r = run_builtin_tool(store, "read_file", {{"path", "sub/f.txt"}}, roots, {});
        if (!r) continue;
        const auto first = (*r)["lines"].empty() ? std::string() : (*r)["lines"][0].get<std::string>();
        if (first == "dehors") ++outside_reads;
        if (first == "x") ++inside_reads;
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(outside_reads, 0);
    EXPECT_GT(inside_reads, 0) << "the race was run";
}

TEST_F(SwapRaceTest, PatchesNeverWriteOutside) {
    link(inside);
    std::atomic<bool> stop{false};
    std::thread swapper([&] { swap_until(stop); });
    int applied = 0;
    // A loaded machine can still keep the swapper ahead for the whole first
    // run of tries: then tries go on until one applies (or a minute is spent).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (int i = 0; i < 5000 || (applied == 0 && std::chrono::steady_clock::now() < deadline); ++i) {
        // Whichever of the two the file holds, one of them applies.
        if (apply_patch(store, "sub/f.txt", "@@ -1 +1 @@\n-x\n+y\n") ||
            apply_patch(store, "sub/f.txt", "@@ -1 +1 @@\n-y\n+x\n"))
            ++applied;
    }
    stop = true;
    swapper.join();
    EXPECT_GT(applied, 0) << "the race was run";
    expect_outside_untouched();
}

TEST_F(SwapRaceTest, AFifoPutInPlaceOfTheFileNeverBlocks) {
    link(inside);
    const fs::path file = inside / "sub" / "f.txt", fifo = inside / "sub" / "fifo", kept = inside / "sub" / "kept";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop.load()) {
            ::rename(file.c_str(), kept.c_str());
            ::rename(fifo.c_str(), file.c_str());
            ::rename(file.c_str(), fifo.c_str());
            ::rename(kept.c_str(), file.c_str());
        }
    });
    // A FIFO opened for reading would wait for a writer, the rewrite lock held.
    for (int i = 0; i < 500; ++i) {
        (void)run_builtin_tool(store, "read_file", {{"path", "sub/f.txt"}}, std::vector<fs::path>{inside}, {});
        (void)apply_patch(store, "sub/f.txt", "@@ -1 +1 @@\n-x\n+x\n");
    }
    stop = true;
    swapper.join();
}

}  // namespace
}  // namespace tolvaranix::agent
