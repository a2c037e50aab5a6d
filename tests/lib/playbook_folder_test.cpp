/*
 * Checks which folder resolve_playbook_folder picks for a chat start request, and which requests
 * it turns down. The fixture lays out real folders in a temp dir and registers some of them in
 * FakeLinks, whose store() hands the resolver three lookup callbacks in place of a database. Each
 * test then changes the links, the folders or the failure switches and compares the returned path
 * or the full error text. The folders have to exist on disk, because the answers depend on
 * symlinks, dot-dot parts and missing paths.
 */
#include "lib/playbook_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tolvaranix::lib {
namespace {

namespace fs = std::filesystem;
using records::ChatStartPayload;
using records::ContextLink;

// Compared in full, so the resolver's wording and this constant have to change together.
constexpr const char* no_folder =
    "Aucun dossier lié — liez un dossier dans l'app Host ou sélectionnez un lien.";

// An in-memory knowledge store over real folders, listing links by path.
class FakeLinks {
public:
    // Re-sorts after each insert, so listings come back by path and not in the order of the calls:
    // drive3 is added after docs3, yet c-drive is listed before docs. The sort is stable, so links
    // with equal paths keep their insertion order.
    void add(std::string id, std::string kb, std::string type, const fs::path& path,
             bool enabled = true) {
        ContextLink l;
        l.id = std::move(id);
        l.knowledge_base_id = std::move(kb);
        l.link_type = std::move(type);
        l.path = path.string();
        l.enabled = enabled;
        links_.push_back(std::move(l));
        std::stable_sort(links_.begin(), links_.end(),
                         [](const auto& a, const auto& b) { return a.path < b.path; });
    }

    std::optional<std::string> fail_base;  // this base's listing fails
    // Affects the store-wide listing alone; lookups by id and listings of one base still answer.
    bool fail_all = false;

    // The callbacks capture this, so the FakeLinks object must outlive the store it returns. They
    // read the links and the failure switches when called, which lets a test flip a switch after
    // it has taken the store.
    PlaybookLinkStore store() {
        PlaybookLinkStore s;
        s.get_context_link = [this](const std::string& id) -> Result<ContextLink> {
            for (const auto& l : links_) {
                if (l.id == id) return l;
            }
            return fail("Query returned no rows");
        };
        s.list_knowledge_base_links =
            [this](const std::string& kb) -> Result<std::vector<ContextLink>> {
            if (fail_base && *fail_base == kb) return fail("database disk image is malformed");
            std::vector<ContextLink> out;
            for (const auto& l : links_) {
                if (l.knowledge_base_id == kb) out.push_back(l);
            }
            // A base that has no links gives an empty list and not an error, which is how the
            // unknown kb9 can fall through to the next source.
            return out;
        };
        s.list_all_context_links = [this]() -> Result<std::vector<ContextLink>> {
            if (fail_all) return fail("unable to open database file");
            return links_;
        };
        return s;
    }

private:
    std::vector<ContextLink> links_;
};

ChatStartPayload request(std::optional<std::string> path, std::optional<std::string> link_id,
                         std::vector<std::string> context_ids = {}) {
    return {std::move(path), std::move(link_id), std::move(context_ids)};
}

class PlaybookFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // a-docs sorts first but belongs to no link, and docs-evil starts with the text of docs
        // without lying inside it.
        for (const char* d : {"a-docs", "b-repo", "c-drive", "d-off", "docs", "docs-evil",
                              "docs/sub", "outside"}) {
            fs::create_directories(tmp / d);
        }
        testing::write_text(tmp / "a-note.txt", "note");
        // kb1: only a file and a disabled folder; kb2: a repo; kb3: a folder.
        links.add("file1", "kb1", "file", tmp / "a-note.txt");
        links.add("off1", "kb1", "folder", tmp / "d-off", false);
        links.add("repo2", "kb2", "repo", tmp / "b-repo");
        links.add("docs3", "kb3", "folder", tmp / "docs");
        links.add("drive3", "kb3", "drive", tmp / "c-drive");
    }

    std::string p(const std::string& rel) const { return (tmp.path() / rel).string(); }

    testing::TempDir tmp;
    FakeLinks links;
};

// The order is path, then linkId, then the bases as sent, then every link in the store; an empty
// string counts as not given. For {"kb1"} the base offers only a file and a disabled folder, so
// the store-wide list is read: a-note.txt is passed over as a file and b-repo is the first usable
// link.
TEST_F(PlaybookFolder, FirstMatchWins) {
    struct Case {
        const char* name;
        ChatStartPayload req;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"path before linkId", request(p("docs/sub"), "repo2", {"kb2"}), p("docs/sub")},
        {"path unchanged", request(p("docs") + "/", "repo2"), p("docs") + "/"},
        {"empty path falls to linkId", request("", "repo2", {"kb3"}), p("b-repo")},
        {"a file link by id", request("", "file1"), p("a-note.txt")},
        {"empty linkId falls to bases", request(std::nullopt, "", {"kb2", "kb3"}), p("b-repo")},
        {"bases in the order sent", request(std::nullopt, std::nullopt, {"kb3", "kb2"}),
         p("c-drive")},
        {"file and disabled links fall through to the store", request(std::nullopt, std::nullopt, {"kb1"}),
         p("b-repo")},
        {"unknown base falls through", request(std::nullopt, std::nullopt, {"kb9"}), p("b-repo")},
        {"no base: first usable link by path", request(std::nullopt, std::nullopt), p("b-repo")},
    };
    auto store = links.store();
    for (const auto& k : cases) {
        const auto got = resolve_playbook_folder(k.req, store);
        ASSERT_TRUE(got) << k.name << ": " << got.error();
        EXPECT_EQ(*got, k.want) << k.name;
    }
}

