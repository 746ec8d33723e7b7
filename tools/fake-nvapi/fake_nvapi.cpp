// A stand-in for NVIDIA's NVAPI with the four functions the telemetry asks for.
//
// Scenario: the JSON file named by ZLV_FAKE_NVAPI, read at the initialise call:
//   "init", "enumerate": statuses; "missing": [function ids answered null];
//   "gpus": [{ "bus": number, "bus_status": status, "sensors": [raw value of sensor 0, 1, ...],
//              "clears_mask": true (an answered query comes back with the mask word zeroed) }]
// A GPU answers a thermal query whose mask names only sensors it lists. Every QueryInterface and
// initialise call is logged to the scenario path with ".log" appended ("query <id>", "init"), so
// tests count them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "common/json.hpp"

using zlv::json::Value;

namespace {

// NV_GPU_THERMAL_SENSORS version 2, declared as NVAPI documents it.
struct FakeThermal {
    std::uint32_t version;
    std::uint32_t mask;
    std::uint32_t reserved[8];
    std::int32_t temperature[32];
};
static_assert(sizeof(FakeThermal) == 168);

std::mutex mutex;
Value scenario;

const char* path() { return std::getenv("ZLV_FAKE_NVAPI"); }

void log_line(const std::string& line) {
    if (path() == nullptr) return;
    std::lock_guard lock(mutex);
    std::ofstream(std::string(path()) + ".log", std::ios::app) << line << '\n';
}

const zlv::json::Array& gpus() {
    static const zlv::json::Array none;
    const Value* g = scenario.find("gpus");
    return g != nullptr && g->is_array() ? *g->as_array() : none;
}

int status_of(const Value& v, const char* key) {
    const Value* s = v.find(key);
    return s != nullptr ? static_cast<int>(s->as_i64().value_or(0)) : 0;
}

const Value* gpu_of(void* handle) {
    auto i = reinterpret_cast<std::uintptr_t>(handle);
    return i == 0 || i > gpus().size() ? nullptr : &gpus()[i - 1];
}

int fake_init() {
    log_line("init");
    if (path() != nullptr) {
        std::ifstream in(path());
        std::stringstream ss;
        ss << in.rdbuf();
        auto v = zlv::json::parse(ss.str());
        scenario = v ? std::move(*v) : Value(zlv::json::Object{});
    }
    return status_of(scenario, "init");
}

int fake_enumerate(void** handles, std::uint32_t* count) {
    if (int s = status_of(scenario, "enumerate"); s != 0) return s;
    std::uint32_t n = 0;
    for (; n < gpus().size() && n < 64; ++n)
        handles[n] = reinterpret_cast<void*>(std::uintptr_t{n} + 1);
    *count = n;
    return 0;
}

int fake_bus_id(void* handle, std::uint32_t* bus) {
    const Value* g = gpu_of(handle);
    if (g == nullptr) return -5;
    if (int s = status_of(*g, "bus_status"); s != 0) return s;
    *bus = static_cast<std::uint32_t>(g->find("bus") ? g->find("bus")->as_u64().value_or(0) : 0);
    return 0;
}

int fake_thermal(void* handle, FakeThermal* rec) {
    const Value* g = gpu_of(handle);
    if (g == nullptr || rec == nullptr || rec->version != 0x200A8) return -9;
    const Value* s = g->find("sensors");
    const std::size_t n = s != nullptr && s->is_array() ? s->as_array()->size() : 0;
    for (unsigned i = 0; i < 32; ++i) {
        if ((rec->mask & (1u << i)) == 0) continue;
        if (i >= n) return -1;
        rec->temperature[i] = static_cast<std::int32_t>((*s->as_array())[i].as_i64().value_or(0));
    }
    if (const Value* c = g->find("clears_mask"); c != nullptr && c->as_bool() && *c->as_bool())
        rec->mask = 0;
    return 0;
}

bool missing(std::uint32_t id) {
    const Value* m = scenario.find("missing");
    if (m == nullptr || !m->is_array()) return false;
    for (const Value& v : *m->as_array())
        if (v.as_u64() == id) return true;
    return false;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void* nvapi_QueryInterface(std::uint32_t id) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", id);
    log_line(std::string("query ") + buf);
    if (id != 0x0150E828 && missing(id)) return nullptr;
    switch (id) {
        case 0x0150E828: return reinterpret_cast<void*>(&fake_init);
        case 0xE5AC921F: return reinterpret_cast<void*>(&fake_enumerate);
        case 0x1BE0B8E5: return reinterpret_cast<void*>(&fake_bus_id);
        case 0x65FE3AAD: return reinterpret_cast<void*>(&fake_thermal);
        default: return nullptr;
    }
}
