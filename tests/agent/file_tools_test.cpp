/*
 * Runs the built-in tools through run_builtin_tool and compares their JSON answers and exact error
 * texts. The fixture passes the temp "files" folder as the only root, so the relative paths in the
 * tests resolve against it, while the expected paths are in canonical form. SearchChunksTest puts
 * rows straight into the context store and searches them through the same entry point. Tool names,
 * schemas, keys and French messages are spelled out in full, so changing one in the tools means
 * changing it here too.
 */
#include "agent/file_tools.hpp"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>

#include "agent/text_file.hpp"
#include "agent_fixture.hpp"
#include "context/store/chunks.hpp"
#include "context/store/sqlite.hpp"

namespace tolvaranix::agent {
namespace {

using namespace testing;
using Json = nlohmann::json;

class FileToolsTest : public AgentTest {
  protected:
    FileToolsTest() { roots = {files}; }

    // Passes `roots` as it stands at the moment of the call, so a test can change it between two
    // runs. Without ids, search_chunks covers all bases.
    Result<Json> run(std::string_view name, const Json& args, std::vector<std::string> ids = {}) {
        return run_builtin_tool(store, name, args, roots, ids);
    }
    // For calls that must succeed. It uses EXPECT because ASSERT works only in functions returning
    // void; after a failure the caller goes on with a null Json.
    Json ok(std::string_view name, const Json& args) {
        auto r = run(name, args);
        EXPECT_TRUE(r) << r.error();
        return r ? *r : Json();
    }

    std::vector<fs::path> roots;
};

TEST_F(FileToolsTest, DefinitionsInOrderWithTheirSchemas) {
    const auto defs = builtin_tool_definitions();
    ASSERT_EQ(defs.size(), 4u);
    // nlohmann::json keeps object keys sorted, so the wanted text has them in alphabetical order
    // however the definitions add them. The order of the array is that of the definitions
    // themselves.
    const std::string want =
        R"J([{"function":{"description":"Liste le contenu d'un dossier sous les sources liées","name":"list_dir",)J"
        R"J("parameters":{"properties":{"path":{"description":"Chemin du dossier","type":"string"}},"required":["path"],"type":"object"}},"type":"function"},)J"
        R"J({"function":{"description":"Lit un fichier texte (lignes paginées)","name":"read_file",)J"
        R"J("parameters":{"properties":{"limit":{"description":"Nombre de lignes max","type":"integer"},)J"
        R"J("offset":{"description":"Ligne de départ (0-based)","type":"integer"},"path":{"type":"string"}},"required":["path"],"type":"object"}},"type":"function"},)J"
        R"J({"function":{"description":"Recherche full-text dans les bases de contexte actives","name":"search_chunks",)J"
        R"J("parameters":{"properties":{"query":{"type":"string"}},"required":["query"],"type":"object"}},"type":"function"},)J"
        R"J({"function":{"description":"Métadonnées fichier ou dossier","name":"stat",)J"
        R"J("parameters":{"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"}},"type":"function"}])J";
    EXPECT_EQ(Json(defs).dump(), want);
}

TEST_F(FileToolsTest, NamesAndRequiredArguments) {
    // A capital letter or a path in front is enough to make a name unknown, and the message
    // repeats the name as given, even when it is empty.
    const std::vector<std::pair<std::string, Json>> cases = {
        {"Read_file", Json{{"path", "x"}}},
        {"mcp/builtin-fs/read_file", Json{{"path", "x"}}},
        {"", Json::object()},
    };
    for (const auto& [name, args] : cases)
        EXPECT_EQ(run(name, args).error(), "Outil inconnu : " + name);

    // No key, a number, a null, and arguments that are an array instead of an object: all four
    // give the message for a missing argument, not one about types.
    for (const auto& args :
         {Json::object(), Json{{"path", 3}}, Json{{"path", nullptr}}, Json::array({"x"})}) {
        EXPECT_EQ(run("read_file", args).error(), "read_file requiert path");
        EXPECT_EQ(run("list_dir", args).error(), "list_dir requiert path");
        EXPECT_EQ(run("stat", args).error(), "stat requiert path");
        EXPECT_EQ(run("search_chunks", args).error(), "search_chunks requiert query");
    }
    // The resolver's texts come back unchanged.
    EXPECT_EQ(run("stat", Json{{"path", "../x"}}).error(), "Chemin hors périmètre autorisé : ../x");
    // Comes last because the calls above need a root. With none, the answer speaks of the missing
    // source and not of "x", which does not exist either.
    roots.clear();
    EXPECT_EQ(run("read_file", Json{{"path", "x"}}).error(),
              "Aucune source liée — liez un dossier ou un dépôt Git d'abord.");
}

TEST_F(FileToolsTest, ListDirSortsByBytesAndDoesNotFollowLinks) {
    write_text(files / "d" / "a", "12345");
    write_text(files / "d" / "B", "");
    write_text(files / "d" / "é", "xy");
    write_text(files / "d" / ".hidden", "h");
    write_text(files / "d" / "ab", "");
    fs::create_directory(files / "d" / "sub");
    fs::create_directory_symlink(files / "d" / "sub", files / "d" / "sublink");

    const Json r = ok("list_dir", Json{{"path", "d"}});
    EXPECT_EQ(r["path"], canonical(files / "d"));
    std::vector<std::string> names;
    for (const auto& e : r["entries"]) names.push_back(e["name"]);
    // Plain byte order: "." is 0x2E, "B" 0x42, "a" 0x61, and "é" starts with 0xC3 in UTF-8, so it
    // ends up last. Folders are mixed in with files.
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "B", "a", "ab", "sub", "sublink", "é"}));
    const auto entry = [&](const std::string& name) {
        for (const auto& e : r["entries"])
            if (e["name"] == name) return e;
        return Json();
    };
    EXPECT_EQ(entry("a"), (Json{{"name", "a"}, {"isDir", false}, {"size", 5}}));
    EXPECT_EQ(entry("sub"), (Json{{"name", "sub"}, {"isDir", true}, {"size", 0}}));
    EXPECT_EQ(entry("sublink")["isDir"], false);
    EXPECT_EQ(entry("sublink")["size"],
              (files / "d" / "sub").string().size());  // the link's own length

    EXPECT_EQ(run("list_dir", Json{{"path", "d/a"}}).error(), "Pas un dossier : d/a");
    // An empty path stands for the root itself.
    EXPECT_EQ(ok("list_dir", Json{{"path", ""}})["path"], canonical(files));
}