TEST_F(PlaybookFolder, StoreErrorsArePassedOnUnchanged) {
    links.fail_base = "kb2";
    auto store = links.store();
    // An id that is not found ends the search with the store's error, although the store-wide list
    // would have offered b-repo.
    EXPECT_EQ(resolve_playbook_folder(request("", "nope"), store).error(), "Query returned no rows");
    // kb1 gives nothing usable, then kb2 fails: its error, not the store-wide fallback.
    EXPECT_EQ(resolve_playbook_folder(request(std::nullopt, std::nullopt, {"kb1", "kb2", "kb3"}), store)
                  .error(),
              "database disk image is malformed");
    // kb1 is not the failing base, so its listing succeeds with nothing usable and the error can
    // only come from the store-wide listing.
    links.fail_all = true;
    EXPECT_EQ(resolve_playbook_folder(request(std::nullopt, std::nullopt, {"kb1"}), store).error(),
              "unable to open database file");
    // A path named by the request is checked against all links, so it needs that listing too, even
    // for a folder that is linked.
    EXPECT_EQ(resolve_playbook_folder(request(p("docs"), std::nullopt), store).error(),
              "unable to open database file");
}

TEST_F(PlaybookFolder, NoUsableFolderAnywhere) {
    FakeLinks empty;
    EXPECT_EQ(resolve_playbook_folder(request(std::nullopt, std::nullopt, {"kb1"}), empty.store()).error(),
              no_folder);

    // A second way to have nothing usable: links exist, but one is a file and the other is
    // disabled.
    FakeLinks only_files;
    only_files.add("f", "kb", "file", tmp / "a-note.txt");
    only_files.add("d", "kb", "folder", tmp / "docs", false);
    EXPECT_EQ(resolve_playbook_folder(request("", ""), only_files.store()).error(), no_folder);
}

// A folder named by the request must lie inside an enabled link.
TEST_F(PlaybookFolder, RequestNamedFoldersOutsideEnabledLinksAreRefused) {
    // docs/escape looks as if it were inside docs but leads out, and into-docs is the reverse. The
    // answers follow where the link leads, not how the path is spelled.
    fs::create_symlink(tmp / "outside", tmp / "docs" / "escape");
    fs::create_symlink(tmp / "docs" / "sub", tmp / "outside" / "into-docs");
    links.add("off-outside", "kb4", "folder", tmp / "outside", false);
    // Enabled but absent from disk: it must not disturb the checks of other folders, and asked for
    // by id it is reported as not found.
    links.add("gone", "kb4", "folder", tmp / "missing");
    auto store = links.store();

    const std::string refused = "Chemin hors périmètre autorisé : ";
    struct Case {
        const char* name;
        ChatStartPayload req;
        std::string error;  // empty: accepted
    };
    // Errors repeat the path as it was sent, so docs/../outside is not shortened in the text. A
    // missing folder below an enabled link is reported as not found, while an existing folder
    // outside is refused.
    const std::vector<Case> cases = {
        {"link root itself", request(p("docs"), std::nullopt), ""},
        {"below a link", request(p("docs/sub"), std::nullopt), ""},
        {"symlink leading into a link", request(p("outside/into-docs"), std::nullopt), ""},
        {"dot-dot staying inside", request(p("docs/sub/.."), std::nullopt), ""},
        {"outside every link", request(p("outside"), std::nullopt), refused + p("outside")},
        {"sibling sharing a name prefix", request(p("docs-evil"), std::nullopt),
         refused + p("docs-evil")},
        {"dot-dot out of a link", request(p("docs/../outside"), std::nullopt),
         refused + p("docs/../outside")},
        {"symlink out of a link", request(p("docs/escape"), std::nullopt), refused + p("docs/escape")},
        {"only in a disabled link", request(p("d-off"), std::nullopt), refused + p("d-off")},
        {"parent of a link", request(tmp.path().string(), std::nullopt),
         refused + tmp.path().string()},
        {"the root folder", request("/", std::nullopt), refused + "/"},
        {"relative path", request("docs", std::nullopt), refused + "docs"},
        {"missing folder", request(p("docs/none"), std::nullopt),
         "Chemin introuvable : " + p("docs/none")},
        {"disabled link by id", request("", "off-outside"), refused + p("outside")},
        {"missing link path by id", request("", "gone"), "Chemin introuvable : " + p("missing")},
    };
    for (const auto& k : cases) {
        const auto got = resolve_playbook_folder(k.req, store);
        if (k.error.empty()) {
            EXPECT_TRUE(got) << k.name << ": " << got.error();
        } else {
            // The assertion ends the test before error() is read from a result that holds a path.
            ASSERT_FALSE(got) << k.name << " gave " << *got;
            EXPECT_EQ(got.error(), k.error) << k.name;
        }
    }
}

}  // namespace
}  // namespace tolvaranix::lib
