// A realistic chunk corpus for the store benchmarks, cut by our own chunker at
// the default chunk size from text every Debian machine has: English manual
// pages and package documentation (prose), French manual pages and message
// catalogues (prose with accents), C/C++ headers (code). Real text gives the
// Zipf word frequencies common-word queries meet; a source that runs short is
// topped up with text drawn from that language's own word frequencies.
//
// Built once (files taken in a seeded order, so one machine always gives the
// same corpus) and cached under bench::cache_dir(), with a 200-query mix:
// common words, rare words, several words, accented words. A benchmark using
// it links tolvaranix_ingest (the chunker) and ZLIB::ZLIB.
#pragma once

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <zlib.h>

#include "bench_cache.hpp"
#include "context/ingest/chunking.hpp"
#include "context/ingest/text_extraction.hpp"
#include "context/store/sqlite.hpp"

namespace tolvaranix::bench {

// A document owns the run of chunks from first_chunk up to, not including, first_chunk +
// chunk_count: with 120 and 3 it holds chunks 120, 121 and 122. build() leaves first_chunk at 0
// until the documents have their final order.
struct CorpusDocument {
    std::string name;           // source file (or "generated/<lang>/<n>")
    std::string kind;           // "man", "doc", "fr", "code"
    std::size_t first_chunk = 0;
    std::size_t chunk_count = 0;
};

// The documents' runs follow one another through chunks without a gap, and fill_realistic_corpus()
// indexes chunks by them with no bounds check. queries and query_kinds are parallel, so both must
// grow together.
struct RealisticCorpus {
    std::vector<std::string> chunks;           // in document order
    std::vector<CorpusDocument> documents;     // each owns a run of chunks
    std::vector<std::string> queries;          // 200: common, rare, several words, accents
    std::vector<std::string> query_kinds;      // "common", "rare", "words", "accents", one per query
};

namespace realistic_detail {

constexpr std::size_t kChunkTokens = 400;  // the product's default chunk size
// Stands both in the cache file's name and in its first header word. Raise it when save()'s layout
// or build()'s output changes, or an old cache file would still be loaded.
constexpr std::uint32_t kFormat = 2;

inline std::uint64_t mix(std::uint64_t x) {  // splitmix64: portable seeded order
    // Unsigned arithmetic wraps modulo 2^64 by definition, so the result is the same on every
    // platform.
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Fisher-Yates with our own generator: std::shuffle's order is not fixed across libraries.
template <class T> void seeded_shuffle(std::vector<T>& v, std::uint64_t seed) {
    // Slot i - 1 is swapped with one of slots 0 to i - 1, from the last slot down to the second.
    // Lists of zero or one element skip the loop, so i is at least 2 in the modulo below.
    for (std::size_t i = v.size(); i > 1; --i) {
        seed = mix(seed);
        std::swap(v[i - 1], v[seed % i]);
    }
}

// Returns the sorted paths of the regular files under root that keep() accepts. A missing root
// gives an empty list, which build() later makes up for with generated text.
inline std::vector<std::string> list_files(const std::filesystem::path& root, bool recursive,
                                           bool (*keep)(const std::filesystem::path&)) {
    std::vector<std::string> out;
    std::error_code ec;
    if (!std::filesystem::is_directory(root, ec)) return out;
    auto add = [&](const std::filesystem::directory_entry& e) {
        // A separate error code per entry: a file that can't be examined is passed over, while an
        // error in ec would end the whole walk.
        std::error_code fe;
        if (e.is_regular_file(fe) && keep(e.path())) out.push_back(e.path().string());
    };
    if (recursive) {
        // The error_code overloads and increment(ec) stop the walk on a failure instead of
        // throwing, and the paths found so far are kept. Symbolic links to directories are not
        // followed by default.
        for (auto it = std::filesystem::recursive_directory_iterator(
                 root, std::filesystem::directory_options::skip_permission_denied, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            add(*it);
    } else {
        for (auto it = std::filesystem::directory_iterator(root, ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
            add(*it);
    }
    // Directory order is unspecified, so without the sort the seeded shuffle in build() would
    // start from a different list and give another corpus.
    std::sort(out.begin(), out.end());
    return out;
}

// Inside single quotes the shell treats everything literally except the quote itself, which has to
// close the string, add an escaped quote and reopen it: it's becomes 'it'\''s'.
inline std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Returns what the command wrote to its standard output. The exit status is not passed on, so a
// command that can't run looks like one that printed nothing.
inline std::string run_capture(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    std::array<char, 65536> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    ::pclose(p);
    return out;
}

// A file that can't be opened reads as an empty string, which build() then drops as too short.
inline std::string read_plain(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Read in process: a child per file costs more than the whole rest of the build.
inline std::string read_maybe_gz(const std::string& path) {
    if (!path.ends_with(".gz")) return read_plain(path);
    std::string out;
    gzFile g = ::gzopen(path.c_str(), "rb");
    if (!g) return out;
    std::array<char, 65536> buf;
    // Signed because gzread returns a negative number on error and 0 at the end. Both stop the
    // loop, and the bytes decoded before that are kept.
    int n;
    while ((n = ::gzread(g, buf.data(), static_cast<unsigned>(buf.size()))) > 0) out.append(buf.data(), static_cast<std::size_t>(n));
    ::gzclose(g);
    return out;
}

// Manual page source to readable text: comments dropped, request names and
// font/escape sequences removed, the words kept.
inline std::string strip_roff(std::string_view src) {
    std::string out;
    // Each input byte yields at most one output byte, so one allocation is enough but for the
    // newline added to an unterminated last line.
    out.reserve(src.size());
    std::size_t pos = 0;
    while (pos < src.size()) {
        std::size_t eol = src.find('\n', pos);
        if (eol == std::string_view::npos) eol = src.size();
        std::string_view line = src.substr(pos, eol - pos);
        pos = eol + 1;
        if (line.starts_with(".\\\"") || line.starts_with("'\\\"") || line.starts_with("\\\"")) continue;
        // A request line keeps only its arguments: ".SH NAME" leaves "NAME", and ".PP", which has
        // none, vanishes with its newline.
        if (!line.empty() && (line[0] == '.' || line[0] == '\'')) {
            std::size_t sp = line.find(' ');
            if (sp == std::string_view::npos) continue;
            line = line.substr(sp + 1);
        }
        for (std::size_t i = 0; i < line.size(); ++i) {
            char c = line[i];
            if (c != '\\') {
                // Double quotes group macro arguments, so '.SH "SEE ALSO"' comes out as SEE ALSO.
                if (c != '"') out += c;
                continue;
            }
            if (i + 1 >= line.size()) break;
            // From here i stands on the character after the backslash. Each branch moves it to the
            // last character of the escape and the loop's own ++i steps past it. An escape with no
            // branch below, such as \&, leaves no output.
            char n = line[++i];
            if (n == 'f' || n == 's') {  // \fB, \f(CW, \s-1
                // In "\f(CW" i moves 3, over "(CW"; in "\s-1" it moves 2, over "-1"; in "\fB" it
                // moves 1. An escape cut off by the line end may push i past the size, which the
                // loop test handles.
                if (i + 1 < line.size() && line[i + 1] == '(') i += 3;
                else if (i + 1 < line.size() && (line[i + 1] == '-' || line[i + 1] == '+')) i += 2;
                else ++i;
            } else if (n == '(') {
                // A two-letter glyph such as \(bu becomes a space, so the words on either side
                // don't run together.
                i += 2;
                out += ' ';
            } else if (n == '-' || n == 'e' || n == '\\') {
                out += n == 'e' ? '\\' : n;
            } else if (n == '*' || n == 'n') {
                // String and register references, such as \*(lq or \*R, are dropped without being
                // expanded.
                if (i + 1 < line.size() && line[i + 1] == '(') i += 3;
                else ++i;
            } else if (n == '"') {
                // An escaped double quote starts a comment that lasts to the end of the line.
                break;
            }
        }
        out += '\n';
    }
    return out;
}

// The translated strings of a compiled message catalogue.
inline std::string catalogue_text(const std::string& path) {
    // The "--" keeps a path from being read as an option. If msgunfmt is absent or fails, its
    // message is discarded and the text is empty, so build() skips the catalogue.
    const std::string po = run_capture("msgunfmt -- " + shell_quote(path) + " 2>/dev/null");
    std::string out;
    bool in_str = false;
    std::size_t pos = 0;
    while (pos < po.size()) {
        std::size_t eol = po.find('\n', pos);
        if (eol == std::string::npos) eol = po.size();
        std::string_view line(po.data() + pos, eol - pos);
        pos = eol + 1;
        // The prefix also matches the plural forms "msgstr[0]" and "msgstr[1]". The quoted lines
        // that follow belong to the same string until a line starts with something other than a
        // quote.
        if (line.starts_with("msgstr")) {
            in_str = true;
            out += '\n';
        } else if (!line.starts_with("\"")) {
            in_str = false;
        }
        if (!in_str) continue;
        // Taking the first and the last quote skips the keyword and keeps escaped quotes inside:
        // 'msgstr "Fichier"' gives Fichier. A line with fewer than two quotes is passed over.
        std::size_t q = line.find('"');
        std::size_t e = line.rfind('"');
        if (q == std::string_view::npos || e <= q) continue;
        std::string_view s = line.substr(q + 1, e - q - 1);
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '\\' && i + 1 < s.size()) {
                char n = s[++i];
                out += n == 'n' || n == 't' ? ' ' : n;
            } else {
                out += s[i];
            }
        }
        out += ' ';
    }
    return out;
}

// Every byte from 0x80 up counts as part of a word, which keeps UTF-8 letters whole: "été" is five
// bytes and one word. The parameter is unsigned because isalnum is undefined for negative values.
inline bool is_word_byte(unsigned char c) { return c >= 0x80 || std::isalnum(c) || c == '_'; }

// Only A to Z are changed. Bytes of multi-byte UTF-8 sequences pass through, so the text stays
// valid UTF-8.
inline std::string lower_ascii(std::string_view w) {
    std::string s(w);
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Calls f with each longest run of word bytes: "a-b_c" gives "a" and "b_c". The views point into
// text, so a callback that keeps a word must copy it, as build() does.
template <class F> void for_each_word(std::string_view text, F&& f) {
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && !is_word_byte(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t b = i;
        while (i < text.size() && is_word_byte(static_cast<unsigned char>(text[i]))) ++i;
        // Trailing separators leave an empty run at the end of the text, which must not reach f as
        // a word.
        if (i > b) f(text.substr(b, i - b));
    }
}

// Tests for any non-ASCII byte, so letters of other scripts and typographic signs count as well.
inline bool has_accent(std::string_view w) {
    return std::any_of(w.begin(), w.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

inline bool plain_word(std::string_view w) {  // letters only, no digits or underscores
    // The minimum is in bytes, not letters: "où" takes three bytes in UTF-8 and passes, "of" does
    // not.
    if (w.size() < 3) return false;
    return std::all_of(w.begin(), w.end(), [](char c) {
        unsigned char u = static_cast<unsigned char>(c);
        return u >= 0x80 || std::isalpha(u);
    });
}

// One kind of text with its files and the function that turns a path into readable text. read
// returns an empty string for a file it can't use.
struct Source {
    std::string kind;
    std::string lang;  // "en" or "fr": the vocabulary a top-up draws from
    std::vector<std::string> files;
    std::string (*read)(const std::string&);
    // Fraction of the target chunk count. The last source's value is not read, since build() gives
    // that source whatever remains.
    double share;
};

inline std::string read_man(const std::string& p) { return strip_roff(read_maybe_gz(p)); }
inline std::string read_doc(const std::string& p) {
    std::string s = read_maybe_gz(p);
    // A NUL byte marks the file as binary in spite of its name; the empty result makes build()
    // skip it.
    return s.find('\0') == std::string::npos ? s : std::string();
}
inline std::string read_fr(const std::string& p) {
    return p.ends_with(".mo") ? catalogue_text(p) : strip_roff(read_maybe_gz(p));
}

// Text drawn from a vocabulary ranked by frequency, word rank r with weight 1/r.
inline std::string zipf_text(const std::vector<std::string>& vocab, const std::vector<double>& cumulative,
                             std::size_t bytes, std::mt19937_64& rng) {
    std::string out;
    std::uniform_real_distribution<double> u(0.0, cumulative.back());
    while (out.size() < bytes) {
        // Finds the first running total that reaches the draw. With weights 1, 1/2 and 1/3 the
        // totals are 1, 1.5 and 1.83: a draw of 1.2 picks index 1, and index 0 comes up in about
        // 55% of draws.
        std::size_t r = static_cast<std::size_t>(std::lower_bound(cumulative.begin(), cumulative.end(), u(rng)) -
                                                 cumulative.begin());
        out += vocab[std::min(r, vocab.size() - 1)];
        out += ' ';
    }
    return out;
}

// Works in five steps: list the files of each source, read files until each quota is met, fill
// what is missing with generated text, shuffle the documents, then derive the queries from the
// finished corpus. The seeds are constants, so a change in the order of the steps or of the draws
// changes the corpus.
inline RealisticCorpus build(std::size_t target) {
    namespace fs = std::filesystem;
    std::vector<Source> sources;
    {
        std::vector<std::string> man;
        for (const char* d : {"man1", "man2", "man3", "man5", "man7", "man8"})
            for (auto& f : list_files(fs::path("/usr/share/man") / d, false, [](const fs::path&) { return true; }))
                man.push_back(f);
        sources.push_back({"man", "en", std::move(man), read_man, 0.35});
    }
    sources.push_back({"doc", "en",
                       list_files("/usr/share/doc", true,
                                  [](const fs::path& p) {
                                      const std::string n = p.filename().string();
                                      return n.starts_with("README") || n.starts_with("NEWS") ||
                                             n.starts_with("changelog") || n.ends_with(".txt") ||
                                             n.ends_with(".md");
                                  }),
                       read_doc, 0.15});
    {
        std::vector<std::string> fr = list_files("/usr/share/locale/fr/LC_MESSAGES", false,
                                                 [](const fs::path& p) { return p.extension() == ".mo"; });
        for (auto& f : list_files("/usr/share/man/fr", true, [](const fs::path&) { return true; })) fr.push_back(f);
        sources.push_back({"fr", "fr", std::move(fr), read_fr, 0.20});
    }
    sources.push_back({"code", "en",
                       list_files("/usr/include", true,
                                  [](const fs::path& p) {
                                      const std::string e = p.extension().string();
                                      return e == ".h" || e == ".hpp" || e == ".hh" || e == ".hxx";
                                  }),
                       read_plain, 0.30});

    // Chunks stay with their document until after the shuffle, so a document moves as a whole and
    // its chunks keep their order.
    struct Doc {
        CorpusDocument meta;
        std::vector<std::string> chunks;
    };
    std::vector<Doc> docs;
    // The "man", "doc" and "code" sources all count into "en", so a top-up for one of them draws
    // on the words of all three.
    std::map<std::string, std::unordered_map<std::string, std::size_t>> vocab_counts;  // by language
    const std::uint64_t seed = 0x7a1c0de5ULL;
    std::size_t assigned = 0;
    std::vector<std::size_t> shortfall(sources.size());
    for (std::size_t s = 0; s < sources.size(); ++s) {
        Source& src = sources[s];
        // The last source takes the remainder, so rounding never loses a chunk. A target of 10
        // gives 3, 1 and 2 by truncation, then 4.
        const std::size_t quota =
            s + 1 == sources.size() ? target - assigned
                                    : static_cast<std::size_t>(static_cast<double>(target) * src.share);
        assigned += quota;
        seeded_shuffle(src.files, seed + s);
        std::size_t got = 0;
        for (const std::string& f : src.files) {
            // Files are read only until the quota is met, so most of the listed files may never be
            // opened.
            if (got >= quota) break;
            // What our own extraction hands the chunker for a text file.
            auto extracted = ingest::extract_text("corpus.txt", src.read(f));
            // Also drops the files whose reader returned an empty string.
            if (!extracted || extracted->size() < 200) continue;
            const std::string& text = *extracted;
            std::vector<std::string> pieces = ingest::chunk_text(text, kChunkTokens);
            // The last file is cut so the source lands exactly on its quota, which also keeps the
            // subtraction for the shortfall from wrapping.
            if (pieces.size() > quota - got) pieces.resize(quota - got);
            if (pieces.empty()) continue;
            // Only the chunks that are kept are counted, so the vocabulary reflects the corpus and
            // not the cut tail.
            auto& counts = vocab_counts[src.lang];
            for (const auto& c : pieces)
                for_each_word(c, [&](std::string_view w) {
                    if (plain_word(w)) ++counts[lower_ascii(w)];
                });
            got += pieces.size();
            // A braced list is evaluated left to right, so pieces.size() is read before pieces is
            // moved from.
            docs.push_back({{f, src.kind, 0, pieces.size()}, std::move(pieces)});
        }
        shortfall[s] = quota - got;
    }
    // Sources that ran short: text of the same language's word frequencies.
    std::mt19937_64 rng(0x5eed);
    // Runs after every source has been read, so the word counts of a language are complete before
    // text is drawn from them.
    for (std::size_t s = 0; s < sources.size(); ++s) {
        std::size_t need = shortfall[s];
        if (need == 0) continue;
        auto& counts = vocab_counts[sources[s].lang];
        // With no French text at all, the French share is generated from English words. The
        // reference stays valid even if "en" is inserted here, because std::map nodes don't move.
        if (counts.empty()) counts = vocab_counts["en"];
        std::vector<std::pair<std::size_t, std::string>> ranked;
        for (auto& [w, n] : counts) ranked.emplace_back(n, w);
        // Hash map order is unspecified, so words of equal count are ordered by spelling to make
        // the ranking fixed.
        std::sort(ranked.begin(), ranked.end(), [](auto& a, auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
        // With no words from any source, one placeholder word keeps the lists passed to
        // zipf_text() non-empty.
        if (ranked.empty()) ranked.emplace_back(1, "mot");
        std::vector<std::string> vocab;
        std::vector<double> cum;
        double acc = 0;
        for (std::size_t r = 0; r < ranked.size(); ++r) {
            vocab.push_back(ranked[r].second);
            // Rank 0 adds 1, rank 1 adds 1/2, rank 2 adds 1/3. The actual counts decide the order
            // only, not the weights.
            acc += 1.0 / static_cast<double>(r + 1);
            cum.push_back(acc);
        }
        // Each pass makes one document from about 32 000 bytes of text (20 * 400 * 4). The last
        // one is trimmed to what is missing, so need ends at exactly 0 and can't wrap.
        for (std::size_t n = 0; need > 0; ++n) {
            std::vector<std::string> pieces =
                ingest::chunk_text(zipf_text(vocab, cum, 20 * kChunkTokens * 4, rng), kChunkTokens);
            if (pieces.size() > need) pieces.resize(need);
            need -= pieces.size();
            docs.push_back({{"generated/" + sources[s].lang + "/" + std::to_string(n), sources[s].kind, 0,
                             pieces.size()},
                            std::move(pieces)});
        }
    }
    // Mixes the kinds, which until now lie one source after another. It has to come before
    // first_chunk is set below.
    seeded_shuffle(docs, 0xd0c5);

    RealisticCorpus out;
    out.chunks.reserve(target);
    for (Doc& d : docs) {
        d.meta.first_chunk = out.chunks.size();
        for (auto& c : d.chunks) out.chunks.push_back(std::move(c));
        out.documents.push_back(std::move(d.meta));
    }

    // The query mix, from the corpus's own word frequencies (as FTS sees them: case folded).
    std::unordered_map<std::string, std::size_t> freq;
    for (const auto& c : out.chunks)
        for_each_word(c, [&](std::string_view w) {
            if (plain_word(w)) ++freq[lower_ascii(w)];
        });
    std::vector<std::pair<std::size_t, std::string>> ranked;
    for (auto& [w, n] : freq) ranked.emplace_back(n, w);
    std::sort(ranked.begin(), ranked.end(), [](auto& a, auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
    // The standard fixes the sequence of mt19937_64, and taking it modulo a size avoids the
    // distribution classes, whose results differ between libraries.
    std::mt19937_64 qrng(0x9e71);
    auto add = [&](std::string q, const char* kind) {
        out.queries.push_back(std::move(q));
        out.query_kinds.push_back(kind);
    };
    // 50 common words: the 150 most frequent, one in three.
    for (std::size_t r = 0; r < ranked.size() && out.queries.size() < 50; r += 3) add(ranked[r].second, "common");
    // 50 rare words: seen two to five times.
    std::vector<std::string> rare, accented, mid;
    // Sorts words into overlapping pools. accented keeps the frequency order, which the even
    // spread below relies on. mid starts at rank 150, past the common queries, and also fills the
    // mix up to 200 when another group falls short.
    for (std::size_t r = 0; r < ranked.size(); ++r) {
        const auto& [n, w] = ranked[r];
        if (n >= 2 && n <= 5 && !has_accent(w)) rare.push_back(w);
        if (has_accent(w) && n >= 2) accented.push_back(w);
        if (r >= 150 && n >= 20) mid.push_back(w);
    }
    seeded_shuffle(rare, 1);
    for (std::size_t i = 0; i < rare.size() && i < 50; ++i) add(rare[i], "rare");
    // 50 of several words: two or three words of one chunk, so most have hits.
    for (int i = 0; i < 50 && !out.chunks.empty(); ++i) {
        const std::string& c = out.chunks[qrng() % out.chunks.size()];
        std::vector<std::string> words;
        for_each_word(c, [&](std::string_view w) {
            if (plain_word(w)) words.push_back(std::string(w));
        });
        // A chunk with too few words is not counted: the index steps back and another chunk is
        // drawn, so the group still reaches 50.
        if (words.size() < 3) {
            --i;
            continue;
        }
        // Gives 2 or 3. The words are drawn independently, so a query may hold the same word
        // twice.
        const std::size_t k = 2 + qrng() % 2;
        std::string q;
        for (std::size_t j = 0; j < k; ++j) q += (j ? " " : "") + words[qrng() % words.size()];
        add(q, "words");
    }
    // 50 with accents: single accented words over the frequency range, then
    // an accented word beside a common one.
    if (!accented.empty()) {
        // Takes 30 evenly spaced ranks: of 300 words, numbers 0, 10, 20 up to 290. With only 10
        // words each one is used three times.
        for (std::size_t i = 0; i < 30; ++i) add(accented[(i * accented.size()) / 30], "accents");
        // Without mid words the most frequent word stands in. ranked can't be empty here, since
        // accented was filled from it.
        for (int i = 0; i < 20; ++i)
            add(accented[qrng() % accented.size()] + " " + (mid.empty() ? ranked[0].second : mid[qrng() % mid.size()]),
                "accents");
    }
    while (out.queries.size() < 200 && !mid.empty()) add(mid[qrng() % mid.size()], "words");
    return out;
}

// An 8-byte length in the machine's own byte order, then the bytes with no terminator. get_str()
// must read the same layout.
inline void put_str(std::ofstream& f, const std::string& s) {
    const std::uint64_t n = s.size();
    f.write(reinterpret_cast<const char*>(&n), sizeof n);
    f.write(s.data(), static_cast<std::streamsize>(n));
}

inline bool get_str(std::ifstream& f, std::string& s) {
    std::uint64_t n = 0;
    // The limit of 1 GiB rejects a nonsensical length from a damaged file before resize() tries to
    // allocate it.
    if (!f.read(reinterpret_cast<char*>(&n), sizeof n) || n > (1u << 30)) return false;
    s.resize(n);
    return static_cast<bool>(f.read(s.data(), static_cast<std::streamsize>(n)));
}

// Writes beside the final path and renames at the end, so an interrupted run doesn't leave a
// half-written file under the name load() opens.
inline void save(const std::filesystem::path& path, const RealisticCorpus& c) {
    std::filesystem::create_directories(path.parent_path());
    const auto tmp = path.string() + ".tmp";
    {
        // The enclosing block closes the stream, and so flushes it, before the rename.
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        // load() sizes its vectors from these counts and reads the fields back in the order
        // written here, so the two functions must change together.
        const std::uint64_t head[4] = {kFormat, c.chunks.size(), c.documents.size(), c.queries.size()};
        f.write(reinterpret_cast<const char*>(head), sizeof head);
        for (const auto& s : c.chunks) put_str(f, s);
        for (const auto& d : c.documents) {
            put_str(f, d.name);
            put_str(f, d.kind);
            const std::uint64_t r[2] = {d.first_chunk, d.chunk_count};
            f.write(reinterpret_cast<const char*>(r), sizeof r);
        }
        for (std::size_t i = 0; i < c.queries.size(); ++i) {
            put_str(f, c.queries[i]);
            put_str(f, c.query_kinds[i]);
        }
        // After a failed write the rename is skipped and the final path is left as it was.
        if (!f) return;
    }
    std::filesystem::rename(tmp, path);
}

// Returns false for a missing file, another format number or a file that ends early. c may then be
// partly filled, so the caller has to replace it, as realistic_corpus() does.
inline bool load(const std::filesystem::path& path, RealisticCorpus& c) {
    std::ifstream f(path, std::ios::binary);
    std::uint64_t head[4];
    if (!f.read(reinterpret_cast<char*>(head), sizeof head) || head[0] != kFormat) return false;
    c.chunks.resize(head[1]);
    c.documents.resize(head[2]);
    c.queries.resize(head[3]);
    c.query_kinds.resize(head[3]);
    for (auto& s : c.chunks)
        if (!get_str(f, s)) return false;
    for (auto& d : c.documents) {
        std::uint64_t r[2];
        if (!get_str(f, d.name) || !get_str(f, d.kind) || !f.read(reinterpret_cast<char*>(r), sizeof r)) return false;
        d.first_chunk = r[0];
        d.chunk_count = r[1];
    }
    for (std::size_t i = 0; i < c.queries.size(); ++i)
        if (!get_str(f, c.queries[i]) || !get_str(f, c.query_kinds[i])) return false;
    return true;
}

}  // namespace realistic_detail

// The corpus of `chunks` chunks (built on first use, then read from the cache).
inline const RealisticCorpus& realistic_corpus(std::size_t chunks = 100000) {
    // One corpus per size, held until the program ends. Map nodes don't move, so a returned
    // reference stays valid when another size is added.
    static std::map<std::size_t, RealisticCorpus> held;
    if (auto it = held.find(chunks); it != held.end()) return it->second;
    const auto path = cache_dir("realistic-corpus") /
                      ("v" + std::to_string(realistic_detail::kFormat) + "-" + std::to_string(chunks) + ".bin");
    RealisticCorpus c;
    if (!realistic_detail::load(path, c)) {
        c = realistic_detail::build(chunks);
        realistic_detail::save(path, c);
    }
    return held.emplace(chunks, std::move(c)).first->second;
}

// The `i`-th chunk's embedding: `dims` normal values, the same for a given seed.
inline void corpus_vector(std::size_t i, std::vector<float>& v, unsigned seed = 7) {
    // Mixing the index spreads neighbouring chunks over unrelated generator seeds.
    std::mt19937 rng(static_cast<std::uint32_t>(realistic_detail::mix(i * 2654435761u + seed)));
    // A new distribution per call, since it may hold back a spare value between draws. Each vector
    // thus depends on i and seed alone, not on the calls made before.
    std::normal_distribution<float> val;
    for (auto& x : v) x = val(rng);
}

// Stores the corpus as one base: one document per source file, its chunks
// in order, and with `dims` > 0 an embedding per chunk. Runs inside one write
// cycle. Document ids are "<prefix>d<n>", chunk ids "<prefix>c<n>".
inline Status fill_realistic_corpus(store::Db& db, const RealisticCorpus& corpus, int dims,
                                    const std::string& base_id = "kb", const std::string& prefix = "",
                                    unsigned seed = 7) {
    // The base row goes in first because the document rows name it, just as each document precedes
    // its chunks and each chunk its embedding. Several bases can share a database if their
    // prefixes differ: "kb1-" gives "kb1-d0" and "kb1-c0".
    if (auto e = db.execute("INSERT INTO knowledge_bases (id, name, created_at) VALUES (?1, 'b', 'x')", base_id); !e)
        return fail(e.error());
    auto doc = db.prepare("INSERT INTO documents (id, knowledge_base_id, filename, filepath, status) "
                          "VALUES (?1, ?2, ?3, ?4, 'ready')");
    auto ins = db.prepare("INSERT INTO chunks (id, document_id, chunk_index, content) VALUES (?1, ?2, ?3, ?4)");
    auto emb = db.prepare("INSERT INTO embeddings (chunk_id, vector) VALUES (?1, ?2)");
    if (!doc) return fail(doc.error());
    if (!ins) return fail(ins.error());
    if (!emb) return fail(emb.error());
    // Four bytes per float. With dims at 0 or below both buffers are empty and no embedding row is
    // written.
    std::vector<std::uint8_t> blob(static_cast<std::size_t>(std::max(dims, 0)) * 4);
    std::vector<float> v(static_cast<std::size_t>(std::max(dims, 0)));
    for (std::size_t d = 0; d < corpus.documents.size(); ++d) {
        const CorpusDocument& cd = corpus.documents[d];
        const std::string did = prefix + "d" + std::to_string(d);
        // The statements are prepared once and reused for every row. SQLite refuses new bindings
        // on a statement that has been stepped and not reset.
        doc->reset();
        const std::string fname = std::filesystem::path(cd.name).filename().string();
        if (auto b = doc->bind_all(did, base_id, fname, cd.name); !b) return b;
        if (auto r = doc->execute(); !r) return fail(r.error());
        for (std::size_t k = 0; k < cd.chunk_count; ++k) {
            // k is the position within the document and is stored as chunk_index; c is the
            // position in the whole corpus and goes into the id and the vector's seed.
            const std::size_t c = cd.first_chunk + k;
            const std::string id = prefix + "c" + std::to_string(c);
            ins->reset();
            if (auto b = ins->bind_all(id, did, static_cast<int>(k), corpus.chunks[c]); !b) return b;
            if (auto r = ins->execute(); !r) return fail(r.error());
            if (dims > 0) {
                corpus_vector(c, v, seed);
                // The blob holds the raw floats in the machine's byte order. Its size is dims * 4,
                // the same as the data in v.
                std::memcpy(blob.data(), v.data(), blob.size());
                emb->reset();
                if (auto b = emb->bind_all(id, blob); !b) return b;
                if (auto r = emb->execute(); !r) return fail(r.error());
            }
        }
    }
    return {};
}

}  // namespace tolvaranix::bench
