// A stand-in for the NVIDIA driver's NVML library, for tests on machines without a GPU.
//
// It is driven by a JSON scenario file whose path is in the environment variable ZLV_FAKE_NVML,
// read afresh at every nvmlInit_v2 and at every export lookup, so one test process can go through
// many scenarios by rewriting the file. Every call that breaks NVML's rules (a call before init,
// a buffer length other than the documented one, a wrong record version, a record not cleared on
// entry) is answered with an NVML error and written to the log file, the scenario path with
// ".log" appended, as "violation: ..."; nvmlInit_v2 and nvmlShutdown are logged as "init" and
// "shutdown", so tests count them.
//
// Scenario keys (all optional):
//   "init": status of nvmlInit_v2; "count": status of nvmlDeviceGetCount_v2;
//   "driver_version": the text (default "581.57"); "driver_status": its status;
//   "missing": export names that the library lacks (their lookup answers null);
//   "devices": [{ "name", "uuid", "pci_bus_id" (texts), "domain", "bus", "device" (numbers),
//                 "memory_total" (bytes), "cc": [major, minor],
//                 "temperature": the GPU temperature in °C (absent: not supported),
//                 "null_handle": true (the handle query succeeds with a null handle),
//                 "fail": { export name: status, ... } }]
// Per-device "fail" applies to the device entries and to nvmlDeviceGetHandleByIndex_v2.
// Power, clocks and telemetry (device keys, milliwatts and MHz):
//   "power_limit", "default_limit", "limit_min", "limit_max", "power_draw", "clock_graphics",
//   "clock_memory", "max_clock", "memory_clocks": [MHz...] (as the driver lists them, repeats
//   allowed), "graphics_clocks": [MHz...] (at every memory clock), "event_reasons" (bits),
//   "offsets": [{"offset", "min", "max"} for P-states 0, 1, 2], "offset_read_status" and
//   "offset_write_status": [status per P-state], "reports_zero": true (every offset read
//   answers 0), "temperature", "fan", "utilization".
// Setting entries answer 4 (no permission) unless ZLV_FAKE_NVML_ELEVATED is "1", the marker the
// fake pkexec sets. What they set is kept in the state file (the scenario path with ".state"
// appended), which every load in every process reads, so a helper's changes are seen by its
// caller. Each power and clock call is logged as "call <pid> <export> <arguments>".
// The records are declared here on their own, apart from the program's, so that a layout error
// on either side shows as a mismatch.
#include <sys/file.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "platform/nvml/nvml.hpp"

namespace nvml = zlv::platform::nvml;
using zlv::json::Value;

namespace {

const char* scenario_path() { return std::getenv("ZLV_FAKE_NVML"); }

void log_line(const std::string& line) {
    const char* path = scenario_path();
    if (path == nullptr) return;
    std::ofstream out(std::string(path) + ".log", std::ios::app);
    out << line << '\n';
}

void violation(const std::string& what) { log_line("violation: " + what); }

Value read_scenario() {
    const char* path = scenario_path();
    if (path == nullptr) return zlv::json::Object{};
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    auto v = zlv::json::parse(ss.str());
    if (!v || !v->is_object()) {
        violation(std::string("unreadable scenario ") + path);
        return zlv::json::Object{};
    }
    return std::move(*v);
}

// The scenario as the last nvmlInit_v2 read it; devices are addressed by their index. Like the
// driver's library it serves several threads at once (one may init while another reads a device),
// so a scenario once read is never freed: a new one (a changed file) is kept beside the old ones.
struct State {
    std::atomic<bool> initialized{false};
    std::mutex mutex;
    std::deque<Value> kept;
    std::atomic<const Value*> scenario{nullptr};
};
State& state() {
    static State s;
    return s;
}

const Value& scenario() {
    static const Value none = zlv::json::Object{};
    const Value* v = state().scenario.load();
    return v != nullptr ? *v : none;
}

void take_scenario(Value v) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.kept.empty() || !(s.kept.back() == v))
        s.kept.push_back(std::move(v));
    s.scenario.store(&s.kept.back());
}

