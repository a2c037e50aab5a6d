/*
 * Checks which path an uploaded file's name leads to, and which uploads are refused for a long
 * name or a large size. The name functions run alone on tables; ingest_uploaded_file runs against
 * a real temporary folder, with services that simply succeed while insert_document notes the path
 * it is given. Repeated uploads share one folder, since the names already taken there set the next
 * number.
 */
#include "context/ingest/upload.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tolvaranix::ingest {
namespace {

namespace fs = std::filesystem;

TEST(UploadNames, PlainComponentsOnly) {
    for (const char* ok : {"a.txt", ".bashrc", "...", "é.md", "a b"}) EXPECT_TRUE(is_upload_name(ok)) << ok;
    // The last entry gives its length, 3, so the NUL stays inside the name; the bare literal would
    // end at "a".
    for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "/a", "a\\b", "c:x", std::string("a\0b", 3)})
        EXPECT_FALSE(is_upload_name(bad)) << bad;
}

TEST(UploadNames, TheFinalComponentIsStoredUnlessUnsafe) {
    struct Case {
        std::string sent;
        std::string stored;  // "" when refused
    };
    const std::vector<Case> cases = {
        {"notes.md", "notes.md"},
        {"dossier/notes.md", "notes.md"},
        {"C:\\Users\\moi\\rapport.txt", "rapport.txt"},
        {"../../.bashrc", ".bashrc"},
        {"..\\x.txt", "x.txt"},
        {"/etc/passwd", "passwd"},
        {"mixte\\a/b\\c.txt", "c.txt"},
        {"c:x", "c:x"},
        {"...", "..."},
        {"é t é.md", "é t é.md"},
        {"", ""},
        {".", ""},
        {"..", ""},
        {"dossier/", ""},
        {"a/..", ""},
        {"a\\.", ""},
        {std::string("a\0b", 3), ""},
        {"ligne\nsuite", ""},
        {"tab\tulation", ""},
        {"del\x7f", ""},
        {"dossier/\x01", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(stored_upload_name(c.sent), c.stored) << c.sent;
}

// Services over `folder` that note the path each new row is given.
UploadServices services_into(const fs::path& folder, std::vector<fs::path>& paths) {
    // `folder` is copied into its lambda but `paths` is held by reference, so the vector must
    // outlive the services. The name doubles as the document id.
    UploadServices services;
    services.base_exists = [](std::string_view) -> Result<bool> { return true; };
    services.base_dir = [folder](std::string_view) { return folder; };
    services.insert_document = [&paths](std::string_view, std::string_view name, const fs::path& path) -> Result<std::string> {
        paths.push_back(path);
        return std::string(name);
    };
    services.set_document_path = [](std::string_view, const fs::path&) -> Status { return {}; };
    services.index_document = [](std::string_view id, std::string_view, std::string_view) -> Result<std::string> {
        return std::string(id);
    };
    return services;
}

// The number goes before the last extension only, and the leading dot of .bashrc starts no
// extension. Counting begins at 2, the unnumbered file being the first.
TEST(UploadNames, TakenNamesGetANumberBeforeTheExtension) {
    tolvaranix::testing::TempDir tmp;
    std::vector<fs::path> paths;
    const UploadServices services = services_into(tmp.path(), paths);
    struct Case {
        const char* name;
        const char* second;
        const char* third;
    };
    for (const Case& c : {Case{"a.txt", "a-2.txt", "a-3.txt"}, Case{".bashrc", ".bashrc-2", ".bashrc-3"},
                          Case{"x.tar.gz", "x.tar-2.gz", "x.tar-3.gz"}, Case{"sans", "sans-2", "sans-3"}}) {
        // The services keep writing to this same vector, so paths left from the previous name
        // would break the comparison below.
        paths.clear();
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(ingest_uploaded_file("base", c.name, "x", {}, services)) << c.name;
        EXPECT_EQ(paths, (std::vector<fs::path>{tmp.path() / c.name, tmp.path() / c.second, tmp.path() / c.third}));
        for (const auto& path : paths) EXPECT_TRUE(fs::is_regular_file(path)) << path;
    }
    // A dangling link is a taken name, never followed.
    fs::create_symlink(tmp.path() / "ailleurs", tmp.path() / "lien.txt");
    paths.clear();
    ASSERT_TRUE(ingest_uploaded_file("base", "lien.txt", "x", {}, services));
    // A plain existence test follows links and would call lien.txt free; getting -2 means the link
    // itself was seen.
    EXPECT_EQ(paths, std::vector<fs::path>{tmp.path() / "lien-2.txt"});
    EXPECT_FALSE(fs::exists(tmp.path() / "ailleurs"));
}

TEST(UploadNames, ANameTooLongForTheDiskIsRefusedInFrenchBeforeAnythingIsWritten) {
    tolvaranix::testing::TempDir tmp;
    std::vector<std::string> rows;
    UploadServices services;
    services.base_exists = [](std::string_view) -> Result<bool> { return true; };
    services.base_dir = [&](std::string_view id) { return tmp.path() / std::string(id); };
    services.insert_document = [&](std::string_view, std::string_view name, const fs::path& path) -> Result<std::string> {
        rows.push_back(path.filename().string());
        return std::string(name);
    };
    services.set_document_path = [](std::string_view, const fs::path&) -> Status { return {}; };
    services.index_document = [](std::string_view id, std::string_view, std::string_view) -> Result<std::string> {
        return std::string(id);
    };
    const std::string longest = std::string(kMaxUploadNameBytes - 4, 'n') + ".txt";
    const std::string too_long = std::string(296, 'n') + ".txt";  // 300 bytes
    EXPECT_EQ(ingest_uploaded_file("base", too_long, "x", {}, services).error(),
              "Nom de fichier trop long : 300 octets (248 au plus)");
    // 245 + 4 = 249 bytes, one past the bound: the folder part is not counted.
    EXPECT_EQ(ingest_uploaded_file("base", "dossier/" + std::string(245, 'e') + ".txt", "x", {}, services).error(),
              "Nom de fichier trop long : 249 octets (248 au plus)");
    EXPECT_FALSE(fs::exists(tmp.path() / "base"));
    // The longest name is taken, and so is its numbered form once taken.
    ASSERT_TRUE(ingest_uploaded_file("base", longest, "x", {}, services).has_value());
    ASSERT_TRUE(ingest_uploaded_file("base", longest, "y", {}, services).has_value());
    // The second name is 244 + 6 = 250 bytes: the bound of 248 holds for the name as sent, and the
    // number may go past it.
    EXPECT_EQ(rows, (std::vector<std::string>{longest, std::string(kMaxUploadNameBytes - 4, 'n') + "-2.txt"}));
}

// The bound is inclusive, and a limit of 0 is a real limit, not "no limit": a single byte is
// already too much.
TEST(UploadSize, TheLimitItselfIsTaken) {
    EXPECT_TRUE(check_upload_size(10 * upload_mib, {.max_file_mb = 10}));
    EXPECT_EQ(check_upload_size(10 * upload_mib + 1, {.max_file_mb = 10}).error(), "Fichier trop volumineux (max 10 Mo)");
    EXPECT_EQ(check_upload_size(1, {.max_file_mb = 0}).error(), "Fichier trop volumineux (max 0 Mo)");
}

}  // namespace
}  // namespace tolvaranix::ingest
