/*
 * Drives the Ollama installation end to end against a local HTTP server, then tests the unpacker
 * directly on hostile archives. Archives are built in memory, served by the fixture's server or
 * written straight into the cache folder, and installed through an OllamaRuntime whose environment
 * points at temp folders. Checks then look at three things: the events the run emitted, the French
 * error text, and what is left on disk. A test has to register its route before it installs, since
 * an address without one answers 404.
 */
#include <archive.h>
#include <archive_entry.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>

#include "base/codec.hpp"
#include "ollama/ollama_fixture.hpp"
#include "ollama/unpack.hpp"
#include "support/fake_http_server.hpp"
#include "support/small_disk.hpp"
#include "support/unprivileged_thread.hpp"

namespace tolvaranix::testing {
namespace {

using namespace std::chrono_literals;
using ollama::OllamaRuntime;

// One member of a test archive. The trailing fields have defaults, so a case spells out only what
// it needs. Content is written only for regular files that are not hard links.
struct Entry {
    std::string name;
    std::string content;
    unsigned type = AE_IFREG;
    int perm = 0644;
    std::string link;  // symlink target, or hard-link source
    bool hard = false;
};

// Builds a gzip-compressed tar in memory and returns its bytes. The output buffer is sized up
// front because libarchive writes into it without growing it: 1 MiB of slack, plus each content
// and 1024 bytes per entry for headers and padding.
std::string make_tgz(const std::vector<Entry>& entries) {
    std::size_t total = 1 << 20;
    for (const auto& e : entries) total += e.content.size() + 1024;
    std::string buf(total, '\0');
    size_t used = 0;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    archive_write_open_memory(a, buf.data(), buf.size(), &used);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_filetype(entry, e.type);
        archive_entry_set_perm(entry, e.perm);
        if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
        // A hard link keeps the regular file type and is marked only by its link name, which is
        // why the size and data steps below test the flag as well as the type.
        if (e.hard) archive_entry_set_hardlink(entry, e.link.c_str());
        if (e.type == AE_IFCHR) archive_entry_set_rdev(entry, 0x0103);
        // The size goes into the header, so it must be set before the header is written. Links,
        // folders and devices declare 0 because no data follows them.
        archive_entry_set_size(entry, e.type == AE_IFREG && !e.hard ? static_cast<la_int64_t>(e.content.size()) : 0);
        archive_write_header(a, entry);
        if (e.type == AE_IFREG && !e.hard) archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    // Closing flushes the tar end blocks and the gzip trailer, so the byte count is final only
    // from here on. Cutting the buffer earlier would lose the end of the archive.
    archive_write_close(a);
    archive_write_free(a);
    buf.resize(used);
    return buf;
}

// A small but complete release: a folder, a program, a library and a relative symlink beside it.
// The program text ends in an open shell comment, so the filler digits that follow stay part of
// that comment.
std::string server_archive() {
    // Some bulk, so the download comes in several pieces.
    std::string program = "#!/bin/sh\necho 'ollama version is 0.0.0'\n#";
    // The multiplier scatters the numbers (0, 7919, 15838, and 6137 at i = 14) so that gzip cannot
    // squeeze the filler to almost nothing. About 60,000 rounds reach the size, and the product
    // stays near 480 million, within an int.
    for (int i = 0; program.size() < 300000; ++i) program += std::to_string(i * 7919 % 104729);
    return make_tgz({{"bin", "", AE_IFDIR, 0755},
                     {"bin/ollama", program, AE_IFREG, 0755},
                     {"lib/ollama/libggml.so", "elf", AE_IFREG, 0644},
                     {"lib/ollama/libggml.so.1", "", AE_IFLNK, 0777, "libggml.so"}});
}

// The full expected payload of an installation event. Absent values are explicit nulls and the
// model fields are fixed to null, so an equality check also fails on a missing or additional key.
nlohmann::json progress(const char* phase, const char* message, nlohmann::json percent = nullptr,
                        nlohmann::json done = nullptr, nlohmann::json total = nullptr) {
    return {{"phase", phase},          {"message", message},   {"percent", percent}, {"bytesDownloaded", done},
            {"bytesTotal", total},     {"currentModel", nullptr}, {"modelIndex", nullptr}, {"modelCount", nullptr}};
}

// Names directly inside a folder. The error code keeps a missing folder from throwing, so an empty
// result means either an empty folder or none at all. The order is unspecified, so compare
// contents only when at most one name is expected.
std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
    return out;
}

class InstallTest : public OllamaTest {
protected:
    // Points the installer at the fixture's server and pins the checksum of the given bytes. It
    // registers no route: what is served is up to the test, and passing other bytes than those
    // served makes the checksum fail.
    ollama::Environment env_serving(const std::string& archive) {
        auto env = environment();
        env.archive_url = downloads.url() + "/ollama-linux-amd64.tgz";
        env.archive_sha256 = base::sha256_hex(archive);
        env.timings.install_pause = 1ms;
        return env;
    }
    // GoogleTest builds a new fixture for each test, so routes and request counts start empty.
    FakeHttpServer downloads;
};

// Fixes the whole event sequence when the size is known: one opening event, the byte counts, then
// three closing events (download finished, unpacking, installed).
TEST_F(InstallTest, DownloadWithLengthUnpacksAndFindsTheProgram) {
    const std::string archive = server_archive();
    // The handler borrows the archive, a local of the test body, while the server belongs to the
    // fixture and outlives it. No request may arrive once the body has returned.
    downloads.route("GET", "/ollama-linux-amd64.tgz", [&](const HttpRequest&) {
        return HttpReply::text(200, archive, "application/gzip");
    });
    OllamaRuntime rt(env_serving(archive));
    EventLog events;
    ASSERT_TRUE(rt.install_ollama(events.sink()));

    const auto p = events.payloads();
    const std::size_t len = archive.size();
    // Five is the opening event, at least one byte count and the three closing events. With fewer,
    // the loop below would check nothing.
    ASSERT_GE(p.size(), 5u);
    EXPECT_EQ(p.front(), progress("ollama_download", "Téléchargement d'Ollama (environ 150 Mo)…"));
    std::uint64_t last = 0;
    // Skips the first event and the last three. With five events only index 1 is visited.
    for (std::size_t i = 1; i + 3 < p.size(); ++i) {
        const std::uint64_t got = p[i]["bytesDownloaded"].get<std::uint64_t>();
        // Counts must grow strictly from 0, so neither an event at zero bytes nor a repeated count
        // is accepted.
        EXPECT_GT(got, last);
        last = got;
        EXPECT_EQ(p[i]["bytesTotal"], len);
        EXPECT_DOUBLE_EQ(p[i]["percent"].get<double>(), static_cast<double>(got) / static_cast<double>(len) * 100.0);
        EXPECT_EQ(p[i]["message"].get<std::string>().rfind("Téléchargement d'Ollama : ", 0), 0u);
        EXPECT_NE(p[i]["message"].get<std::string>().find(" · reste "), std::string::npos);
    }
    // The last byte count must reach the full length before the finished event is sent.
    EXPECT_EQ(last, len);
    EXPECT_EQ(p[p.size() - 2 - 1], progress("ollama_download", "Téléchargement d'Ollama terminé.", 100.0, len, len));
    EXPECT_EQ(p[p.size() - 2], progress("ollama_install", "Décompression de l'archive Ollama dans le dossier des données…"));
    EXPECT_EQ(p.back(), progress("ollama_install", "Ollama installé.", 100.0));

    EXPECT_EQ(rt.locate_ollama_binary(), data / "runtime" / "bin" / "ollama");
    EXPECT_TRUE(fs::is_symlink(data / "runtime" / "lib" / "ollama" / "libggml.so.1"));
    // The verified archive stays in the cache under its own name, and no partial file remains
    // beside it.
    EXPECT_EQ(files_in(data / "cache"), std::vector<fs::path>{"ollama-linux-amd64.tgz"});

    // Present now: a second run does nothing at all.
    EventLog again;
    ASSERT_TRUE(rt.install_ollama(again.sink()));
    EXPECT_TRUE(again.payloads().empty());
    EXPECT_EQ(downloads.count("/ollama-linux-amd64.tgz"), 1u);
}

TEST_F(InstallTest, DownloadWithoutLength) {
    const std::string archive = server_archive();
    downloads.route("GET", "/ollama-linux-amd64.tgz", [&](const HttpRequest&) {
        HttpReply r;
        // Cuts the archive into 64 KiB pieces, the last one shorter. A reply made of chunks
        // announces no total, which is why percent and total are expected to be null during the
        // transfer.
        for (std::size_t i = 0; i < archive.size(); i += 65536) r.chunks.push_back(archive.substr(i, 65536));
        return r;
    });
    OllamaRuntime rt(env_serving(archive));
    EventLog events;
    ASSERT_TRUE(rt.install_ollama(events.sink()));
    const auto p = events.payloads();
    ASSERT_GE(p.size(), 5u);
    for (std::size_t i = 1; i + 3 < p.size(); ++i) {
        EXPECT_TRUE(p[i]["percent"].is_null());
        EXPECT_TRUE(p[i]["bytesTotal"].is_null());
        const std::string m = p[i]["message"];
        EXPECT_EQ(m, "Téléchargement d'Ollama : " + ollama::format_bytes_fr(p[i]["bytesDownloaded"]) + " téléchargés…");
    }
    // The finished event still says 100 percent, but both byte fields stay null, unlike in the
    // download with a known length.
    EXPECT_EQ(p[p.size() - 3], progress("ollama_download", "Téléchargement d'Ollama terminé.", 100.0));
    EXPECT_EQ(p.back(), progress("ollama_install", "Ollama installé.", 100.0));
}

TEST_F(InstallTest, RefusedDownloadLeavesNothing) {
    OllamaRuntime rt(env_serving("x"));  // the route is missing: 404
    EventLog events;
    const auto r = rt.install_ollama(events.sink());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Téléchargement d'Ollama refusé : HTTP 404 (introuvable) pour " + downloads.url() +
                             "/ollama-linux-amd64.tgz");
    // Only the opening message was sent: a refused request yields neither a byte count nor a
    // finished event.
    EXPECT_EQ(events.messages(), std::vector<std::string>{"Téléchargement d'Ollama (environ 150 Mo)…"});
    EXPECT_TRUE(files_in(data / "cache").empty());
}

