/*
 * Checks the sort helpers for scores, counts, paths, line numbers and folder entries. They share
 * two promises tested throughout: equal keys keep their input order, and the order is total enough
 * to sort by even when scores are NaN or entries lack a name. The helpers sort in place, so the
 * tests build a list, sort it, and then read back ids or names. Small local types carry the
 * members that the sorts or the checks read.
 */
#include "records/ordering.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include "base/nlohmann_json.hpp"
#include <string>
#include <utility>
#include <vector>

namespace tolvaranix::records {
namespace {

using Json = nlohmann::json;
constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_f = std::numeric_limits<float>::infinity();

struct Fact {
    std::string id;
};

struct Hit {
    std::string chunk_id;
};

struct Repo {
    std::string path;
};

// Holds a filesystem path where Repo holds a string; sort_git_repo_entries must accept both and
// order them alike.
struct RepoWithFsPath {
    std::filesystem::path path;
};

struct Symbol {
    std::string name;
    std::uint32_t line_number;
};

template <class Pair>
std::vector<std::string> second_ids(const std::vector<Pair>& v) {
    std::vector<std::string> out;
    for (const auto& p : v) out.push_back(p.second.chunk_id);
    return out;
}

// Sorting with a comparison that is not a strict weak order is undefined behaviour. Plain > breaks
// the rule with NaN: 0.5 and -1.0 would each be equivalent to NaN but not to each other. The loops
// therefore try all triples of nine values, 729 in total, for asymmetry and for transitivity of
// both order and equivalence.
TEST(ScoreComesBefore, IsAStrictWeakOrderEvenWithNaN) {
    const std::vector<float> values = {nan_f, -inf_f, -1.0f, -0.0f, 0.0f, 0.5f, inf_f,
                                       -nan_f, std::numeric_limits<float>::denorm_min()};
    const auto lt = [](float a, float b) { return score_comes_before(a, b); };
    const auto equiv = [&](float a, float b) { return !lt(a, b) && !lt(b, a); };
    for (float a : values) {
        EXPECT_FALSE(lt(a, a));
        for (float b : values) {
            if (lt(a, b)) {
                EXPECT_FALSE(lt(b, a));
            }
            for (float c : values) {
                if (lt(a, b) && lt(b, c)) {
                    EXPECT_TRUE(lt(a, c)) << a << " " << b << " " << c;
                }
                if (equiv(a, b) && equiv(b, c)) {
                    EXPECT_TRUE(equiv(a, c)) << a << " " << b << " " << c;
                }
            }
        }
    }
    EXPECT_TRUE(lt(-inf_f, nan_f));  // every number before NaN
    EXPECT_TRUE(equiv(0.0f, -0.0f));
}

TEST(SortScoredHits, DescendingStableNaNLast) {
    using Scored = std::pair<float, Hit>;
    // Ties are placed apart on purpose: "a" and "b" share 0.5, and 0.0 and -0.0 count as equal, so
    // "zero" stays before "negzero". The NaNs come after even the lowest number, -0.9.
    std::vector<Scored> hits = {{0.5f, {"a"}}, {nan_f, {"n1"}}, {-0.2f, {"neg"}}, {0.0f, {"zero"}},
                                {0.5f, {"b"}}, {-0.0f, {"negzero"}}, {nan_f, {"n2"}}, {0.9f, {"top"}},
                                {-0.9f, {"low"}}};
    sort_scored_hits(hits);
    EXPECT_EQ(second_ids(hits), (std::vector<std::string>{"top", "a", "b", "zero", "negzero", "neg",
                                                          "low", "n1", "n2"}));
}

TEST(SortScoredHits, ManyNaNsStillSortCompletely) {
    using Scored = std::pair<float, Hit>;
    std::vector<Scored> hits;
    for (int i = 0; i < 500; ++i) {
        // Every third score is NaN, from 0 to 498, which makes 167 of 500. The others are spread
        // over steps of 0.01 from 0 to 1, out of order. The id records the input index for the
        // stability check below.
        const float score = i % 3 == 0 ? nan_f : static_cast<float>((i * 37) % 101) / 100.0f;
        hits.push_back({score, {std::to_string(i)}});
    }
    sort_scored_hits(hits);
    // The list size stands for "no NaN seen yet"; a number met after this has changed means that a
    // NaN was sorted before it.
    std::size_t first_nan = hits.size();
    for (std::size_t i = 0; i < hits.size(); ++i) {
        if (std::isnan(hits[i].first)) {
            first_nan = std::min(first_nan, i);
        } else {
            EXPECT_EQ(first_nan, hits.size()) << "number after a NaN at " << i;
            if (i > 0) {
                EXPECT_GE(hits[i - 1].first, hits[i].first);
            }
        }
    }
    EXPECT_EQ(hits.size() - first_nan, 167u);
    // NaNs keep their input order among themselves.
    for (std::size_t i = first_nan + 1; i < hits.size(); ++i) {
        // Ids are input indices, so rising ids mean that the order was kept.
        EXPECT_LT(std::stoi(hits[i - 1].second.chunk_id), std::stoi(hits[i].second.chunk_id));
    }
}

TEST(SortScoredTexts, DescendingStable) {
    std::vector<std::pair<float, std::string>> images = {
        {0.1f, "a.png"}, {0.3f, "b.png"}, {0.1f, "c.png"}, {nan_f, "d.png"}, {0.3f, "e.png"}};
    sort_scored_texts(images);
    std::vector<std::string> paths;
    for (const auto& [score, path] : images) paths.push_back(path);
    EXPECT_EQ(paths, (std::vector<std::string>{"b.png", "e.png", "a.png", "c.png", "d.png"}));
}

TEST(SortScoredMemoryFacts, LargerCountFirstTiesKeepInputOrder) {
    const std::vector<Fact> facts = {{"first2"}, {"three"}, {"second2"}, {"huge"}, {"one"}};
    // The pairs point into facts, which must outlive them and stay unchanged. 2^63 has the top bit
    // set: compared as a signed number it would be negative and sort last instead of first.
    std::vector<std::pair<std::uint64_t, const Fact*>> scored = {
        {2, &facts[0]}, {3, &facts[1]}, {2, &facts[2]}, {std::uint64_t{1} << 63, &facts[3]}, {1, &facts[4]}};
    sort_scored_memory_facts(scored);
    std::vector<std::string> ids;
    for (const auto& [score, fact] : scored) ids.push_back(fact->id);
    EXPECT_EQ(ids, (std::vector<std::string>{"huge", "three", "first2", "second2", "one"}));
}

std::vector<Json> entries_named(const std::vector<Json>& names) {
    std::vector<Json> out;
    int i = 0;
    // size holds the input position, so entries with the same name can still be told apart.
    for (const auto& n : names) out.push_back({{"name", n}, {"isDir", false}, {"size", i++}});
    return out;
}

std::vector<Json> names_of(const std::vector<Json>& entries) {
    std::vector<Json> out;
    for (const auto& e : entries) out.push_back(e.is_object() && e.contains("name") ? e["name"] : Json("<none>"));
    return out;
}

TEST(SortFolderEntries, ByteOrderOfNames) {
    auto entries = entries_named({"b", "B", "a", ""});
    sort_folder_entries(entries);
    EXPECT_EQ(names_of(entries), (std::vector<Json>{"", "B", "a", "b"}));

    // Order goes by unsigned byte, with no locale and no numeric sense: "Z" (0x5A) comes before
    // "_" (0x5F) and "a" (0x61), "file10" before "file2" because '1' is below '2', and the
    // accented name last because it starts with 0xC3. Signed chars would put it first.
    auto tricky = entries_named({"file2", "\xC3\xA9t\xC3\xA9", "z", "file10", "ab", "a", "Z", "_x"});
    sort_folder_entries(tricky);
    EXPECT_EQ(names_of(tricky),
              (std::vector<Json>{"Z", "_x", "a", "ab", "file10", "file2", "z", "\xC3\xA9t\xC3\xA9"}));
}

TEST(SortFolderEntries, EntriesWithoutNameTextSortAsEmptyInInputOrder) {
    std::vector<Json> entries = {
        {{"name", "b"}}, {{"name", 5}, {"size", 1}}, {{"isDir", true}, {"size", 2}}, Json("loose"),
        {{"name", ""}, {"size", 3}}, Json(nullptr), {{"name", nullptr}, {"size", 4}}, {{"name", "a"}}};
    // Taken before the sort, while the indices still mean input positions. Entries 1 to 6 count as
    // nameless or empty and keep their order, the real "" of entry 4 among them; then come "a" and
    // "b".
    const std::vector<Json> expected = {entries[1], entries[2], entries[3], entries[4],
                                        entries[5], entries[6], entries[7], entries[0]};
    sort_folder_entries(entries);
    EXPECT_EQ(entries, expected);
    EXPECT_EQ(folder_entry_name(Json::array({"name"})), "");
}

TEST(SortFolderEntries, WorksOnAJsonArrayValue) {
    Json listing = Json::array({{{"name", "b"}}, {{"name", "a"}}});
    // The reference reaches the array inside the JSON value, so the sort changes listing itself
    // and not a copy.
    sort_folder_entries(listing.get_ref<Json::array_t&>());
    EXPECT_EQ(listing.dump(), R"([{"name":"a"},{"name":"b"}])");
}

TEST(SortGitRepoEntries, AscendingByPathBytes) {
    // '-' is 0x2D and '/' is 0x2F, so "/src/a-b" comes before "/src/a/b", while "/src/a" precedes
    // both as their prefix.
    std::vector<Repo> repos = {{"/src/b"}, {"/src/B"}, {"/src/a-b"}, {"/src/a/b"}, {"/src/a"}};
    sort_git_repo_entries(repos);
    std::vector<std::string> paths;
    for (const auto& r : repos) paths.push_back(r.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/src/B", "/src/a", "/src/a-b", "/src/a/b", "/src/b"}));

    // A filesystem path compares by bytes too, not component by component.
    std::vector<RepoWithFsPath> fs_repos = {{"/src/a/b"}, {"/src/a-b"}};
    // The path type's own comparison goes by components, where "a" is less than "a-b", and would
    // put "/src/a/b" first.
    sort_git_repo_entries(fs_repos);
    EXPECT_EQ(fs_repos[0].path, "/src/a-b");
}

TEST(SortCodeSymbols, SmallerLineFirstExtractionOrderAmongEquals) {
    // UINT32_MAX must come last; read as a signed number it would be -1 and come before zero.
    std::vector<Symbol> symbols = {{"first10", 10}, {"two", 2}, {"second10", 10}, {"max", UINT32_MAX}, {"zero", 0}};
    sort_code_symbols(symbols);
    std::vector<std::string> names;
    for (const auto& s : symbols) names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{"zero", "two", "first10", "second10", "max"}));
}

// Long enough that an unstable sort reorders equal keys (short lists are
// insertion-sorted, which keeps them by chance).
TEST(Ordering, EqualKeysKeepInputOrderOnLongLists) {
    struct Item {
        float score;
        std::uint32_t count;
        std::string text;
        int seq;
    };
    std::vector<Item> input;
    for (int i = 0; i < 40; ++i) {
        // k runs through 0, 1, 2 again and again. Score, count and text all derive from it, so
        // count can serve to check the order for any of the keys.
        const int k = (i * 7) % 3;
        input.push_back({static_cast<float>(k), static_cast<std::uint32_t>(k), std::string(1, char('a' + k)), i});
    }
    const auto check = [&](const char* name, auto sort, bool descending) {
        // A fresh copy for each sort; reusing sorted items would hide a sort that moves equal
        // keys.
        auto items = input;
        sort(items);
        for (std::size_t i = 1; i < items.size(); ++i) {
            const auto& a = items[i - 1];
            const auto& b = items[i];
            ASSERT_TRUE(descending ? a.count >= b.count : a.count <= b.count) << name;
            if (a.count == b.count) {
                // seq is the input position, so within one key it must rise.
                EXPECT_LT(a.seq, b.seq) << name << " at " << i;
            }
        }
    };
    check("score", [](auto& v) { sort_by_score_desc(v, &Item::score); }, true);
    check("count", [](auto& v) { sort_by_count_desc(v, &Item::count); }, true);
    check("number", [](auto& v) { sort_by_number_asc(v, &Item::count); }, false);
    check("text", [](auto& v) { sort_by_text_asc(v, &Item::text); }, false);

    // Folder entries need their own loop because their key is read from JSON and not through a
    // member pointer.
    std::vector<Json> entries;
    for (const auto& item : input) entries.push_back({{"name", item.text}, {"seq", item.seq}});
    sort_folder_entries(entries);
    for (std::size_t i = 1; i < entries.size(); ++i) {
        if (entries[i - 1]["name"] == entries[i]["name"]) {
            EXPECT_LT(entries[i - 1]["seq"].get<int>(), entries[i]["seq"].get<int>()) << "folder entries at " << i;
        }
    }
}

TEST(Ordering, EmptyAndSingleListsUnchanged) {
    std::vector<std::pair<float, Hit>> none;
    sort_scored_hits(none);
    EXPECT_TRUE(none.empty());
    // A lone NaN and, below, an entry that is not an object must pass through unchanged.
    std::vector<std::pair<float, Hit>> one = {{nan_f, {"only"}}};
    sort_scored_hits(one);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].second.chunk_id, "only");
    std::vector<Json> entry = {Json(42)};
    sort_folder_entries(entry);
    EXPECT_EQ(entry, std::vector<Json>{Json(42)});
}

}  // namespace
}  // namespace tolvaranix::records
