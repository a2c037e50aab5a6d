// Collection of a linked folder over a synthetic tree of 100 000 files
// (10 × 10 folders of 1 000 files, one in five refused by extension), warm
// in the page cache. Reported as files walked per second.
// Run: build/release/bench/bench_collect_files
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "context/sync/collect_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvaranix;

// Both benchmarks hand a link type and a list of allowed extensions to run(), which points a
// recursive link at one shared tree on disk and times sync::collect_link_files over it. run() asks
// for the tree before its timed loop, so building the tree is not measured. The callbacks handed
// to the collector judge files by name, plus one stat for the indexable check, and open none of
// them.
constexpr int top_folders = 10;
constexpr int sub_folders = 10;
constexpr int files_per_folder = 1000;
constexpr int total_files = top_folders * sub_folders * files_per_folder;

// The tree, made once per run and removed at exit.
struct Tree {
    fs::path root;
    Tree() {
        root = fs::temp_directory_path() / ("tlx-bench-collect-" + std::to_string(::getpid()));
        const char* extensions[] = {"txt", "md", "rs", "pdf", "bin"};
        for (int a = 0; a < top_folders; ++a) {
            for (int b = 0; b < sub_folders; ++b) {
                const fs::path dir = root / ("d" + std::to_string(a)) / ("s" + std::to_string(b));
                fs::create_directories(dir);
                for (int f = 0; f < files_per_folder; ++f) {
                    // Extensions cycle with the file number: f0.txt, f1.md, f2.rs, f3.pdf, f4.bin,
                    // then f5.txt. Each folder gets 200 names of each kind.
                    const fs::path file = dir / ("f" + std::to_string(f) + "." + extensions[f % 5]);
                    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                    if (fd >= 0) ::close(fd);
                }
            }
        }
    }
    ~Tree() {
        // The error_code overload keeps a failed removal from throwing out of the destructor,
        // which would end the process.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

const Tree& tree() {
    static const Tree t;
    return t;
}

std::string extension_of(const fs::path& p) {
    const std::string name = p.filename().native();
    const std::size_t dot = name.rfind('.');
    // The dot is left out, so the result compares directly with the allowed lists: "f3.pdf" gives
    // "pdf", "a.tar.gz" gives "gz", and a leading dot alone, as in ".profile", gives an empty
    // string.
    return dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1);
}

sync::FileKinds name_kinds() {
    sync::FileKinds k;
    k.is_code_file = [](const fs::path& p) { return extension_of(p) == "rs"; };
    k.is_indexable_file = [](const fs::path& p) {
        // The stat comes before the name test, so a "bin" file costs a system call too before it
        // is refused.
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && extension_of(p) != "bin";
    };
    // Whole-string, case-sensitive comparison; "*" has no special meaning in this callback.
    k.extension_allowed = [](const fs::path& p, std::span<const std::string> allowed) {
        const std::string ext = extension_of(p);
        return std::find(allowed.begin(), allowed.end(), ext) != allowed.end();
    };
    return k;
}

void run(benchmark::State& state, const std::string& type, std::vector<std::string> allowed) {
    records::ContextLink link;
    link.link_type = type;
    link.path = tree().root.string();
    link.recursive = true;
    link.allowed_extensions = std::move(allowed);
    const sync::FileKinds kinds = name_kinds();
    const sync::ScanExclusions exclusions = sync::ScanExclusions::for_host("/nonexistent-data-dir");
    // Set above the tree's 100 000 files and two folder levels.
    const sync::ScanLimits limits{.max_scan_files = 1'000'000, .max_scan_depth = 8, .max_file_mb = 10};
    std::size_t admitted = 0;
    for (auto _ : state) {
        auto files = sync::collect_link_files(link, limits, kinds, exclusions);
        if (!files) {
            state.SkipWithError(files.error().c_str());
            return;
        }
        admitted = files->size();
        benchmark::DoNotOptimize(files);
    }
    // Counts the files of the tree, not the admitted ones, so the two benchmarks' rates share one
    // base.
    state.SetItemsProcessed(state.iterations() * total_files);
    state.counters["admitted"] = static_cast<double>(admitted);
}

void BM_CollectFolderDefaultList(benchmark::State& state) {
    // Of the tree's five extensions, txt, md and pdf are on this list; rs and bin are not.
    run(state, "folder", {"txt", "md", "pdf", "docx", "png", "jpg", "jpeg"});
}
BENCHMARK(BM_CollectFolderDefaultList)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_CollectRepoAnyIndexable(benchmark::State& state) { run(state, "repo", {"*"}); }
BENCHMARK(BM_CollectRepoAnyIndexable)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
