#include "app/gpu_power/telemetry.hpp"

#include <charconv>

#include <fmt/format.h>

#include "gpu/text.hpp"

namespace zlv::gpu_power {

namespace nvapi = platform::nvapi;
using json::Array;
using json::Object;
using json::Value;

namespace {

template <class T>
Value opt(const std::optional<T>& v) {
    return v ? Value(*v) : Value(nullptr);
}

std::optional<NvapiGpuMap*> build_map() {
    auto lib = nvapi::open_library();
    if (!lib) return std::nullopt;
    auto query = reinterpret_cast<nvapi::QueryInterfaceFn>(lib->symbol(nvapi::QUERY_INTERFACE));
    if (query == nullptr) return std::nullopt;
    auto init = reinterpret_cast<nvapi::InitializeFn>(query(nvapi::ID_INITIALIZE));
    auto enumerate =
        reinterpret_cast<nvapi::EnumPhysicalGpusFn>(query(nvapi::ID_ENUM_PHYSICAL_GPUS));
    auto bus_id = reinterpret_cast<nvapi::GetBusIdFn>(query(nvapi::ID_GET_BUS_ID));
    auto thermal = reinterpret_cast<nvapi::ThermalSensorsFn>(query(nvapi::ID_THERMAL_SENSORS));
    if (init == nullptr || enumerate == nullptr || bus_id == nullptr || thermal == nullptr)
        return std::nullopt;
    if (init() != nvapi::OK) return std::nullopt;
    nvapi::PhysicalGpu handles[nvapi::MAX_PHYSICAL_GPUS] = {};
    std::uint32_t count = 0;
    if (enumerate(handles, &count) != nvapi::OK) return std::nullopt;
    auto* map = new NvapiGpuMap;  // kept, with the library, until the process ends
    map->thermal = thermal;
    for (std::uint32_t i = 0; i < std::min(count, nvapi::MAX_PHYSICAL_GPUS); ++i) {
        std::uint32_t bus = 0;
        if (bus_id(handles[i], &bus) != nvapi::OK) continue;
        std::uint32_t mask = 0;
        for (unsigned bit = 0; bit < nvapi::THERMAL_SENSORS; ++bit) {
            nvapi::ThermalSensors rec{};
            rec.version = nvapi::THERMAL_SENSORS_VERSION;
            rec.mask = mask | (1u << bit);
            if (thermal(handles[i], &rec) != nvapi::OK) break;
            mask |= 1u << bit;  // what was asked, whatever the call left in the record
        }
        if (mask == 0) continue;
        map->by_bus[bus] = NvapiGpu{handles[i], mask};
    }
    lib->release();
    return map;
}

std::optional<double> memory_temperature(const NvmlTelemetryApi& api, nvml::Device d,
                                         const std::string& bdf) {
    int major = 0;
    int minor = 0;
    if (api.get_cc == nullptr || api.get_cc(d, &major, &minor) != nvml::SUCCESS)
        return std::nullopt;
    auto bus = bus_number(bdf);
    if (!bus) return std::nullopt;
    auto sensor = memory_sensor_index(major, minor);
    if (!sensor) return std::nullopt;
    const NvapiGpuMap* cmap = nvapi_gpu_map();
    if (cmap == nullptr) return std::nullopt;
    auto* map = const_cast<NvapiGpuMap*>(cmap);
    double t = 0;
    {
        std::lock_guard guard(map->lock);
        auto it = map->by_bus.find(*bus);
        if (it == map->by_bus.end() || (it->second.mask & (1u << *sensor)) == 0)
            return std::nullopt;
        nvapi::ThermalSensors rec{};
        rec.version = nvapi::THERMAL_SENSORS_VERSION;
        rec.mask = it->second.mask;
        if (map->thermal(it->second.handle, &rec) != nvapi::OK) return std::nullopt;
        t = rec.temperature[*sensor] / 256.0;
    }
    if (!(t > 0 && t < 150)) return std::nullopt;
    return t;
}

}  // namespace

const NvapiGpuMap* nvapi_gpu_map() {
    static const std::optional<NvapiGpuMap*> map = build_map();
    return map ? *map : nullptr;
}

std::optional<unsigned> memory_sensor_index(int major, int minor) {
    if (major >= 10) return 2;
    if (major == 8) return minor == 9 ? 7u : 9u;
    return std::nullopt;
}

std::optional<std::uint32_t> bus_number(std::string_view bdf) {
    const auto colon = bdf.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view piece = bdf.substr(colon + 1);
    piece = piece.substr(0, piece.find(':'));
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::uint32_t bus = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), bus, 16);
    if (ec != std::errc{} || end != piece.data() + piece.size()) return std::nullopt;
    return bus;
}

