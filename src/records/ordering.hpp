// The fixed orders of the program's ranked and listed collections.
//
// Each list is put in order before it is cut or shown, so which element comes
// first decides what survives the cut. Every order here is a stable sort on one
// key: elements with equal keys keep their input order. Keys are read through a
// projection, so the element types stay with the modules that own them.
//
// Float scores: the larger first; +0 and -0 tie; NaN sorts after every number
// (NaNs tie with each other) so the comparison stays a strict weak order.
// Texts: byte order of their UTF-8 (case-sensitive, no locale, "" first).
// Counts and line numbers: as unsigned integers.
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <filesystem>
#include <functional>
#include <iterator>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace tolvaranix::records {

// Strict comes-before test for scores in descending order.
template <std::floating_point F>
bool score_comes_before(F a, F b) {
    if (std::isnan(a)) return false;
    return std::isnan(b) || a > b;
}

// Texts as their bytes; a path compares by its native bytes, not by components.
inline std::string_view text_key(std::string_view s) { return s; }
template <class P>
    requires std::same_as<P, std::filesystem::path>
std::string_view text_key(const P& p) {
    return p.native();
}

inline bool text_comes_before(std::string_view a, std::string_view b) {
    // char_traits<char> compares as unsigned char, which is UTF-8 code-point order.
    return a.compare(b) < 0;
}

// Descending by a float score; NaN last.
template <class Range, class Proj = std::identity>
void sort_by_score_desc(Range& items, Proj proj = {}) {
    std::ranges::stable_sort(items, [](auto a, auto b) { return score_comes_before(a, b); }, proj);
}

// Descending by an unsigned count.
template <class Range, class Proj = std::identity>
void sort_by_count_desc(Range& items, Proj proj = {}) {
    std::ranges::stable_sort(items, [](auto a, auto b) { return a > b; }, proj);
}

// Ascending by an unsigned number.
template <class Range, class Proj = std::identity>
void sort_by_number_asc(Range& items, Proj proj = {}) {
    std::ranges::stable_sort(items, [](auto a, auto b) { return a < b; }, proj);
}

// Ascending by text bytes.
template <class Range, class Proj = std::identity>
void sort_by_text_asc(Range& items, Proj proj = {}) {
    std::ranges::stable_sort(
        items,
        [](const auto& a, const auto& b) { return text_comes_before(text_key(a), text_key(b)); },
        proj);
}

// Scored memory facts, (count, fact) pairs: the larger count first.
template <class Pair>
void sort_scored_memory_facts(std::vector<Pair>& scored) {
    sort_by_count_desc(scored, [](const Pair& p) { return std::get<0>(p); });
}

// Scored chunk candidates, (score, hit) pairs: the larger score first.
template <class Pair>
void sort_scored_hits(std::vector<Pair>& scored) {
    sort_by_score_desc(scored, [](const Pair& p) { return std::get<0>(p); });
}

// Scored image documents, (score, path text) pairs: the larger score first.
template <class Pair>
void sort_scored_texts(std::vector<Pair>& scored) {
    sort_by_score_desc(scored, [](const Pair& p) { return std::get<0>(p); });
}

// Linked Git repositories, ascending by their path text.
template <class Entry>
void sort_git_repo_entries(std::vector<Entry>& repos) {
    sort_by_text_asc(repos, [](const Entry& e) -> const auto& { return e.path; });
}

// Code symbols of one file, ascending by line, extraction order among equals.
template <class Symbol>
void sort_code_symbols(std::vector<Symbol>& symbols) {
    sort_by_number_asc(symbols, [](const Symbol& s) { return s.line_number; });
}

// The name a folder-listing entry sorts by: its "name" member when that is a
// text, else the empty text (also for an entry that is not an object).
std::string_view folder_entry_name(const nlohmann::json& entry);

// Folder-listing entries, ascending by folder_entry_name. A JSON array value's
// elements are such a vector (json::array_t).
void sort_folder_entries(std::vector<nlohmann::json>& entries);

}  // namespace tolvaranix::records
