#include "records/hardware.hpp"

#include <algorithm>
#include <limits>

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

// AMD names the graphics of its processors without a model: "AMD Radeon(TM)
// Graphics", and "Radeon(TM) Vega 8 Graphics" on older ones. Every card has a
// model between "Radeon" and "Graphics" ("Radeon RX 7600"), or no "Graphics".
bool is_amd_integrated_name(std::string_view lower) {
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
    if (words == "radeon graphics" || words.ends_with(" radeon graphics")) return true;
    const std::size_t vega = words.rfind("radeon vega ");
    if (vega == std::string::npos || (vega != 0 && words[vega - 1] != ' ') || !words.ends_with(" graphics"))
        return false;
    const std::string_view number =
        std::string_view(words).substr(vega + 12, words.size() - 9 - (vega + 12));
    return !number.empty() && number.size() <= 2 &&
           std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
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