TEST_F(FileToolsTest, ReadFileWindows) {
    // One file content, one window, and the expected answer. A final line break adds no extra
    // line, "\r\n" ends a line just as "\n" does, and a lone "\r" stays in the text. An offset or
    // limit that is not a non-negative integer counts as not given: "2", -1, 1.0 and null all give
    // offset 0.
    struct Case {
        std::string content;
        Json args;  // besides "path"
        std::vector<std::string> lines;
        // The offset comes back as asked, even past the end, and the total counts the whole file:
        // offset 7 in a three-line file gives no lines, offset 7 and total 3.
        std::uint64_t offset, total;
    };
    // Guards the end of the window against wrapping: 1 + max is 0 in 64 bits, which would give an
    // empty window where lines "2" and "3" are expected.
    const auto max = std::numeric_limits<std::uint64_t>::max();
    const std::vector<Case> cases = {
        {"", Json::object(), {}, 0, 0},
        {"a\r\nb\r\n", Json::object(), {"a", "b"}, 0, 2},
        {"a\n\nb", Json::object(), {"a", "", "b"}, 0, 3},
        {"a\rb\n", Json::object(), {"a\rb"}, 0, 1},
        {"1\n2\n3\n4\n", {{"offset", 1}, {"limit", 2}}, {"2", "3"}, 1, 4},
        {"1\n2\n3\n", {{"offset", 3}}, {}, 3, 3},
        {"1\n2\n3\n", {{"offset", 7}}, {}, 7, 3},
        {"1\n2\n3\n", {{"limit", 0}}, {}, 0, 3},
        {"1\n2\n3\n", {{"offset", 1}, {"limit", max}}, {"2", "3"}, 1, 3},
        {"1\n2\n3\n", {{"offset", "2"}, {"limit", 1}}, {"1"}, 0, 3},
        {"1\n2\n3\n", {{"offset", -1}, {"limit", 1}}, {"1"}, 0, 3},
        {"1\n2\n3\n", {{"offset", 1.0}, {"limit", 2.5}}, {"1", "2", "3"}, 0, 3},
        {"1\n2\n3\n", {{"offset", nullptr}, {"limit", -4}}, {"1", "2", "3"}, 0, 3},
    };
    for (const auto& c : cases) {
        write_text(files / "f.txt", c.content);
        Json args = c.args;
        args["path"] = "f.txt";
        const Json r = ok("read_file", args);
        EXPECT_EQ(r["lines"].get<std::vector<std::string>>(), c.lines) << args.dump();
        EXPECT_EQ(r["offset"], c.offset) << args.dump();
        EXPECT_EQ(r["totalLines"], c.total) << args.dump();
        EXPECT_EQ(r["truncated"], false);
        EXPECT_EQ(r["path"], canonical(files / "f.txt"));
    }
    // 200 lines unless told otherwise.
    std::string many;
    // More lines than the default limit, so the cut at 200 shows.
    for (int i = 0; i < 250; ++i) many += std::to_string(i) + "\n";
    write_text(files / "many.txt", many);
    EXPECT_EQ(ok("read_file", Json{{"path", "many.txt"}})["lines"].size(), 200u);
}