std::expected<std::vector<GpuTelemetry>, Error> enumerate_gpu_telemetry(
    const NvmlTelemetryApi& api) {
    unsigned count = 0;
    if (nvml::Return r = api.get_count(&count); r != nvml::SUCCESS)
        return std::unexpected(Error{fmt::format("NVML enumeration failed with status {}", r)});
    std::vector<GpuTelemetry> out;
    for (unsigned i = 0; i < count; ++i) {
        nvml::Device d = nullptr;
        if (api.get_handle(i, &d) != nvml::SUCCESS || d == nullptr) continue;
        GpuTelemetry t;
        nvml::MemoryV2 mem{};
        mem.version = nvml::MEMORY_V2_VERSION;
        if (api.get_memory != nullptr && api.get_memory(d, &mem) == nvml::SUCCESS) {
            t.memory_used_bytes = mem.used;
            t.memory_total_bytes = mem.total;
        }
        nvml::PciInfo pci{};
        if (api.get_pci != nullptr && api.get_pci(d, &pci) == nvml::SUCCESS) {
            t.bdf = gpu::buffer_text(pci.bus_id, sizeof pci.bus_id);
            if (t.bdf.empty())
                t.bdf = fmt::format("{:04x}:{:02x}:{:02x}.0", pci.domain, pci.bus, pci.device);
        }
        char buf[nvml::DEVICE_UUID_LENGTH] = {};
        if (api.get_uuid(d, buf, sizeof buf) == nvml::SUCCESS)
            t.uuid = gpu::buffer_text(buf, sizeof buf);
        t.memory_temperature_c = memory_temperature(api, d, t.bdf);
        char name[nvml::DEVICE_NAME_LENGTH] = {};
        if (api.get_name(d, name, sizeof name) == nvml::SUCCESS)
            t.name = gpu::buffer_text(name, sizeof name);
        unsigned v = 0;
        if (api.get_temperature != nullptr &&
            api.get_temperature(d, nvml::TEMPERATURE_GPU, &v) == nvml::SUCCESS)
            t.temperature_c = v;
        if (api.get_fan != nullptr && api.get_fan(d, &v) == nvml::SUCCESS) t.fan_percent = v;
        if (api.get_power_draw != nullptr && api.get_power_draw(d, &v) == nvml::SUCCESS)
            t.power_w = v / 1000.0;
        nvml::Utilization u{};
        if (api.get_utilization != nullptr && api.get_utilization(d, &u) == nvml::SUCCESS)
            t.utilization_percent = u.gpu;
        out.push_back(std::move(t));
    }
    return out;
}

Value to_json(const GpuTelemetry& t) {
    return Object{{"uuid", t.uuid},
                  {"bdf", t.bdf},
                  {"name", t.name},
                  {"temperature_c", opt(t.temperature_c)},
                  {"memory_temperature_c", opt(t.memory_temperature_c)},
                  {"fan_percent", opt(t.fan_percent)},
                  {"power_w", opt(t.power_w)},
                  {"utilization_percent", opt(t.utilization_percent)},
                  {"memory_used_bytes", opt(t.memory_used_bytes)},
                  {"memory_total_bytes", opt(t.memory_total_bytes)}};
}

Value gpu_telemetry_reply() {
    auto unavailable = [](std::string reason) {
        return Value(
            Object{{"available", false}, {"reason", std::move(reason)}, {"devices", Array{}}});
    };
    auto lib = nvml::Library::open();
    if (!lib) return unavailable(fmt::format("could not load NVML: {}", lib.error()));
    auto init = nvml_export(*lib, nvml::INIT_V2);
    if (!init) return unavailable(init.error().text);
    if (nvml::Return r = reinterpret_cast<nvml::InitFn>(*init)(); r != nvml::SUCCESS)
        return unavailable(fmt::format("nvmlInit_v2 failed with status {}", r));
    auto entries = resolve_device_entries(*lib);
    if (!entries) return unavailable(entries.error().text);
    NvmlTelemetryApi api;
    api.get_count = entries->get_count;
    api.get_handle = entries->get_handle;
    api.get_name = entries->get_name;
    api.get_uuid = entries->get_uuid;
    api.get_pci = lib->find<nvml::DeviceGetPciInfoFn>(nvml::DEVICE_GET_PCI_INFO_V3);
    api.get_temperature = lib->find<nvml::DeviceGetTemperatureFn>(nvml::DEVICE_GET_TEMPERATURE);
    api.get_fan = lib->find<nvml::DeviceGetFanSpeedFn>(nvml::DEVICE_GET_FAN_SPEED);
    api.get_power_draw = lib->find<nvml::DeviceGetMilliwattsFn>(nvml::DEVICE_GET_POWER_USAGE);
    api.get_utilization =
        lib->find<nvml::DeviceGetUtilizationFn>(nvml::DEVICE_GET_UTILIZATION_RATES);
    api.get_memory = lib->find<nvml::DeviceGetMemoryInfoV2Fn>(nvml::DEVICE_GET_MEMORY_INFO_V2);
    api.get_cc =
        lib->find<nvml::DeviceGetCudaComputeCapabilityFn>(nvml::DEVICE_GET_CUDA_COMPUTE_CAPABILITY);
    auto devices = enumerate_gpu_telemetry(api);
    if (auto shutdown = lib->find<nvml::ShutdownFn>(nvml::SHUTDOWN)) shutdown();
    if (!devices) return unavailable(devices.error().text);
    Array list;
    for (const auto& t : *devices) list.push_back(to_json(t));
    return Object{{"available", true}, {"devices", std::move(list)}};
}

}  // namespace zlv::gpu_power
