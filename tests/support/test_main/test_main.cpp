// The main of every test program. A program holds the tests of several
// folders (their shared headers are compiled once per program, not once per
// folder); `--tlx_dir=<folder>` runs only the tests defined in that folder, so
// each folder stays one CTest entry with its own limits and can run beside
// the others. Without it every test of the program runs. A --gtest_filter
// given too narrows the selection further.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/glob.hpp"

namespace {

bool any_match(std::string_view patterns, std::string_view name) {
    while (true) {
        const auto colon = patterns.find(':');
        if (tolvaranix::base::glob_match(patterns.substr(0, colon), name)) return true;
        if (colon == std::string_view::npos) return false;
        patterns.remove_prefix(colon + 1);
    }
}

// gtest's syntax: positive patterns, then '-' and the negative ones.
bool filter_matches(std::string_view filter, std::string_view name) {
    const auto dash = filter.find('-');
    std::string_view positive = filter.substr(0, dash);
    if (positive.empty()) positive = "*";
    if (!any_match(positive, name)) return false;
    return dash == std::string_view::npos || !any_match(filter.substr(dash + 1), name);
}

// "…/tests/base/json/x_test.cpp" lies directly in "tests/base/json".
bool directly_in(std::string_view file, std::string_view dir) {
    const auto slash = file.rfind('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view parent = file.substr(0, slash);
    return parent == dir || (parent.size() > dir.size() && parent.ends_with(dir) &&
                             parent[parent.size() - dir.size() - 1] == '/');
}

std::string_view folder_of(std::string_view file) {
    const auto slash = file.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : file.substr(0, slash);
}

// On a CI machine every tool a test needs is installed by scripts/setup, so
// a test that skipped for want of one is a failure: an image without it must
// never pass with those tests unrun. A developer's machine keeps the skips.
bool on_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && (std::strcmp(ci, "true") == 0 || std::strcmp(ci, "1") == 0);
}

int fail_skips_on_ci(int status) {
    if (!on_ci()) return status;
    const auto* unit = ::testing::UnitTest::GetInstance();
    int skipped = 0;
    for (int s = 0; s < unit->total_test_suite_count(); ++s) {
        const auto* suite = unit->GetTestSuite(s);
        for (int t = 0; t < suite->total_test_count(); ++t) {
            const auto* info = suite->GetTestInfo(t);
            if (!info->should_run() || !info->result()->Skipped()) continue;
            ++skipped;
            std::string why;
            for (int p = 0; p < info->result()->total_part_count(); ++p) {
                const auto& part = info->result()->GetTestPartResult(p);
                if (part.skipped()) why = part.message();
            }
            std::fprintf(stderr, "CI : %s.%s ignoré, ce qui échoue ici : %s\n", info->test_suite_name(),
                         info->name(), why.c_str());
        }
    }
    return skipped ? 1 : status;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        constexpr std::string_view flag = "--tlx_dir=";
        if (i > 0 && std::string_view(argv[i]).starts_with(flag)) {
            dir = argv[i] + flag.size();
            while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        } else {
            args.push_back(argv[i]);
        }
    }
    args.push_back(nullptr);
    int count = static_cast<int>(args.size()) - 1;
    ::testing::InitGoogleMock(&count, args.data());

    auto* unit = ::testing::UnitTest::GetInstance();
    // One name, one test: a test re-run by name (in a child process, or from
    // the command line) must not pick up a namesake from another folder.
    std::map<std::string, std::string_view> folders;
    std::vector<std::string> selected;
    const std::string filter = GTEST_FLAG_GET(filter);
    bool clash = false;
    bool in_dir = false;
    for (int s = 0; s < unit->total_test_suite_count(); ++s) {
        const auto* suite = unit->GetTestSuite(s);
        for (int t = 0; t < suite->total_test_count(); ++t) {
            const auto* info = suite->GetTestInfo(t);
            std::string name = std::string(info->test_suite_name()) + "." + info->name();
            const std::string_view folder = folder_of(info->file());
            if (auto [it, added] = folders.emplace(name, folder); !added && it->second != folder) {
                std::fprintf(stderr, "test %s defined in %.*s and in %.*s\n", name.c_str(),
                             static_cast<int>(it->second.size()), it->second.data(), static_cast<int>(folder.size()),
                             folder.data());
                clash = true;
            }
            if (dir.empty() || !directly_in(info->file(), dir)) continue;
            in_dir = true;
            if (filter_matches(filter, name)) selected.push_back(std::move(name));
        }
    }
    if (clash) return 1;
    if (!dir.empty()) {
        if (!in_dir) {
            std::fprintf(stderr, "no test defined in %s\n", dir.c_str());
            return 1;
        }
        std::string only;
        for (const auto& name : selected) only += (only.empty() ? "" : ":") + name;
        // Nothing of the folder passes the given filter: run nothing.
        GTEST_FLAG_SET(filter, selected.empty() ? std::string("-*") : only);
    }
    return fail_skips_on_ci(RUN_ALL_TESTS());
}
