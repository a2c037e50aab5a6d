#include "ollama/progress.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tolvaranix::ollama {
namespace {

TEST(FormatBytesFr, UnitsAndBounds) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 o"},           {512, "512 o"},          {1023, "1023 o"},         {1024, "1.0 Ko"},
        {1536, "1.5 Ko"},     {1048575, "1024.0 Ko"},  {1048576, "1.0 Mo"},      {4294967296ULL, "4.0 Go"},
        {5ULL << 40, "5120.0 Go"},
    };
    for (const auto& [n, text] : cases) EXPECT_EQ(format_bytes_fr(n), text) << n;
}

TEST(StripAnsi, ControlSequencesAndLoneEscapes) {
    EXPECT_EQ(strip_ansi_sequences("\x1b[2K\x1b[1G  45%  "), "45%");
    EXPECT_EQ(strip_ansi_sequences("a\x1bzb"), "azb");
    EXPECT_EQ(strip_ansi_sequences("tail\x1b[12"), "tail");
    EXPECT_EQ(strip_ansi_sequences("end\x1b"), "end");
    EXPECT_EQ(strip_ansi_sequences("\x1b[?25l\x1b[?25h"), "");
}

TEST(ParseSizeBytes, UnitsAndRefusals) {
    EXPECT_EQ(parse_size_bytes("12.0 mb"), 12582912u);
    EXPECT_EQ(parse_size_bytes(" 30 mo "), 31457280u);
    EXPECT_EQ(parse_size_bytes("1.5 b"), 1u);
    EXPECT_EQ(parse_size_bytes("2 go"), 2147483648ULL);
    EXPECT_EQ(parse_size_bytes("1e30 gb"), std::nullopt);  // "e" goes to the unit
    EXPECT_EQ(parse_size_bytes("99999999999999999999999 gb"), std::numeric_limits<std::uint64_t>::max());
    for (const char* bad : {"12", "1 tb", "mb", "1.2.3 mb", "12 MB"}) EXPECT_EQ(parse_size_bytes(bad), std::nullopt) << bad;
}

TEST(InstallerOutputLine, PercentSizesAndText) {
    struct Case {
        const char* line;
        std::optional<double> percent;
        const char* message;
        std::optional<std::uint64_t> done, total;
    };
    const Case cases[] = {
        {"\xe2\x96\x88\xe2\x96\x88\xe2\x96\x92 45%", 45.0, "Progression : 45 %", {}, {}},
        {"120%", 100.0, "Progression : 100 %", {}, {}},
        {"45.5%", 45.5, "Progression : 46 %", {}, {}},
        {"45 %", std::nullopt, "45 %", {}, {}},
        {"12.0 MB / 30.0 MB", 40.0, "12.0 Mo / 30.0 Mo · reste 18.0 Mo (40 %)", 12582912u, 31457280u},
        {"12 Mo / 0 Mo", std::nullopt, "12 Mo / 0 Mo", {}, {}},
        {"Downloading 12 MB / 30 MB", std::nullopt, "Downloading 12 MB / 30 MB", {}, {}},
        {"1 MB / 2 MB / 3 MB", std::nullopt, "1 MB / 2 MB / 3 MB", {}, {}},
        {"50%\r75%", 50.0, "Progression : 50 %", {}, {}},
    };
    for (const auto& c : cases) {
        auto p = translate_installer_output_line(kPhaseInstall, c.line);
        ASSERT_TRUE(p) << c.line;
        EXPECT_EQ(p->phase, "ollama_install");
        EXPECT_EQ(p->message, c.message) << c.line;
        EXPECT_EQ(p->percent, c.percent) << c.line;
        EXPECT_EQ(p->bytes_downloaded, c.done) << c.line;
        EXPECT_EQ(p->bytes_total, c.total) << c.line;
        EXPECT_EQ(p->current_model, std::nullopt);
    }
    EXPECT_EQ(translate_installer_output_line(kPhaseInstall, "\x1b[2K"), std::nullopt);
    EXPECT_EQ(translate_installer_output_line(kPhaseInstall, " \t "), std::nullopt);
}

TEST(PullProgressLine, Statuses) {
    struct Case {
        const char* line;
        const char* message;
        double percent;
        std::optional<std::uint64_t> done, total;
    };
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
    for (const char* dropped : {"pulling manifest", R"({"digest":"x"})", R"({"status":"downloading","completed":5})",
                                R"({"status":"success","status":"success"})", "[1,2]"})
        EXPECT_EQ(translate_pull_progress_line(dropped), std::nullopt) << dropped;
}

TEST(OllamaProgressRecord, KeyOrderNullsAndNonFinitePercent) {
    OllamaProgress p;
    p.phase = "model_pull";
    p.message = "m";
    p.percent = std::numeric_limits<double>::quiet_NaN();
    p.current_model = "llama3.2:3b";
    EXPECT_EQ(write_ollama_progress(p),
              R"({"phase":"model_pull","message":"m","percent":null,"bytesDownloaded":null,"bytesTotal":null,)"
              R"("currentModel":"llama3.2:3b","modelIndex":null,"modelCount":null})");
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
    EXPECT_EQ(order, (std::vector<std::string>{"ollama-progress", "cb:x", "cb:x"}));
}

}  // namespace
}  // namespace tolvaranix::ollama
