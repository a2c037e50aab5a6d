#include "lib/trimmed_text.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "support/temp_dir.hpp"

namespace tolvaranix::lib {
namespace {

using tolvaranix::testing::TempDir;
using tolvaranix::testing::write_text;

TEST(ReadTrimmedFile, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
    struct Case {
        std::string content;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {"  \n\r\n\t \n", std::nullopt},
        // NBSP, ideographic space, next line, vertical tab, form feed, line separator.
        {"\xC2\xA0\xE3\x80\x80\xC2\x85\v\f\xE2\x80\xA8", std::nullopt},
        {"\n  Règle un\n\n    - indentée\n\n", "Règle un\n\n    - indentée"},
        {"\xE3\x80\x80texte\xC2\xA0", "texte"},
        {"\xEF\xBB\xBF  rules\n", "\xEF\xBB\xBF  rules"},  // the BOM is content
        {"\xEF\xBB\xBF", "\xEF\xBB\xBF"},
        {"\xE2\x80\x8B", "\xE2\x80\x8B"},  // zero-width space is not White_Space
        {"ok\n\xFF\n", std::nullopt},      // one bad byte spoils the file
        {"caf\xC3", std::nullopt},         // cut inside a character
        {"\xED\xA0\x80", std::nullopt},    // encoded surrogate
    };
    TempDir dir;
    int i = 0;
    for (const auto& c : cases) {
        const auto path = dir / ("f" + std::to_string(i++));
        write_text(path, c.content);
        EXPECT_EQ(read_trimmed_file(path), c.expected) << ::testing::PrintToString(c.content);
    }
}

TEST(ReadTrimmedFile, MissingOrFolderGivesNothing) {
    TempDir dir;
    EXPECT_EQ(read_trimmed_file(dir / "absent.md"), std::nullopt);
    std::filesystem::create_directories(dir / ".tolvaranix" / "rules.md");
    EXPECT_EQ(read_trimmed_file(dir / ".tolvaranix" / "rules.md"), std::nullopt);
    EXPECT_EQ(read_trimmed_file(""), std::nullopt);
}

}  // namespace
}  // namespace tolvaranix::lib
