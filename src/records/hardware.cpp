#include "records/hardware.hpp"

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
        info.kind = GpuKind::discrete;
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

std::string write_hardware_info(const HardwareInfo& info) { return json::write_record(info); }

std::string write_quantization_advice(const QuantizationAdvice& advice) {
    return json::write_record(advice);
}

}  // namespace tolvaranix::records