TEST_F(InstallTest, WrongChecksumDeletesTheDownloadAndRunsNothing) {
    const std::string archive = server_archive();
    downloads.route("GET", "/ollama-linux-amd64.tgz",
                    [&](const HttpRequest&) { return HttpReply::text(200, archive, "application/gzip"); });
    auto env = env_serving(archive);
    // The server sends a valid archive, but the pin belongs to other bytes, so only the checksum
    // comparison can stop this run.
    env.archive_sha256 = base::sha256_hex("another release");
    OllamaRuntime rt(env);
    EventLog events;
    const auto r = rt.install_ollama(events.sink());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("empreinte SHA-256"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("à la main"), std::string::npos) << r.error();
    EXPECT_TRUE(files_in(data / "cache").empty());
    EXPECT_FALSE(fs::exists(data / "runtime"));
    // The failure falls between the end of the download and the start of unpacking, so no
    // unpacking message may follow.
    EXPECT_EQ(events.messages().back(), "Téléchargement d'Ollama terminé.");
}

// A declared length of 0 must not lead to a division of 0 by 0: the finished event carries 100
// percent with 0 of 0 bytes. The installation still fails, and the empty file does not stay in the
// cache.
TEST_F(InstallTest, EmptyAnswerWithZeroLength) {
    downloads.route("GET", "/ollama-linux-amd64.tgz", [](const HttpRequest&) { return HttpReply::text(200, ""); });
    OllamaRuntime rt(env_serving("something"));
    EventLog events;
    ASSERT_FALSE(rt.install_ollama(events.sink()));
    const auto p = events.payloads();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[1], progress("ollama_download", "Téléchargement d'Ollama terminé.", 100.0, 0, 0));
    EXPECT_TRUE(files_in(data / "cache").empty());
}

