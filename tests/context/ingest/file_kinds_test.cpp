#include "context/ingest/file_kinds.hpp"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "context/ingest/text_extraction.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::ingest {
namespace {

using tolvaranix::testing::TempDir;
using tolvaranix::testing::write_text;

TEST(FileKinds, NameAndPathExtensions) {
    struct Case {
        std::string_view name;
        bool code_name, code_path, text, image;
    } cases[] = {
        {"main.rs", true, true, false, false},
        {"go", true, false, false, false},  // a name without "." is its own name extension
        {"c", true, false, false, false},
        {"archive.tar.gz", false, false, false, false},
        {"trailing.", false, false, false, false},
        {".gitignore", false, false, false, false},
        {"src/app.svelte", true, true, false, false},
        {"dir.py/readme", false, false, false, false},
        {"config.properties", false, false, true, false},
        {".log", false, false, true, false},
        {"data.jsonl", false, false, false, false},
        {"photo.jpeg", false, false, false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(has_code_extension(c.name), c.code_name) << c.name;
        EXPECT_EQ(is_code_file(c.name), c.code_path) << c.name;
        EXPECT_EQ(has_text_extension(c.name), c.text) << c.name;
        EXPECT_EQ(is_image_file(c.name), c.image) << c.name;
    }
    EXPECT_TRUE(is_code_file("Module.HPP"));
    EXPECT_TRUE(is_image_file("SCAN.PNG"));
    // The 18 source and the 18 text extensions, and no other.
    const std::string_view code[] = {"c",   "h",   "rs",  "ts",  "js",  "py",  "go",  "cs",   "rb",
                                     "tsx", "jsx", "cpp", "hpp", "php", "sql", "vue", "java", "svelte"};
    const std::string_view text[] = {"log", "csv", "json", "xml",  "yaml", "yml", "html",       "htm",  "ini",
                                     "cfg", "env", "rtf",  "toml", "rst",  "tex", "properties", "conf", "config"};
    for (std::string_view ext : code) {
        EXPECT_TRUE(has_code_extension("f." + std::string(ext))) << ext;
        EXPECT_FALSE(has_text_extension("f." + std::string(ext))) << ext;
    }
    for (std::string_view ext : text) {
        EXPECT_TRUE(has_text_extension("f." + std::string(ext))) << ext;
        EXPECT_FALSE(has_code_extension("f." + std::string(ext))) << ext;
    }
    for (std::string_view other : {"txt", "md", "pdf", "docx", "png", "jsonl", "yamll", "cc", "exe"}) {
        EXPECT_FALSE(has_code_extension("f." + std::string(other))) << other;
        EXPECT_FALSE(has_text_extension("f." + std::string(other))) << other;
    }
}

TEST(FileKinds, IndexableFilesAreRegularFilesOfAKnownKind) {
    TempDir dir;
    for (const char* name : {"a.txt", "b.MD", "c.pdf", "d.docx", "e.Png", "f.go", "g.yaml", "h.exe", "go", "notes"})
        write_text(dir / name, "x");
    std::filesystem::create_directory(dir / "folder.txt");
    std::filesystem::create_symlink(dir / "a.txt", dir / "link.md");
    std::filesystem::create_symlink(dir / "missing.txt", dir / "dangling.txt");
    for (const char* name : {"a.txt", "b.MD", "c.pdf", "d.docx", "e.Png", "f.go", "g.yaml", "go", "link.md"})
        EXPECT_TRUE(is_indexable_file((dir / name).string())) << name;
    for (const char* name : {"h.exe", "notes", "folder.txt", "dangling.txt", "absent.txt"})
        EXPECT_FALSE(is_indexable_file((dir / name).string())) << name;
}

TEST(FileKinds, ExtensionAllowed) {
    TempDir dir;
    write_text(dir / "rapport.pdf", "x");
    write_text(dir / "outil.exe", "x");
    const std::string pdf = (dir / "rapport.pdf").string();
    const std::string exe = (dir / "outil.exe").string();
    // "*" admits exactly the indexable files, whatever else the list holds.
    EXPECT_TRUE(extension_allowed(pdf, {"*", "exe"}));
    EXPECT_FALSE(extension_allowed(exe, {"*", "exe"}));
    EXPECT_TRUE(extension_allowed(exe, {"exe"}));
    // Entries compare ignoring case, without a dot; "" admits files without an extension.
    EXPECT_TRUE(extension_allowed("/x/a.pdf", {"PDF"}));
    EXPECT_TRUE(extension_allowed("/x/a.Pdf", {"pdf"}));
    EXPECT_FALSE(extension_allowed("/x/a.pdf", {".pdf"}));
    EXPECT_TRUE(extension_allowed("/x/Makefile", {""}));
    EXPECT_TRUE(extension_allowed("/x/.bashrc", {""}));
    EXPECT_FALSE(extension_allowed("/x/a.txt", {""}));
    EXPECT_FALSE(extension_allowed("/x/a.txt", {}));
    // A name that is not UTF-8 (Latin-1 here) is judged by its extension all the same.
    write_text(dir / "nom-\xe9t\xe9.txt", "x");
    EXPECT_TRUE(extension_allowed("/x/nom-\xe9t\xe9.txt", {"txt"}));
    EXPECT_TRUE(extension_allowed((dir / "nom-\xe9t\xe9.txt").string(), {"*"}));
    EXPECT_TRUE(is_code_file("/x/caf\xe9.py"));
}

// The errors extraction makes for a file it cannot index are skippable; a
// file that is damaged, or of a kind read but unreadable, is a failure.
TEST(FileKinds, SkippableErrorsAreTheOnesThatSayTheFileCannotBeIndexed) {
    struct Case {
        const char* name;
        std::string bytes;
        bool skippable;
    };
    const Case cases[] = {
        {"Données.bin", std::string(64, '\0'), true},
        {"latin.txt", "Ch\xE8re Am\xE9lie", true},
        {"Scan.JPG", "\xFF\xD8", true},
        {"faux.docx", "Pas une archive ZIP.", false},
        {"faux.pdf", "Bonjour, je ne suis pas un PDF.", false},
    };
    for (const Case& c : cases) {
        auto r = extract_text(c.name, c.bytes);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(is_skippable_ingest_error(r.error()), c.skippable) << c.name << ": " << r.error();
    }
}

// Only the error's kind decides: a reworded message keeps its branch, and the
// words of a skippable error on an error of another kind do not make it one.
TEST(FileKinds, TheKindDecidesWhateverTheWords) {
    const std::string unsupported =
        "Format non supporté : Données.bin. Formats acceptés : texte, code, .pdf, .docx, .png, .jpg";
    struct Case {
        Error error;
        bool skippable;
    };
    const Case cases[] = {
        {Error(ErrorKind::cannot_index, unsupported), true},
        {Error(ErrorKind::cannot_index, "Ce fichier ne se laisse pas lire."), true},
        {Error(ErrorKind::cannot_index, ""), true},
        {Error(unsupported), false},
        {Error("Aucun texte extractible dans ce fichier"), false},
        {Error("Fichier introuvable : /photos/llava/moondream.png"), false},
        // A file past the size limit is a case of its own for a sync.
        {Error(ErrorKind::too_large, "Fichier trop volumineux (max 10 Mo) : /a.txt"), false},
        {Error(ErrorKind::cancelled, unsupported), false},
        {Error(ErrorKind::refused, "Limite de 1 documents par base atteinte"), false},
        {Error(ErrorKind::busy, unsupported), false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_skippable_ingest_error(c.error), c.skippable) << c.error;
}

}  // namespace
}  // namespace tolvaranix::ingest
