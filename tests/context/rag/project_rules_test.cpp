/*
 * Gathers the rules files found at the roots of linked folders into one text, with a header and a
 * section per file. Tests write files under a temporary directory, link them to one of two bases
 * and compare the whole result with text rebuilt by section() and with_header(). They settle which
 * file wins in a root, when two links mean the same root, and where the text is cut. A link to a
 * file stands for its parent folder.
 */
#include "context/rag/project_rules.hpp"

#include <sys/stat.h>

#include "base/unicode.hpp"
#include "context/store/links.hpp"
#include "rag_fixture.hpp"

namespace tolvaranix::rag {
namespace {

using testing::StoreTest;
using tolvaranix::testing::write_text;
namespace fs = std::filesystem;

class ProjectRulesTest : public StoreTest {
protected:
    ProjectRulesTest() {
        base("kb1");
        base("kb2");
    }
    std::string link(const std::string& kb, const std::string& type, const fs::path& path, bool enabled = true) {
        auto l = store::insert_context_link(store, kb, type, path.string(), true, std::nullopt);
        EXPECT_TRUE(l) << l.error();
        // The link is inserted first and switched off afterwards, in a second call to the store.
        if (!enabled) {
            EXPECT_TRUE(store::update_context_link_enabled(store, l->id, false));
        }
        return l ? l->id : std::string();
    }
    Result<std::optional<std::string>> gather(std::vector<std::string> bases = {"kb1", "kb2"}) {
        return gather_project_rules(store, bases);
    }
    // Repeats the expected layout independently of the code under test, so a change of format has
    // to be made here too.
    static std::string section(const fs::path& file, const std::string& text) {
        return "## Règles (" + file.string() + ")\n\n" + text;
    }
    static std::string with_header(const std::vector<std::string>& sections) {
        std::string s(project_rules_header);
        for (const auto& x : sections) s += "\n\n" + x;
        return s;
    }
    fs::path root = tmp.path() / "roots";
};

TEST_F(ProjectRulesTest, FirstRulesFileWinsAndABlankOneFallsThrough) {
    write_text(root / "a/.tolvaranix/rules.md", "  règles A\n");
    write_text(root / "a/.cursorrules", "ignorées");
    write_text(root / "b/.tolvaranix/rules.md", " \n\t ");
    write_text(root / "b/.cursorrules", "règles B");
    // Not valid UTF-8 and with no .cursorrules beside it, so this root gives no section, and no
    // error either.
    write_text(root / "c/.tolvaranix/rules.md", "\xff\xfe pas UTF-8");
    link("kb1", "repo", root / "b");
    link("kb1", "folder", root / "a");  // listed first: links come in path order
    link("kb1", "folder", root / "c");
    auto r = gather();
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(*r);
    EXPECT_EQ(**r, with_header({section(root / "a/.tolvaranix/rules.md", "règles A"),
                                section(root / "b/.cursorrules", "règles B")}));
}

TEST_F(ProjectRulesTest, OneSectionPerRootWhateverTheCase) {
    write_text(root / "p/.cursorrules", "règles P");
    write_text(root / "p/a.md", "a");
    write_text(root / "Q/.cursorrules", "règles Q");
    link("kb1", "file", root / "p/a.md");
    // This file does not exist; the link still leads to the same parent folder and adds no second
    // section.
    link("kb1", "file", root / "p/b.md");
    link("kb2", "folder", root / "p");
    link("kb2", "folder", root / "Q");
    link("kb2", "drive", root / "q");  // the same root in other letters: not read again
    link("kb2", "file", "sans-dossier.md");  // no parent folder
    auto r = gather();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, with_header({section(root / "p/.cursorrules", "règles P"),
                                section(root / "Q/.cursorrules", "règles Q")}));
}

// A root counts as handled only through an enabled link. If the disabled one claimed it, the file
// link added later would find nothing to read.
TEST_F(ProjectRulesTest, ADisabledLinkLeavesItsRootToTheNextLink) {
    write_text(root / "r/.cursorrules", "règles R");
    link("kb1", "folder", root / "r", false);
    auto none = gather();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    link("kb1", "file", root / "r/z.md");
    auto r = gather();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, with_header({section(root / "r/.cursorrules", "règles R")}));
}

TEST_F(ProjectRulesTest, PipesAreNotOpened) {
    fs::create_directories(root / "f/.tolvaranix");
    // Opening a pipe for reading waits until someone writes to it, so code that opened this one
    // would hang the test. It is passed over and the next rules file is used.
    ASSERT_EQ(::mkfifo((root / "f/.tolvaranix/rules.md").c_str(), 0600), 0);
    write_text(root / "f/.cursorrules", "règles F");
    link("kb1", "folder", root / "f");
    auto r = gather();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, with_header({section(root / "f/.cursorrules", "règles F")}));
}

TEST_F(ProjectRulesTest, TheLimitCountsCharactersHeaderIncluded) {
    const fs::path file = root / "l/.cursorrules";
    // Characters taken by the header, the section title and the blank lines; the loop fills what
    // remains up to the limit.
    const std::size_t fixed = base::scalar_count(with_header({section(file, "")}));
    // Two-byte characters, so a byte count would cut elsewhere.
    std::string exact;
    for (std::size_t i = fixed; i < project_rules_max_chars; ++i) exact += "é";
    write_text(file, exact);
    link("kb1", "folder", root / "l");
    auto whole = gather();
    ASSERT_TRUE(whole && *whole);
    EXPECT_EQ(base::scalar_count(**whole), 32000u);
    EXPECT_EQ(**whole, with_header({section(file, exact)}));

    // One character too many: the first 32000 are kept and the 22 of the notice are added on top,
    // so the result is longer than the limit.
    write_text(file, exact + "ü");
    auto cut = gather();
    ASSERT_TRUE(cut && *cut);
    EXPECT_EQ(base::scalar_count(**cut), 32022u);
    EXPECT_EQ(**cut, with_header({section(file, exact)}) + "\n\n[… règles tronquées]");
}

TEST_F(ProjectRulesTest, AFailedListingFailsTheWhole) {
    write_text(root / "a/.cursorrules", "règles A");
    link("kb1", "folder", root / "a");
    // A word in the enabled column makes the listing of kb2 fail, while kb1 can still be read on
    // its own.
    sql("INSERT INTO context_links (id, knowledge_base_id, link_type, path, enabled) "
        "VALUES ('bad', 'kb2', 'folder', '/x', 'oui')");
    auto one = gather({"kb1"});
    ASSERT_TRUE(one && *one);
    // The rules already found in kb1 are not returned as a partial result.
    EXPECT_FALSE(gather());
    auto none = gather({});
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace tolvaranix::rag