TEST_F(InstallTest, CachedArchiveIsVerifiedBeforeEveryUse) {
    const std::string archive = server_archive();
    OllamaRuntime rt(env_serving(archive));
    fs::create_directories(data / "cache");

    // The added bytes change the checksum. The run must fail without any event, delete the file
    // and leave the runtime folder uncreated.
    write_file(data / "cache" / "ollama-linux-amd64.tgz", archive + "tampered");
    EventLog bad;
    ASSERT_FALSE(rt.install_ollama(bad.sink()));
    EXPECT_TRUE(bad.payloads().empty());
    EXPECT_FALSE(fs::exists(data / "cache" / "ollama-linux-amd64.tgz"));
    EXPECT_FALSE(fs::exists(data / "runtime"));

    // The same runtime object is used again, so an earlier refusal must not block a later
    // installation.
    write_file(data / "cache" / "ollama-linux-amd64.tgz", archive);
    EventLog good;
    ASSERT_TRUE(rt.install_ollama(good.sink()));
    EXPECT_EQ(good.messages(), (std::vector<std::string>{"Décompression de l'archive Ollama dans le dossier des données…",
                                                         "Ollama installé."}));
    // Covers both runs: the bad archive was not replaced by a download within the same call, and
    // the good one needed none.
    EXPECT_TRUE(downloads.requests().empty());
}

