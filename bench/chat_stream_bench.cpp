// Parsing throughput of streamed answers: an OpenAI-form body of many short
// delta lines, the same as Anthropic events, and one 1 MB data line, each fed
// in network pieces from 1 byte to 64 KiB. Bytes per second should not fall
// as the pieces shrink beyond the per-call cost, nor as a line grows: every
// byte is looked at once.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "providers/cloud_stream.hpp"

namespace {

using namespace tolvaranix;

std::string delta_line(const std::string& content) {
    return R"(data: {"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":")" + content +
           "\"}}]}\n\n";
}

const std::string& openai_body() {
    static const std::string body = [] {
        std::string b;
        while (b.size() < (1u << 20)) b += delta_line("mot é ");
        return b + "data: [DONE]\n\n";
    }();
    return body;
}

const std::string& anthropic_body() {
    static const std::string body = [] {
        std::string b;
        while (b.size() < (1u << 20))
            b += "event: content_block_delta\n"
                 R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"mot é "}})"
                 "\n\n";
        return b;
    }();
    return body;
}

const std::string& one_long_line() {
    static const std::string body = delta_line(std::string(1u << 20, 'a')) + "data: [DONE]\n\n";
    return body;
}

template <class Reader>
void feed_in_pieces(benchmark::State& state, const std::string& body) {
    const auto piece = static_cast<std::size_t>(state.range(0));
    // Nobody listens: a piece costs its lock, not a growing queue.
    auto [tx, rx] = providers::make_text_channel();
    rx.close();
    std::atomic<bool> cancel{false};
    for (auto _ : state) {
        Reader reader(tx, cancel);
        for (std::size_t at = 0; at < body.size(); at += piece)
            if (!reader.feed(std::string_view(body).substr(at, piece))) break;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_OpenAiDeltaLines(benchmark::State& s) { feed_in_pieces<providers::OpenAiStreamReader>(s, openai_body()); }
void BM_AnthropicEvents(benchmark::State& s) { feed_in_pieces<providers::AnthropicStreamReader>(s, anthropic_body()); }
void BM_OneMegabyteLine(benchmark::State& s) { feed_in_pieces<providers::OpenAiStreamReader>(s, one_long_line()); }

#define PIECES ->Arg(1)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_OpenAiDeltaLines) PIECES;
BENCHMARK(BM_AnthropicEvents) PIECES;
BENCHMARK(BM_OneMegabyteLine) PIECES;

}  // namespace
