// Scanned-PDF fixtures: pages that show image XObjects.
#pragma once

#include <zlib.h>

#include <map>
#include <string>
#include <vector>

#include "context/pdf_ocr/pdf_ocr.hpp"

#include "support/pdf_builder.hpp"

namespace tolvaranix::pdf_ocr::test {

using testing::pdf_ref;
using testing::PdfBuilder;

inline std::string flate(const std::string& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
              static_cast<uLong>(data.size()), Z_BEST_COMPRESSION);
    out.resize(size);
    return out;
}

// An image XObject; `filter` is the /Filter value, the data stored as given.
inline int add_image(PdfBuilder& pdf, const std::string& filter, const std::string& data) {
    return pdf.add_stream("/Type /XObject /Subtype /Image /Width 10 /Height 10 /ColorSpace /DeviceGray "
                          "/BitsPerComponent 8 /Filter " + filter,
                          data);
}

inline std::string xobjects(const std::vector<int>& images) {
    std::string dict = "<< /XObject <<";
    for (std::size_t i = 0; i < images.size(); ++i) dict += " /Im" + std::to_string(i) + " " + pdf_ref(images[i]);
    return dict + " >> >>";
}

inline std::string draw(std::size_t count) {
    std::string content;
    for (std::size_t i = 0; i < count; ++i) content += "q 612 0 0 792 0 0 cm /Im" + std::to_string(i) + " Do Q\n";
    return content;
}

// Stands in for tesseract: each fake JPEG names its text; "échec" fails.
struct FakeOcr {
    std::map<std::string, std::string> texts;
    std::vector<std::string> seen;

    OcrOptions options() {
        OcrOptions o;
        o.recognize = [this](std::string_view image, std::chrono::milliseconds) -> Result<std::string> {
            seen.emplace_back(image);
            const auto it = texts.find(std::string(image));
            if (it == texts.end() || it->second == "échec") return fail("image illisible");
            return it->second;
        };
        return o;
    }
};

// One page per image, each a full-page JPEG.
inline std::string jpeg_pages(const std::vector<std::string>& jpegs) {
    PdfBuilder pdf;
    std::vector<PdfBuilder::Page> pages;
    for (const auto& jpeg : jpegs) pages.push_back({draw(1), xobjects({add_image(pdf, "/DCTDecode", jpeg)})});
    return pdf.finish(pdf.add_pages(pages));
}

}  // namespace tolvaranix::pdf_ocr::test
