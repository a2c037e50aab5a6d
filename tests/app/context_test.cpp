/*
 * Checks that create_app_context runs its builder on another thread with a large enough stack,
 * that the built context carries the expected configuration, and that a failing or throwing
 * builder ends the process with code 101 and one line on stderr. The first two tests inspect the
 * returned value; the death tests need a child process, because a failed build exits instead of
 * returning an error.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

#include "app/context.hpp"
#include "app/embedded_assets.hpp"

namespace tolvaranix::app {
namespace {

// Asks for the attributes of the running thread, so the size is the one really granted. If the
// query fails the result is 0, which is below any positive minimum a caller compares it with.
std::size_t current_stack_size() {
    pthread_attr_t attr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    return size;
}

TEST(AppContext, BuiltOnAThreadWithAnEightMebibyteStack) {
    std::size_t stack = 0;
    pthread_t builder_thread{};
    // The builder writes to both locals by reference; they are read after create_app_context has
    // returned the value it built.
    auto context = create_app_context([&] {
        stack = current_stack_size();
        builder_thread = pthread_self();
        return build_app_context(embedded_asset_parts());
    });
    ASSERT_TRUE(context.has_value()) << context.error();
    EXPECT_GE(stack, kContextThreadStack);
    EXPECT_FALSE(pthread_equal(builder_thread, pthread_self()));
}

TEST(AppContext, HoldsConfigurationPackageAccessAndAssets) {
    auto context = create_app_context();
    ASSERT_TRUE(context.has_value()) << context.error();
    EXPECT_EQ(context->config.windows.at(0).label, "main");
    EXPECT_EQ(context->package_info.version.to_string(), "0.2.6");
    EXPECT_FALSE(context->app_icon.has_value());
    EXPECT_FALSE(context->tray_icon.has_value());
    EXPECT_EQ(context->default_window_icon.rgba.size(), 4096u);
    EXPECT_TRUE(context->global_script_files.empty());
    EXPECT_EQ(context->pattern, Pattern::plain);
    EXPECT_EQ(context->access.catalogue.size(), 15u);
    EXPECT_EQ(context->access.main_window.allowed.size(), 173u);
    context->assets.setup();
    // A request for "/" has to yield the page with its mount element, while page_hashes is asked
    // by the file's own path.
    const auto page = resolve_asset_request(context->assets, "/");
    ASSERT_TRUE(page.has_value());
    EXPECT_TRUE(page->body.find("<div id=\"root\"></div>") != std::string::npos);
    EXPECT_EQ(context->assets.page_hashes("/index.html").size(), 1u);
}

// The regex matches the whole of stderr: one line, nothing before or after.
constexpr const char* kOneFailureLine =
    "^Le contexte d'application généré a échoué lors de sa création : [^\n]+\n$";

TEST(AppContextDeathTest, FailedBuildExitsWith101AndOneLine) {
    // The threadsafe style starts the test binary afresh for the child. A plain fork would copy
    // only the calling thread, and the code under test starts one of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The message holds a line break and the pattern allows one at the very end only, so the break
    // must be gone from what is printed.
    EXPECT_EXIT(create_app_context([]() -> Result<AppContext> {
                    return fail("analyse impossible\nde la version");
                }),
                ::testing::ExitedWithCode(101), kOneFailureLine);
    EXPECT_EXIT(
        create_app_context([]() -> Result<AppContext> { return fail("analyse impossible"); }),
        ::testing::ExitedWithCode(101),
        "^Le contexte d'application généré a échoué lors de sa création : analyse impossible\n$");
}

// An exception that left a thread function would end in std::terminate. Exit code 101 and the
// usual line show that it is reported like a returned failure.
TEST(AppContextDeathTest, ThrowOnTheBuildThreadExitsWith101) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        create_app_context([]() -> Result<AppContext> { throw std::runtime_error("panne"); }),
        ::testing::ExitedWithCode(101), kOneFailureLine);
}

}  // namespace
}  // namespace tolvaranix::app