TEST_F(InstallTest, NoPinnedChecksumRefusesTheInstallation) {
    const std::string archive = server_archive();
    fs::create_directories(data / "cache");
    write_file(data / "cache" / "ollama-linux-amd64.tgz", archive);
    auto env = env_serving(archive);
    // Without a pin, even an intact cached archive is refused, because there is nothing to verify
    // it against.
    env.archive_sha256.clear();
    OllamaRuntime rt(env);
    // The empty sink also shows that an installation can run with no window listening.
    const auto r = rt.install_ollama({});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("non configurée"), std::string::npos) << r.error();
    EXPECT_FALSE(fs::exists(data / "runtime"));

    // Nothing cached: refused before any download, the archive never fetched.
    fs::remove(data / "cache" / "ollama-linux-amd64.tgz");
    EventLog events;
    const auto again = rt.install_ollama(events.sink());
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().find("non configurée"), std::string::npos) << again.error();
    EXPECT_TRUE(downloads.requests().empty());
    EXPECT_TRUE(events.messages().empty());
    EXPECT_FALSE(fs::exists(data / "runtime"));
}

// A data folder the user cannot write: the cache folder's failure is told in
// French, with the folder it concerns, and nothing is downloaded.
TEST_F(InstallTest, AnUnwritableDataFolderIsToldInFrench) {
    const std::string archive = server_archive();
    OllamaRuntime rt(env_serving(archive));
    // Read and execute let the folder be listed and entered, but nothing can be created in it.
    fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec);
    Status r;
    // Root ignores permission bits, so the call has to run without privileges for the refusal to
    // occur.
    run_unprivileged([&] { r = rt.install_ollama({}); });
    // Restored before the first assertion, because a failed ASSERT returns at once and the temp
    // folder could then not be cleaned up.
    fs::permissions(data, fs::perms::owner_all);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              fmt::format("Téléchargement d'Ollama : création du dossier {} impossible : accès refusé",
                          (data / "cache").string()));
    EXPECT_TRUE(downloads.requests().empty());
}

