#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "app/gpu_power/telemetry.hpp"
#include "app/gpu_power/tests/fake.hpp"
#include "platform/nvapi/nvapi.hpp"

namespace zlv::gpu_power::test {
namespace {

// Raw thermal readings (1/256 °C) per NVAPI GPU; a GPU answers the sensors it lists.
std::string sensors(int index, int raw) {
    std::vector<std::string> v(static_cast<std::size_t>(index) + 1, "2560");
    v[static_cast<std::size_t>(index)] = std::to_string(raw);
    return "[" + fmt::format("{}", fmt::join(v, ",")) + "]";
}

// The NVAPI map is built once per process: its scenario is fixed before any test, and the first
// build is made here by eight threads at once.
struct NvapiOnce : ::testing::Environment {
    static inline std::size_t inits = 0;
    static inline std::size_t queries = 0;
    static inline bool same_map = false;
    static inline std::string path;

    void SetUp() override {
        path = fmt::format("/tmp/zlv-fake-nvapi-{}.json", ::getpid());
        std::ofstream(path) << fmt::format(
            R"({{"gpus": [{{"bus": 1, "sensors": {}}}, {{"bus": 2, "sensors": {}}}, {{"bus": 3, "sensors": {}}},
                {{"bus": 4, "sensors": {}}}, {{"bus": 5, "sensors": {}}}, {{"bus": 6, "sensors": {}}},
                {{"bus": 7, "sensors": {}}}, {{"bus": 10, "sensors": {}}}, {{"bus": 11, "sensors": {}}},
                {{"bus": 11, "sensors": {}}}, {{"bus": 12, "bus_status": -1, "sensors": [1]}}, {{"bus": 13, "sensors": []}},
                {{"bus": 14, "sensors": [1, 1, 1], "clears_mask": true}}]}})",
            sensors(2, 20000), sensors(7, 12800), sensors(9, 5120), sensors(2, 5000),
            sensors(2, 5000), sensors(2, 0), sensors(2, 38400), sensors(2, 7680), sensors(2, 30000),
            sensors(2, 25600));
        std::filesystem::remove(path + ".log");
        ::setenv("ZLV_FAKE_NVAPI", path.c_str(), 1);
        platform::nvapi::set_library_for_tests(ZLV_FAKE_NVAPI_SO);
        std::vector<const NvapiGpuMap*> maps(8);
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back(
                [&maps, i] { maps[static_cast<std::size_t>(i)] = nvapi_gpu_map(); });
        for (auto& t : threads) t.join();
        same_map = maps[0] != nullptr &&
                   std::all_of(maps.begin(), maps.end(), [&](auto* m) { return m == maps[0]; });
        std::istringstream in(slurp(path + ".log"));
        for (std::string line; std::getline(in, line);) {
            inits += line == "init";
            queries += line.starts_with("query ");
        }
    }
    void TearDown() override {
        std::filesystem::remove(path);
        std::filesystem::remove(path + ".log");
    }
};
const auto* const nvapi_once = ::testing::AddGlobalTestEnvironment(new NvapiOnce);

TEST(NvapiMap, ConcurrentFirstCallsShareOneBuild) {
    EXPECT_TRUE(NvapiOnce::same_map);
    EXPECT_EQ(NvapiOnce::inits, 1u);
    EXPECT_EQ(NvapiOnce::queries, 4u);
    const NvapiGpuMap* map = nvapi_gpu_map();
    ASSERT_NE(map, nullptr);
    // Bus 12 cannot tell its bus number and bus 13 answers no sensor: both left out.
    EXPECT_EQ(map->by_bus.count(12), 0u);
    EXPECT_EQ(map->by_bus.count(13), 0u);
    EXPECT_EQ(map->by_bus.at(3).mask, 0x3FFu);  // sensors 0 to 9 answer
    EXPECT_EQ(map->by_bus.at(14).mask, 0x7u);  // what was asked, not what the record came back with
}

TEST(Telemetry, BusNumbersAndSensors) {
    EXPECT_EQ(bus_number("00000000:0A:00.0"), 10u);
    EXPECT_EQ(bus_number("0000:+1f:00.0"), 0x1fu);
    EXPECT_EQ(bus_number("0000"), std::nullopt);
    EXPECT_EQ(bus_number("0000:zz:00.0"), std::nullopt);
    EXPECT_EQ(bus_number(""), std::nullopt);
    EXPECT_EQ(memory_sensor_index(12, 0), 2u);
    EXPECT_EQ(memory_sensor_index(8, 9), 7u);
    EXPECT_EQ(memory_sensor_index(8, 6), 9u);
    EXPECT_EQ(memory_sensor_index(7, 5), std::nullopt);
    EXPECT_EQ(memory_sensor_index(9, 0), std::nullopt);
}

using TelemetryReply = FakeNvml;

std::string dev(const std::string& uuid, const std::string& bus_id, int major, int minor,
                const std::string& extra = "") {
    return fmt::format(
        R"({{"uuid": "{}", "name": "GPU {}", "pci_bus_id": "{}", "cc": [{}, {}]{}}})", uuid, uuid,
        bus_id, major, minor, extra.empty() ? "" : ", " + extra);
}