std::optional<nvml::Return> status_of(const Value& obj, const char* key) {
    const Value* v = obj.find(key);
    if (v == nullptr) return std::nullopt;
    auto i = v->as_i64();
    return i ? std::optional<nvml::Return>(static_cast<nvml::Return>(*i)) : std::nullopt;
}

std::string text_of(const Value& obj, const char* key, const char* fallback = "") {
    const Value* v = obj.find(key);
    return v != nullptr && v->is_string() ? *v->as_string() : std::string(fallback);
}

std::uint64_t number_of(const Value& obj, const char* key) {
    const Value* v = obj.find(key);
    auto u = v != nullptr ? v->as_u64() : std::nullopt;
    return u.value_or(0);
}

const zlv::json::Array& devices() {
    static const zlv::json::Array none;
    const Value* d = scenario().find("devices");
    return d != nullptr && d->is_array() ? *d->as_array() : none;
}

// The device behind a handle, or null (with a violation) for a handle this library never gave.
const Value* device_of(nvml::Device handle, const char* entry) {
    if (!state().initialized) {
        violation(std::string(entry) + " before nvmlInit_v2");
        return nullptr;
    }
    auto index = reinterpret_cast<std::uintptr_t>(handle);
    if (index == 0 || index > devices().size()) {
        violation(std::string(entry) + " with an unknown handle");
        return nullptr;
    }
    return &devices()[index - 1];
}

std::optional<nvml::Return> device_failure(const Value& dev, const char* entry) {
    const Value* fail = dev.find("fail");
    return fail != nullptr ? status_of(*fail, entry) : std::nullopt;
}

bool all_zero(const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i)
        if (b[i] != 0) return false;
    return true;
}

// Copies a text into a caller's buffer of the documented length.
nvml::Return put_text(const char* entry, const std::string& text, char* buf, unsigned length,
                      unsigned documented) {
    if (buf == nullptr) {
        violation(std::string(entry) + " with a null buffer");
        return nvml::ERROR_INVALID_ARGUMENT;
    }
    if (length != documented)
        violation(std::string(entry) + " length " + std::to_string(length) + ", expected " +
                  std::to_string(documented));
    if (!all_zero(buf, length)) violation(std::string(entry) + " buffer not cleared");
    if (text.size() + 1 > length) return nvml::ERROR_INSUFFICIENT_SIZE;
    std::memcpy(buf, text.c_str(), text.size() + 1);
    return nvml::SUCCESS;
}

bool is_missing(const char* name) {
    Value scenario = read_scenario();
    const Value* missing = scenario.find("missing");
    if (missing == nullptr || !missing->is_array()) return false;
    for (const Value& m : *missing->as_array())
        if (m.is_string() && *m.as_string() == name) return true;
    return false;
}

// ---- the entries -----------------------------------------------------------------------------

nvml::Return fake_init() {
    log_line("init");
    take_scenario(read_scenario());
    nvml::Return r = status_of(scenario(), "init").value_or(nvml::SUCCESS);
    state().initialized = r == nvml::SUCCESS;
    return r;
}

nvml::Return fake_shutdown() {
    log_line("shutdown");
    if (!state().initialized) {
        violation("nvmlShutdown without nvmlInit_v2");
        return nvml::ERROR_UNINITIALIZED;
    }
    state().initialized = false;
    return nvml::SUCCESS;
}

nvml::Return fake_get_count(unsigned* count) {
    if (!state().initialized) {
        violation("nvmlDeviceGetCount_v2 before nvmlInit_v2");
        return nvml::ERROR_UNINITIALIZED;
    }
    if (count == nullptr) return nvml::ERROR_INVALID_ARGUMENT;
    if (auto r = status_of(scenario(), "count")) return *r;
    *count = static_cast<unsigned>(devices().size());
    return nvml::SUCCESS;
}

nvml::Return fake_get_handle(unsigned index, nvml::Device* device) {
    if (!state().initialized) {
        violation("nvmlDeviceGetHandleByIndex_v2 before nvmlInit_v2");
        return nvml::ERROR_UNINITIALIZED;
    }
    if (device == nullptr || index >= devices().size()) return nvml::ERROR_INVALID_ARGUMENT;
    const Value& dev = devices()[index];
    if (auto r = device_failure(dev, nvml::DEVICE_GET_HANDLE_BY_INDEX_V2)) return *r;
    const Value* null_handle = dev.find("null_handle");
    bool give_null = null_handle != nullptr && null_handle->as_bool() && *null_handle->as_bool();
    *device = give_null ? nullptr : reinterpret_cast<nvml::Device>(std::uintptr_t{index} + 1);
    return nvml::SUCCESS;
}