// Words of libarchive, of the C library and of HTTP that a French text must
// not hold.
const std::regex english(R"(\b(Write|failed|Failed|Unrecognized|format error|Not Found|No space|Is a directory|)"
                         R"(Broken pipe|Permission denied|No such|error|Error|truncated|Truncated|Damaged)\b)");

// Each failure of the installation names its step and the folder or file it
// concerns, in French: a folder where the archive goes, a disk full during
// the download and during the unpacking, a file that is no archive, an
// address that answers 404.
TEST_F(InstallTest, EachFailureNamesItsStepAndItsPlaceInFrench) {
    const std::string archive = server_archive();
    const std::string not_an_archive = "ceci n'est pas une archive, seulement du texte\n";
    struct Case {
        const char* what;
        const char* served;      // what the download address serves; none: nothing (404)
        const char* small_disk;  // the folder of the case's data on a small disk; none: all on the real disk
        bool cached;             // the archive is in the cache already
        bool folder_in_place;    // a folder has the archive's name
        std::string step;
        std::string place;  // "archive", "cache" or "runtime" (in the case's data folder), or "url"
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"folder in the archive's place", "archive", nullptr, false, true, "Téléchargement d'Ollama impossible : ",
         "archive", "est un dossier"},
        {"full disk during the download", "archive", "cache", false, false, "Téléchargement d'Ollama interrompu : ",
         "cache", "plus d'espace libre sur le disque"},
        {"full disk during the unpacking", "archive", ".", true, false, "Décompression d'Ollama : ", "runtime",
         "plus d'espace libre sur le disque"},
        {"not an archive", "text", nullptr, false, false, "Décompression d'Ollama : ", "archive",
         "format d'archive non reconnu"},
        {"address not found", nullptr, nullptr, false, false,
         "Téléchargement d'Ollama refusé : HTTP 404 (introuvable)", "url", ""},
    };
    // The number gives each case its own data folder and archive name. A route registered for one
    // case therefore cannot answer for another, which the 404 case relies on.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++n;
        const fs::path here = tmp / ("case-" + std::to_string(n));
        // The 404 case also takes the archive here, but only to have bytes for the pinned
        // checksum. The text case pins the checksum of the text itself, so it passes verification
        // and fails in the unpacker.
        const std::string served = c.served && std::string(c.served) == "text" ? not_an_archive : archive;
        const std::string name = "installer-" + std::to_string(n) + ".tgz";
        if (c.served) {
            // Captured by value, because the route stays registered after this round's local
            // string is gone.
            downloads.route("GET", "/" + name, [served](const HttpRequest&) {
                return HttpReply::text(200, served, "application/gzip");
            });
        }
        auto env = env_serving(served);
        env.archive_url = downloads.url() + "/" + name;
        env.data_dir = [here] { return here; };
        // Replaces the fixture's search list, so the lookup cannot find a program outside the
        // case's own folder.
        env.candidates = [here] { return std::vector<fs::path>{here / "runtime" / "bin" / "ollama"}; };
        const fs::path in_cache = here / "cache" / name;
        Status r;
        // Preparation and installation sit in one lambda so that both run while the small disk is
        // in place. The result is declared outside to be read afterwards.
        const auto run = [&] {
            if (c.cached) write_file(in_cache, served);
            if (c.folder_in_place) fs::create_directories(in_cache);
            OllamaRuntime rt(env);
            r = rt.install_ollama({});
        };
        if (c.small_disk) {
            // Room for the cached archive, not for what it holds once unpacked.
            const std::uint64_t room = (c.cached ? served.size() : 0) + (64u << 10);
            // The room is 65,536 bytes, plus the archive's size when it is cached. The unpacked
            // program alone exceeds 300,000 bytes, so unpacking cannot fit. The download case
            // needs an archive larger than 64 KiB, so keep the filler hard to compress.
            const std::string trouble = with_small_disk(here / c.small_disk, room, run);
            // Skipping returns from the whole test, so the cases after this one do not run either.
            if (!trouble.empty()) GTEST_SKIP() << "pas de petit disque : " << trouble;
        } else {
            fs::create_directories(here);
            run();
        }
        ASSERT_FALSE(r);
        const std::string text = r.error().text();
        EXPECT_NE(text.find(c.step), std::string::npos) << text;
        const std::string place = c.place == "url"       ? env.archive_url
                                  : c.place == "archive" ? in_cache.string()
                                                         : (here / c.place).string();
        EXPECT_NE(text.find(place), std::string::npos) << place << " absent de : " << text;
        // An empty reason is found in any text, so for the 404 case the step and the address carry
        // the check.
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        // The pattern matches whole words, so the French "erreur" does not trip over "error".
        EXPECT_FALSE(std::regex_search(text, english)) << text;
        // A program left here would be taken as installed by the next run, which would then do
        // nothing.
        EXPECT_FALSE(fs::exists(here / "runtime" / "bin" / "ollama"));
    }
}

