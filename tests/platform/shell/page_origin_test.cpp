#include "platform/shell/gtk_shell.hpp"

#include <gtest/gtest.h>

namespace tolvaranix::platform {
namespace {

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

}  // namespace
}  // namespace tolvaranix::platform
