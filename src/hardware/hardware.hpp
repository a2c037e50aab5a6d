// What the PC offers: memory, processors and graphics adapters, and the
// quantization advice for a model tag.
//
// Linux sources: /proc/meminfo, the online processors, and the PCI graphics
// adapters under /sys/class/drm (named by lspci, sized by amdgpu's VRAM file
// or nvidia-smi). Intel's and AMD's adapters are told integrated or
// dedicated by their place on the PCI bus (their device folder's path), so
// a chip newer than lspci's list of names is classed all the same; the
// others by their name. The roots and the commands are injectable for tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "records/hardware.hpp"

namespace tolvaranix::hardware {

struct Sources {
    std::filesystem::path meminfo = "/proc/meminfo";
    std::filesystem::path drm = "/sys/class/drm";
    std::function<std::uint64_t()> cpu_cores;  // none: the online processors
    // Runs a command line (program first) and answers its standard output;
    // an error when it cannot run or fails. None: the process layer, 10 s limit.
    std::function<Result<std::string>(const std::vector<std::string>&)> run;
};

struct Memory {
    double total_gb = 0.0;      // one decimal
    double available_gb = 0.0;  // one decimal
};

Memory probe_memory(const Sources& sources = {});
records::HardwareInfo detect_hardware(const Sources& sources = {});

records::QuantizationAdvice advise_quantization(std::string_view model, std::optional<double> disk_free_gb,
                                                double total_ram_gb);

}  // namespace tolvaranix::hardware
