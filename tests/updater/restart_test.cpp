/*
 * Runs the real exec-based restart, first alone and then at the end of a complete update. A
 * successful exec replaces the calling process, so those tests start themselves again in a child:
 * the parent prepares files and checks what the new program left behind, and the child makes the
 * call. Shell scripts stand in for the host program and write their arguments to a file the parent
 * can read.
 */
#include "updater/restart.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/rerun_in_child.hpp"
#include "update_fixtures.hpp"

namespace tolvaranix::updater {
namespace {

using tolvaranix::testing::in_child;
using tolvaranix::testing::read_text;
using tolvaranix::testing::rerun_in_child;
using tolvaranix::testing::TempDir;
using tolvaranix::testing::write_text;

TEST(Restart, ExecBecomesTheNewProgramWithOurArguments) {
    // The parent branch must return before the exec below, or the test runner itself would be
    // replaced and the remaining tests lost.
    if (!in_child()) {
        TempDir dir;
        const auto program = dir / "tolvaranix-host";
        write_text(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$TLX_MARKER\"\n");
        ::chmod(program.c_str(), 0755);
        auto run = rerun_in_child({{"TLX_PROGRAM", program.string()}, {"TLX_MARKER", (dir / "out").string()}});
        EXPECT_EQ(run.exit_code, 0) << run.output;
        // "$@" leaves out the program's own name, so the file holds just the filter argument the
        // child was started with.
        EXPECT_EQ(read_text(dir / "out"), "--gtest_filter=Restart.ExecBecomesTheNewProgramWithOurArguments\n");
        return;
    }
    auto status = exec_program(std::getenv("TLX_PROGRAM"));
    // Reached only if exec came back, which it does only on failure.
    FAIL() << status.error();
}

TEST(Restart, AProgramThatCannotRunIsAnError) {
    TempDir dir;
    auto status = exec_program(dir / "absent");
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), "Redémarrage impossible : fichier ou dossier introuvable");
}

// The whole road with the real restart: check, download, verify, swap, exec.
TEST(Restart, AnInstalledUpdateIsWhatRunsNext) {
    if (!in_child()) {
        TempDir dir;
        auto run = rerun_in_child({{"TLX_DIR", dir.path().string()}});
        EXPECT_EQ(run.exit_code, 0) << run.output;
        EXPECT_EQ(read_text(dir / "marker"), "nouveau --gtest_filter=Restart.AnInstalledUpdateIsWhatRunsNext\n");
        EXPECT_NE(run.output.find("[updater] Mise à jour 0.3.0 → installation…"), std::string::npos) << run.output;
        return;
    }
    const std::filesystem::path dir = std::getenv("TLX_DIR");
    testing::Release release;
    release.program = dir / "tolvaranix-host";
    // If the old program were started instead of the new one, its exit code 3 would fail the
    // parent's check for 0.
    write_text(release.program, "#!/bin/sh\nexit 3\n");
    ::chmod(release.program.c_str(), 0755);
    release.new_program = "#!/bin/sh\necho nouveau \"$@\" > \"" + (dir / "marker").string() + "\"\n";
    release.publish_signed();
    UpdateEnvironment env = release.environment();
    // The fixture's restart merely records the call; the real one is put in its place here.
    env.restart = exec_program;
    testing::FakeApp app;
    auto status = download_and_install_update(app, env);
    // Any return is a failure: a success value means no restart took place, an error says which
    // step stopped.
    FAIL() << (status ? std::string("pas de redémarrage") : status.error().text());
}

}  // namespace
}  // namespace tolvaranix::updater
