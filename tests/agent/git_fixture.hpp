// Real git repositories in the temp folder of an agent test, and a fake "gh"
// first on PATH (the real one cannot reach its service here). The fake keeps
// its arguments and working folder in its control folder and answers from
// files there: "stdout", "stderr", "code", "absent" to fail "--version", and
// "sleep" to hang that long first (its own pid and its child's in "pids").
#pragma once

#include <cstdlib>
#include <sstream>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent_fixture.hpp"
#include "base/process/process.hpp"

namespace tolvaranix::agent::testing {

class GitTest : public AgentTest {
protected:
    GitTest() {
        fs::create_directories(gh_bin);
        fs::create_directories(gh_control);
        write_text(gh_bin / "gh", R"sh(#!/bin/sh
d="$TLX_FAKE_GH_DIR"
if [ "$1" = "--version" ]; then
  [ -f "$d/absent" ] && exit 127
  echo "gh version 2.23.0"; exit 0
fi
{ pwd; for a in "$@"; do echo "$a"; done; } > "$d/args"
[ -f "$d/sleep" ] && { sleep "$(cat "$d/sleep")" & echo "$!" > "$d/pids"; echo "$$" >> "$d/pids"; wait; }
[ -f "$d/stderr" ] && cat "$d/stderr" >&2
[ -f "$d/stdout" ] && cat "$d/stdout"
exit "$(cat "$d/code" 2>/dev/null || echo 0)"
)sh");
        fs::permissions(gh_bin / "gh", fs::perms::owner_all);
        if (const char* p = std::getenv("PATH")) saved_path_ = p;
        ::setenv("PATH", (gh_bin.string() + ":" + saved_path_).c_str(), 1);
        ::setenv("TLX_FAKE_GH_DIR", gh_control.c_str(), 1);
    }
    ~GitTest() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        ::unsetenv("TLX_FAKE_GH_DIR");
    }

    // Runs git in `dir` with a fixed identity; the test fails on an error.
    std::string git(const fs::path& dir, std::vector<std::string> args) {
        process::SpawnOptions o;
        o.program = "git";
        o.search_path = true;
        o.cwd = dir.string();
        o.args = {"-c", "user.name=Test", "-c", "user.email=test@example.org", "-c", "commit.gpgsign=false"};
        o.args.insert(o.args.end(), args.begin(), args.end());
        auto run = process::run_captured(o);
        EXPECT_TRUE(run && run->exit.success()) << (run ? run->err : run.error());
        return run ? run->out : std::string();
    }

    // A repository with one commit of a.txt ("un\n").
    fs::path make_repo(const std::string& name) {
        const fs::path repo = files / name;
        fs::create_directories(repo);
        git(repo, {"init", "-q"});
        write_text(repo / "a.txt", "un\n");
        git(repo, {"add", "a.txt"});
        git(repo, {"commit", "-q", "-m", "premier"});
        return repo;
    }

    void gh_answer(const std::string& file, const std::string& text) { write_text(gh_control / file, text); }
    std::vector<std::string> gh_args() {
        std::vector<std::string> lines;
        std::istringstream in(read_text(gh_control / "args"));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }

    fs::path gh_bin = root / "gh-bin";
    fs::path gh_control = root / "gh-control";

private:
    std::string saved_path_;
};

}  // namespace tolvaranix::agent::testing