TEST_F(TelemetryReply, ReadingsPerGpu) {
    scenario(
        "{\"devices\": [" +
        dev("a", "00000000:01:00.0", 12, 0,
            R"("memory_total": 1600, "temperature": 61, "fan": 40, "power_draw": 212500, "utilization": 97)") +
        "," + dev("b", "00000000:02:00.0", 8, 9) + "," + dev("c", "00000000:03:00.0", 8, 6) + "," +
        dev("d", "00000000:04:00.0", 7, 5) + "," + dev("e", "00000000:05:00.0", 9, 0) + "," +
        dev("f", "00000000:06:00.0", 12, 0) + "," + dev("g", "00000000:07:00.0", 12, 0) + "," +
        dev("h", "00000000:0A:00.0", 12, 0) + "," +
        dev("i", "", 12, 0, R"("domain": 0, "bus": 1, "device": 0)") + "," +
        dev("j", "00000000:0B:00.0", 12, 0) + "," + dev("k", "00000000:20:00.0", 12, 0) + "]}");
    auto reply = gpu_telemetry_reply();
    ASSERT_TRUE(*reply.find("available")->as_bool()) << json::write_compact(reply);
    const auto& devices = *reply.find("devices")->as_array();
    ASSERT_EQ(devices.size(), 11u);
    auto mem_t = [&](std::size_t i) {
        return devices[i].find("memory_temperature_c")->as_double();
    };
    EXPECT_EQ(mem_t(0), 78.125);        // 12.0: sensor 2, raw 20000
    EXPECT_EQ(mem_t(1), 50.0);          // 8.9: sensor 7
    EXPECT_EQ(mem_t(2), 20.0);          // 8.6: sensor 9
    EXPECT_EQ(mem_t(3), std::nullopt);  // 7.5: no sensor
    EXPECT_EQ(mem_t(4), std::nullopt);  // 9.0: no sensor
    EXPECT_EQ(mem_t(5), std::nullopt);  // raw 0
    EXPECT_EQ(mem_t(6), std::nullopt);  // raw 38400: 150 °C
    EXPECT_EQ(mem_t(7), 30.0);          // "0A" is bus 10
    EXPECT_EQ(*devices[8].find("bdf")->as_string(), "0000:01:00.0");
    EXPECT_EQ(mem_t(8), 78.125);
    EXPECT_EQ(mem_t(9), 100.0);          // bus 11 twice: the later GPU
    EXPECT_EQ(mem_t(10), std::nullopt);  // not in the map; its other readings work
    EXPECT_EQ(*devices[10].find("uuid")->as_string(), "k");
    const json::Value& a = devices[0];
    EXPECT_EQ(
        json::write_compact(a, json::KeyOrder::as_given),
        R"({"uuid":"a","bdf":"00000000:01:00.0","name":"GPU a","temperature_c":61.0,"memory_temperature_c":78.125,)"
        R"("fan_percent":40.0,"power_w":212.5,"utilization_percent":97.0,"memory_used_bytes":100,"memory_total_bytes":1600})");
    EXPECT_TRUE(devices[1].find("temperature_c")->is_null());
    EXPECT_THAT(log("violation"), ::testing::ElementsAre());
}

// The mining thread keeps its own NVML handle for temperatures while the telemetry command loads
// NVML afresh on another thread, as the demo program does over the fake library: every reading
// stays one of the scenario's.
TEST_F(TelemetryReply, ReadingsWhileAnotherThreadLoadsAgain) {
    scenario("{\"devices\": [" + dev("a", "00000000:01:00.0", 12, 0, R"("temperature": 61)") + "]}");
    auto held = platform::nvml::Telemetry::open();
    ASSERT_TRUE(held.has_value()) << held.error();
    std::atomic<bool> done{false};
    std::thread reloads([&] {
        for (int i = 0; i < 200; ++i) (void)gpu_telemetry_reply();
        done = true;
    });
    std::size_t readings = 0;
    while (!done) {
        std::optional<unsigned> t = held->gpu_temperature(0);
        if (t) EXPECT_EQ(*t, 61u);
        ++readings;
    }
    reloads.join();
    EXPECT_GT(readings, 0u);
}

TEST_F(TelemetryReply, Unavailable) {
    scenario(R"({"count": 999, "devices": []})");
    EXPECT_EQ(
        json::write_compact(gpu_telemetry_reply(), json::KeyOrder::as_given),
        R"({"available":false,"reason":"NVML enumeration failed with status 999","devices":[]})");
    scenario(R"({"init": 9})");
    EXPECT_EQ(*gpu_telemetry_reply().find("reason")->as_string(),
              "nvmlInit_v2 failed with status 9");
    scenario(R"({"missing": ["nvmlDeviceGetName"]})");
    EXPECT_EQ(*gpu_telemetry_reply().find("reason")->as_string(),
              "NVML is missing the export nvmlDeviceGetName");
    platform::nvml::set_library_for_tests("/nonexistent/libnvidia-ml.so.1");
    auto reply = gpu_telemetry_reply();
    EXPECT_FALSE(*reply.find("available")->as_bool());
    EXPECT_TRUE(reply.find("reason")->as_string()->starts_with(
        "could not load NVML: loading libnvidia-ml.so.1 failed: "));
    EXPECT_TRUE(reply.find("devices")->as_array()->empty());
}

}  // namespace
}  // namespace zlv::gpu_power::test