nvml::Return fake_get_name(nvml::Device handle, char* name, unsigned length) {
    const Value* dev = device_of(handle, nvml::DEVICE_GET_NAME);
    if (dev == nullptr) return nvml::ERROR_INVALID_ARGUMENT;
    if (auto r = device_failure(*dev, nvml::DEVICE_GET_NAME)) return *r;
    return put_text(nvml::DEVICE_GET_NAME, text_of(*dev, "name"), name, length,
                    nvml::DEVICE_NAME_LENGTH);
}

nvml::Return fake_get_uuid(nvml::Device handle, char* uuid, unsigned length) {
    const Value* dev = device_of(handle, nvml::DEVICE_GET_UUID);
    if (dev == nullptr) return nvml::ERROR_INVALID_ARGUMENT;
    if (auto r = device_failure(*dev, nvml::DEVICE_GET_UUID)) return *r;
    return put_text(nvml::DEVICE_GET_UUID, text_of(*dev, "uuid"), uuid, length,
                    nvml::DEVICE_UUID_LENGTH);
}

nvml::Return fake_get_pci(nvml::Device handle, nvml::PciInfo* pci) {
    const Value* dev = device_of(handle, nvml::DEVICE_GET_PCI_INFO_V3);
    if (dev == nullptr || pci == nullptr) return nvml::ERROR_INVALID_ARGUMENT;
    if (!all_zero(pci, sizeof *pci)) violation("nvmlDeviceGetPciInfo_v3 record not cleared");
    if (auto r = device_failure(*dev, nvml::DEVICE_GET_PCI_INFO_V3)) return *r;
    std::string bus_id = text_of(*dev, "pci_bus_id");
    if (bus_id.size() >= sizeof pci->bus_id) return nvml::ERROR_UNKNOWN;
    std::memcpy(pci->bus_id, bus_id.c_str(), bus_id.size() + 1);
    std::string legacy = bus_id.substr(0, sizeof pci->bus_id_legacy - 1);
    std::memcpy(pci->bus_id_legacy, legacy.c_str(), legacy.size() + 1);
    pci->domain = static_cast<std::uint32_t>(number_of(*dev, "domain"));
    pci->bus = static_cast<std::uint32_t>(number_of(*dev, "bus"));
    pci->device = static_cast<std::uint32_t>(number_of(*dev, "device"));
    return nvml::SUCCESS;
}

nvml::Return fake_get_memory(nvml::Device handle, nvml::MemoryV2* memory) {
    const Value* dev = device_of(handle, nvml::DEVICE_GET_MEMORY_INFO_V2);
    if (dev == nullptr || memory == nullptr) return nvml::ERROR_INVALID_ARGUMENT;
    if (memory->version != nvml::MEMORY_V2_VERSION) {
        violation("nvmlDeviceGetMemoryInfo_v2 version " + std::to_string(memory->version));
        return nvml::ERROR_ARGUMENT_VERSION_MISMATCH;
    }
    if (!all_zero(reinterpret_cast<const char*>(memory) + 4, sizeof *memory - 4))
        violation("nvmlDeviceGetMemoryInfo_v2 record not cleared");
    if (auto r = device_failure(*dev, nvml::DEVICE_GET_MEMORY_INFO_V2)) return *r;
    memory->total = number_of(*dev, "memory_total");
    memory->used = memory->total / 16;
    memory->free = memory->total - memory->used;
    return nvml::SUCCESS;
}

nvml::Return fake_get_cc(nvml::Device handle, int* major, int* minor) {
    const Value* dev = device_of(handle, nvml::DEVICE_GET_CUDA_COMPUTE_CAPABILITY);
    if (dev == nullptr || major == nullptr || minor == nullptr) return nvml::ERROR_INVALID_ARGUMENT;
    if (auto r = device_failure(*dev, nvml::DEVICE_GET_CUDA_COMPUTE_CAPABILITY)) return *r;
    const Value* cc = dev->find("cc");
    if (cc == nullptr || !cc->is_array() || cc->as_array()->size() != 2)
        return nvml::ERROR_NOT_SUPPORTED;
    *major = static_cast<int>((*cc->as_array())[0].as_i64().value_or(0));
    *minor = static_cast<int>((*cc->as_array())[1].as_i64().value_or(0));
    return nvml::SUCCESS;
}

