#include "hardware/hardware.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/json/floats.hpp"
#include "base/process/process.hpp"
#include "base/unicode.hpp"

namespace tolvaranix::hardware {

namespace fs = std::filesystem;
using records::WmiGpu;

namespace {

double one_decimal(double v) { return std::round(v * 10.0) / 10.0; }

std::string read_small(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::string text;
    std::getline(in, text, '\0');
    return std::string(base::trim_ws(text));
}

std::optional<std::uint64_t> parse_u64(std::string_view s, int base = 10) {
    if (base == 16 && (s.starts_with("0x") || s.starts_with("0X"))) s.remove_prefix(2);
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

Result<std::string> run_command(const Sources& s, const std::vector<std::string>& argv) {
    if (s.run) return s.run(argv);
    process::SpawnOptions o;
    o.program = argv[0];
    o.args.assign(argv.begin() + 1, argv.end());
    o.search_path = true;
    o.out = process::Stdio::pipe;
    o.err = process::Stdio::pipe;
    auto r = process::run_captured(std::move(o), std::chrono::milliseconds(10000));
    if (!r) return fail(r.error());
    if (!r->exit.success()) return fail(r->err);
    return r->out;
}

// "card0" and the like; connector nodes ("card0-HDMI-A-1") are skipped.
std::optional<unsigned> card_index(const std::string& name) {
    if (!name.starts_with("card")) return std::nullopt;
    auto v = parse_u64(std::string_view(name).substr(4));
    if (!v) return std::nullopt;
    return static_cast<unsigned>(*v);
}

std::string vendor_name(std::uint64_t vendor) {
    switch (vendor) {
        case 0x8086: return "Intel Corporation";
        case 0x10de: return "NVIDIA Corporation";
        case 0x1002: return "Advanced Micro Devices, Inc. [AMD/ATI]";
        default: return "PCI";
    }
}

// `lspci -mm` quotes its fields: slot "class" "vendor" "device" …
std::optional<std::string> lspci_name(std::string_view out) {
    std::vector<std::string> fields;
    for (std::size_t i = 0; i < out.size();) {
        if (out[i] == '"') {
            const auto end = out.find('"', i + 1);
            if (end == std::string_view::npos) break;
            fields.emplace_back(out.substr(i + 1, end - i - 1));
            i = end + 1;
        } else if (out[i] == '\n') {
            break;
        } else {
            ++i;
        }
    }
    if (fields.size() < 3 || fields[2].empty()) return std::nullopt;
    return fields[1] + " " + fields[2];
}

// "bus:device.function" without the domain, lower-cased.
std::string bus_key(std::string_view id) {
    std::string s(base::trim_ws(id));
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    if (std::count(s.begin(), s.end(), ':') >= 2) s = s.substr(s.find(':') + 1);
    return s;
}

// A PCI address, "0000:c1:00.0" (the domain may be left out): its bus and
// device numbers.
struct PciAddress {
    unsigned bus = 0;
    unsigned device = 0;
};

std::optional<PciAddress> pci_address(std::string_view name) {
    const std::string key = bus_key(name);
    const auto colon = key.find(':'), dot = key.find('.');
    if (colon == std::string::npos || dot == std::string::npos || dot < colon) return std::nullopt;
    const auto bus = parse_u64(std::string_view(key).substr(0, colon), 16);
    const auto device = parse_u64(std::string_view(key).substr(colon + 1, dot - colon - 1), 16);
    if (!bus || !device || !parse_u64(std::string_view(key).substr(dot + 1), 16)) return std::nullopt;
    return PciAddress{static_cast<unsigned>(*bus), static_cast<unsigned>(*device)};
}

// Where the adapter sits in the PCI tree, read from its sysfs folder
// (…/pci0000:00/0000:00:08.1/0000:c1:00.0): on a root bus itself, or below
// a bridge, and whether that bridge sits on a root bus. None when the folder
// is no PCI device's.
struct Upstream {
    bool on_root_bus = false;
    std::optional<PciAddress> root_bridge;  // the bridge above it, when that bridge is on a root bus
};

std::optional<Upstream> upstream_of(const fs::path& device) {
    std::error_code ec;
    const fs::path real = fs::canonical(device, ec);
    if (ec || !pci_address(real.filename().string())) return std::nullopt;
    const auto is_root = [](const fs::path& p) { return p.filename().string().starts_with("pci"); };
    const fs::path parent = real.parent_path();
    if (is_root(parent)) return Upstream{.on_root_bus = true};
    const auto bridge = pci_address(parent.filename().string());
    if (!bridge) return std::nullopt;
    Upstream up;
    if (is_root(parent.parent_path())) up.root_bridge = bridge;
    return up;
}

constexpr std::uint64_t intel_vendor = 0x8086, amd_vendor = 0x1002;

// Display adapters that are no graphics card for a model to run on: those a
// virtual machine emulates, and the management controllers of servers, which
// only draw the console. A model counts on none of them.
bool is_console_adapter(std::uint64_t vendor, std::uint64_t device) {
    switch (vendor) {
        case 0x1b36:  // Red Hat: QXL
        case 0x1234:  // QEMU's standard VGA (bochs)
        case 0x1af4:  // virtio-gpu
        case 0x15ad:  // VMware SVGA
        case 0x80ee:  // VirtualBox
        case 0x1414:  // Hyper-V's synthetic video
        case 0x1013:  // Cirrus Logic, as QEMU emulates it
        case 0x1a03:  // ASPEED's server management graphics
            return true;
        case 0x102b:  // Matrox: the G200 family of server management adapters
            for (std::uint64_t g200 : {0x0522, 0x0524, 0x0530, 0x0532, 0x0533, 0x0534, 0x0536, 0x0538})
                if (device == g200) return true;
            return false;
        case 0x19e5:  // Huawei: the iBMC's graphics
            return device == 0x1711;
        default:
            return false;
    }
}

// The kind the adapter's place on the bus tells, whatever its name (newer
// chips than the system's list of PCI names have none, and names such as
// "Intel Arc Graphics" cover both kinds):
// - Intel's integrated graphics is always device 2 of bus 0 (00:02.0, and its
//   virtual functions 00:02.x); its cards (DG1, Arc) sit below a port.
// - AMD's processor graphics sits below the processor's internal bridge,
//   device 8 of the root bus (00:08.1), on every Zen processor; the older
//   ones put it on the root bus itself, always as device 1 (00:01.0). A card sits below a port
//   of its own (00:01.1, 00:03.1…), most often behind the switch it carries.
//   Neither the name nor the memory tells them apart: a Strix Halo may give
//   its graphics 96 GiB.
// None: the name decides.
std::optional<records::GpuKind> kind_by_place(std::uint64_t vendor, std::string_view slot,
                                              const std::optional<Upstream>& upstream) {
    using records::GpuKind;
    if (vendor == intel_vendor) {
        const auto at = pci_address(slot);
        if (!at) return std::nullopt;
        return at->bus == 0 && at->device == 2 ? GpuKind::integrated : GpuKind::discrete;
    }
    if (vendor == amd_vendor && upstream) {
        // On the root bus, only device 1 is the processor's: a card a virtual
        // machine is given sits there too, at another device (00:05.0, 00:10.0).
        const auto at = pci_address(slot);
        if ((upstream->on_root_bus && at && at->device == 1) ||
            (upstream->root_bridge && upstream->root_bridge->device == 8))
            return GpuKind::integrated;
        return GpuKind::discrete;
    }
    return std::nullopt;
}

}  // namespace

Memory probe_memory(const Sources& sources) {
    std::ifstream in(sources.meminfo);
    std::uint64_t total = 0, available = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string key;
        std::uint64_t kb = 0;
        if (!(fields >> key >> kb)) continue;
        if (key == "MemTotal:") total = kb * 1024;
        if (key == "MemAvailable:") available = kb * 1024;
    }
    return {json::gib_one_decimal(total), json::gib_one_decimal(available)};
}

records::HardwareInfo detect_hardware(const Sources& sources) {
    records::HardwareInfo info;
    const Memory m = probe_memory(sources);
    info.total_ram_gb = m.total_gb;
    info.available_ram_gb = m.available_gb;
    if (sources.cpu_cores) {
        info.cpu_cores = sources.cpu_cores();
    } else {
        const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
        info.cpu_cores = n > 0 ? static_cast<std::uint64_t>(n) : 0;
    }

    struct Card {
        unsigned index;
        fs::path device;
    };
    std::vector<Card> cards;
    std::error_code ec;
    for (fs::directory_iterator it(sources.drm, ec), end; !ec && it != end; it.increment(ec)) {
        const auto index = card_index(it->path().filename().string());
        if (index && fs::is_directory(it->path() / "device", ec)) cards.push_back({*index, it->path() / "device"});
    }
    std::sort(cards.begin(), cards.end(), [](const Card& a, const Card& b) { return a.index < b.index; });

    std::optional<std::vector<std::pair<std::string, std::uint64_t>>> nvidia;  // bus key, MiB
    for (const auto& card : cards) {
        const auto vendor = parse_u64(read_small(card.device / "vendor"), 16).value_or(0);
        const auto device = parse_u64(read_small(card.device / "device"), 16).value_or(0);
        std::string slot;
        std::ifstream uevent(card.device / "uevent");
        for (std::string line; std::getline(uevent, line);)
            if (line.starts_with("PCI_SLOT_NAME=")) slot = line.substr(14);
        if (slot.empty()) slot = fs::read_symlink(card.device, ec).filename().string();
        // Off the PCI bus (virtio-gpu's virtio0, Hyper-V's VMBus), or a
        // virtual or management adapter: no graphics card for a model.
        if (!pci_address(slot) || is_console_adapter(vendor, device)) continue;

        WmiGpu row;
        if (!slot.empty())
            if (auto out = run_command(sources, {"lspci", "-mm", "-s", slot})) row.name = lspci_name(*out);
        if (!row.name) row.name = fmt::format("{} [{:04x}:{:04x}]", vendor_name(vendor), vendor, device);

        if (auto vram = parse_u64(read_small(card.device / "mem_info_vram_total"))) {
            row.adapter_ram = *vram;
        } else if (vendor == 0x10de) {
            if (!nvidia) {
                nvidia.emplace();
                auto out = run_command(sources, {"nvidia-smi", "--query-gpu=pci.bus_id,name,memory.total",
                                                 "--format=csv,noheader,nounits"});
                std::istringstream lines(out ? *out : std::string());
                for (std::string line; std::getline(lines, line);) {
                    const auto first = line.find(','), last = line.rfind(',');
                    if (first == std::string::npos || first == last) continue;
                    if (auto mib = parse_u64(base::trim_ws(std::string_view(line).substr(last + 1))))
                        nvidia->emplace_back(bus_key(std::string_view(line).substr(0, first)), *mib);
                }
            }
            for (const auto& [bus, mib] : *nvidia)
                if (bus == bus_key(slot)) row.adapter_ram = mib * 1024 * 1024;
        }
        if (auto gpu = records::classify_gpu(row)) {
            if (auto kind = kind_by_place(vendor, slot, upstream_of(card.device))) gpu->kind = *kind;
            info.gpus.push_back(std::move(*gpu));
        }
    }
    info.has_discrete_gpu =
        std::any_of(info.gpus.begin(), info.gpus.end(), [](const auto& g) { return g.kind == records::GpuKind::discrete; });
    return info;
}

namespace {

double parse_decimal(std::string_view s, bool& ok) {
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) ok = false;
    return v;
}

double parameter_billions(std::string_view model) {
    const auto colon = model.rfind(':');
    const std::string tag = base::to_lower_full(colon == std::string_view::npos ? model : model.substr(colon + 1));
    if (!tag.ends_with('b')) return 1.0;
    const std::string_view body = std::string_view(tag).substr(0, tag.size() - 1);
    bool ok = true;
    double p = 0;
    if (const auto x = body.find('x'); x != std::string_view::npos)
        p = parse_decimal(body.substr(0, x), ok) * parse_decimal(body.substr(x + 1), ok);
    else
        p = parse_decimal(body, ok);
    return ok ? p : 1.0;
}

}  // namespace

