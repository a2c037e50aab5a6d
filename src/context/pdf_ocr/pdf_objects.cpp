// qpdf 11: we use std::shared_ptr only, never its old PointerHolder.
#define POINTERHOLDER_TRANSITION 4

#include "context/pdf_ocr/pdf_objects.hpp"

#include <qpdf/Buffer.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <memory>
#include <optional>
#include <set>
#include <stdexcept>

namespace tolvaranix::pdf_ocr {
namespace {

// An inflated image layer larger than this is a decompression bomb.
constexpr std::size_t kMaxImageBytes = 64u << 20;
// Page trees deeper than this are looped or hostile.
constexpr int kMaxTreeDepth = 64;

struct CapExceeded : std::runtime_error {
    CapExceeded() : std::runtime_error("limite de taille atteinte") {}
};

// Collects what a pipeline writes, up to a byte cap.
class CappedSink : public Pipeline {
public:
    explicit CappedSink(std::size_t cap) : Pipeline("capped sink", nullptr), cap_(cap) {}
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

Result<std::unique_ptr<QPDF>> load(std::string_view bytes) {
    auto pdf = std::make_unique<QPDF>();
    try {
        pdf->setSuppressWarnings(true);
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
    std::set<QPDFObjGen> visited;
    for (int depth = 0; depth < kMaxTreeDepth && node.isDictionary(); ++depth) {
        QPDFObjectHandle resources = node.getKey("/Resources");
        if (resources.isDictionary()) return resources;
        if (!resources.isNull()) break;
        if (node.isIndirect() && !visited.insert(node.getObjGen()).second) break;
        node = node.getKey("/Parent");
    }
    return QPDFObjectHandle::newNull();
}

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
    if (!names) return stream.getDict().getKey("/Filter").isNull();
    for (const auto& name : *names) {
        if (name != "/FlateDecode" && name != "/LZWDecode" && name != "/ASCII85Decode" &&
            name != "/ASCIIHexDecode" && name != "/RunLengthDecode")
            return false;
    }
    return true;
}

void collect_page_images(QPDFObjectHandle page, std::set<QPDFObjGen>& seen, std::vector<std::string>& images) {
    if (!page.isDictionary()) return;
    QPDFObjectHandle resources = page_resources(page);
    if (!resources.isDictionary()) return;
    QPDFObjectHandle xobjects = resources.getKey("/XObject");
    if (!xobjects.isDictionary()) return;
    for (auto& [name, value] : xobjects.ditems()) {
        if (!value.isIndirect()) continue;
        if (!seen.insert(value.getObjGen()).second) continue;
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
                CappedSink sink(max_bytes - out.size());
                bool filtered = false;
                bool complete = false;
                try {
                    complete = stream.pipeStreamData(&sink, &filtered, 0, qpdf_dl_generalized, true, false);
                } catch (const CapExceeded&) {
                }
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

}  // namespace tolvaranix::pdf_ocr
