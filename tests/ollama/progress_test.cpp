/*
 * Checks the path of a progress report: a pull status line becomes a French message with a
 * percentage, the record becomes JSON, and the report goes to the window and then to a callback.
 * Byte counts in the messages use the French size format tested first.
 */
#include "ollama/progress.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tolvaranix::ollama {
namespace {

// Units step by 1024. The unit is chosen before rounding, so 1048575 bytes, just under 1024 Ko,
// prints as "1024.0 Ko" and not as "1.0 Mo". Go is the largest unit: 5 shifted by 40 bits gives
// 5120 Go.
TEST(FormatBytesFr, UnitsAndBounds) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 o"},           {512, "512 o"},          {1023, "1023 o"},         {1024, "1.0 Ko"},
        {1536, "1.5 Ko"},     {1048575, "1024.0 Ko"},  {1048576, "1.0 Mo"},      {4294967296ULL, "4.0 Go"},
        {5ULL << 40, "5120.0 Go"},
    };
    for (const auto& [n, text] : cases) EXPECT_EQ(format_bytes_fr(n), text) << n;
}

TEST(PullProgressLine, Statuses) {
    struct Case {
        const char* line;
        const char* message;
        double percent;
        std::optional<std::uint64_t> done, total;
    };
    // A missing "completed" counts as 0, and a total of 0 gives 0 percent instead of a division by
    // zero. An unknown status passes through as its own message.
    const Case cases[] = {
        {R"({"status":"pulling manifest"})", "Récupération du manifeste…", 0, {}, {}},
        {R"({"status":"downloading","total":100,"completed":50})", "Téléchargement : 50 o / 100 o (50 %)", 50, 50u, 100u},
        {R"({"status":"downloading digest","total":0})", "Téléchargement : 0 o / 0 o (0 %)", 0, 0u, 0u},
        {R"({"status":"downloading","total":2048})", "Téléchargement : 0 o / 2.0 Ko (0 %)", 0, 0u, 2048u},
        {R"({"status":"verifying sha256 digest"})", "Vérification de l'intégrité…", 95, {}, {}},
        {R"({"status":"writing manifest"})", "Écriture du manifeste…", 98, {}, {}},
        {R"({"status":"success"})", "Modèle prêt !", 100, {}, {}},
        {R"({"status":"pulling abc","digest":"sha256:1"})", "pulling abc", 0, {}, {}},
        {R"({"status":""})", "", 0, {}, {}},
    };
    for (const auto& c : cases) {
        auto u = translate_pull_progress_line(c.line);
        ASSERT_TRUE(u) << c.line;
        EXPECT_EQ(u->message, c.message) << c.line;
        EXPECT_DOUBLE_EQ(u->percent, c.percent) << c.line;
        EXPECT_EQ(u->bytes_downloaded, c.done) << c.line;
        EXPECT_EQ(u->bytes_total, c.total) << c.line;
    }
    // No update comes from text that is not JSON, a missing status, a download without a total, a
    // repeated key or a value that is not an object.
    for (const char* dropped : {"pulling manifest", R"({"digest":"x"})", R"({"status":"downloading","completed":5})",
                                R"({"status":"success","status":"success"})", "[1,2]"})
        EXPECT_EQ(translate_pull_progress_line(dropped), std::nullopt) << dropped;
}

TEST(OllamaProgressRecord, KeyOrderNullsAndNonFinitePercent) {
    OllamaProgress p;
    p.phase = "model_pull";
    p.message = "m";
    // JSON has no form for NaN, so it must be written as null. Comparing the whole text also fixes
    // the key order.
    p.percent = std::numeric_limits<double>::quiet_NaN();
    p.current_model = "llama3.2:3b";
    EXPECT_EQ(write_ollama_progress(p),
              R"({"phase":"model_pull","message":"m","percent":null,"bytesDownloaded":null,"bytesTotal":null,)"
              R"("currentModel":"llama3.2:3b","modelIndex":null,"modelCount":null})");
    // A whole percentage keeps its decimal, so 40 is written as 40.0.
    p.percent = 40.0;
    p.bytes_downloaded = 5;
    EXPECT_NE(write_ollama_progress(p).find(R"("percent":40.0,"bytesDownloaded":5,)"), std::string::npos);
}

TEST(ReportProgress, EventBeforeCallbackAndNoWindowStillCallsBack) {
    std::vector<std::string> order;
    WindowEvents app = [&](std::string_view event, std::string) { order.push_back(std::string(event)); };
    auto cb = std::make_shared<const std::function<void(OllamaProgress)>>(
        [&](OllamaProgress p) { order.push_back("cb:" + p.message); });
    OllamaProgress p;
    p.message = "x";
    report_ollama_progress(app, p, cb);
    report_ollama_progress({}, p, cb);
    // The first report gives the window event and then the callback. The second has no window and
    // adds only the callback.
    EXPECT_EQ(order, (std::vector<std::string>{"ollama-progress", "cb:x", "cb:x"}));
}

}  // namespace
}  // namespace tolvaranix::ollama