records::QuantizationAdvice advise_quantization(std::string_view model, std::optional<double> disk_free_gb,
                                                double total_ram_gb) {
    const double p = parameter_billions(model);
    const double q4_size = one_decimal(0.55 * p), q4_ram = one_decimal(1.0 * p);
    const double q8_size = one_decimal(1.1 * p), q8_ram = one_decimal(1.8 * p);
    records::QuantizationAdvice a;
    const bool q8 = total_ram_gb >= 16 && total_ram_gb >= 1.25 * q8_ram &&
                    (!disk_free_gb || *disk_free_gb >= 1.2 * q8_size) && p <= 14;
    if (q8) {
        a = {"q8", "q8_0", q8_size, q8_ram, disk_free_gb, "",
             fmt::format("{:.0f} Go RAM et espace disque suffisant pour une meilleure fidélité", total_ram_gb)};
    } else {
        a = {"q4", "q4_K_M", q4_size, q4_ram, disk_free_gb, "",
             fmt::format("{:.0f} Go RAM — privilégier un modèle compact", total_ram_gb)};
        if (disk_free_gb && *disk_free_gb < 1.2 * q4_size)
            a.reason = fmt::format("Espace disque limité ({:.1f} Go libres) — Q4 minimise la taille", *disk_free_gb);
        if (total_ram_gb < 1.25 * q8_ram && total_ram_gb >= 16)
            a.reason = fmt::format("Modèle ~{:.0f}B — Q8 nécessiterait ~{:.0f} Go RAM", p, q8_ram);
    }
    const std::string disk = disk_free_gb ? fmt::format("{:.1f} Go libres sur le disque des modèles", *disk_free_gb)
                                          : std::string("espace disque non mesuré");
    a.message = fmt::format("Recommandation : {} (~{:.1f} Go, ~{:.0f} Go RAM). {}.", a.ollama_tag, a.estimated_size_gb,
                            a.estimated_ram_gb, disk);
    return a;
}

}  // namespace tolvaranix::hardware
