/*
 * Checks detect_hardware and advise_quantization without touching the real machine. The fixture
 * lays out a small copy of the system's files in a temporary folder and hands the detector a
 * Sources whose paths point there and whose command runner answers from a map. A test writes
 * adapter folders, fills outputs with the text a command would print, calls
 * detect_hardware(sources()) and compares the record it gets back. Tests that loop over a table
 * must clear the folders and outputs between rows, since both live as long as the fixture. The
 * quantization test needs no fixture, as the advice depends only on its three arguments.
 */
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
    // Makes missing parent folders and replaces an existing file. The stream is a temporary that
    // closes at the end of its statement, so the text is on disk before the detector reads it.
    void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    // A PCI adapter at cardN with its device folder.
    fs::path card(int n, const std::string& slot, const std::string& vendor, const std::string& device) {
        // Here device is a real folder directly below cardN, so its path shows no bridges. Tests
        // that depend on the place on the bus build a separate tree and link to it.
        const fs::path d = tmp.path() / "drm" / ("card" + std::to_string(n)) / "device";
        write(d / "vendor", vendor + "\n");
        write(d / "device", device + "\n");
        write(d / "uevent", "DRIVER=x\nPCI_SLOT_NAME=" + slot + "\n");
        return d;
    }
    // Writes meminfo anew on each call but never makes the drm folder, so a test that adds no card
    // runs with that path missing. The runner captures this and reads outputs when it is called,
    // so the result must not outlive the fixture.
    Sources sources() {
        write(tmp.path() / "meminfo", "MemTotal:       16314064 kB\nMemFree: 1 kB\nMemAvailable:    8157032 kB\n");
        Sources s;
        s.meminfo = tmp.path() / "meminfo";
        s.drm = tmp.path() / "drm";
        s.cpu_cores = [] { return 8; };
        s.run = [this](const std::vector<std::string>& argv) -> Result<std::string> {
            commands.push_back(argv);
            // The key is the program name, plus the fourth element of argv when there is one. An
            // lspci call carries its slot there and is found as "lspci 0000:00:02.0", while a
            // command of three elements or fewer is found by its name alone. Changing the position
            // of the slot in the real command breaks these lookups. A key that is not found acts
            // as a command that failed.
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
    // The kB figures are divided by 1024 twice and rounded to one decimal: 16314064 kB gives
    // 15.558, so 15.6, and 8157032 kB gives 7.779, so 7.8.
    EXPECT_DOUBLE_EQ(info.total_ram_gb, 15.6);
    EXPECT_DOUBLE_EQ(info.available_ram_gb, 7.8);
    EXPECT_EQ(info.cpu_cores, 8u);
    EXPECT_TRUE(info.gpus.empty());
    EXPECT_FALSE(info.has_discrete_gpu);
}

TEST_F(HardwareTest, IntegratedIntelNamedByLspciOrIds) {
    card(0, "0000:00:02.0", "0x8086", "0x3e92");
    fs::create_directories(tmp.path() / "drm" / "card0-HDMI-A-1");  // a connector, skipped
    // The expected name joins the second and third quoted fields, vendor and device. The class
    // before them and the revision and subsystem after them must not leak into it.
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
    // Made in the order 10, 2 on purpose: sorted as text, card10 would come before card2, so the
    // checks below hold only if the index is compared as a number.
    card(10, "0000:01:00.0", "0x10de", "0x2504");
    const auto amd = card(2, "0000:03:00.0", "0x1002", "0x73bf");
    // The file counts bytes. 17163091968 is 16 MiB short of 16 GiB, about 15.98, which must be
    // reported as 16.0.
    write(amd / "mem_info_vram_total", "17163091968\n");
    // nvidia-smi writes the PCI domain with eight digits where the slot name has four, so the two
    // must be matched despite the different lengths. The memory is in MiB: 12288 / 1024 = 12.0.
    // The product name in this line is not used, as the name expected below comes from the ids.
    outputs["nvidia-smi"] = "00000000:01:00.0, NVIDIA GeForce RTX 3060, 12288\n";
    const auto info = detect_hardware(sources());
    ASSERT_EQ(info.gpus.size(), 2u);
    EXPECT_EQ(info.gpus[0].name, "Advanced Micro Devices, Inc. [AMD/ATI] [1002:73bf]");
    EXPECT_EQ(info.gpus[0].vram_gb, 16.0);
    EXPECT_EQ(info.gpus[1].name, "NVIDIA Corporation [10de:2504]");
    EXPECT_EQ(info.gpus[1].vram_gb, 12.0);
    EXPECT_EQ(info.gpus[1].kind, GpuKind::discrete);
    EXPECT_TRUE(info.has_discrete_gpu);
    // A whole number of gigabytes must keep its decimal in the JSON, 16.0 and not 16.
    EXPECT_EQ(json::write_record(info).find("\"vramGb\":16.0") != std::string::npos, true)
        << json::write_record(info);
}

// Graphics adapters as a PC shows them: the device folder in the PCI tree
// (below the bridge it hangs from, or on the root bus), and what lspci -mm
// says of its slot: Debian 12's names (pciutils 3.9.0, pci.ids 2023.04),
// "Device xxxx" for a chip newer than that list, and the names newer lists
// give. Intel's and AMD's kinds come from the place, never from the name.
TEST_F(HardwareTest, GraphicsAdaptersAreClassedByTheirPlaceOnTheBus) {
    struct Case {
        const char* slot;
        const char* bridges;  // the bridges above the adapter, from the root bus down; empty: on the root bus
        const char* ids;     // vendor:device
        const char* lspci;   // the class, vendor and device fields lspci -mm prints
        GpuKind kind;
        std::uint64_t vram = 0;  // amdgpu's mem_info_vram_total; 0: none
    };
    const std::string vga = "\"VGA compatible controller\" ";
    const std::string intel = vga + "\"Intel Corporation\" ", amd = vga + "\"Advanced Micro Devices, Inc. [AMD/ATI]\" ";
    const std::uint64_t gib = 1ull << 30;
    // Neither the name nor the memory size can settle the kind in these rows: "Arc" appears on
    // both sides, and an integrated adapter has 96 GiB where a discrete card has 2 GiB. Chips
    // listed twice, once as "Device xxxx" and once by name, must be classed alike.
    const std::vector<Case> cases = {
        // Intel's processor graphics, always at 00:02.0.
        {"00:02.0", "", "8086:3e92", "CoffeeLake-S GT2 [UHD Graphics 630]", GpuKind::integrated},
        {"00:02.0", "", "8086:9a49", "TigerLake-LP GT2 [Iris Xe Graphics]", GpuKind::integrated},
        {"00:02.0", "", "8086:46a6", "Alder Lake-P Integrated Graphics Controller", GpuKind::integrated},
        {"00:02.0", "", "8086:7d55", "Device 7d55", GpuKind::integrated},
        {"00:02.0", "", "8086:7d55", "Meteor Lake-P [Intel Arc Graphics]", GpuKind::integrated},
        {"00:02.0", "", "8086:64a0", "Device 64a0", GpuKind::integrated},
        {"00:02.0", "", "8086:64a0", "Lunar Lake [Intel Arc Graphics 130V / 140V]", GpuKind::integrated},
        // Intel's cards, below a port: the laptop's DG1 and the Arc cards.
        {"01:00.0", "00:01.0", "8086:4905", "DG1 [Iris Xe MAX Graphics]", GpuKind::discrete},
        {"03:00.0", "00:01.0/01:00.0/02:01.0", "8086:56a0", "DG2 [Arc A770]", GpuKind::discrete},
        {"03:00.0", "00:01.0/01:00.0/02:01.0", "8086:56a5", "DG2 [Arc A380]", GpuKind::discrete},
        {"03:00.0", "00:01.0/01:00.0/02:01.0", "8086:e20b", "Device e20b", GpuKind::discrete},
        {"03:00.0", "00:01.0/01:00.0/02:01.0", "8086:e20b", "Battlemage G21 [Arc B580]", GpuKind::discrete},
        // AMD's processor graphics, below the internal bridge 00:08.1, with
        // the memory set aside for it, or on the root bus for older ones.
        {"c1:00.0", "00:08.1", "1002:15bf", "Phoenix1", GpuKind::integrated, 512ull << 20},
        {"33:00.0", "00:08.1", "1002:1681", "Rembrandt [Radeon 680M]", GpuKind::integrated, 2 * gib},
        {"05:00.0", "00:08.1", "1002:1636", "Renoir", GpuKind::integrated, 512ull << 20},
        {"10:00.0", "00:08.1", "1002:164e", "Raphael", GpuKind::integrated, 512ull << 20},
        {"0e:00.0", "00:08.1", "1002:13c0", "Device 13c0", GpuKind::integrated, 512ull << 20},
        {"0e:00.0", "00:08.1", "1002:13c0", "Granite Ridge [Radeon Graphics]", GpuKind::integrated, 512ull << 20},
        {"c4:00.0", "00:08.1", "1002:1900", "Device 1900", GpuKind::integrated, gib},
        {"c4:00.0", "00:08.1", "1002:1900", "Phoenix3", GpuKind::integrated, gib},
        {"c4:00.0", "00:08.1", "1002:150e", "Device 150e", GpuKind::integrated, 4 * gib},
        {"c4:00.0", "00:08.1", "1002:150e", "Strix [Radeon 880M / 890M]", GpuKind::integrated, 4 * gib},
        {"c5:00.0", "00:08.1", "1002:1586", "Device 1586", GpuKind::integrated, 96 * gib},
        {"c5:00.0", "00:08.1", "1002:1586",
         "Strix Halo [Radeon Graphics / Radeon 8050S Graphics / Radeon 8060S Graphics]", GpuKind::integrated,
         96 * gib},
        {"00:01.0", "", "1002:130f", "Kaveri [Radeon R7 Graphics]", GpuKind::integrated, gib},
        // AMD's cards: behind the switch they carry, or below a port of the
        // root bus that is not the internal bridge.
        {"03:00.0", "00:01.1/01:00.0/02:00.0", "1002:744c", "Navi 31 [Radeon RX 7900 XT/7900 XTX]",
         GpuKind::discrete, 24 * gib},
        {"03:00.0", "00:01.1/01:00.0/02:00.0", "1002:7480", "Navi 33 [Radeon RX 7700S/7600S]", GpuKind::discrete,
         8 * gib},
        {"03:00.0", "00:01.1/01:00.0/02:00.0", "1002:7550", "Device 7550", GpuKind::discrete, 16 * gib},
        {"0a:00.0", "00:03.1", "1002:67df", "Ellesmere [Radeon RX 470/480/570/570X/580/580X/590]", GpuKind::discrete,
         2 * gib},
        // A card given to a virtual machine, on its root bus (QEMU's i440fx, q35).
        {"00:05.0", "", "1002:744c", "Navi 31 [Radeon RX 7900 XT/7900 XTX]", GpuKind::discrete, 24 * gib},
        {"00:10.0", "", "1002:73bf", "Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]", GpuKind::discrete, 16 * gib},
        // Another maker's card: its name decides.
        {"01:00.0", "00:01.0", "10de:2504", "GA106 [GeForce RTX 3060 Lite Hash Rate]", GpuKind::discrete},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ids) + " " + c.lspci);
        // Each row needs an empty tree: create_symlink throws if the link is already there, and a
        // memory file left from an earlier row could be read as the next adapter's. remove_all
        // deletes the link itself and does not follow it, so the device folders are removed
        // separately.
        fs::remove_all(tmp.path() / "drm");
        fs::remove_all(tmp.path() / "devices");
        outputs.clear();
        const std::string slot = std::string("0000:") + c.slot, ids = c.ids;
        fs::path folder = tmp.path() / "devices" / "pci0000:00";
        // Turns the bridge list into nested folders: "00:01.0/01:00.0/02:01.0" becomes
        // 0000:00:01.0, then 0000:01:00.0, then 0000:02:01.0, with the adapter's slot added below.
        // An empty list skips the loop and leaves the adapter directly on the root bus.
        for (std::string_view rest = c.bridges; !rest.empty();) {
            const auto slash = rest.find('/');
            folder /= "0000:" + std::string(rest.substr(0, slash));
            // The last bridge has no slash after it and must end the loop with an empty view. npos
            // + 1 wraps to 0, so taking the substring there would return the same text for ever.
            rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        }
        folder /= slot;
        write(folder / "vendor", "0x" + ids.substr(0, 4) + "\n");
        write(folder / "device", "0x" + ids.substr(5) + "\n");
        write(folder / "uevent", "DRIVER=x\nPCI_SLOT_NAME=" + slot + "\n");
        if (c.vram) write(folder / "mem_info_vram_total", std::to_string(c.vram) + "\n");
        fs::create_directories(tmp.path() / "drm" / "card1");
        // The link stands in for the one in sysfs: only by resolving it can the detector see the
        // bridges above the adapter, because the path through drm looks the same in every row.
        fs::create_symlink(folder, tmp.path() / "drm" / "card1" / "device");
        const std::string vendor = ids.starts_with("8086") ? intel : ids.starts_with("1002") ? amd
                                   : vga + "\"NVIDIA Corporation\" ";
        outputs["lspci " + slot] = std::string(c.slot) + " " + vendor + "\"" + c.lspci +
                                   "\" -rc1 -p00 \"Lenovo\" \"Device 3877\"\n";

        const auto info = detect_hardware(sources());
        ASSERT_EQ(info.gpus.size(), 1u);
        // Compares words instead of enum values, so that a failure prints the two kinds in
        // readable form.
        const auto said = [](GpuKind k) { return std::string(k == GpuKind::integrated ? "integrated" : "discrete"); };
        EXPECT_EQ(said(info.gpus[0].kind), said(c.kind));
        EXPECT_EQ(info.has_discrete_gpu, c.kind == GpuKind::discrete);
        EXPECT_NE(info.gpus[0].name.find(c.lspci), std::string::npos) << info.gpus[0].name;
        if (c.vram) {
            // Works out the size in whole tenths of a GiB, then divides by ten. gib / 10 is cut
            // down to 107374182, which leaves the quotient slightly above the exact count and
            // never a tenth short: 512 MiB gives 5, so 0.5, and 24 GiB gives 240, so 24.0.
            EXPECT_EQ(info.gpus[0].vram_gb, static_cast<double>(c.vram / (gib / 10)) / 10.0);
        }
    }
}

