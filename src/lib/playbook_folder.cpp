#include "lib/playbook_folder.hpp"

#include <filesystem>
#include <system_error>

namespace tolvaranix::lib {

namespace fs = std::filesystem;

namespace {

constexpr const char* no_folder_message =
    "Aucun dossier lié — liez un dossier dans l'app Host ou sélectionnez un lien.";

bool is_folder_link(const records::ContextLink& link) {
    return link.enabled && link.link_type != "file";
}

std::optional<fs::path> canonical_of(const std::string& path) {
    std::error_code ec;
    fs::path out = fs::canonical(fs::path(path), ec);
    if (ec) return std::nullopt;
    return out;
}

// Both canonical: `root` is a whole-component prefix of `path`.
bool lies_within(const fs::path& root, const fs::path& path) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

// A folder that the relay named must be inside a source the user linked and
// left enabled; otherwise a request could point the playbook's file tools at
// any folder of the PC.
Status check_inside_enabled_link(const std::string& folder, const PlaybookLinkStore& store) {
    // A relative path would depend on the host's working folder.
    if (!fs::path(folder).is_absolute()) return fail("Chemin hors périmètre autorisé : " + folder);
    const auto target = canonical_of(folder);
    if (!target) return fail("Chemin introuvable : " + folder);
    auto links = store.list_all_context_links();
    if (!links) return fail(std::move(links).error());
    for (const auto& link : *links) {
        if (!link.enabled) continue;
        const auto root = canonical_of(link.path);
        if (root && lies_within(*root, *target)) return {};
    }
    return fail("Chemin hors périmètre autorisé : " + folder);
}

}  // namespace

Result<std::string> resolve_playbook_folder(const records::ChatStartPayload& request,
                                            const PlaybookLinkStore& store) {
    if (request.path && !request.path->empty()) {
        if (auto ok = check_inside_enabled_link(*request.path, store); !ok) return fail(ok.error());
        return *request.path;
    }
    if (request.link_id && !request.link_id->empty()) {
        auto link = store.get_context_link(*request.link_id);
        if (!link) return fail(std::move(link).error());
        if (auto ok = check_inside_enabled_link(link->path, store); !ok) return fail(ok.error());
        return std::move(link->path);
    }
    for (const auto& kb_id : request.context_ids) {
        auto links = store.list_knowledge_base_links(kb_id);
        if (!links) return fail(std::move(links).error());
        for (auto& link : *links) {
            if (is_folder_link(link)) return std::move(link.path);
        }
    }
    auto all = store.list_all_context_links();
    if (!all) return fail(std::move(all).error());
    for (auto& link : *all) {
        if (is_folder_link(link)) return std::move(link.path);
    }
    return fail(no_folder_message);
}

}  // namespace tolvaranix::lib
