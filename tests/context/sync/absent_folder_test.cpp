// A linked folder that suddenly shows none of its files: a disk away (a
// mount point whose device is unmounted, in a private mount namespace of a
// child process; root is needed, a CI run fails instead of skipping), a
// folder put aside with an empty one in its place, and a folder the user
// really emptied.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "context/store/context_store.hpp"
#include "context/store/knowledge_bases.hpp"
#include "context/store/links.hpp"
#include "context/store/sqlite.hpp"
#include "context/sync/link_sync.hpp"
#include "lib/settings.hpp"
#include "ready_documents.hpp"
#include "support/fixed_seal_key.hpp"
#include "support/private_mounts.hpp"
#include "support/rerun_in_child.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::sync {
// Named: the folder's tests may be built as one unit.
namespace absent_folder_test {

namespace fs = std::filesystem;
using tolvaranix::testing::TempDir;

class AbsentFolder : public ::testing::Test {
  protected:
    // Made in the test body: a child enters its mounts before any thread starts.
    void open() {
        ::setenv("XDG_DATA_HOME", (tmp / "xdg").c_str(), 1);
        store = std::make_unique<store::ContextStore>(
            tmp / "data", std::make_shared<tolvaranix::testing::FixedSealKeyProvider>(std::uint8_t{0x42}));
        kb = store::insert_knowledge_base(*store, "Carnet", "", settings.context_limits).value().id;
        indexing::IndexServices index;
        index.embed = [this](std::string_view text) -> Result<std::vector<float>> {
            std::lock_guard lock(mutex);
            ++embedded;
            return std::vector<float>{static_cast<float>(text.size()), 1.0f};
        };
        index.load_settings = [this]() -> Result<lib::HostSettings> { return settings; };
        services = SyncServices::with_index(std::move(index));
        services.data_dir = [this] { return tmp / "data"; };
    }

    std::string add_link(const fs::path& folder) {
        return store::insert_context_link(*store, kb, "folder", folder.string(), true, std::nullopt).value().id;
    }

    // Of texts of their own: no note is a duplicate of another folder's.
    static void write_notes(const fs::path& folder, int n) {
        for (int i = 0; i < n; ++i)
            tolvaranix::testing::write_text(folder / fmt::format("note-{}.txt", i),
                                            fmt::format("Note {} du carnet {}.", i, folder.filename().string()));
    }

    std::map<std::string, std::string> ready(const std::string& link) {
        return tolvaranix::testing::ready_link_documents(*store, link);
    }

    std::size_t embeddings() {
        std::lock_guard lock(mutex);
        return embedded;
    }

    // The sync failed, the link "error" with the text that asks for the disk.
    void expect_held(const std::string& link, const Result<SyncReport>& report, const std::string& label) {
        EXPECT_FALSE(report) << label << " : synchronisation réussie";
        const records::ContextLink row = store::get_context_link(*store, link).value();
        EXPECT_EQ(row.last_sync_status, "error") << label;
        const std::string told = row.last_sync_error.value_or("");
        EXPECT_NE(told.find("Dossier vide : " + row.path), std::string::npos) << label << " : " << told;
        EXPECT_NE(told.find("Son disque est-il branché et monté ?"), std::string::npos) << label << " : " << told;
        EXPECT_NE(told.find("« Réindexer »"), std::string::npos) << label << " : " << told;
    }

