// The folder a playbook run works on.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "records/chat_records.hpp"
#include "records/context_records.hpp"

namespace tolvaranix::lib {

// The knowledge-store reads the choice needs. Each returns the store's own
// error text, which is passed on unchanged.
struct PlaybookLinkStore {
    std::function<Result<records::ContextLink>(const std::string& link_id)> get_context_link;
    // Links of one base, ordered by path.
    std::function<Result<std::vector<records::ContextLink>>(const std::string& kb_id)>
        list_knowledge_base_links;
    // Every link of the store, ordered by path.
    std::function<Result<std::vector<records::ContextLink>>()> list_all_context_links;
};

// First match wins: a non-empty "path"; else the path of the link "linkId";
// else the first enabled non-file link of the selected bases, in order; else
// the first enabled non-file link of the whole store. A folder named by the
// request itself ("path" or "linkId") is used only when it is absolute,
// exists and lies, symlinks resolved and by whole components, inside an
// enabled link.
Result<std::string> resolve_playbook_folder(const records::ChatStartPayload& request,
                                            const PlaybookLinkStore& store);

}  // namespace tolvaranix::lib
