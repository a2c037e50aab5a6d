// ZIP archives made in memory for the Word document tests, with entries
// stored, deflated or compressed with Zstandard (method 93).
#pragma once

#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tolvaranix::ingest::test {

// Method numbers as the ZIP format defines them; make_zip writes them into the headers unchanged.
inline constexpr int kStored = 0, kDeflate = 8, kZstd = 93;

struct ZipEntry {
    std::string name;
    std::string data;
    int method = kDeflate;
};

// zlib's deflate: raw with window_bits -15 (ZIP), gzip-wrapped with 31.
inline std::string zlib_deflate(const std::string& data, int window_bits) {
    // Zeroed so that zlib takes its default allocators.
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY);
    // deflateBound needs the initialised stream. A buffer of at least that size lets the single
    // Z_FINISH call below complete; a smaller one could leave the stream cut.
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Any method other than the two compressed ones returns the data as it is, so an entry with an
// unknown number carries plain bytes under that number.
inline std::string zip_compress(const std::string& data, int method) {
    if (method == kZstd) {
        std::string out(ZSTD_compressBound(data.size()), '\0');
        out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
        return out;
    }
    return method == kDeflate ? zlib_deflate(data, -15) : data;
}

// Local headers and data go straight to `out` while the central directory grows beside it and is
// appended last. Sizes and offsets are written in 32 bits and the entry count in 16, with no ZIP64
// form, so archives must stay small.
inline std::string make_zip(const std::vector<ZipEntry>& entries) {
    std::string out, central;
    // Little-endian whatever the host: 0x04034b50 in 4 bytes comes out as 50 4b 03 04.
    auto put = [](std::string& s, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    for (const auto& e : entries) {
        const std::string packed = zip_compress(e.data, e.method);
        // The checksum covers the data before compression, because ZIP readers check it after
        // unpacking.
        const auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
        // Taken before the local header is written, since the central record must point at that
        // header's first byte.
        const auto offset = static_cast<std::uint32_t>(out.size());
        const std::uint32_t needed = e.method == kZstd ? 63 : 20;
        // These 26 bytes have the same layout in the local header and in the central record.
        auto common = [&](std::string& s) {
            put(s, needed, 2);
            put(s, 0, 2);  // flags
            put(s, static_cast<std::uint32_t>(e.method), 2);
            put(s, 0, 2);       // time
            put(s, 0x21, 2);    // 1980-01-01
            put(s, crc, 4);
            put(s, static_cast<std::uint32_t>(packed.size()), 4);
            put(s, static_cast<std::uint32_t>(e.data.size()), 4);
            put(s, static_cast<std::uint32_t>(e.name.size()), 2);
            put(s, 0, 2);  // extra
        };
        put(out, 0x04034b50, 4);
        common(out);
        out += e.name + packed;
        put(central, 0x02014b50, 4);
        put(central, 20, 2);  // made by
        common(central);
        put(central, 0, 2);  // comment
        put(central, 0, 2);  // disk
        put(central, 0, 2);  // internal attributes
        put(central, 0, 4);  // external attributes
        put(central, offset, 4);
        central += e.name;
    }
    const auto central_at = static_cast<std::uint32_t>(out.size());
    out += central;
    put(out, 0x06054b50, 4);
    put(out, 0, 2);
    put(out, 0, 2);
    put(out, static_cast<std::uint32_t>(entries.size()), 2);
    put(out, static_cast<std::uint32_t>(entries.size()), 2);
    put(out, static_cast<std::uint32_t>(central.size()), 4);
    put(out, central_at, 4);
    put(out, 0, 2);
    return out;
}

// A minimal document.xml around the given body markup.
inline std::string document_xml(const std::string& body) {
    // The body goes in unescaped, so it must be well-formed markup using the w: prefix.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
           "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
           body + "</w:body></w:document>";
}

inline std::string docx(const std::string& body, int method = kDeflate) {
    return make_zip({{"[Content_Types].xml", "<Types/>", method}, {"word/document.xml", document_xml(body), method}});
}

}  // namespace tolvaranix::ingest::test