    TempDir tmp;
    lib::HostSettings settings = lib::default_host_settings();
    std::unique_ptr<store::ContextStore> store;
    std::string kb;
    SyncServices services;
    std::mutex mutex;
    std::size_t embedded = 0;  // guards: mutex
};

// The linked folder is a mount point: its device unmounted, the sync keeps
// every document and says why; the device back, nothing is embedded again.
TEST_F(AbsentFolder, AnUnmountedDiskKeepsItsDocumentsAndComesBackWithNothingEmbedded) {
    if (!tolvaranix::testing::in_child()) {
        tolvaranix::testing::expect_child_passes();
        return;
    }
    if (auto why = tolvaranix::testing::enter_private_mounts()) GTEST_SKIP() << *why;
    open();
    // The disk's files live on a tmpfs of their own, shown at the linked
    // folder as long as it is mounted there.
    tolvaranix::testing::PrivateTmpfs disk(tmp / "disque", std::uint64_t{16} << 20);
    ASSERT_TRUE(disk.mounted());
    write_notes(disk.path(), 6);
    const fs::path folder = tmp / "montage";
    fs::create_directories(folder);
    tolvaranix::testing::BoundFolders bound;
    ASSERT_EQ(bound.bind(disk.path(), folder, false), std::nullopt);
    const std::string link = add_link(folder);

    auto first = run_link_sync(*store, link, services);
    ASSERT_TRUE(first) << first.error();
    const auto indexed = ready(link);
    ASSERT_EQ(indexed.size(), 6u);
    const std::size_t embedded_first = embeddings();

    ASSERT_EQ(::umount2(folder.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    ASSERT_TRUE(fs::is_empty(folder));
    expect_held(link, run_link_sync(*store, link, services), "disque démonté");
    EXPECT_EQ(ready(link), indexed);
    // Every later sync while it is away keeps them too.
    expect_held(link, run_link_sync(*store, link, services), "disque toujours démonté");
    EXPECT_EQ(ready(link), indexed);

    ASSERT_EQ(bound.bind(disk.path(), folder, false), std::nullopt);
    auto back = run_link_sync(*store, link, services);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(store::get_context_link(*store, link).value().last_sync_status, "ready");
    EXPECT_EQ(ready(link), indexed);
    EXPECT_EQ(embeddings(), embedded_first) << "des notes ont été indexées de nouveau au retour du disque";
}

// Without mounts: a folder emptied in place loses its documents; a folder put
// aside with an empty one in its place keeps them until the user's
// "Réindexer"; a link stored before folders were stamped keeps them when
// empty; a few files left of many, in place, is an ordinary removal.
TEST_F(AbsentFolder, EmptiedInPlaceTheDocumentsGoElseTheyWaitForTheUser) {
    open();
    struct Case {
        const char* label;
        int notes;
        int removed;  // of the notes, taken away in place
        bool replaced;        // the folder put aside, an empty one made in its place
        bool without_stamp;   // stored before folders were stamped
        bool confirmed;       // "Réindexer" on the link
        bool held;
    };
    const Case cases[] = {
        {"vidé sur place", 4, 4, false, false, false, false},
        {"presque vidé sur place", 4, 3, false, false, false, false},
        {"remplacé par un dossier vide", 4, 0, true, false, false, true},
        {"remplacé, puis Réindexer", 4, 0, true, false, true, false},
        {"vidé, lien sans repère", 4, 4, false, true, false, true},
        {"vidé, lien sans repère, puis Réindexer", 4, 4, false, true, true, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        const fs::path folder = tmp / fmt::format("dossier-{}", n++);
        write_notes(folder, c.notes);
        const std::string link = add_link(folder);
        ASSERT_TRUE(run_link_sync(*store, link, services)) << c.label;
        const auto indexed = ready(link);
        ASSERT_EQ(indexed.size(), static_cast<std::size_t>(c.notes)) << c.label;

        for (int i = 0; i < c.removed; ++i) fs::remove(folder / fmt::format("note-{}.txt", i));
        if (c.replaced) {
            fs::rename(folder, folder.string() + ".ancien");
            fs::create_directory(folder);
        }
        if (c.without_stamp) {
            ASSERT_TRUE(store->with_context_db([&](store::Db& db) -> Status {
                auto done = db.execute("UPDATE context_links SET root_device = NULL, root_inode = NULL WHERE id = ?1",
                                       link);
                if (!done) return fail(done.error());
                return {};
            }));
        }
        if (c.confirmed) confirm_link_emptying(link);
        auto report = run_link_sync(*store, link, services);
        if (c.held) {
            expect_held(link, report, c.label);
            EXPECT_EQ(ready(link), indexed) << c.label;
            continue;
        }
        EXPECT_TRUE(report) << c.label << " : " << report.error();
        EXPECT_EQ(store::get_context_link(*store, link).value().last_sync_status, "ready") << c.label;
        EXPECT_EQ(ready(link).size(), static_cast<std::size_t>(c.replaced ? 0 : c.notes - c.removed)) << c.label;
        // The confirmation served once: the folder emptied again after new
        // files keeps its documents only by the rules above.
        if (c.confirmed) {
            write_notes(folder, 2);
            ASSERT_TRUE(run_link_sync(*store, link, services)) << c.label;
            EXPECT_EQ(ready(link).size(), 2u) << c.label;
        }
    }
}

}  // namespace absent_folder_test
}  // namespace tolvaranix::sync
