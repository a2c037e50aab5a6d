/*
 * Creates uniquely named folders for tests under a root taken from the environment or the system's
 * temporary directory, and reads and writes whole files as raw bytes.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace tolvaranix::testing {

namespace {

std::filesystem::path tests_root() {
    const char* base = std::getenv("TLX_TEST_TMP");
    return base ? base : std::filesystem::temp_directory_path();
}

}  // namespace

TempDir::TempDir() : TempDir(tests_root()) {}

TempDir::TempDir(const std::filesystem::path& root) {
    std::filesystem::create_directories(root);
    // mkdtemp rewrites the X's in place, so it needs a mutable string, and path_ is set only from
    // the rewritten one.
    std::string tmpl = (root / "tlx-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // A test may have taken rights off the folder; the owner's come back first so remove_all can
    // empty it. The error codes keep the destructor from throwing.
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

void write_text(const std::filesystem::path& path, const std::string& content) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace tolvaranix::testing
