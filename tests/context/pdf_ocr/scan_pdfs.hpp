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

// An OCR reader (the document reader's OCR mode, in sh) that misbehaves
// once, in its first process, on its first image ("extra", "long", "error")
// or by dying on its second ("die"): then each process writes "texte de
// l'image N" for its N-th image. Each of its starts is a line in `starts`.
inline std::vector<std::string> misbehaving_ocr_reader(const std::string& starts, const std::string& how) {
    const std::string script = R"sh(starts=$1; how=$2
echo start >> "$starts"
first=no; [ -e "$starts.seen" ] || { : > "$starts.seen"; first=yes; }
# The printf format of one reply: mark, kind 0, size, text (no "%" nor "\" in it).
frame() { printf '%s\\000\\%03o\\000\\000\\000\\000\\000\\000\\000%s' "$1" "$(printf %s "$2" | wc -c)" "$2"; }
printf r
n=0
while header=$(head -c 16 | od -An -tu8); set -- $header; [ $# -eq 2 ]; do
  head -c "$2" > /dev/null
  n=$((n + 1))
  if [ $first = yes ] && [ $n -eq 1 ]; then
    case $how in
      extra) printf "$(frame t "texte de l'image 1")$(frame t "octets en trop")" ;;
      long) printf 't\000\000\000\260\000\000\000\000\000'; head -c 11534336 /dev/zero | tr '\000' x ;;
      error) printf 'e\000\000\000\001\000\000\000\000\000'; head -c 65536 /dev/zero | tr '\000' x ;;
      die) printf "$(frame t "texte de l'image 1")" ;;
    esac
  elif [ $first = yes ] && [ $how = die ] && [ $n -eq 2 ]; then
    kill -9 $$
  else
    printf "$(frame t "texte de l'image $n")"
  fi
done
)sh";
    return {"/bin/sh", "-c", script, "sh", starts, how};
}

}  // namespace tolvaranix::pdf_ocr::test
