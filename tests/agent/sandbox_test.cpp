#include "agent/sandbox.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tolvaranix::agent
