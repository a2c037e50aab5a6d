/*
 * Covers the path from a chat message to files on disk: collect_artifacts cuts fenced blocks out
 * of the text, artifact_slug turns a title into part of a file name, and extract_artifacts writes
 * a Markdown file and a JSON side file for a new block. The saving tests share a temporary folder
 * and a clock that moves only when a test advances it, so file names are known in advance. Passing
 * a thread id decides whether a block saved before is skipped or written again.
 */
#include "creatives/artifacts.hpp"

#include <gtest/gtest.h>
#include "base/nlohmann_json.hpp"

#include <regex>
#include <set>
#include <thread>

#include "base/uuid.hpp"
#include "support/temp_dir.hpp"
#include "support/uuid_shape.hpp"

namespace tolvaranix::creatives {
namespace {

namespace fs = std::filesystem;
using tolvaranix::testing::read_text;
using tolvaranix::testing::TempDir;
using Artifacts = std::vector<Artifact>;

TEST(CollectArtifacts, EveryForm) {
    struct Case {
        const char* what;
        std::string text;
        Artifacts found;
    };
    // A title after the colon is kept even when empty, while a plain fence without a title gives
    // "Artefact". Header lines count only if the block begins with them, so a leading ---
    // otherwise stays in the body. A block ends at the next three backticks: in the last row the
    // fence of B closes A, and B has no opening fence left, so one artifact is found.
    const std::vector<Case> cases = {
        {"colon form", "Voici :\n```artifact:Plan de test\n# Étapes\n- un\n```\nFin.", {{"Plan de test", "# Étapes\n- un"}}},
        {"colon form with an empty title", "```artifact:  \ncorps\n```", {{"", "corps"}}},
        {"header with title and type, closed by ---",
         "```artifact\ntitle: Rapport Q1\ntype: markdown\n---\n# Rapport\n\nTexte\n```", {{"Rapport Q1", "# Rapport\n\nTexte"}}},
        {"the last title line wins", "```artifact\ntitle: A\n  title:  B \n---\nx\n```", {{"B", "x"}}},
        {"title on the fence line", "```artifact title: Sur la ligne\ncorps\n```", {{"Sur la ligne", "corps"}}},
        {"no header keeps a --- of the Markdown", "```artifact\n---\nfront: x\n---\n# Doc\n```",
         {{"Artefact", "---\nfront: x\n---\n# Doc"}}},
        {"header without ---", "```artifact\ntype: table\n| a |\n```", {{"Artefact", "| a |"}}},
        {"a longer word after the marker", "```artifacts\nx\n```", {{"Artefact", "x"}}},
        {"two blocks, text between ignored", "```artifact:Un\nA\n```\nentre\n```artifact:Deux\nB\n```",
         {{"Un", "A"}, {"Deux", "B"}}},
        {"never closed", "```artifact:Ouvert\ntexte sans fin", {}},
        {"closing fence not at a line start", "```artifact:T\ncorps ``` suite", {{"T", "corps"}}},
        {"blank body", "```artifact:Vide\n \n\t\n```\n```artifact:Plein\nx\n```", {{"Plein", "x"}}},
        {"an open block ends at the next marker", "```artifact:A\nun\n```artifact:B\ndeux\n```", {{"A", "un"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(collect_artifacts(c.text), c.found) << c.what;
}

TEST(ArtifactSlug, Table) {
    // Letters outside ASCII are dropped, not replaced (Résumé gives rsum), while runs of blanks,
    // underscores and dashes shrink to one dash and vanish at both ends. The no-break space U+00A0
    // counts as a blank. If nothing is left the slug is artefact, and 60 letters are cut to 48.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Plan de test", "plan-de-test"},
        {"Résumé : Q1 / 2025", "rsum-q1-2025"},
        {"?!… ;", "artefact"},
        {"", "artefact"},
        {"  --a__b  c-- ", "a-b-c"},
        {"Tab\tet\u00a0insécable", "tab-et-inscable"},
        {std::string(60, 'Z'), std::string(48, 'z')},
    };
    for (const auto& [title, slug] : cases) EXPECT_EQ(artifact_slug(title), slug) << title;
}

class ExtractTest : public ::testing::Test {
protected:
    TempDir tmp;
    // 2026-03-04 05:06:07 UTC; the fields all differ, so a swapped day and month would show in the
    // name.
    std::chrono::system_clock::time_point fixed = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} +
                                                  std::chrono::hours{5} + std::chrono::minutes{6} +
                                                  std::chrono::seconds{7};
    // Both functions capture this and read their values at call time, so changing fixed moves the
    // clock for later saves. The data folder is not created here; saving has to do it.
    ArtifactServices services{[this] { return tmp.path() / "data"; }, [this] { return fixed; }};
    fs::path creatives() const { return tmp.path() / "data" / "creatives"; }
};

TEST_F(ExtractTest, WritesTheFileAndItsSideFile) {
    const std::vector<records::ChatMessage> messages = {
        {"user", "```artifact:Ignoré\nx\n```"},
        {"assistant", "Voici.\n```artifact:Plan de test\n# Étapes\n- un\n```"},
    };
    auto paths = extract_artifacts(std::string("t-1"), messages, services);
    ASSERT_TRUE(paths) << paths.error();
    const fs::path md = creatives() / "20260304-050607-plan-de-test.md";
    EXPECT_EQ(*paths, (std::vector<std::string>{md.string()}));
    EXPECT_EQ(read_text(md), "# Plan de test\n\n# Étapes\n- un");

    const std::string meta = read_text(creatives() / "20260304-050607-plan-de-test.meta.json");
    const auto v = nlohmann::json::parse(meta);
    // The id is not known in advance, so its shape is checked before it is spliced into the exact
    // text below.
    ASSERT_TRUE(tolvaranix::testing::is_uuid_shape(v["id"].get<std::string>()));
    // Pins the whole layout: keys in alphabetical order, two-space indent, UTC offset written out,
    // no final newline.
    EXPECT_EQ(meta, "{\n  \"filename\": \"20260304-050607-plan-de-test.md\",\n  \"id\": \"" + v["id"].get<std::string>() +
                        "\",\n  \"savedAt\": \"2026-03-04T05:06:07+00:00\",\n  \"threadId\": \"t-1\",\n"
                        "  \"title\": \"Plan de test\"\n}");
    // Nothing else is left in the folder, temporary files included.
    EXPECT_EQ(std::distance(fs::directory_iterator(creatives()), fs::directory_iterator{}), 2);
}

TEST_F(ExtractTest, CollisionsGetASuffixOnBothFiles) {
    const std::vector<records::ChatMessage> messages = {
        {"assistant", "```artifact:Même\nun\n```\n```artifact:Même\ndeux\n```"},
    };
    // Without a thread id nothing is matched with earlier saves, so the second call writes both
    // blocks again.
    auto first = extract_artifacts(std::nullopt, messages, services);
    ASSERT_TRUE(first) << first.error();
    // The same conversation saved again in the same second.
    auto again = extract_artifacts(std::nullopt, messages, services);
    ASSERT_TRUE(again) << again.error();
    const std::string stem = (creatives() / "20260304-050607-mme").string();
    EXPECT_EQ(*first, (std::vector<std::string>{stem + ".md", stem + "-2.md"}));
    // Numbering goes on past names in use: the first call took the bare stem and -2, leaving -3
    // and -4.
    EXPECT_EQ(*again, (std::vector<std::string>{stem + "-3.md", stem + "-4.md"}));
    EXPECT_EQ(read_text(stem + ".md"), "# Même\n\nun");
    EXPECT_EQ(read_text(stem + "-4.md"), "# Même\n\ndeux");
    const auto meta = nlohmann::json::parse(read_text(stem + "-3.meta.json"));
    EXPECT_EQ(meta["filename"], "20260304-050607-mme-3.md");
    EXPECT_TRUE(meta["threadId"].is_null());

    // A side file left alone keeps its name too.
    fs::remove(stem + "-4.md");
    auto later = extract_artifacts(std::nullopt, {{records::ChatMessage{"assistant", "```artifact:Même\ntrois\n```"}}},
                                   services);
    ASSERT_TRUE(later);
    EXPECT_EQ(*later, (std::vector<std::string>{stem + "-5.md"}));
}

TEST_F(ExtractTest, ConcurrentSavesLoseNothing) {
    const std::vector<records::ChatMessage> messages = {{"assistant", "```artifact:Course\nx\n```"}};
    std::vector<std::thread> threads;
    // All six want the same name in the same fixed second, so each must claim its own suffix.
    // ASSERT_TRUE returns from the lambda only; the thread still ends normally and is joined.
    for (int i = 0; i < 6; ++i) threads.emplace_back([&] { ASSERT_TRUE(extract_artifacts(std::nullopt, messages, services)); });
    for (auto& t : threads) t.join();
    int md = 0;
    for (const auto& e : fs::directory_iterator(creatives())) md += e.path().extension() == ".md";
    EXPECT_EQ(md, 6);
}

TEST_F(ExtractTest, AThreadSavedAgainKeepsOneFilePerArtifact) {
    std::vector<records::ChatMessage> messages = {{"user", "Un plan ?"},
                                                  {"assistant", "```artifact:Plan\n- un\n```"}};
    auto first = extract_artifacts(std::string("t-1"), messages, services);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->size(), 1u);

    // Each turn saves the whole conversation again, one second later.
    messages.push_back({"user", "Et un rapport ?"});
    messages.push_back({"assistant", "```artifact:Rapport\nTexte\n```"});
    fixed += std::chrono::seconds(1);
    auto second = extract_artifacts(std::string("t-1"), messages, services);
    ASSERT_TRUE(second) << second.error();
    // Plan was saved under t-1 a second earlier, so it is neither written nor listed again.
    EXPECT_EQ(*second, (std::vector<std::string>{(creatives() / "20260304-050608-rapport.md").string()}));
    messages.push_back({"user", "Merci"});
    messages.push_back({"assistant", "De rien."});
    fixed += std::chrono::seconds(1);
    auto third = extract_artifacts(std::string("t-1"), messages, services);
    ASSERT_TRUE(third) << third.error();
    EXPECT_TRUE(third->empty());

    std::multiset<std::string> names;
    for (const auto& e : fs::directory_iterator(creatives())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::multiset<std::string>{"20260304-050607-plan.md", "20260304-050607-plan.meta.json",
                                                 "20260304-050608-rapport.md", "20260304-050608-rapport.meta.json"}));

    // A changed text, another title or another thread is a new artifact.
    fixed += std::chrono::seconds(1);
    // One block keeps the title and changes the text, the other keeps the text and changes the
    // title; both count as new, so title and text must each be part of the match.
    auto changed = extract_artifacts(std::string("t-1"), {{records::ChatMessage{"assistant", "```artifact:Plan\n- deux\n```"},
                                                          records::ChatMessage{"assistant", "```artifact:Plan 2\n- un\n```"}}},
                                     services);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->size(), 2u);
    auto other = extract_artifacts(std::string("t-2"), messages, services);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->size(), 2u);
    // The side file keeps its form.
    const auto meta = nlohmann::json::parse(read_text(creatives() / "20260304-050607-plan.meta.json"));
    EXPECT_EQ(meta.size(), 5u);
    EXPECT_EQ(meta["threadId"], "t-1");
}