// What a virtual machine or a server's management controller shows as its
// display is no graphics card: dropped from the adapters, whatever lspci
// names it, and never a dedicated GPU; a card beside it is still counted.
TEST_F(HardwareTest, VirtualAndManagementAdaptersAreNoGpus) {
    const struct {
        const char* name;
        const char* ids;
        const char* lspci;
    } consoles[] = {
        {"QXL", "1b36:0100", "QXL paravirtual graphic card"},
        {"bochs", "1234:1111", "Device 1111"},
        {"virtio-gpu (PCI)", "1af4:1050", "Virtio 1.0 GPU"},
        {"VMware SVGA II", "15ad:0405", "SVGA II Adapter"},
        {"VirtualBox", "80ee:beef", "VirtualBox Graphics Adapter"},
        {"Hyper-V", "1414:5353", "Hyper-V virtual VGA"},
        {"Cirrus", "1013:00b8", "GD 5446"},
        {"ASPEED", "1a03:2000", "ASPEED Graphics Family"},
        {"Matrox G200eR2", "102b:0534", "G200eR2"},
        {"Matrox G200eW3", "102b:0536", "Integrated Matrox G200eW3 Graphics Controller"},
    };
    for (const auto& c : consoles) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp.path() / "drm");
        outputs.clear();
        const std::string ids = c.ids;
        card(0, "0000:00:02.0", "0x" + ids.substr(0, 4), "0x" + ids.substr(5));
        // The vendor field is a plain "X", so the adapter cannot be dropped because of a maker's
        // name in this text.
        outputs["lspci 0000:00:02.0"] = std::string("00:02.0 \"VGA compatible controller\" \"X\" \"") + c.lspci + "\"\n";
        const auto info = detect_hardware(sources());
        // gpus[0] is evaluated only when the check fails, and then the list has at least one
        // entry.
        EXPECT_TRUE(info.gpus.empty()) << info.gpus[0].name;
        EXPECT_FALSE(info.has_discrete_gpu);
    }

    // virtio-gpu as the kernel shows it: its drm device is virtio0, below
    // the PCI function, with the virtio ids (1af4:0010) and no PCI slot.
    fs::remove_all(tmp.path() / "drm");
    const fs::path virtio = tmp.path() / "devices" / "pci0000:00" / "0000:00:02.0" / "virtio0";
    write(virtio / "vendor", "0x1af4\n");
    write(virtio / "device", "0x0010\n");
    write(virtio / "uevent", "DRIVER=virtio_gpu\nMODALIAS=virtio:d00000010v00001AF4\n");
    fs::create_directories(tmp.path() / "drm" / "card0");
    fs::create_symlink(virtio, tmp.path() / "drm" / "card0" / "device");
    // Beside it, a card passed through to the machine.
    card(1, "0000:00:05.0", "0x10de", "0x2504");
    const auto info = detect_hardware(sources());
    ASSERT_EQ(info.gpus.size(), 1u);
    EXPECT_EQ(info.gpus[0].name, "NVIDIA Corporation [10de:2504]");
    EXPECT_TRUE(info.has_discrete_gpu);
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
    // The size in billions of parameters comes from the tag: 3b is 3, and 8x7b is 8 * 7 = 56. The
    // q4 rows follow 0.55 GB of disk and 1 GB of RAM per billion, so 56 gives 30.8 and 56.0; the
    // q8 row follows 1.1 and 1.8, so 3 gives 3.3 and 5.4. Tags without a readable number, such as
    // latest, Q4_K_M or abcb, count as 1. With two colons the last part is read, and a capital B
    // is accepted.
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
        // The short form is the first two characters of the tag, q8 for q8_0 and q4 for q4_K_M.
        EXPECT_EQ(a.quantization, std::string(c.tag).substr(0, 2));
        EXPECT_DOUBLE_EQ(a.estimated_size_gb, c.size);
        EXPECT_DOUBLE_EQ(a.estimated_ram_gb, c.mem);
        // An unmeasured disk must come back as nullopt, not as 0, which would read as a full disk.
        EXPECT_EQ(a.disk_free_gb, c.disk);
        // An empty reason or message in a row means that the text is not checked there, not that
        // it must be empty.
        if (!c.reason.empty()) { EXPECT_EQ(a.reason, c.reason); }
        if (!c.message.empty()) { EXPECT_EQ(a.message, c.message); }
    }
}

}  // namespace
}  // namespace tolvaranix::hardware