nvml::Return fake_driver_version(char* version, unsigned length) {
    if (!state().initialized) {
        violation("nvmlSystemGetDriverVersion before nvmlInit_v2");
        return nvml::ERROR_UNINITIALIZED;
    }
    if (auto r = status_of(scenario(), "driver_status")) return *r;
    return put_text(nvml::SYSTEM_GET_DRIVER_VERSION,
                    text_of(scenario(), "driver_version", "581.57"), version, length,
                    nvml::DRIVER_VERSION_LENGTH);
}

// ---- power and clocks ----------------------------------------------------------------------------

// nvmlClockOffset_t and nvmlUtilization_t as NVML documents them.
struct FakeClockOffset {
    std::uint32_t version, type, pstate;
    std::int32_t offset, min, max;
};
static_assert(sizeof(FakeClockOffset) == 24);
constexpr std::uint32_t FAKE_CLOCK_OFFSET_VERSION = 0x1000018;
struct FakeUtilization {
    std::uint32_t gpu, memory;
};

std::string state_path() { return std::string(scenario_path() ? scenario_path() : "") + ".state"; }

// The state file under an exclusive lock for a read-modify-write.
struct StateFile {
    int fd = -1;
    Value value = zlv::json::Object{};
    explicit StateFile(bool write) {
        if (scenario_path() == nullptr) return;
        fd = ::open(state_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return;
        ::flock(fd, write ? LOCK_EX : LOCK_SH);
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
        if (auto v = zlv::json::parse(text); v && v->is_object()) value = std::move(*v);
    }
    void save() {
        if (fd < 0) return;
        std::string text = zlv::json::write_compact(value);
        if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return;
        (void)!::write(fd, text.data(), text.size());
    }
    ~StateFile() {
        if (fd >= 0) ::close(fd);
    }
};

std::string dev_key(nvml::Device handle) {
    return std::to_string(reinterpret_cast<std::uintptr_t>(handle) - 1);
}

// A device's value: what was set (state file) over what the scenario says.
const Value* current(const Value& dev, nvml::Device handle, const char* key, Value& keep) {
    StateFile st(false);
    if (const Value* d = st.value.find(dev_key(handle)); d != nullptr)
        if (const Value* v = d->find(key); v != nullptr) {
            keep = *v;
            return &keep;
        }
    return dev.find(key);
}

void set_state(nvml::Device handle, const std::string& key, Value v) {
    StateFile st(true);
    zlv::json::Object* root = st.value.as_object();
    Value* d = root->find(dev_key(handle));
    if (d == nullptr || !d->is_object()) d = &root->set(dev_key(handle), zlv::json::Object{});
    d->as_object()->set(key, std::move(v));
    st.save();
}

void log_call(const char* entry, const std::string& args) {
    log_line("call " + std::to_string(::getpid()) + " " + entry + (args.empty() ? "" : " " + args));
}

bool elevated() {
    const char* m = std::getenv("ZLV_FAKE_NVML_ELEVATED");
    return m != nullptr && std::string(m) == "1";
}

// Common head of every power and clock entry: the device, its scripted failure.
struct Call {
    const Value* dev = nullptr;
    std::optional<nvml::Return> status;
};
Call begin(nvml::Device handle, const char* entry, const std::string& args, bool sets = false) {
    log_call(entry, dev_key(handle) + (args.empty() ? "" : " " + args));
    Call c;
    c.dev = device_of(handle, entry);
    if (c.dev == nullptr) {
        c.status = nvml::ERROR_INVALID_ARGUMENT;
        return c;
    }
    c.status = device_failure(*c.dev, entry);
    if (!c.status && sets && !elevated()) c.status = 4;
    return c;
}

nvml::Return read_u32(nvml::Device handle, const char* entry, const char* key, unsigned* out) {
    Call c = begin(handle, entry, "");
    if (c.status) return *c.status;
    if (out == nullptr) return nvml::ERROR_INVALID_ARGUMENT;
    Value keep;
    const Value* v = current(*c.dev, handle, key, keep);
    if (v == nullptr || !v->as_u64()) return nvml::ERROR_NOT_SUPPORTED;
    *out = static_cast<unsigned>(*v->as_u64());
    return nvml::SUCCESS;
}

nvml::Return fake_power_limit(nvml::Device h, unsigned* mw) {
    return read_u32(h, "nvmlDeviceGetPowerManagementLimit", "power_limit", mw);
}
nvml::Return fake_default_limit(nvml::Device h, unsigned* mw) {
    return read_u32(h, "nvmlDeviceGetPowerManagementDefaultLimit", "default_limit", mw);
}
nvml::Return fake_power_usage(nvml::Device h, unsigned* mw) {
    return read_u32(h, "nvmlDeviceGetPowerUsage", "power_draw", mw);
}
nvml::Return fake_fan(nvml::Device h, unsigned* pct) {
    return read_u32(h, "nvmlDeviceGetFanSpeed", "fan", pct);
}

nvml::Return fake_limit_range(nvml::Device h, unsigned* lo, unsigned* hi) {
    Call c = begin(h, "nvmlDeviceGetPowerManagementLimitConstraints", "");
    if (c.status) return *c.status;
    if (lo == nullptr || hi == nullptr) return nvml::ERROR_INVALID_ARGUMENT;
    if (c.dev->find("limit_min") == nullptr || c.dev->find("limit_max") == nullptr)
        return nvml::ERROR_NOT_SUPPORTED;
    *lo = static_cast<unsigned>(number_of(*c.dev, "limit_min"));
    *hi = static_cast<unsigned>(number_of(*c.dev, "limit_max"));
    return nvml::SUCCESS;
}

nvml::Return fake_clock_info(nvml::Device h, unsigned type, unsigned* mhz) {
    if (type != 0 && type != 2)
        violation("nvmlDeviceGetClockInfo clock type " + std::to_string(type));
    return read_u32(h, "nvmlDeviceGetClockInfo", type == 2 ? "clock_memory" : "clock_graphics",
                    mhz);
}

nvml::Return fake_max_clock(nvml::Device h, unsigned type, unsigned* mhz) {
    if (type != 0) violation("nvmlDeviceGetMaxClockInfo clock type " + std::to_string(type));
    return read_u32(h, "nvmlDeviceGetMaxClockInfo", "max_clock", mhz);
}

nvml::Return fake_temperature(nvml::Device h, unsigned sensor, unsigned* c) {
    if (sensor != 0) violation("nvmlDeviceGetTemperature sensor " + std::to_string(sensor));
    return read_u32(h, "nvmlDeviceGetTemperature", "temperature", c);
}

nvml::Return fake_utilization(nvml::Device h, nvml::Utilization* out) {
    unsigned v = 0;
    nvml::Return r = read_u32(h, "nvmlDeviceGetUtilizationRates", "utilization", &v);
    if (r != nvml::SUCCESS) return r;
    auto* u = reinterpret_cast<FakeUtilization*>(out);
    u->gpu = v;
    u->memory = 0;
    return nvml::SUCCESS;
}

nvml::Return put_list(const Value& dev, const char* key, unsigned* count, unsigned* buf,
                      unsigned documented, const char* entry) {
    if (count == nullptr || buf == nullptr) return nvml::ERROR_INVALID_ARGUMENT;
    if (*count != documented) violation(std::string(entry) + " count " + std::to_string(*count));
    const Value* list = dev.find(key);
    if (list == nullptr || !list->is_array()) return nvml::ERROR_NOT_SUPPORTED;
    const auto& a = *list->as_array();
    if (a.size() > *count) {
        *count = static_cast<unsigned>(a.size());
        return nvml::ERROR_INSUFFICIENT_SIZE;
    }
    for (std::size_t i = 0; i < a.size(); ++i)
        buf[i] = static_cast<unsigned>(a[i].as_u64().value_or(0));
    *count = static_cast<unsigned>(a.size());
    return nvml::SUCCESS;
}

nvml::Return fake_memory_clocks(nvml::Device h, unsigned* count, unsigned* buf) {
    Call c = begin(h, "nvmlDeviceGetSupportedMemoryClocks", "");
    if (c.status) return *c.status;
    return put_list(*c.dev, "memory_clocks", count, buf, 64, "nvmlDeviceGetSupportedMemoryClocks");
}

nvml::Return fake_graphics_clocks(nvml::Device h, unsigned memory, unsigned* count, unsigned* buf) {
    Call c = begin(h, "nvmlDeviceGetSupportedGraphicsClocks", std::to_string(memory));
    if (c.status) return *c.status;
    if (buf != nullptr && !all_zero(buf, 512 * sizeof(unsigned)))
        violation("nvmlDeviceGetSupportedGraphicsClocks buffer not cleared");
    return put_list(*c.dev, "graphics_clocks", count, buf, 512,
                    "nvmlDeviceGetSupportedGraphicsClocks");
}

nvml::Return event_reasons(nvml::Device h, unsigned long long* bits, const char* entry) {
    Call c = begin(h, entry, "");
    if (c.status) return *c.status;
    if (bits == nullptr) return nvml::ERROR_INVALID_ARGUMENT;
    if (c.dev->find("event_reasons") == nullptr) return nvml::ERROR_NOT_SUPPORTED;
    *bits = number_of(*c.dev, "event_reasons");
    return nvml::SUCCESS;
}
nvml::Return fake_event_reasons(nvml::Device h, unsigned long long* bits) {
    return event_reasons(h, bits, "nvmlDeviceGetCurrentClocksEventReasons");
}
nvml::Return fake_throttle_reasons(nvml::Device h, unsigned long long* bits) {
    return event_reasons(h, bits, "nvmlDeviceGetCurrentClocksThrottleReasons");
}

nvml::Return fake_set_power_limit(nvml::Device h, unsigned mw) {
    Call c = begin(h, "nvmlDeviceSetPowerManagementLimit", std::to_string(mw), true);
    if (c.status) return *c.status;
    set_state(h, "power_limit", Value(mw));
    return nvml::SUCCESS;
}

nvml::Return set_lock(nvml::Device h, const char* entry, const char* key, unsigned lo,
                      unsigned hi) {
    Call c = begin(h, entry, std::to_string(lo) + " " + std::to_string(hi), true);
    if (c.status) return *c.status;
    set_state(h, key, zlv::json::Array{Value(lo), Value(hi)});
    return nvml::SUCCESS;
}
nvml::Return reset_lock(nvml::Device h, const char* entry, const char* key) {
    Call c = begin(h, entry, "", true);
    if (c.status) return *c.status;
    set_state(h, key, Value(nullptr));
    return nvml::SUCCESS;
}
nvml::Return fake_lock_memory(nvml::Device h, unsigned lo, unsigned hi) {
    return set_lock(h, "nvmlDeviceSetMemoryLockedClocks", "memory_lock", lo, hi);
}
nvml::Return fake_unlock_memory(nvml::Device h) {
    return reset_lock(h, "nvmlDeviceResetMemoryLockedClocks", "memory_lock");
}
nvml::Return fake_lock_gpu(nvml::Device h, unsigned lo, unsigned hi) {
    return set_lock(h, "nvmlDeviceSetGpuLockedClocks", "gpu_lock", lo, hi);
}
nvml::Return fake_unlock_gpu(nvml::Device h) {
    return reset_lock(h, "nvmlDeviceResetGpuLockedClocks", "gpu_lock");
}

std::optional<nvml::Return> per_pstate_status(const Value& dev, const char* key,
                                              std::uint32_t pstate) {
    const Value* list = dev.find(key);
    if (list == nullptr || !list->is_array() || pstate >= list->as_array()->size())
        return std::nullopt;
    auto s = (*list->as_array())[pstate].as_i64();
    if (!s || *s == 0) return std::nullopt;
    return static_cast<nvml::Return>(*s);
}

bool offset_record_ok(const FakeClockOffset* r, const char* entry, bool reading) {
    if (r == nullptr) return false;
    if (r->version != FAKE_CLOCK_OFFSET_VERSION) {
        violation(std::string(entry) + " version " + std::to_string(r->version));
        return false;
    }
    if (r->type != 0 || r->pstate > 2)
        violation(std::string(entry) + " type or P-state out of range");
    if (r->min != 0 || r->max != 0 || (reading && r->offset != 0))
        violation(std::string(entry) + " record not cleared");
    return r->pstate <= 2;
}

nvml::Return fake_get_offsets(nvml::Device h, nvml::ClockOffset* rec) {
    auto* r = reinterpret_cast<FakeClockOffset*>(rec);
    Call c = begin(h, "nvmlDeviceGetClockOffsets", r ? std::to_string(r->pstate) : "null");
    if (c.status) return *c.status;
    if (!offset_record_ok(r, "nvmlDeviceGetClockOffsets", true))
        return nvml::ERROR_INVALID_ARGUMENT;
    if (auto s = per_pstate_status(*c.dev, "offset_read_status", r->pstate)) return *s;
    const Value* list = c.dev->find("offsets");
    if (list == nullptr || !list->is_array() || r->pstate >= list->as_array()->size())
        return nvml::ERROR_NOT_SUPPORTED;
    const Value& p = (*list->as_array())[r->pstate];
    r->min = static_cast<std::int32_t>(p.find("min") ? p.find("min")->as_i64().value_or(0) : 0);
    r->max = static_cast<std::int32_t>(p.find("max") ? p.find("max")->as_i64().value_or(0) : 0);
    Value keep;
    const Value* set = current(Value(zlv::json::Object{}), h,
                               ("offset" + std::to_string(r->pstate)).c_str(), keep);
    std::int64_t offset = set ? set->as_i64().value_or(0)
                              : (p.find("offset") ? p.find("offset")->as_i64().value_or(0) : 0);
    const Value* zero = c.dev->find("reports_zero");
    if (zero != nullptr && zero->as_bool() && *zero->as_bool()) offset = 0;
    r->offset = static_cast<std::int32_t>(offset);
    return nvml::SUCCESS;
}

nvml::Return fake_set_offsets(nvml::Device h, nvml::ClockOffset* rec) {
    auto* r = reinterpret_cast<FakeClockOffset*>(rec);
    Call c = begin(h, "nvmlDeviceSetClockOffsets",
                   r ? std::to_string(r->pstate) + " " + std::to_string(r->offset) : "null", true);
    if (c.status) return *c.status;
    if (!offset_record_ok(r, "nvmlDeviceSetClockOffsets", false))
        return nvml::ERROR_INVALID_ARGUMENT;
    if (auto s = per_pstate_status(*c.dev, "offset_write_status", r->pstate)) return *s;
    set_state(h, "offset" + std::to_string(r->pstate), Value(r->offset));
    return nvml::SUCCESS;
}

}  // namespace

