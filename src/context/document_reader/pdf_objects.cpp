// qpdf 11: we use std::shared_ptr only, never its old PointerHolder.
#define POINTERHOLDER_TRANSITION 4

#include "context/document_reader/pdf_objects.hpp"

#include <qpdf/Buffer.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <memory>
#include <optional>
#include <set>
#include <stdexcept>

namespace tolvaranix::document_reader {
namespace {

// An inflated image layer larger than this is a decompression bomb.
constexpr std::size_t kMaxImageBytes = 64u << 20;
// Page trees deeper than this are looped or hostile.
constexpr int kMaxTreeDepth = 64;

// Thrown by the sinks to abort a pipeline in mid-stream. It derives from std::runtime_error, so
// the handlers for std::exception catch it too.
struct CapExceeded : std::runtime_error {
    CapExceeded() : std::runtime_error("limite de taille atteinte") {}
};

// Collects what a pipeline writes, up to a byte cap.
class CappedSink : public Pipeline {
public:
    explicit CappedSink(std::size_t cap) : Pipeline("capped sink", nullptr), cap_(cap) {}
    // `out` never grows past cap_, so the subtraction cannot wrap. With a cap of 10 and 8 bytes
    // held, a block of 5 adds 2 bytes, marks the sink full and throws; a block of 2 fills it
    // exactly and leaves full_ false.
    void write(unsigned char const* data, size_t len) override {
        if (len > cap_ - out.size()) {
            out.append(reinterpret_cast<const char*>(data), cap_ - out.size());
            full_ = true;
            throw CapExceeded();
        }
        out.append(reinterpret_cast<const char*>(data), len);
    }
    void finish() override {}
    // qpdf turns exceptions inside its own pipelines into a failed read, so
    // the sink remembers why it stopped.
    bool full() const { return full_; }

