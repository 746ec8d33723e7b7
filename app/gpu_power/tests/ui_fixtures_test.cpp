// The window's browser tests show these replies of "gpu_power_state" and "gpu_telemetry". They
// are rendered here by the real command bodies over the fake NVML, so a change to a reply shows up
// as a changed fixture. ZLV_UPDATE_UI_FIXTURES=1 rewrites the checked-in files.
//
// The memory temperatures come from the fake NVAPI map that telemetry_test.cpp's environment
// builds once for this test program (bus 1: sensor 2 reads 78.125 °C; bus 3: sensor 9, 20 °C).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/gpu_power/power.hpp"
#include "app/gpu_power/telemetry.hpp"
#include "app/gpu_power/tests/fake.hpp"
#include "common/testing/ui_fixtures.hpp"

namespace zlv::gpu_power::test {
namespace {

using zlv::test::check_or_write_ui_fixture;
// The machine's boot stamp differs from one run to the next; the pages see this one.
constexpr const char* BOOT = "1796990000";

// Three GPUs as the control server's fixtures list them: one with every control, one whose
// limits and clocks cannot be changed, and one the mining pack does not serve.
constexpr const char* SCENARIO = R"({"devices": [
  {"uuid": "GPU-5f1c2a9e-0001", "name": "NVIDIA GeForce RTX 5090", "pci_bus_id": "00000000:01:00.0",
   "cc": [12, 0], "memory_total": 34359738368, "temperature": 64, "fan": 55, "utilization": 99,
   "power_limit": 575000, "default_limit": 575000, "limit_min": 400000, "limit_max": 600000,
   "power_draw": 412300, "clock_graphics": 2730, "clock_memory": 14001, "max_clock": 3090,
   "memory_clocks": [14001, 13801, 810, 405, 14001], "graphics_clocks": [210, 1500, 3090],
   "offsets": [{"offset": 0, "min": -1000, "max": 1500}, {"offset": 0, "min": -1000, "max": 1500},
               {"offset": 0, "min": -1000, "max": 1500}]},
  {"uuid": "GPU-5f1c2a9e-0002", "name": "NVIDIA GeForce RTX 5080", "pci_bus_id": "00000000:02:00.0",
   "cc": [12, 0], "memory_total": 17179869184, "utilization": 97, "default_limit": 360000,
   "power_draw": 251000, "clock_graphics": 2617, "event_reasons": 4,
   "offset_read_status": [3, 3, 3],
   "fail": {"nvmlDeviceGetPowerManagementLimit": 3, "nvmlDeviceGetPowerManagementLimitConstraints": 3,
            "nvmlDeviceGetSupportedMemoryClocks": 3, "nvmlDeviceGetMaxClockInfo": 3,
            "nvmlDeviceGetTemperature": 3, "nvmlDeviceGetFanSpeed": 3,
            "nvmlDeviceGetCudaComputeCapability": 3}},
  {"uuid": "GPU-5f1c2a9e-0003", "name": "NVIDIA GeForce RTX 3060", "pci_bus_id": "00000000:03:00.0",
   "cc": [8, 6], "memory_total": 12884901888, "temperature": 41, "fan": 30, "utilization": 0,
   "power_limit": 170000, "default_limit": 170000, "limit_min": 100000, "limit_max": 170000,
   "power_draw": 17200, "clock_graphics": 210, "clock_memory": 405, "memory_clocks": [7501, 405],
   "graphics_clocks": [210, 1882]}
]})";

std::string pretty(const json::Value& v) {
    return json::write_pretty(v, json::KeyOrder::as_given) + "\n";
}

using UiFixtures = FakeNvml;

TEST_F(UiFixtures, PowerStateAndTelemetryAsTheBodiesRenderThem) {
    scenario(SCENARIO);
    platform::elevation::deny_elevation_for_tests(true);
    json::Value power = gpu_power_state_reply();
    ASSERT_TRUE(*power.find("available")->as_bool()) << json::write_compact(power);
    *power.find("boot") = json::Value(BOOT);
    check_or_write_ui_fixture("power.json", pretty(power));

    const json::Value telemetry = gpu_telemetry_reply();
    ASSERT_TRUE(*telemetry.find("available")->as_bool()) << json::write_compact(telemetry);
    check_or_write_ui_fixture("telemetry.json", pretty(telemetry));
    EXPECT_TRUE(log("violation").empty());
}

}  // namespace
}  // namespace zlv::gpu_power::test
