// Project rules: the rules files a user places at the root of a linked
// folder, drive or repository (".tolvaranix/rules.md", else ".cursorrules"),
// gathered for the knowledge bases of a chat into one system text that asks
// the model to apply them first.
//
// Reads the store and the file system on the caller's thread; keeps nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "context/store/context_store.hpp"

namespace tolvaranix::rag {

inline constexpr std::string_view project_rules_header =
    "Règles du projet (dossiers liés). Applique-les en priorité pour ce chat.";
inline constexpr std::string_view project_rules_cut_marker = "\n\n[… règles tronquées]";
// Characters of the whole text, header included, before the cut marker.
inline constexpr std::size_t project_rules_max_chars = 32000;

// One section per distinct root (compared lower-cased) of the bases' enabled
// links, in base order then link order; none when no root holds a rules
// file. Only a link listing that fails is an error: a file that cannot be
// read, is not UTF-8 or is blank counts as absent.
Result<std::optional<std::string>> gather_project_rules(store::ContextStore& store,
                                                        std::span<const std::string> base_ids);

// The text from its sections, cut to the limit on a character boundary.
std::string join_project_rules(std::span<const std::string> sections);

}  // namespace tolvaranix::rag
