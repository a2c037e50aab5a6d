// What the host and its document reader say to each other (header only: the
// host includes it without linking any of the reader's libraries).
//
// The reader is started as `<program> <mode> <host pid> [number]`. In every
// mode but the OCR one it reads one document on its input and writes one
// answer on its output, then ends: "t" and the mode's result, or "e", the
// error's kind as one byte and the error's text. The OCR mode serves images
// until its input closes: it writes "r" once its models are loaded, then
// answers each request (budget in ms, size, image bytes) with a reply
// ("t" or "e", the kind byte, size, text), and nothing more. Sizes and
// budgets are 64-bit little-endian numbers. The host takes no answer past
// its bound (a document's text, an error's few sentences): the reader that
// writes one, or bytes past an OCR reply, is ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tolvaranix::document_reader {

// Installed beside the host's program.
inline constexpr std::string_view program_name = "tolvaranix-document-reader";

inline constexpr std::string_view text_layer_mode = "text-layer";        // number: a page's content limit
inline constexpr std::string_view jpeg_images_mode = "jpeg-images";      // result: sized image frames
inline constexpr std::string_view page_contents_mode = "page-contents";  // number: the byte limit
inline constexpr std::string_view raw_contents_mode = "raw-contents";    // number: the byte limit
inline constexpr std::string_view ocr_mode = "ocr";

inline constexpr char ready_mark = 'r';
inline constexpr std::size_t number_bytes = 8;

inline void put_number(std::string& out, std::uint64_t n) {
    for (std::size_t i = 0; i < number_bytes; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
}

inline std::uint64_t get_number(std::string_view in, std::size_t at) {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < number_bytes; ++i)
        n |= std::uint64_t(static_cast<unsigned char>(in[at + i])) << (8 * i);
    return n;
}

// An error as it crosses the process boundary: its kind goes with its text.
inline std::string error_answer(const Error& error) {
    std::string out = "e";
    out.push_back(static_cast<char>(error.kind()));
    out += error.text();
    return out;
}

inline constexpr std::string_view reader_fault_text =
    "Le lecteur de documents a donné une réponse incompréhensible.";

// An error's text is a sentence or two: a longer one is no error the reader
// means, and is never kept with a document.
inline constexpr std::size_t max_error_bytes = 4096;

// An answer as the reader wrote it: "t" and the result, or "e", a kind the
// host knows and a text of at most max_error_bytes. Anything else (another
// first byte, an unknown kind, an error with no text or a text too long) is
// the reader's own fault, never data: a protocol fault.
inline Result<std::string> read_answer(std::string_view answer) {
    if (!answer.empty() && answer.front() == 't') return std::string(answer.substr(1));
    if (answer.size() > 2 && answer.size() <= 2 + max_error_bytes && answer.front() == 'e' &&
        static_cast<unsigned char>(answer[1]) <= static_cast<unsigned char>(last_error_kind))
        return std::unexpected(
            Error(static_cast<ErrorKind>(static_cast<unsigned char>(answer[1])), std::string(answer.substr(2))));
    return fail(ErrorKind::protocol_fault, std::string(reader_fault_text));
}

// Frames of the images mode: each image's size, then its bytes.
inline std::string image_frames(const std::vector<std::string>& images) {
    std::string out;
    for (const auto& image : images) {
        put_number(out, image.size());
        out += image;
    }
    return out;
}

inline std::optional<std::vector<std::string>> images_of_frames(std::string_view frames) {
    std::vector<std::string> images;
    std::size_t at = 0;
    while (at < frames.size()) {
        if (frames.size() - at < number_bytes) return std::nullopt;
        const std::uint64_t size = get_number(frames, at);
        at += number_bytes;
        if (size > frames.size() - at) return std::nullopt;
        images.emplace_back(frames.substr(at, size));
        at += size;
    }
    return images;
}

}  // namespace tolvaranix::document_reader
