#include "hardware/hardware.hpp"

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tolvaranix::hardware {
namespace {

namespace fs = std::filesystem;
using records::GpuKind;

class HardwareTest : public ::testing::Test {
protected:
    void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    // A PCI adapter at cardN with its device folder.
    fs::path card(int n, const std::string& slot, const std::string& vendor, const std::string& device) {
        const fs::path d = tmp.path() / "drm" / ("card" + std::to_string(n)) / "device";
        write(d / "vendor", vendor + "\n");
        write(d / "device", device + "\n");
        write(d / "uevent", "DRIVER=x\nPCI_SLOT_NAME=" + slot + "\n");
        return d;
    }
    Sources sources() {
        write(tmp.path() / "meminfo", "MemTotal:       16314064 kB\nMemFree: 1 kB\nMemAvailable:    8157032 kB\n");
        Sources s;
        s.meminfo = tmp.path() / "meminfo";
        s.drm = tmp.path() / "drm";
        s.cpu_cores = [] { return 8; };
        s.run = [this](const std::vector<std::string>& argv) -> Result<std::string> {
            commands.push_back(argv);
            if (auto it = outputs.find(argv[0] + (argv.size() > 3 ? " " + argv[3] : "")); it != outputs.end())
                return it->second;
            return fail("introuvable");
        };
        return s;
    }
    testing::TempDir tmp;
    std::map<std::string, std::string> outputs;
    std::vector<std::vector<std::string>> commands;
};

TEST_F(HardwareTest, NoDrmGivesMemoryAndNoGpu) {
    const auto info = detect_hardware(sources());
    EXPECT_DOUBLE_EQ(info.total_ram_gb, 15.6);
    EXPECT_DOUBLE_EQ(info.available_ram_gb, 7.8);
    EXPECT_EQ(info.cpu_cores, 8u);
    EXPECT_TRUE(info.gpus.empty());
    EXPECT_FALSE(info.has_discrete_gpu);
}

TEST_F(HardwareTest, IntegratedIntelNamedByLspciOrIds) {
    card(0, "0000:00:02.0", "0x8086", "0x3e92");
    fs::create_directories(tmp.path() / "drm" / "card0-HDMI-A-1");  // a connector, skipped
    outputs["lspci 0000:00:02.0"] =
        "00:02.0 \"VGA compatible controller\" \"Intel Corporation\" \"UHD Graphics 630\" -r02 \"Dell\" \"Device 0869\"\n";
    auto info = detect_hardware(sources());
    ASSERT_EQ(info.gpus.size(), 1u);
    EXPECT_EQ(info.gpus[0].name, "Intel Corporation UHD Graphics 630");
    EXPECT_EQ(info.gpus[0].kind, GpuKind::integrated);
    EXPECT_FALSE(info.gpus[0].vram_gb);
    EXPECT_FALSE(info.has_discrete_gpu);

    outputs.clear();  // no lspci: the ids still name an Intel adapter
    info = detect_hardware(sources());
    ASSERT_EQ(info.gpus.size(), 1u);
    EXPECT_EQ(info.gpus[0].name, "Intel Corporation [8086:3e92]");
    EXPECT_EQ(info.gpus[0].kind, GpuKind::integrated);
}

TEST_F(HardwareTest, DiscreteAdaptersWithMemoryInIndexOrder) {
    card(10, "0000:01:00.0", "0x10de", "0x2504");
    const auto amd = card(2, "0000:03:00.0", "0x1002", "0x73bf");
    write(amd / "mem_info_vram_total", "17163091968\n");
    outputs["nvidia-smi"] = "00000000:01:00.0, NVIDIA GeForce RTX 3060, 12288\n";
    const auto info = detect_hardware(sources());
    ASSERT_EQ(info.gpus.size(), 2u);
    EXPECT_EQ(info.gpus[0].name, "Advanced Micro Devices, Inc. [AMD/ATI] [1002:73bf]");
    EXPECT_EQ(info.gpus[0].vram_gb, 16.0);
    EXPECT_EQ(info.gpus[1].name, "NVIDIA Corporation [10de:2504]");
    EXPECT_EQ(info.gpus[1].vram_gb, 12.0);
    EXPECT_EQ(info.gpus[1].kind, GpuKind::discrete);
    EXPECT_TRUE(info.has_discrete_gpu);
    EXPECT_EQ(json::write_record(info).find("\"vramGb\":16.0") != std::string::npos, true)
        << json::write_record(info);
}

TEST(QuantizationAdvice, Table) {
    struct Case {
        const char* model;
        std::optional<double> disk;
        double ram;
        const char* tag;
        double size;
        double mem;
        std::string reason;
        std::string message;
    };
    const Case cases[] = {
        {"llama3.2:3b", std::nullopt, 16, "q8_0", 3.3, 5.4,
         "16 Go RAM et espace disque suffisant pour une meilleure fidélité",
         "Recommandation : q8_0 (~3.3 Go, ~5 Go RAM). espace disque non mesuré."},
        {"llama3.2:3b", std::nullopt, 8, "q4_K_M", 1.7, 3.0, "8 Go RAM — privilégier un modèle compact", ""},
        {"mixtral:8x7b", std::nullopt, 64, "q4_K_M", 30.8, 56.0, "Modèle ~56B — Q8 nécessiterait ~101 Go RAM", ""},
        {"gpt-oss:20b", 500.0, 64, "q4_K_M", 11.0, 20.0, "64 Go RAM — privilégier un modèle compact",
         "Recommandation : q4_K_M (~11.0 Go, ~20 Go RAM). 500.0 Go libres sur le disque des modèles."},
        {"llama3.2:3b", 1.0, 32, "q4_K_M", 1.7, 3.0, "Espace disque limité (1.0 Go libres) — Q4 minimise la taille",
         "Recommandation : q4_K_M (~1.7 Go, ~3 Go RAM). 1.0 Go libres sur le disque des modèles."},
        {"qwen2.5:0.5b", std::nullopt, 8, "q4_K_M", 0.3, 0.5, "", ""},
        {"llava", std::nullopt, 8, "q4_K_M", 0.6, 1.0, "", ""},
        {"llama3:latest", std::nullopt, 8, "q4_K_M", 0.6, 1.0, "", ""},
        {"llama3:Q4_K_M", std::nullopt, 8, "q4_K_M", 0.6, 1.0, "", ""},
        {"hf.co/x:y:7B", std::nullopt, 8, "q4_K_M", 3.9, 7.0, "", ""},
        {"odd:abcb", std::nullopt, 8, "q4_K_M", 0.6, 1.0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        const auto a = advise_quantization(c.model, c.disk, c.ram);
        EXPECT_EQ(a.ollama_tag, c.tag);
        EXPECT_EQ(a.quantization, std::string(c.tag).substr(0, 2));
        EXPECT_DOUBLE_EQ(a.estimated_size_gb, c.size);
        EXPECT_DOUBLE_EQ(a.estimated_ram_gb, c.mem);
        EXPECT_EQ(a.disk_free_gb, c.disk);
        if (!c.reason.empty()) { EXPECT_EQ(a.reason, c.reason); }
        if (!c.message.empty()) { EXPECT_EQ(a.message, c.message); }
    }
}

}  // namespace
}  // namespace tolvaranix::hardware