// Every export is an indirect function: its lookup runs the resolver, which answers null for a
// name the scenario lists as missing, so dlsym finds nothing, as for a library without it.
#define ZLV_FAKE_EXPORT(ret, name, impl, params)                                          \
    extern "C" __attribute__((visibility("default"))) ret(*zlv_resolve_##name()) params { \
        return is_missing(#name) ? nullptr : &impl;                                       \
    }                                                                                     \
    extern "C" __attribute__((visibility("default"))) ret name params                     \
        __attribute__((ifunc("zlv_resolve_" #name)));

ZLV_FAKE_EXPORT(nvml::Return, nvmlInit_v2, fake_init, ())
ZLV_FAKE_EXPORT(nvml::Return, nvmlShutdown, fake_shutdown, ())
ZLV_FAKE_EXPORT(nvml::Return, nvmlDeviceGetCount_v2, fake_get_count, (unsigned*))
ZLV_FAKE_EXPORT(nvml::Return, nvmlDeviceGetHandleByIndex_v2, fake_get_handle,
                (unsigned, nvml::Device*))
ZLV_FAKE_EXPORT(nvml::Return, nvmlDeviceGetName, fake_get_name, (nvml::Device, char*, unsigned))
ZLV_FAKE_EXPORT(nvml::Return, nvmlDeviceGetUUID, fake_get_uuid, (nvml::Device, char*, unsigned))
ZLV_FAKE_EXPORT(nvml::Return, nvmlDeviceGetPciInfo_v3, fake_get_pci, (nvml::Device, nvml::PciInfo*))
ZLV_FAKE_EXPORT(nvml::Return, nvmlDeviceGetMemoryInfo_v2, fake_get_memory,
                (nvml::Device, nvml::MemoryV2*))
ZLV_FAKE_EXPORT(nvml::Return, nvmlDeviceGetCudaComputeCapability, fake_get_cc,
                (nvml::Device, int*, int*))
ZLV_FAKE_EXPORT(nvml::Return, nvmlSystemGetDriverVersion, fake_driver_version, (char*, unsigned))
ZLV_FAKE_EXPORT(nvml::Return, nvmlDeviceGetPowerManagementLimit, fake_power_limit,
                (nvml::Device, unsigned*))
ZLV_FAKE_EXPORT(nvml::Return, nvmlDeviceGetPowerManagementDefaultLimit, fake_default_limit,
                (nvml::Device, unsigned*))
ZLV_FAKE_EXPORT(nvml::Return, nvmlDeviceGetPowerManagementLimitConstraints, fake_limit_range,
                (nvml::Device, unsigned*, unsigned*))
ZLV_FAKE_EXPORT(nvml::Return, nvmlDeviceGetPowerUsage, fake_power_usage, (nvml::Device, unsigned*))
ZLV_FAKE_EXPORT(nvml::Return, nvmlDeviceGetClockInfo, fake_clock_info,
                (nvml::Device, unsigned, unsigned*))
ZLV_FAKE_EXPORT(nvml::Return, nvmlDeviceGetMaxClockInfo, fake_max_clock,
                (nvml::Device, unsigned, unsigned*))
ZLV_FAKE_EXPORT(nvml::Return, nvmlDeviceGetSupportedMemoryClocks, fake_memory_clocks,
                (nvml::Device, unsigned*, unsigned*))
ZLV_FAKE_EXPORT(nvml::Return, nvmlDeviceGetSupportedGraphicsClocks, fake_graphics_clocks,
                (nvml::Device, unsigned, unsigned*, unsigned*))
ZLV_FAKE_EXPORT(nvml::Return, nvmlDeviceGetCurrentClocksEventReasons, fake_event_reasons,
                (nvml::Device, unsigned long long*))
ZLV_FAKE_EXPORT(nvml::Return, nvmlDeviceGetCurrentClocksThrottleReasons, fake_throttle_reasons,
                (nvml::Device, unsigned long long*))
ZLV_FAKE_EXPORT(nvml::Return, nvmlDeviceSetPowerManagementLimit, fake_set_power_limit,
                (nvml::Device, unsigned))
ZLV_FAKE_EXPORT(nvml::Return, nvmlDeviceSetMemoryLockedClocks, fake_lock_memory,
                (nvml::Device, unsigned, unsigned))
ZLV_FAKE_EXPORT(nvml::Return, nvmlDeviceResetMemoryLockedClocks, fake_unlock_memory, (nvml::Device))
ZLV_FAKE_EXPORT(nvml::Return, nvmlDeviceSetGpuLockedClocks, fake_lock_gpu,
                (nvml::Device, unsigned, unsigned))
ZLV_FAKE_EXPORT(nvml::Return, nvmlDeviceResetGpuLockedClocks, fake_unlock_gpu, (nvml::Device))
ZLV_FAKE_EXPORT(nvml::Return, nvmlDeviceGetClockOffsets, fake_get_offsets,
                (nvml::Device, nvml::ClockOffset*))
ZLV_FAKE_EXPORT(nvml::Return, nvmlDeviceSetClockOffsets, fake_set_offsets,
                (nvml::Device, nvml::ClockOffset*))
ZLV_FAKE_EXPORT(nvml::Return, nvmlDeviceGetTemperature, fake_temperature,
                (nvml::Device, unsigned, unsigned*))
ZLV_FAKE_EXPORT(nvml::Return, nvmlDeviceGetFanSpeed, fake_fan, (nvml::Device, unsigned*))
ZLV_FAKE_EXPORT(nvml::Return, nvmlDeviceGetUtilizationRates, fake_utilization,
                (nvml::Device, nvml::Utilization*))
