// The PC's hardware as the window sees it, and the model-size advice.
//
// WmiGpu is one row printed by the graphics-adapter query ("Name",
// "AdapterRAM", capitalised as the query prints them); classify_gpu turns a
// row into a GpuInfo or drops it (no name, only white space, or the basic
// display driver). HardwareInfo and QuantizationAdvice are the answers of
// "get_hardware_info" and "get_quantization_advice", written compact in
// their declared key order with empty optionals as null.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.hpp"
#include "base/result.hpp"

namespace tolvaranix::records {

struct WmiGpu {
    std::optional<std::string> name;
    std::optional<std::uint64_t> adapter_ram;
};

enum class GpuKind { integrated, discrete };

struct GpuInfo {
    std::string name;               // trimmed, never empty
    std::optional<double> vram_gb;  // GiB with one decimal
    GpuKind kind = GpuKind::discrete;
};

struct HardwareInfo {
    double total_ram_gb = 0.0;
    double available_ram_gb = 0.0;
    std::uint64_t cpu_cores = 0;
    std::vector<GpuInfo> gpus;
    bool has_discrete_gpu = false;
};

struct QuantizationAdvice {
    std::string quantization;  // "q8" or "q4"
    std::string ollama_tag;    // "q8_0" or "q4_K_M"
    double estimated_size_gb = 0.0;
    double estimated_ram_gb = 0.0;
    std::optional<double> disk_free_gb;
    std::string message;
    std::string reason;
};

constexpr auto json_enum(json::Tag<GpuKind>) {
    return json::variants<GpuKind>(
        {{GpuKind::integrated, "integrated"}, {GpuKind::discrete, "discrete"}});
}

inline auto json_record(json::Tag<WmiGpu>) {
    return json::record<WmiGpu>("WmiGpu", json::field("Name", &WmiGpu::name),
                                json::field("AdapterRAM", &WmiGpu::adapter_ram));
}

inline auto json_record(json::Tag<GpuInfo>) {
    return json::record<GpuInfo>("GpuInfo", json::field("name", &GpuInfo::name),
                                 json::field("vramGb", &GpuInfo::vram_gb),
                                 json::field("kind", &GpuInfo::kind));
}

inline auto json_record(json::Tag<HardwareInfo>) {
    return json::record<HardwareInfo>(
        "HardwareInfo", json::field("totalRamGb", &HardwareInfo::total_ram_gb),
        json::field("availableRamGb", &HardwareInfo::available_ram_gb),
        json::field("cpuCores", &HardwareInfo::cpu_cores), json::field("gpus", &HardwareInfo::gpus),
        json::field("hasDiscreteGpu", &HardwareInfo::has_discrete_gpu));
}

inline auto json_record(json::Tag<QuantizationAdvice>) {
    return json::record<QuantizationAdvice>(
        "QuantizationAdvice", json::field("quantization", &QuantizationAdvice::quantization),
        json::field("ollamaTag", &QuantizationAdvice::ollama_tag),
        json::field("estimatedSizeGb", &QuantizationAdvice::estimated_size_gb),
        json::field("estimatedRamGb", &QuantizationAdvice::estimated_ram_gb),
        json::field("diskFreeGb", &QuantizationAdvice::disk_free_gb),
        json::field("message", &QuantizationAdvice::message),
        json::field("reason", &QuantizationAdvice::reason));
}

// The query prints one object for a single adapter and an array for several.
Result<WmiGpu> read_wmi_gpu(std::string_view output);
Result<std::vector<WmiGpu>> read_wmi_gpu_list(std::string_view output);

// The adapter a row describes, or nothing when the row is dropped.
std::optional<GpuInfo> classify_gpu(const WmiGpu& row);
// The adapters of the rows that are not dropped, in row order.
std::vector<GpuInfo> collect_gpu_infos(const std::vector<WmiGpu>& rows);

}  // namespace tolvaranix::records