// Looking for an earlier save and writing must act as one step, or two threads could both find
// nothing and write twice. The two files expected are one artifact and its side file.
TEST_F(ExtractTest, ConcurrentSavesOfOneThreadWriteItOnce) {
    const std::vector<records::ChatMessage> messages = {{"assistant", "```artifact:Course\nx\n```"}};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] { ASSERT_TRUE(extract_artifacts(std::string("t-1"), messages, services)); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::distance(fs::directory_iterator(creatives()), fs::directory_iterator{}), 2);
}

TEST_F(ExtractTest, NoArtifactAndFailures) {
    auto none = extract_artifacts(std::nullopt, {{records::ChatMessage{"assistant", "rien"}}}, services);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // The folder is made even when there is nothing to save.
    EXPECT_TRUE(fs::is_directory(creatives()));

    // A regular file in place of the data folder makes creating creatives below it fail, which
    // must come back as an error value with a message.
    tolvaranix::testing::write_text(tmp.path() / "fichier", "x");
    ArtifactServices blocked{[this] { return tmp.path() / "fichier"; }, [this] { return fixed; }};
    auto r = extract_artifacts(std::nullopt, {{records::ChatMessage{"assistant", "```artifact:A\nx\n```"}}}, blocked);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
}

}  // namespace
}  // namespace tolvaranix::creatives
