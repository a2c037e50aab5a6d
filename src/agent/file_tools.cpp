/*
 * Offers the model four read-only tools and runs them by name: listing a folder, reading a text
 * file, reading metadata and searching the knowledge bases. A call enters through
 * run_builtin_tool, which bundles its inputs and picks the tool. The path tools first hold the
 * path through the sandbox, then work from what was held; reading and listing open that held entry
 * and use its descriptor. Failures come back as error texts for the model, and successes as JSON
 * objects.
 */
#include "agent/file_tools.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include "agent/sandbox.hpp"
#include "agent/text_file.hpp"
#include "base/errno_text.hpp"
#include "context/store/knowledge_bases.hpp"
#include "context/store/retrieval.hpp"
#include "lib/settings_store.hpp"
#include "records/ordering.hpp"
#include "records/queries.hpp"
#include "records/tools.hpp"

namespace tolvaranix::agent {
namespace fs = std::filesystem;
using Json = nlohmann::json;
namespace {

// Borrows everything it names, so it must not outlive the run_builtin_tool call that builds it.
struct ToolCall {
    store::ContextStore& store;
    const Json& arguments;
    std::span<const fs::path> roots;
    std::span<const std::string> context_ids;
};

// Wraps one tool in the function-calling shape. Just one argument can be required; other
// properties, such as "offset" and "limit", are optional by being left out of "required".
Json definition(std::string_view name, std::string_view description, Json properties,
                std::string_view required) {
    return {{"type", "function"},
            {"function",
             {{"name", std::string(name)},
              {"description", std::string(description)},
              {"parameters",
               {{"type", "object"},
                {"properties", std::move(properties)},
                {"required", Json::array({std::string(required)})}}}}}};
}

// A required argument is present only as a JSON string (the empty one counts).
std::optional<std::string> string_argument(const Json& arguments, std::string_view key) {
    if (!arguments.is_object()) return std::nullopt;
    auto it = arguments.find(key);
    if (it == arguments.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A non-negative JSON integer, else the default: numeric texts, fractions,
// exponents, negatives and null all fall back silently.
std::uint64_t count_argument(const Json& arguments, std::string_view key, std::uint64_t fallback) {
    if (!arguments.is_object()) return fallback;
    auto it = arguments.find(key);
    if (it == arguments.end()) return fallback;
    // Parsed non-negative integers are stored as unsigned and return here; the signed branch below
    // takes negatives, and values that code built from signed integers.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        return v >= 0 ? static_cast<std::uint64_t>(v) : fallback;
    }
    return fallback;
}

std::string errno_text() { return base::errno_text(); }

enum class Want { anything, file, folder };

// The "path" argument of `tool`, held through the sandbox, naming what the
// tool needs.
Result<HeldEntry> path_argument(const ToolCall& call, std::string_view tool, Want want,
                                const sync::ScanExclusions& exclusions) {
    auto path = string_argument(call.arguments, "path");
    if (!path) return fail(fmt::format("{} requiert path", tool));
    auto held = hold_sandbox_path(call.store, *path, call.roots, exclusions);
    // A path outside the sandbox is reported first, so the refusal is not hidden behind a message
    // about the type. After that, a tool that wants a file or a folder gives the same text for a
    // missing entry and for one of the wrong type. The hold's own message comes through only for
    // `anything`.
    if (!held && held.error().kind == HoldError::outside) return fail(held.error().message);
    if (want == Want::file && !(held && S_ISREG(held->st.st_mode)))
        return fail(fmt::format("Pas un fichier : {}", *path));
    if (want == Want::folder && !(held && S_ISDIR(held->st.st_mode)))
        return fail(fmt::format("Pas un dossier : {}", *path));
    if (!held) return fail(held.error().message);
    return std::move(*held);
}

Result<Json> read_file_tool(const ToolCall& call) {
    const auto exclusions = sandbox_exclusions();
    auto arg = path_argument(call, "read_file", Want::file, exclusions);
    if (!arg) return fail(arg.error());
    const HeldEntry& held = *arg;
    // Opening is a step of its own after the hold and can still fail, so its errors are sorted
    // again. The same exclusions go to both steps, which keeps one call under one set of rules.
    auto fd = open_held_file(held, O_RDONLY, exclusions);
    if (!fd) {
        if (fd.error().kind == HoldError::failed) return fail(fd.error().message);
        if (fd.error().kind == HoldError::outside) return fail(fd.error().message);
        return fail(fmt::format("Pas un fichier : {}", held.candidate));
    }
    auto text = read_text_fd(fd->get(), held.path);
    if (!text) return fail(text.error());

    const std::uint64_t offset = count_argument(call.arguments, "offset", 0);
    const std::uint64_t limit = count_argument(call.arguments, "limit", read_file_default_limit);
    const auto lines = split_lines(*text);
    const std::uint64_t total = lines.size();
    Json window = Json::array();
    if (offset < total) {
        const std::uint64_t end =
            limit > total - offset ? total : offset + limit;  // offset + limit without overflow
        for (std::uint64_t i = offset; i < end; ++i) window.push_back(lines[i]);
    }
    // The size after the read is the one reported, as the file may have changed.
    bool truncated = false;
    struct stat st {};
    if (::fstat(fd->get(), &st) == 0) {
        // Tells of the file's size, not of the window: a small file read with a low limit still
        // reports false, and so does a failed fstat.
        truncated = static_cast<std::uint64_t>(st.st_size) > read_file_truncation_bytes;
    }
    return Json{{"path", path_text(held.path)},
                {"offset", offset},
                {"lines", std::move(window)},
                {"totalLines", total},
                {"truncated", truncated}};
}

Result<Json> list_dir_tool(const ToolCall& call) {
    const auto exclusions = sandbox_exclusions();
    auto arg = path_argument(call, "list_dir", Want::folder, exclusions);
    if (!arg) return fail(arg.error());
    const fs::path& resolved = arg->path;
    const std::string shown = path_text(resolved);
    auto fd = open_held_folder(*arg, exclusions);
    if (!fd) {
        // A folder that can no longer be found at this point gets the same text as a path that is
        // not a folder.
        if (fd.error().kind == HoldError::missing) return fail(fmt::format("Pas un dossier : {}", arg->candidate));
        if (fd.error().kind == HoldError::outside) return fail(fd.error().message);
        return fail(fmt::format("Impossible de lister {} : {}", shown, fd.error().message));
    }
    // The stream takes a descriptor of its own; the held one closes here.
    const int own = ::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0);
    // On success the stream owns `own` and closedir closes it; on failure it is still ours to
    // close.
    DIR* dir = own < 0 ? nullptr : ::fdopendir(own);
    if (!dir) {
        // Taken before close, which may overwrite errno.
        const std::string why = errno_text();
        if (own >= 0) ::close(own);
        return fail(fmt::format("Impossible de lister {} : {}", shown, why));
    }
    std::vector<Json> entries;
    std::optional<std::string> failure;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared on every round because the calls in between may leave a value there.
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (!e) {
            if (errno != 0)
                failure = fmt::format("Impossible de lister {} : {}", shown, errno_text());
            break;
        }
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat est {};
        // Looked up relative to the open folder, so a rename of the folder during the listing does
        // not redirect it. One entry that cannot be read, such as a file deleted since readdir
        // returned it, fails the whole listing.
        if (::fstatat(::dirfd(dir), e->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) {
            failure = fmt::format("Impossible de lire {} : {}", path_text(resolved / e->d_name),
                                  errno_text());
            break;
        }
        // A link counts as what it is, not as what it points to; folders
        // have no size of their own to report.
        const bool is_dir = S_ISDIR(est.st_mode);
        entries.push_back(
            {{"name", path_text(fs::path(std::string(name)))},
             {"isDir", is_dir},
             {"size", is_dir ? std::uint64_t{0} : static_cast<std::uint64_t>(est.st_size)}});
    }
    ::closedir(dir);
    // Tested after the stream is closed, so both outcomes release it; entries gathered before a
    // failure are dropped.
    if (failure) return fail(*failure);
    records::sort_folder_entries(entries);
    return Json{{"path", shown}, {"entries", std::move(entries)}};
}

Result<Json> stat_tool(const ToolCall& call) {
    // Does not use path_argument, as files and folders are both welcome here and a failed hold has
    // a text of its own.
    auto path = string_argument(call.arguments, "path");
    if (!path) return fail("stat requiert path");
    auto arg = hold_sandbox_path(call.store, *path, call.roots, sandbox_exclusions());
    if (!arg) {
        if (arg.error().kind == HoldError::outside) return fail(arg.error().message);
        // Resolved again only to name the path in the message; if that fails too, the path is
        // shown as the model wrote it.
        auto resolved = resolve_sandbox_path(call.store, *path, call.roots);
        return fail(fmt::format("Impossible de lire les métadonnées de {} : {}",
                                path_text(resolved ? *resolved : fs::path(*path)), arg.error().message));
    }
    const struct stat& st = arg->st;
    // A time before 1970 is reported as null, since the unsigned cast would turn -1 into a huge
    // number.
    Json modified = nullptr;
    if (st.st_mtim.tv_sec >= 0) modified = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    return Json{{"path", path_text(arg->path)},
                {"isDir", S_ISDIR(st.st_mode)},
                {"isFile", S_ISREG(st.st_mode)},
                {"size", static_cast<std::uint64_t>(st.st_size)},
                {"modified", std::move(modified)}};
}

Result<Json> search_chunks_tool(const ToolCall& call) {
    const auto query = string_argument(call.arguments, "query");
    if (!query) return fail("search_chunks requiert query");
    auto bases = resolve_search_bases(call.store, call.context_ids);
    if (!bases) return fail(bases.error());
    // Having no base is a normal answer with an empty list and a message, and the search is not
    // run.
    if (bases->empty()) {
        return Json{{"query", *query},
                    {"chunks", Json::array()},
                    {"message", "Aucune base de contexte disponible"}};
    }
    auto found = store::search_chunks_fts(call.store, *bases, *query, lib::get_rag_top_k());
    if (!found) return fail(found.error());
    return Json{{"query", *query},
                {"chunks", records::build_chunk_results_json(std::move(*found))}};
}

}  // namespace

std::vector<Json> builtin_tool_definitions() {
    // These names must match the ones run_builtin_tool compares, and the property names the keys
    // the tools read.
    return {
        definition("list_dir", "Liste le contenu d'un dossier sous les sources liées",
                   {{"path", {{"type", "string"}, {"description", "Chemin du dossier"}}}}, "path"),
        definition("read_file", "Lit un fichier texte (lignes paginées)",
                   {{"path", {{"type", "string"}}},
                    {"offset", {{"type", "integer"}, {"description", "Ligne de départ (0-based)"}}},
                    {"limit", {{"type", "integer"}, {"description", "Nombre de lignes max"}}}},
                   "path"),
        definition("search_chunks", "Recherche full-text dans les bases de contexte actives",
                   {{"query", {{"type", "string"}}}}, "query"),
        definition("stat", "Métadonnées fichier ou dossier", {{"path", {{"type", "string"}}}},
                   "path"),
    };
}

Result<std::vector<std::string>> resolve_search_bases(store::ContextStore& store,
                                                      std::span<const std::string> context_ids) {
    // Ids from the caller are taken as given, without a lookup; all known bases are searched only
    // when there are none.
    if (!context_ids.empty())
        return std::vector<std::string>(context_ids.begin(), context_ids.end());
    auto bases = store::load_knowledge_bases(store);
    if (!bases) return fail(bases.error());
    return records::collect_knowledge_base_ids(std::move(*bases));
}

Result<Json> run_builtin_tool(store::ContextStore& store, std::string_view name,
                              const Json& arguments, std::span<const fs::path> roots,
                              std::span<const std::string> context_ids) {
    const ToolCall call{store, arguments, roots, context_ids};
    if (name == "list_dir") return list_dir_tool(call);
    if (name == "read_file") return read_file_tool(call);
    if (name == "search_chunks") return search_chunks_tool(call);
    if (name == "stat") return stat_tool(call);
    // The comparison is exact, so a name in other letter case ends here too.
    return fail(fmt::format("Outil inconnu : {}", name));
}

}  // namespace tolvaranix::agent