TEST(UnpackArchive, RefusesEntriesThatLeaveTheFolder) {
    TempDir tmp;
    const fs::path dest = tmp / "runtime";
    // Stands for an earlier installation, which must survive each refused archive untouched.
    write_text(dest / "keep.txt", "old");
    // Paths are judged by where they end up: "bin/../../evil" climbs one level above the
    // destination, and so does a link in bin to "../../outside". In the first case a harmless
    // entry comes before the bad one, and the archive is still refused as a whole.
    const std::pair<const char*, std::vector<Entry>> cases[] = {
        {"dot-dot", {{"bin/ok", "x"}, {"../evil", "x"}}},
        {"inner dot-dot", {{"bin/../../evil", "x"}}},
        {"absolute", {{"/tmp/evil", "x"}}},
        {"absolute link", {{"bin/passwd", "", AE_IFLNK, 0777, "/etc/passwd"}}},
        {"escaping link", {{"bin/up", "", AE_IFLNK, 0777, "../../outside"}}},
        {"escaping hard link", {{"bin/h", "", AE_IFREG, 0644, "../outside", true}}},
        {"device", {{"bin/tty", "", AE_IFCHR, 0666}}},
        {"fifo", {{"bin/fifo", "", AE_IFIFO, 0666}}},
    };
    for (const auto& [name, entries] : cases) {
        SCOPED_TRACE(name);
        write_text(tmp / "a.tgz", make_tgz(entries));
        const auto r = ollama::unpack_archive(tmp / "a.tgz", dest);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("Décompression d'Ollama : archive " + (tmp / "a.tgz").string() + " refusée : "),
                  std::string::npos)
            << r.error();
        EXPECT_EQ(read_text(dest / "keep.txt"), "old");
        EXPECT_FALSE(fs::exists(tmp.path().parent_path() / "evil"));
        // Only a.tgz and the runtime folder belong here. A third name would be a staging folder or
        // an escaped file, since "../evil" seen from the runtime folder lands at this level.
        EXPECT_EQ(files_in(tmp.path()).size(), 2u) << "a staging folder was left behind";
    }
    // The mode includes the set-user-ID bit. The final check compares the special bits too, so
    // 04755 must have come out as plain 0755.
    write_text(tmp / "a.tgz", make_tgz({{"bin/ollama", "#!", AE_IFREG, 04755}}));
    ASSERT_TRUE(ollama::unpack_archive(tmp / "a.tgz", dest));
    EXPECT_FALSE(fs::exists(dest / "keep.txt")) << "the old tree is replaced as a whole";
    EXPECT_EQ(fs::status(dest / "bin" / "ollama").permissions(), fs::perms(0755));
}

}  // namespace
}  // namespace tolvaranix::testing
