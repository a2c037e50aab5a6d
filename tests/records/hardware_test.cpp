/*
 * Pins the path from raw adapter data to the JSON that describes the machine. JSON text is read
 * into WmiGpu rows, classify_gpu turns a row into a named GPU record or drops it,
 * collect_gpu_infos does this for a list, and write_record produces the final text. Tables pair
 * inputs with exact results, so error wording, column numbers and key order are all part of what
 * is held fixed. The tests share nothing but constants and can run in any order.
 */
#include "records/hardware.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/nlohmann_json.hpp"

namespace tolvaranix::records {
namespace {

using Json = nlohmann::json;
constexpr std::uint64_t gib = 1073741824ull;

// A row is dropped for its name alone: it equals the driver's name after trimming and ignoring
// ASCII case, or trimming leaves nothing. Trimming covers Unicode spaces such as U+3000 and
// U+00A0. Several rows carry 4 GiB to show that reported memory does not save them.
TEST(ClassifyGpu, DropsRowsThatDescribeNoAdapter) {
    const std::vector<WmiGpu> dropped = {
        {"Microsoft Basic Display Driver", 0},
        {"MICROSOFT BASIC DISPLAY DRIVER", 4 * gib},
        {"  microsoft basic display driver\t", std::nullopt},
        {"\u3000Microsoft Basic Display Driver\u00a0", std::nullopt},
        {std::nullopt, 4 * gib},
        {"", 4 * gib},
        {" \t\n", 4 * gib},
        {"\u2003\u00a0\u3000", 4 * gib},
    };
    for (const auto& row : dropped) {
        // One row has no name at all, so the failure message needs a substitute text.
        EXPECT_FALSE(classify_gpu(row)) << row.name.value_or("<none>");
    }
}

// A kept row yields a trimmed name, a kind taken from that name, and memory in GiB. Zero bytes and
// the largest 64-bit value both mean unknown memory and give nullopt, while a single byte is a
// real amount that rounds to 0.0.
TEST(ClassifyGpu, NamesKindsAndMemory) {
    struct Case {
        WmiGpu row;
        std::string name;
        GpuKind kind;
        std::optional<double> vram;
    };
    // Sizes traced: 4 GiB less 1 MiB is 4095/1024 = 3.999, so 4.0; 268435456 bytes are exactly
    // 0.25 GiB and give 0.3, where rounding half to even would give 0.2; 18446744073709551614
    // bytes come to 2^64 / 2^30 = 17179869184. A name that fits no integrated rule, such as "G",
    // falls back to discrete.
    const std::vector<Case> cases = {
        {{"Intel(R) UHD Graphics 630", 1 * gib},
         "Intel(R) UHD Graphics 630",
         GpuKind::integrated,
         1.0},
        {{"Intel(R) Arc(TM) A770 Graphics", 16 * gib},
         "Intel(R) Arc(TM) A770 Graphics",
         GpuKind::discrete,
         16.0},
        {{"NVIDIA GeForce RTX 3060", 12 * gib}, "NVIDIA GeForce RTX 3060", GpuKind::discrete, 12.0},
        // The graphics of AMD's processors, named without a model; cards have one.
        {{"AMD Radeon(TM) Graphics", 512u << 20},
         "AMD Radeon(TM) Graphics",
         GpuKind::integrated,
         0.5},
        {{"AMD Radeon Graphics", std::nullopt}, "AMD Radeon Graphics", GpuKind::integrated, std::nullopt},
        {{"AMD Radeon(TM) Vega 8 Graphics", 0}, "AMD Radeon(TM) Vega 8 Graphics", GpuKind::integrated, std::nullopt},
        {{"AMD Radeon RX 7600", 8 * gib}, "AMD Radeon RX 7600", GpuKind::discrete, 8.0},
        {{"AMD Radeon RX Vega 56 Graphics", 8 * gib}, "AMD Radeon RX Vega 56 Graphics", GpuKind::discrete, 8.0},
        {{"AMD Radeon Pro W7900 Graphics", 48 * gib}, "AMD Radeon Pro W7900 Graphics", GpuKind::discrete, 48.0},
        {{"Radeon Graphics Card X", 0}, "Radeon Graphics Card X", GpuKind::discrete, std::nullopt},
        // Case does not matter for the Intel test, and "arc" may sit anywhere (even in "search").
        {{"  INTEL IRIS XE  ", std::nullopt}, "INTEL IRIS XE", GpuKind::integrated, std::nullopt},
        {{"Intel Research Adapter", 0}, "Intel Research Adapter", GpuKind::discrete, std::nullopt},
        // Only the exact driver name is dropped.
        {{"Microsoft Basic Display Driver 2", 0},
         "Microsoft Basic Display Driver 2",
         GpuKind::discrete,
         std::nullopt},
        {{"Microsoft Basic Display Drive", 0},
         "Microsoft Basic Display Drive",
         GpuKind::discrete,
         std::nullopt},
        // The name test compares ASCII letters only; a dotted capital I is another letter.
        {{"M\u0130crosoft Basic Display Driver", 0},
         "M\u0130crosoft Basic Display Driver",
         GpuKind::discrete,
         std::nullopt},
        // GiB with one decimal, half away from zero.
        {{"G", 4 * gib - (1u << 20)}, "G", GpuKind::discrete, 4.0},
        {{"G", 268435456}, "G", GpuKind::discrete, 0.3},
        {{"G", 1}, "G", GpuKind::discrete, 0.0},
        {{"G", 18446744073709551614ull}, "G", GpuKind::discrete, 17179869184.0},
        {{"G", 18446744073709551615ull}, "G", GpuKind::discrete, std::nullopt},
    };
    for (const auto& c : cases) {
        auto info = classify_gpu(c.row);
        // ASSERT ends the test here because the lines below dereference info.
        ASSERT_TRUE(info) << c.name;
        EXPECT_EQ(info->name, c.name);
        EXPECT_EQ(info->kind, c.kind) << c.name;
        EXPECT_EQ(info->vram_gb, c.vram) << c.name;
    }
}

// AMD's graphics by the names this host reads: lspci's (the vendor, then the
// PCI name list's chip) and the driver's marketing names. Processors'
// graphics are integrated; cards, mobile ones included, stay discrete.
TEST(ClassifyGpu, AmdGraphicsByTheirLinuxNames) {
    // Processors and cards share this vendor part, so the kind has to come from what follows it.
    const std::string lspci = "Advanced Micro Devices, Inc. [AMD/ATI] ";
    // Near pairs mark the limits of the rules. "Radeon R7 Graphics" is integrated but "Radeon R7
    // 370" and "Radeon R7 M260" are discrete, so the series alone settles nothing. 780M is
    // integrated, yet RX 6800M is a mobile card. A chip name such as Renoir is enough without any
    // Radeon text, and the word "Graphics" in "R9 290X Graphics Card" does not make it integrated.
    const std::pair<std::string, GpuKind> cases[] = {
        {lspci + "Phoenix1", GpuKind::integrated},
        {lspci + "Phoenix2", GpuKind::integrated},
        {lspci + "Rembrandt [Radeon 680M]", GpuKind::integrated},
        {lspci + "Rembrandt", GpuKind::integrated},
        {lspci + "Renoir", GpuKind::integrated},
        {lspci + "Cezanne [Radeon Vega Series / Radeon Vega Mobile Series]", GpuKind::integrated},
        {lspci + "Raphael", GpuKind::integrated},
        {lspci + "Mendocino", GpuKind::integrated},
        {lspci + "Barcelo", GpuKind::integrated},
        {lspci + "Lucienne", GpuKind::integrated},
        {lspci + "Picasso/Raven 2 [Radeon Vega Series / Radeon Vega Mobile Series]", GpuKind::integrated},
        {lspci + "Raven Ridge [Radeon Vega Series / Radeon Vega Mobile Series]", GpuKind::integrated},
        {lspci + "Kaveri [Radeon R7 Graphics]", GpuKind::integrated},
        {lspci + "Stoney [Radeon R2/R3/R4/R5 Graphics]", GpuKind::integrated},
        {lspci + "Trinity [Radeon HD 7660G]", GpuKind::integrated},
        {"AMD Radeon 780M Graphics", GpuKind::integrated},
        {"AMD Radeon(TM) 760M", GpuKind::integrated},
        {"AMD Radeon 880M", GpuKind::integrated},
        {"AMD Radeon 610M", GpuKind::integrated},
        {"AMD Radeon R7 Graphics", GpuKind::integrated},
        {"AMD Radeon R4/R5 Graphics", GpuKind::integrated},
        {lspci + "Navi 31 [Radeon RX 7900 XT/7900 XTX/7900 GRE/7900M]", GpuKind::discrete},
        {lspci + "Navi 23 [Radeon RX 6600/6600 XT/6600M]", GpuKind::discrete},
        {lspci + "Navi 33 [Radeon RX 7600/7600 XT/7600M/7600M XT/7600S/7700S / PRO W7600]", GpuKind::discrete},
        {lspci + "Ellesmere [Radeon RX 470/480/570/570X/580/580X/590]", GpuKind::discrete},
        {lspci + "Vega 10 XL/XT [Radeon RX Vega 56/64]", GpuKind::discrete},
        {lspci + "Lexa PRO [Radeon 540/540X/550/550X / RX 540X/550/550X]", GpuKind::discrete},
        {lspci + "Topaz XT [Radeon R7 M260/M265 / M340/M360 / M440/M445 / 530/535 / 620/625 Mobile]",
         GpuKind::discrete},
        {"AMD Radeon RX 6800M", GpuKind::discrete},
        {"AMD Radeon RX 7600M XT", GpuKind::discrete},
        {"AMD Radeon Pro W6600M", GpuKind::discrete},
        {"AMD Radeon R7 370", GpuKind::discrete},
        {"AMD Radeon R9 290X Graphics Card", GpuKind::discrete},
    };
    for (const auto& [name, kind] : cases) {
        // Memory stays empty, so the name alone has to settle the kind.
        auto info = classify_gpu({name, std::nullopt});
        ASSERT_TRUE(info) << name;
        EXPECT_EQ(info->kind, kind) << name;
    }
}

// Keys are matched with exact case, unknown keys such as DriverVersion are skipped, and a missing
// or null field reads as empty instead of failing.
TEST(WmiGpu, ReadsTheQueryOutputForms) {
    auto one = read_wmi_gpu(R"({"Name":"NVIDIA GeForce RTX 3060","AdapterRAM":4293918720})");
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(one->name, "NVIDIA GeForce RTX 3060");
    EXPECT_EQ(one->adapter_ram, 4293918720u);

    // Three rows go in and two come out: the basic display driver is gone after collect_gpu_infos,
    // and the others keep their order.
    auto list = read_wmi_gpu_list(
        R"([{"Name":"Intel(R) UHD Graphics 630","AdapterRAM":1073741824},)"
        R"({"Name":"Microsoft Basic Display Driver","AdapterRAM":0},)"
        R"({"Name":"NVIDIA GeForce RTX 3060","AdapterRAM":null,"DriverVersion":"31.0"}])");
    ASSERT_TRUE(list) << list.error();
    const auto gpus = collect_gpu_infos(*list);
    ASSERT_EQ(gpus.size(), 2u);
    EXPECT_EQ(gpus[0].name, "Intel(R) UHD Graphics 630");
    EXPECT_EQ(gpus[1].name, "NVIDIA GeForce RTX 3060");
    EXPECT_FALSE(gpus[1].vram_gb);

    // A key of another case is someone else's key: the row has no name.
    auto other_case = read_wmi_gpu(R"({"name":"NVIDIA","adapterram":5})");
    // Reading succeeds because both fields may be missing; the row is lost at classification, for
    // want of a name.
    ASSERT_TRUE(other_case) << other_case.error();
    EXPECT_FALSE(other_case->name);
    EXPECT_FALSE(classify_gpu(*other_case));

    // An array may replace the object, its elements taken by position: name first, then memory.
    // Both must be there, even as null; the next test shows ["G"] failing.
    auto pair = read_wmi_gpu(R"(["Radeon",null])");
    ASSERT_TRUE(pair) << pair.error();
    EXPECT_EQ(pair->name, "Radeon");
}

// A bad value is reported at its last character: in the first case 25 characters precede the
// number and it takes 12, hence column 37. A duplicate key is refused once its second name ends,
// at column 18, before its value is read. A surplus array element is reported where it begins, and
// an object given for a list at column 0.
TEST(WmiGpu, BadOutputsFailWithTheReaderTexts) {
    struct Case {
        bool list;
        std::string output;
        std::string error;
    };
    const std::vector<Case> cases = {
        {false, R"({"Name":"G","AdapterRAM":1073741824.0})",
         "invalid type: floating point `1073741824.0`, expected u64 at line 1 column 37"},
        {true, R"([{"Name":"G","AdapterRAM":1},{"Name":"H","AdapterRAM":-1}])",
         "invalid value: integer `-1`, expected u64 at line 1 column 56"},
        {false, R"({"Name":"G","Name":"H"})", "duplicate field `Name` at line 1 column 18"},
        {false, R"(["G"])",
         "invalid length 1, expected struct WmiGpu with 2 elements at line 1 column 5"},
        {false, R"(["G",1,2])", "trailing characters at line 1 column 8"},
        {false, R"("G")", "invalid type: string \"G\", expected struct WmiGpu at line 1 column 3"},
        {true, R"({"Name":"G"})", "invalid type: map, expected a sequence at line 1 column 0"},
        {false, R"({"Name":"G"} x)", "trailing characters at line 1 column 14"},
    };
    for (const auto& c : cases) {
        std::string error;
        if (c.list) {
            auto r = read_wmi_gpu_list(c.output);
            ASSERT_FALSE(r) << c.output;
            error = r.error();
        } else {
            auto r = read_wmi_gpu(c.output);
            ASSERT_FALSE(r) << c.output;
            error = r.error();
        }
        EXPECT_EQ(error, c.error) << c.output;
    }
    // An already parsed value has no source text, so the error comes without line and column.
    auto value = json::read_record<WmiGpu>(Json{{"AdapterRAM", 1.5}});
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error(), "invalid type: floating point `1.5`, expected u64");
}

// As the hardware commands answer them: by the record's writer.
TEST(HardwareInfo, WritesDeclaredOrderWithNullForEmptyMemory) {
    // Whole numbers keep their decimal in the memory fields, 16.0 and not 16, while the core count
    // stays an integer. An empty GPU list is written as [], not null.
    EXPECT_EQ(
        json::write_record(HardwareInfo{16.0, 8.5, 8, {}, false}),
        R"({"totalRamGb":16.0,"availableRamGb":8.5,"cpuCores":8,"gpus":[],"hasDiscreteGpu":false})");
    // Unknown memory is written as null, with its key kept. The fields are filled by position, so
    // adding or moving one in the record changes what these values mean.
    const HardwareInfo info{31.9,
                            12.25,
                            16,
                            {{"Intel(R) UHD Graphics 630", 1.0, GpuKind::integrated},
                             {"NVIDIA GeForce RTX 3060", std::nullopt, GpuKind::discrete}},
                            true};
    EXPECT_EQ(
        json::write_record(info),
        R"({"totalRamGb":31.9,"availableRamGb":12.25,"cpuCores":16,"gpus":[)"
        R"({"name":"Intel(R) UHD Graphics 630","vramGb":1.0,"kind":"integrated"},)"
        R"({"name":"NVIDIA GeForce RTX 3060","vramGb":null,"kind":"discrete"}],"hasDiscreteGpu":true})");
}

TEST(QuantizationAdvice, WritesDeclaredOrderAndNullDiskSpace) {
    QuantizationAdvice advice{
        "q4", "q4_K_M", 4.7, 6.0, std::nullopt, "Utilisez q4_K_M.", "Mémoire limitée."};
    EXPECT_EQ(
        json::write_record(advice),
        R"({"quantization":"q4","ollamaTag":"q4_K_M","estimatedSizeGb":4.7,"estimatedRamGb":6.0,)"
        R"("diskFreeGb":null,"message":"Utilisez q4_K_M.","reason":"Mémoire limitée."})");
    // The comma in the searched text shows that the number is written bare, with another key after
    // it.
    advice.disk_free_gb = 120.5;
    EXPECT_NE(json::write_record(advice).find(R"("diskFreeGb":120.5,)"), std::string::npos);
}

}  // namespace
}  // namespace tolvaranix::records
