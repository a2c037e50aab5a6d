/*
 * Checks how the app's own page is told from any other. is_local_page judges one address, and
 * call_origin judges a call by two of them, the referer it came with and the address the view
 * shows, and calls it local only when both are.
 */
#include "platform/shell/gtk_shell.hpp"

#include <gtest/gtest.h>

namespace tolvaranix::platform {
namespace {

// The host has to end right after "localhost", at the end of the text, a slash or a question mark.
// "localhostx" and "localhost.evil" share the prefix and are still refused, as is any port.
TEST(PageOrigin, OnlyTheAssetOriginIsLocal) {
    struct Case {
        const char* uri;
        bool local;
    } cases[] = {
        {"tolvaranix://localhost/index.html", true},
        {"tolvaranix://localhost/", true},
        {"tolvaranix://localhost", true},
        {"tolvaranix://localhost?x=1", true},
        {"tolvaranix://localhost.evil/x", false},
        {"tolvaranix://localhostx", false},
        {"tolvaranix://localhost:8080/index.html", false},
        {"tolvaranix://evil/index.html", false},
        {"http://localhost/index.html", false},
        {"http://127.0.0.1:1420/", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_local_page(c.uri), c.local) << c.uri;
}

TEST(PageOrigin, ACallIsLocalOnlyWithALocalRefererInALocalView) {
    struct Case {
        const char* referer;
        const char* shown;
        bool local;
    } cases[] = {
        {"tolvaranix://localhost/index.html", "tolvaranix://localhost/index.html#/kb", true},
        {"", "tolvaranix://localhost/index.html", false},
        {"http://127.0.0.1:1/", "tolvaranix://localhost/index.html", false},
        {"tolvaranix://localhost.evil/index.html", "tolvaranix://localhost/index.html", false},
        {"tolvaranix://localhost/index.html", "", false},
        {"tolvaranix://localhost/index.html", "http://127.0.0.1:1/", false},
    };
    for (const auto& c : cases) {
        // The url kept is the referer, even for a call that is not local.
        const CallOrigin origin = call_origin("main", c.referer, c.shown);
        EXPECT_EQ(origin.local, c.local) << c.referer << " / " << c.shown;
        EXPECT_EQ(origin.url, c.referer);
        EXPECT_EQ(origin.window_label, "main");
        EXPECT_EQ(origin.webview_label, "main");
    }
}

}  // namespace
}  // namespace tolvaranix::platform