TEST_F(FileToolsTest, ReadFileLimits) {
    // "truncated" follows the size on disk, not the window.
    write_text(files / "big.txt", std::string(40000, 'x'));
    // Limit 0 returns no line at all, yet the flag is set because the file has 40000 bytes.
    EXPECT_EQ(ok("read_file", Json{{"path", "big.txt"}, {"limit", 0}})["truncated"], true);
    // 32768 bytes still count as whole, so a limit moved below this size fails here.
    write_text(files / "mid.txt", std::string(32768, 'x'));
    EXPECT_EQ(ok("read_file", Json{{"path", "mid.txt"}})["truncated"], false);

    fs::create_directory(files / "dir");
    EXPECT_EQ(run("read_file", Json{{"path", "dir"}}).error(), "Pas un fichier : dir");
    // The byte 0xFF never occurs in valid UTF-8. This message names the canonical path, whereas
    // "Pas un fichier" above repeats the path as asked.
    write_text(files / "bad.txt", "ok\xff\n");
    EXPECT_EQ(
        run("read_file", Json{{"path", "bad.txt"}}).error(),
        "Le fichier " + canonical(files / "bad.txt") + " ne contient pas du texte UTF-8 valide");
    // Too large to load: refused before anything is read (the file is sparse).
    {
        // resize_file needs an existing file, so an empty one is created first and then stretched
        // to one byte over the limit.
        std::ofstream(files / "huge.txt").close();
        fs::resize_file(files / "huge.txt", max_text_file_bytes + 1);
    }
    EXPECT_EQ(run("read_file", Json{{"path", "huge.txt"}}).error(),
              "Fichier trop volumineux (plus de 64 Mio) : " + canonical(files / "huge.txt"));
}

TEST_F(FileToolsTest, StatFollowsLinks) {
    write_text(files / "f.txt", "hello");
    // The first entry is the access time, the second the modification time. Its 999999
    // microseconds show that the seconds are cut, not rounded: 1700000123 is expected, not
    // 1700000124.
    const timeval times[2] = {{1700000000, 0}, {1700000123, 999999}};
    ASSERT_EQ(::utimes((files / "f.txt").c_str(), times), 0);
    fs::create_symlink(files / "f.txt", files / "link");
    EXPECT_EQ(ok("stat", Json{{"path", "f.txt"}}), (Json{{"path", canonical(files / "f.txt")},
                                                         {"isDir", false},
                                                         {"isFile", true},
                                                         {"size", 5},
                                                         {"modified", 1700000123}}));
    // The answer carries the path of the target, not that of the link.
    EXPECT_EQ(ok("stat", Json{{"path", "link"}})["path"], canonical(files / "f.txt"));

    const Json dir = ok("stat", Json{{"path", ""}});
    EXPECT_EQ(dir["isDir"], true);
    EXPECT_EQ(dir["isFile"], false);

    // Ten seconds before 1970: a time that would be negative is reported as null, not as a number.
    const timeval before_epoch[2] = {{-10, 0}, {-10, 0}};
    ASSERT_EQ(::utimes((files / "f.txt").c_str(), before_epoch), 0);
    EXPECT_TRUE(ok("stat", Json{{"path", "f.txt"}})["modified"].is_null());
}