    std::string out;

private:
    std::size_t cap_;
    bool full_ = false;
};

// qpdf reads from the caller's buffer without copying it, so `bytes` must outlive the returned
// QPDF. The object handles taken from it need that QPDF alive as well, which is why callers keep
// the result in a local until they are done.
Result<std::unique_ptr<QPDF>> load(std::string_view bytes) {
    auto pdf = std::make_unique<QPDF>();
    try {
        pdf->setSuppressWarnings(true);
        // Lets qpdf rebuild a damaged cross-reference table by scanning the file instead of giving
        // up on it.
        pdf->setAttemptRecovery(true);
        pdf->processMemoryFile("PDF", bytes.data(), bytes.size());
        return pdf;
    } catch (const std::exception& e) {
        return fail(e.what());
    } catch (...) {
        return fail("erreur inconnue du lecteur PDF");
    }
}

Result<std::vector<QPDFObjectHandle>> pages_of(QPDF& pdf) {
    try {
        return pdf.getAllPages();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

// The page's own resources, or when it has none, the nearest ancestor's.
QPDFObjectHandle page_resources(QPDFObjectHandle node) {
    // The set ends a /Parent chain that comes back to an indirect node; direct nodes have no
    // object number to remember, so the depth limit bounds those.
    std::set<QPDFObjGen> visited;
    for (int depth = 0; depth < kMaxTreeDepth && node.isDictionary(); ++depth) {
        QPDFObjectHandle resources = node.getKey("/Resources");
        if (resources.isDictionary()) return resources;
        // A missing key reads as null and sends the search to the parent. Any other type that is
        // not a dictionary ends it, and the page counts as having no resources.
        if (!resources.isNull()) break;
        if (node.isIndirect() && !visited.insert(node.getObjGen()).second) break;
        node = node.getKey("/Parent");
    }
    return QPDFObjectHandle::newNull();
}

// Gives the filters in the order they are to be undone. An absent filter and a malformed one both
// give nullopt, so a caller that must tell them apart looks at the key again; an empty array gives
// an empty list.
std::optional<std::vector<std::string>> filter_names(QPDFObjectHandle filter) {
    if (filter.isName()) return std::vector<std::string>{filter.getName()};
    if (!filter.isArray()) return std::nullopt;
    std::vector<std::string> names;
    for (auto item : filter.aitems()) {
        if (!item.isName()) return std::nullopt;
        names.push_back(item.getName());
    }
    return names;
}

// /DecodeParms is either an array parallel to the filters or one dictionary, which is taken to
// belong to filter 0. For [null <</Predictor 12>>], index 0 gives false and index 1 gives true; a
// predictor of 1 means none.
bool uses_predictor(QPDFObjectHandle dict, int filter_index) {
    QPDFObjectHandle parms = dict.getKey("/DecodeParms");
    if (parms.isArray()) {
        parms = filter_index < parms.getArrayNItems() ? parms.getArrayItem(filter_index)
                                                       : QPDFObjectHandle::newNull();
    } else if (filter_index != 0) {
        parms = QPDFObjectHandle::newNull();
    }
    if (!parms.isDictionary()) return false;
    QPDFObjectHandle predictor = parms.getKey("/Predictor");
    return predictor.isInteger() && predictor.getIntValue() > 1;
}

// Throws on damaged data and on output past the cap, so an image is either inflated whole or
// dropped by the handler in collect_page_images(). inflate_capped() keeps the partial output
// instead.
std::string inflate(const std::string& data) {
    CappedSink sink(kMaxImageBytes);
    Pl_Flate flate("image layer", &sink, Pl_Flate::a_inflate);
    flate.write(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    flate.finish();
    return std::move(sink.out);
}

// The JPEG bytes of an image stream, or nothing when it is not a JPEG or
// its outer layers are not plain Flate.
std::optional<std::string> jpeg_data(QPDFObjectHandle stream) {
    QPDFObjectHandle dict = stream.getDict();
    const auto names = filter_names(dict.getKey("/Filter"));
    if (!names || names->empty() || names->back() != "/DCTDecode") return std::nullopt;
    // Every filter but the last is a wrapper to undo. /DCTDecode alone gives 0 layers and the raw
    // bytes are the JPEG; [/FlateDecode /DCTDecode] gives 1 layer, inflated once. The JPEG coding
    // itself is left in place.
    const int layers = static_cast<int>(names->size()) - 1;
    for (int i = 0; i < layers; ++i) {
        if ((*names)[static_cast<std::size_t>(i)] != "/FlateDecode" || uses_predictor(dict, i)) return std::nullopt;
    }
    const std::shared_ptr<Buffer> raw = stream.getRawStreamData();
    std::string data(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
    // Filters apply in array order, so the first Flate layer is undone first.
    for (int i = 0; i < layers; ++i) data = inflate(data);
    return data;
}

// Filters that qpdf undoes at its "generalized" level; anything else would
// come out still encoded.
bool decodable(QPDFObjectHandle stream) {
    const auto names = filter_names(stream.getDict().getKey("/Filter"));
    // No usable names: a stream without a filter is plain data and passes, a malformed filter
    // entry does not.
    if (!names) return stream.getDict().getKey("/Filter").isNull();
    for (const auto& name : *names) {
        if (name != "/FlateDecode" && name != "/LZWDecode" && name != "/ASCII85Decode" &&
            name != "/ASCIIHexDecode" && name != "/RunLengthDecode")
            return false;
    }
    return true;
}

// `seen` is shared by all pages of the document, so a logo drawn on each page is returned once.
// Objects enter it before their type is checked, so those that are no image are not examined again
// either.
void collect_page_images(QPDFObjectHandle page, std::set<QPDFObjGen>& seen, std::vector<std::string>& images) {
    if (!page.isDictionary()) return;
    QPDFObjectHandle resources = page_resources(page);
    if (!resources.isDictionary()) return;
    QPDFObjectHandle xobjects = resources.getKey("/XObject");
    if (!xobjects.isDictionary()) return;
    for (auto& [name, value] : xobjects.ditems()) {
        if (!value.isIndirect()) continue;
        if (!seen.insert(value.getObjGen()).second) continue;
        // Caught for each object, so one bad image does not cost the page its other images.
        try {
            if (!value.isStream()) continue;
            if (!value.getDict().getKey("/Subtype").isNameAndEquals("/Image")) continue;
            if (auto jpeg = jpeg_data(value)) images.push_back(std::move(*jpeg));
        } catch (const std::exception&) {
            // A broken or oversized image is passed over like any other non-JPEG.
        }
    }
}

}  // namespace

Result<std::vector<std::string>> collect_jpeg_images(std::string_view bytes) {
    auto pdf = load(bytes);
    if (!pdf) return fail(pdf.error());
    auto pages = pages_of(**pdf);
    if (!pages) return fail(pages.error());
    std::set<QPDFObjGen> seen;
    std::vector<std::string> images;
    for (auto& page : *pages) {
        try {
            collect_page_images(page, seen, images);
        } catch (const std::exception&) {
            // A page whose objects cannot be read contributes nothing.
        }
    }
    return images;
}

// Joins the decoded content streams in page order, a line feed after each, and stops as soon as
// max_bytes is reached. A stream that fails is left out whole, while one cut by the limit keeps
// its first part.
Result<std::string> decoded_page_contents(std::string_view bytes, std::size_t max_bytes) {
    auto pdf = load(bytes);
    if (!pdf) return fail(pdf.error());
    auto pages = pages_of(**pdf);
    if (!pages) return fail(pages.error());
    std::string out;
    for (auto& page : *pages) {
        try {
            if (!page.isDictionary()) continue;
            QPDFObjectHandle contents = page.getKey("/Contents");
            std::vector<QPDFObjectHandle> streams;
            if (contents.isStream()) streams.push_back(contents);
            if (contents.isArray())
                for (auto item : contents.aitems())
                    if (item.isStream()) streams.push_back(item);
            for (auto& stream : streams) {
                if (out.size() >= max_bytes) return out;
                if (!decodable(stream)) continue;
                // The check on out.size() above keeps this subtraction from wrapping. With
                // max_bytes at 100 and 60 bytes held, the sink takes 40 more and then ends the
                // whole extraction.
                CappedSink sink(max_bytes - out.size());
                bool filtered = false;
                bool complete = false;
                try {
                    complete = stream.pipeStreamData(&sink, &filtered, 0, qpdf_dl_generalized, true, false);
                } catch (const CapExceeded&) {
                }
                // Asked of the sink because the limit can surface in two ways: as CapExceeded, or
                // as an ordinary failed read when qpdf swallowed the exception.
                if (sink.full()) return out + sink.out;
                // Data that qpdf did not decode is still compressed or encrypted: never text.
                const bool has_filter = !stream.getDict().getKey("/Filter").isNull();
                if (!complete || (has_filter && !filtered)) continue;
                out += sink.out;
                out.push_back('\n');
            }
        } catch (const std::exception&) {
            // A page whose objects cannot be read contributes nothing.
        }
    }
    return out;
}

namespace {

// Counts what a pipeline writes and stops it past a cap.
class CountingSink : public Pipeline {
public:
    explicit CountingSink(std::size_t cap) : Pipeline("counting sink", nullptr), cap_(cap) {}
    // The block that crosses the cap is counted before the throw, so count() ends above the cap
    // and the caller can tell. With a cap of 10, two blocks of 6 leave a count of 12.
    void write(unsigned char const*, size_t len) override {
        count_ += len;
        if (count_ > cap_) throw CapExceeded();
    }
    void finish() override {}
    std::size_t count() const { return count_; }

private:
    std::size_t cap_;
    std::size_t count_ = 0;
};

// The inflated bytes of the page's content streams and of the form objects
// it draws (nested ones too, each once), stopping past `cap`.
std::size_t page_content_size(QPDFObjectHandle page, std::size_t cap) {
    std::size_t total = 0;
    std::set<QPDFObjGen> seen;
    const auto add = [&](QPDFObjectHandle stream) {
        // A total above the cap is the signal for "too large", so nothing more is read then. This
        // return also keeps `cap - total` below from wrapping.
        if (total > cap || !stream.isStream() || !decodable(stream)) return;
        if (stream.isIndirect() && !seen.insert(stream.getObjGen()).second) return;
        CountingSink sink(cap - total);
        // Whether the read ends normally, breaks off on damage or hits the cap, the bytes that
        // came out before are added to the total.
        try {
            (void)stream.pipeStreamData(&sink, nullptr, 0, qpdf_dl_generalized, true, false);
        } catch (const std::exception&) {
        }
        total += sink.count();
    };
    QPDFObjectHandle contents = page.getKey("/Contents");
    if (contents.isArray()) {
        for (auto item : contents.aitems()) add(item);
    } else {
        add(contents);
    }
    // Form objects, breadth first through their own resources.
    std::vector<QPDFObjectHandle> resources{page_resources(page)};
    // Indexed, not iterated, because the body appends to the vector. The limit of 4096 also ends
    // loops through forms that add() refuses for their filter, since those never enter `seen`.
    for (std::size_t i = 0; i < resources.size() && total <= cap && i < 4096; ++i) {
        if (!resources[i].isDictionary()) continue;
        QPDFObjectHandle xobjects = resources[i].getKey("/XObject");
        if (!xobjects.isDictionary()) continue;
        for (auto& [name, value] : xobjects.ditems()) {
            if (!value.isStream() || !value.getDict().getKey("/Subtype").isNameAndEquals("/Form")) continue;
            // Must come before add(), which enters the object in `seen` itself; after it, every
            // indirect form would look already visited and its nested forms would be missed.
            if (value.isIndirect() && seen.contains(value.getObjGen())) continue;
            add(value);
            // A form without resources of its own queues a null here, which the dictionary check
            // at the top of the loop skips.
            resources.push_back(value.getDict().getKey("/Resources"));
        }
    }
    return total;
}

// The six white-space characters of PDF syntax, NUL included.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\0'; }

// The dictionary text just before a "stream" keyword at `at`: from the last
// "<<" that opens it.
std::string_view stream_dictionary(std::string_view bytes, std::size_t at) {
    const std::size_t from = at > 4096 ? at - 4096 : 0;
    const std::string_view before = bytes.substr(from, at - from);
    const auto obj = before.rfind(" obj");
    // The first "<<" after the last " obj" is the outermost one, so nested dictionaries stay in
    // the text. Without " obj" in the 4096 bytes looked at, the search starts at the beginning of
    // that window.
    const auto open = before.find("<<", obj == std::string_view::npos ? 0 : obj);
    return open == std::string_view::npos ? std::string_view() : before.substr(open);
}

std::string inflate_capped(std::string_view data, std::size_t cap) {
    CappedSink sink(cap);
    try {
        Pl_Flate flate("raw content", &sink, Pl_Flate::a_inflate);
        flate.write(reinterpret_cast<const unsigned char*>(data.data()), data.size());
        flate.finish();
    } catch (const std::exception&) {
        // Damaged data gives what came out before the damage.
    }
    return std::move(sink.out);
}

}  // namespace

// One entry per page, in page order. An entry above `cap` only says that the page is too large,
// not how large, because counting stops there; a page that cannot be read keeps what its exception
// left, 0.
Result<std::vector<std::size_t>> page_content_sizes(std::string_view bytes, std::size_t cap) {
    auto pdf = load(bytes);
    if (!pdf) return fail(pdf.error());
    auto pages = pages_of(**pdf);
    if (!pages) return fail(pages.error());
    std::vector<std::size_t> sizes;
    sizes.reserve(pages->size());
    for (auto& page : *pages) {
        std::size_t size = 0;
        try {
            if (page.isDictionary()) size = page_content_size(page, cap);
        } catch (const std::exception&) {
        }
        sizes.push_back(size);
    }
    return sizes;
}

// Scans the file as plain bytes, without qpdf: text between streams is copied as it is, and stream
// bodies follow when they are unfiltered or plain Flate. With encryption only the text outside the
// bodies is kept.
std::string raw_content_bytes(std::string_view bytes, std::size_t max_bytes) {
    // Encrypted bodies are noise that a byte-wise decoding would take for text.
    const bool encrypted = bytes.find("/Encrypt") != std::string_view::npos;
    std::string out;
    std::size_t pos = 0;
    while (pos < bytes.size() && out.size() < max_bytes) {
        std::size_t keyword = bytes.find("stream", pos);
        // "endstream" is no start of a body.
        while (keyword != std::string_view::npos && keyword >= 3 && bytes.substr(keyword - 3, 3) == "end")
            keyword = bytes.find("stream", keyword + 6);
        const std::size_t outside_end = keyword == std::string_view::npos ? bytes.size() : keyword;
        // The line feeds added after each piece are not held to the limit, so `out` can pass
        // max_bytes by up to two bytes inside the loop. The guards below allow for that and the
        // final resize cuts it.
        out.append(bytes.substr(pos, std::min(outside_end - pos, max_bytes - out.size())));
        out.push_back('\n');
        if (keyword == std::string_view::npos) break;
        std::size_t body = keyword + 6;
        // Skips one line end after the keyword, be it CR, LF or CR LF; left in place it would be
        // fed to the inflater as data.
        if (body < bytes.size() && bytes[body] == '\r') ++body;
        if (body < bytes.size() && bytes[body] == '\n') ++body;
        // The body ends at the next "endstream"; the dictionary's /Length is not consulted.
        const std::size_t end = bytes.find("endstream", body);
        const std::size_t body_end = end == std::string_view::npos ? bytes.size() : end;
        std::size_t trimmed = body_end;
        while (trimmed > body && is_space(bytes[trimmed - 1])) --trimmed;
        const std::string_view data = bytes.substr(body, trimmed - body);
        // Only what can be page content: no image, font or other binary body.
        const std::string_view dict = stream_dictionary(bytes, keyword);
        const bool binary = dict.find("/Image") != std::string_view::npos ||
                            dict.find("/Length1") != std::string_view::npos ||
                            dict.find("/FontFile") != std::string_view::npos ||
                            dict.find("/Length2") != std::string_view::npos;
        if (!encrypted && !binary) {
            const bool filtered = dict.find("/Filter") != std::string_view::npos;
            // The second search starts past the 12 characters of "/FlateDecode" so that it cannot
            // match the name itself. [/FlateDecode /DCTDecode] is turned down by it, and the &&
            // keeps it from running when the name is absent.
            const bool flate_only = dict.find("/FlateDecode") != std::string_view::npos &&
                                    dict.find("Decode", dict.find("/FlateDecode") + 12) == std::string_view::npos &&
                                    dict.find("/DecodeParms") == std::string_view::npos;
            if (!filtered) {
                // The inner min() makes the room 0 when the line feed above has already taken
                // `out` past the limit; a plain subtraction would wrap to a huge length.
                out.append(data.substr(0, max_bytes - std::min(max_bytes, out.size())));
            } else if (flate_only && out.size() < max_bytes) {
                out += inflate_capped(data, max_bytes - out.size());
            }
            out.push_back('\n');
        }
        if (end == std::string_view::npos) break;
        // Past the 9 characters of "endstream", so the next search cannot find the "stream" inside
        // it.
        pos = end + 9;
    }
    if (out.size() > max_bytes) out.resize(max_bytes);
    return out;
}

}  // namespace tolvaranix::document_reader
