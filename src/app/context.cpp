/*
 * Builds the application context on a short-lived pthread and hands it back to the caller. A job
 * record on the caller's stack carries the builder in and the result out, and the join orders the
 * two threads' access to it. Failure to make the thread comes back as an error value, while a
 * failed build ends the process.
 */
#include "app/context.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "app/embedded_assets.hpp"

namespace tolvaranix::app {

namespace {

// Lives in create_app_context's frame; the thread holds a bare pointer to it, so that frame must
// not return before the join.
struct BuildJob {
    ContextBuilder builder;
    std::optional<Result<AppContext>> result;
};

void* run_build(void* arg) {
    auto* job = static_cast<BuildJob*>(arg);
    // Nothing may unwind past the thread's edge; a throw counts as a failed build.
    try {
        job->result.emplace(job->builder());
    } catch (const std::exception& e) {
        job->result.emplace(fail(e.what()));
    } catch (...) {
        job->result.emplace(fail("exception inconnue"));
    }
    return nullptr;
}

[[noreturn]] void exit_context_failed(const std::string& reason) {
    // Line breaks become spaces so that the report stays on one line: "a\nb" prints as "a b".
    std::string line = reason;
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    fmt::print(stderr, "Le contexte d'application généré a échoué lors de sa création : {}\n",
               line);
    std::fflush(stderr);
    std::exit(101);
}

}  // namespace

// Stops at the first step that fails, so later builders don't run and their errors stay unseen.
Result<AppContext> build_app_context(AssetParts parts) {
    auto config = build_app_config(embedded_content_security_policy());
    if (!config) return fail(config.error());
    auto package = build_package_info();
    if (!package) return fail(package.error());
    auto access = build_access_tables();
    if (!access) return fail(access.error());
    return AppContext{
        .config = std::move(*config),
        .package_info = std::move(*package),
        .app_icon = std::nullopt,
        .default_window_icon = default_window_icon(),
        .tray_icon = std::nullopt,
        .access = std::move(*access),
        .assets = AssetProvider(std::move(parts)),
        .global_script_files = {},
        .pattern = Pattern::plain,
    };
}

Result<AppContext> create_app_context(ContextBuilder builder) {
    BuildJob job{std::move(builder), std::nullopt};
    pthread_attr_t attr;
    if (const int rc = pthread_attr_init(&attr); rc != 0)
        return fail(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
    // pthread calls return the error number instead of setting errno. Keeping it in rc lets both
    // outcomes pass through the attribute's destruction before the check.
    int rc = pthread_attr_setstacksize(&attr, kContextThreadStack);
    pthread_t thread{};
    if (rc == 0) rc = pthread_create(&thread, &attr, run_build, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return fail(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
    pthread_join(thread, nullptr);

    if (!job.result || !*job.result)
        exit_context_failed(job.result ? job.result->error() : "aucun résultat");
    return std::move(**job.result);
}

Result<AppContext> create_app_context() {
    return create_app_context([] { return build_app_context(embedded_asset_parts()); });
}

}  // namespace tolvaranix::app
