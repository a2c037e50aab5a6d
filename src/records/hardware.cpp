#include "records/hardware.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "base/json/floats.hpp"
#include "base/unicode.hpp"

namespace tolvaranix::records {
namespace {

// The adapter Windows shows when no real driver is loaded; it is no GPU.
constexpr std::string_view basic_display_driver = "Microsoft Basic Display Driver";

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ascii_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// 0 means "not reported" and all 64 bits set is the query's "unknown".
std::optional<double> vram_of(const std::optional<std::uint64_t>& bytes) {
    if (!bytes || *bytes == 0 || *bytes == std::numeric_limits<std::uint64_t>::max())
        return std::nullopt;
    return json::gib_one_decimal(*bytes);
}

// The graphics of AMD's processors, as the PCI name list (what lspci prints
// after "Advanced Micro Devices, Inc. [AMD/ATI]") names their chips. No card
// of AMD's bears one of these names.
constexpr std::string_view amd_apu_chips[] = {
    "barcelo", "beema",  "carrizo", "cezanne",    "godavari", "kabini",   "kaveri",  "lucienne",
    "mendocino", "mullins", "phoenix", "phoenix1", "phoenix2", "picasso", "raphael", "raven",
    "rembrandt", "renoir", "richland", "stoney",   "sumo",     "supersumo", "trinity", "vangogh",
    "wani",      "wrestler"};

constexpr std::string_view lspci_amd_vendor = "advanced micro devices, inc. [amd/ati] ";

bool is_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "680m", "760m", "880m": the graphics of AMD's mobile processors are numbered
// in hundreds ending in 0 and "m"; mobile cards have four digits ("6800m").
bool is_apu_graphics_number(std::string_view token) {
    return token.size() == 4 && token[3] == 'm' && (token[0] >= '6' && token[0] <= '8') && is_digits(token.substr(1, 1)) &&
           token[2] == '0';
}

// "r7", "r5e", "r4/r5" (split on "/"): the Radeon R series of AMD's older
// processors, named "Radeon R7 Graphics" and the like.
bool is_r_series(std::string_view token) {
    if (token.size() < 2 || token[0] != 'r' || !is_digits(token.substr(1, 1))) return false;
    return token.size() == 2 || (token.size() == 3 && token[2] == 'e');
}

// The name in lower-case words: "(tm)" and "(r)" dropped, runs of blanks one space.
std::string plain_words(std::string_view lower) {
    std::string words;
    for (std::size_t i = 0; i < lower.size();) {
        if (lower.substr(i).starts_with("(tm)") || lower.substr(i).starts_with("(r)")) {
            i = lower.find(')', i) + 1;
            continue;
        }
        const char c = lower[i++];
        if (c == ' ' || c == '\t') {
            if (!words.empty() && words.back() != ' ') words.push_back(' ');
        } else {
            words.push_back(c);
        }
    }
    while (!words.empty() && words.back() == ' ') words.pop_back();
    return words;
}

// Letters and digits only: "rembrandt [radeon 680m]" gives "rembrandt",
// "radeon", "680m".
std::vector<std::string_view> tokens_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
        while (i < text.size() && !alnum(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && alnum(text[i])) ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

// AMD names the graphics of its processors without a card's model: "AMD
// Radeon(TM) Graphics", "Radeon(TM) Vega 8 Graphics", "Radeon R7 Graphics",
// "AMD Radeon 780M Graphics", "AMD Radeon(TM) 760M"; lspci names them by the
// processor's chip ("Phoenix1", "Rembrandt [Radeon 680M]"). Every card has a
// model between "Radeon" and "Graphics" ("Radeon RX 7600", "Radeon Pro
// W7900 Graphics"), or no "Graphics", and a chip of its own ("Navi 33").
bool is_amd_integrated_name(std::string_view lower) {
    const std::string words = plain_words(lower);
    if (words.starts_with(lspci_amd_vendor)) {
        const auto chip = tokens_of(std::string_view(words).substr(lspci_amd_vendor.size()));
        if (!chip.empty() && std::find(std::begin(amd_apu_chips), std::end(amd_apu_chips), chip.front()) !=
                                 std::end(amd_apu_chips))
            return true;
    }
    const auto tokens = tokens_of(words);
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i)
        if (tokens[i] == "radeon" && is_apu_graphics_number(tokens[i + 1])) return true;

    if (words == "radeon graphics" || words.ends_with(" radeon graphics")) return true;
    if (!words.ends_with(" graphics")) return false;
    // What stands between the last "radeon" and "graphics".
    const auto radeon = std::find(tokens.rbegin(), tokens.rend(), std::string_view("radeon"));
    if (radeon == tokens.rend()) return false;
    const std::vector<std::string_view> model(radeon.base(), tokens.end() - 1);
    if (model.size() == 2 && model[0] == "vega") return model[1].size() <= 2 && is_digits(model[1]);
    return !model.empty() && std::all_of(model.begin(), model.end(), is_r_series);
}

}  // namespace

Result<WmiGpu> read_wmi_gpu(std::string_view output) { return json::read_record<WmiGpu>(output); }

Result<std::vector<WmiGpu>> read_wmi_gpu_list(std::string_view output) {
    return json::read_record<std::vector<WmiGpu>>(output);
}

std::optional<GpuInfo> classify_gpu(const WmiGpu& row) {
    if (!row.name || row.name->empty()) return std::nullopt;
    const std::string_view trimmed = base::trim_ws(*row.name);
    if (trimmed.empty() || equals_ascii_ignore_case(trimmed, basic_display_driver))
        return std::nullopt;

    GpuInfo info;
    info.name = std::string(trimmed);
    info.vram_gb = vram_of(row.adapter_ram);
    const std::string lower = base::to_lower_full(trimmed);
    if (lower.find("intel") != std::string::npos) {
        // Intel's Arc cards are the discrete ones.
        info.kind =
            lower.find("arc") != std::string::npos ? GpuKind::discrete : GpuKind::integrated;
    } else {
        info.kind = is_amd_integrated_name(lower) ? GpuKind::integrated : GpuKind::discrete;
    }
    return info;
}

std::vector<GpuInfo> collect_gpu_infos(const std::vector<WmiGpu>& rows) {
    std::vector<GpuInfo> out;
    for (const auto& row : rows) {
        if (auto info = classify_gpu(row)) out.push_back(std::move(*info));
    }
    return out;
}

}  // namespace tolvaranix::records