class SearchChunksTest : public FileToolsTest {
  protected:
    // Adds one document holding a single chunk to the base. The ASSERT at its end leaves only this
    // helper, so after a failure the test body still goes on.
    void chunk(const std::string& base, const std::string& content) {
        // Static, so the ids stay distinct over all calls, whatever base they are for.
        static int n = 0;
        const std::string doc = "doc" + std::to_string(++n);
        auto s = store.with_context_db([&](store::Db& db) -> Status {
            auto d = db.execute(
                "INSERT INTO documents (id, knowledge_base_id, filename, filepath, status) "
                "VALUES (?1, ?2, 'f.md', '/kb/f.md', 'ready')",
                doc, base);
            if (!d) return fail(d.error());
            auto c = db.execute(
                "INSERT INTO chunks (id, document_id, chunk_index, content) VALUES (?1, ?2, 0, ?3)",
                doc + "-c", doc, content);
            if (!c) return fail(c.error());
            return {};
        });
        ASSERT_TRUE(s) << s.error();
    }
    std::vector<std::string> contents(const Json& r) {
        std::vector<std::string> out;
        for (const auto& c : r["chunks"]) out.push_back(c["content"]);
        return out;
    }
};

TEST_F(SearchChunksTest, GivenOrAllBases) {
    // Must run before the first make_base: the message appears only while the store has no base at
    // all.
    const Json none = ok("search_chunks", Json{{"query", "chat"}});
    EXPECT_EQ(none, (Json{{"query", "chat"},
                          {"chunks", Json::array()},
                          {"message", "Aucune base de contexte disponible"}}));

    const std::string a = make_base("A"), b = make_base("B");
    chunk(a, "le chat dort");
    chunk(b, "un chat noir");
    chunk(b, "le chien");

    const Json all = ok("search_chunks", Json{{"query", "chat"}});
    EXPECT_FALSE(all.contains("message"));
    auto found = contents(all);
    // Sorted because the test does not fix how the two hits are ranked; only the set of texts
    // counts.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"le chat dort", "un chat noir"}));
    // Numbers follow the order of the answer and start at 1; they are unrelated to chunk_index,
    // which is 0 in each row.
    EXPECT_EQ(all["chunks"][0]["index"], 1);
    EXPECT_EQ(all["chunks"][1]["index"], 2);

    // The whole answer is compared, so a hit from base A or an added key would fail here.
    auto only_b = run("search_chunks", Json{{"query", "chat"}}, {b});
    ASSERT_TRUE(only_b) << only_b.error();
    EXPECT_EQ(*only_b,
              (Json{{"query", "chat"}, {"chunks", {{{"index", 1}, {"content", "un chat noir"}}}}}));

    // Ids of bases that are gone are searched as given: nothing, and no message.
    auto gone = run("search_chunks", Json{{"query", "chat"}}, {"deleted-base"});
    ASSERT_TRUE(gone) << gone.error();
    EXPECT_EQ(*gone, (Json{{"query", "chat"}, {"chunks", Json::array()}}));
}

TEST_F(SearchChunksTest, AtMostRagTopK) {
    const std::string a = make_base("A");
    // Four matching chunks are more than the caps of 2 and 1 but fewer than the fallback of 5, so
    // each count below tells which cap was used.
    for (int i = 0; i < 4; ++i) chunk(a, "chat numéro " + std::to_string(i));
    write_settings(R"({"ragTopK": 2})");
    EXPECT_EQ(ok("search_chunks", Json{{"query", "chat"}})["chunks"].size(), 2u);
    // Zero does not switch the search off: it is raised to one hit. The new file takes effect on
    // the very next call.
    write_settings(R"({"ragTopK": 0})");
    EXPECT_EQ(ok("search_chunks", Json{{"query", "chat"}})["chunks"].size(), 1u);
    write_settings("not json");
    EXPECT_EQ(ok("search_chunks", Json{{"query", "chat"}})["chunks"].size(),
              4u);  // 5 when unreadable
}

}  // namespace
}  // namespace tolvaranix::agent
