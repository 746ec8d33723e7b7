// The GPU power commands through the dispatcher, over the fake NVML and the fake pkexec: what the
// page gets is what the bodies render, and an apply goes through the elevated helper.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/gpu_power/telemetry.hpp"
#include "app/gpu_power/tests/fake.hpp"
#include "app/shell/commands.hpp"
#include "app/shell/commands_testing.hpp"
#include "platform/elevation/elevation.hpp"

namespace {

namespace shell = zlv::app::shell;
namespace json = zlv::json;
using shell::testing::Caller;

constexpr const char* ONE_GPU = R"({"devices": [{"uuid": "GPU-a", "name": "Card <A>",
    "limit_min": 100000, "limit_max": 300000, "power_limit": 200000, "default_limit": 250000,
    "memory_clocks": [9501, 405], "graphics_clocks": [210, 2400],
    "offsets": [{"offset": 0, "min": 0, "max": 1500}, {"offset": 0, "min": 0, "max": 1500},
                {"offset": 0, "min": 0, "max": 1500}]}]})";

class PowerCommands : public zlv::gpu_power::test::FakeNvml {
protected:
    void SetUp() override {
        FakeNvml::SetUp();
        // Not elevated, so an apply takes the helper's road even when the tests run as root.
        zlv::platform::elevation::deny_elevation_for_tests(true);
        ::unsetenv("ZLV_FAKE_NVML_ELEVATED");  // only the fake pkexec's approval sets it
        ::setenv("LD_LIBRARY_PATH", ZLV_FAKE_NVML_DRIVER_DIR, 1);  // how the helper finds it
        ::setenv("ZLV_FAKE_PKEXEC_MODE", "approve", 1);
        ::setenv("ZLV_FAKE_PKEXEC_LOG", (dir_ / "pkexec.log").c_str(), 1);
        scenario(ONE_GPU);
    }
    void TearDown() override {
        ::unsetenv("ZLV_FAKE_PKEXEC_MODE");
        ::unsetenv("ZLV_FAKE_PKEXEC_LOG");
        ::unsetenv("LD_LIBRARY_PATH");
        FakeNvml::TearDown();
    }
    static shell::CommandServices services(zlv::app::daemon::DaemonState& daemon) {
        shell::CommandServices s;
        s.daemon = &daemon;
        s.power_apply = {ZLV_HELPER_STUB, ZLV_FAKE_PKEXEC, std::chrono::seconds(60)};
        return s;
    }
    static json::Value parse(std::string_view text) {
        auto v = json::parse(text);
        EXPECT_TRUE(v) << text;
        return v ? *v : json::Value();
    }
};

TEST_F(PowerCommands, StateAndTelemetryAreTheBodiesReplies) {
    zlv::app::daemon::DaemonState daemon;
    shell::Commands commands(services(daemon));
    Caller caller(commands);
    EXPECT_EQ(caller.text("gpu_power_state"),
              json::write_compact(zlv::gpu_power::gpu_power_state_reply()));
    const json::Value state = parse(caller.text("gpu_power_state"));
    EXPECT_EQ(*state.find("available")->as_bool(), true);
    EXPECT_EQ(*state.find("elevated")->as_bool(), false);
    ASSERT_EQ(state.find("devices")->as_array()->size(), 1u);
    EXPECT_EQ(*(*state.find("devices")->as_array())[0].find("name")->as_string(), "Card <A>");
    EXPECT_EQ(caller.text("gpu_telemetry"),
              json::write_compact(zlv::gpu_power::gpu_telemetry_reply()));
}

TEST_F(PowerCommands, ApplyGoesThroughTheHelperOnTheBlockingPool) {
    zlv::app::daemon::DaemonState daemon;
    shell::Commands commands(services(daemon));
    Caller caller(commands);
    auto answer = caller.call("gpu_power_apply", parse(R"({"requests": [{"uuid": "GPU-a",
        "power_limit_w": 150, "memory_clock_mhz": null, "core_clock_cap_mhz": 1500,
        "core_offset_mhz": 100}, {"uuid": "GPU-z"}]})"));
    ASSERT_TRUE(answer && answer->result) << (answer ? answer->result.error() : "no answer");
    EXPECT_NE(answer->thread, std::this_thread::get_id());
    const json::Value& reply = *answer->result;
    EXPECT_EQ(*reply.find("boot")->as_string(), zlv::gpu_power::boot_stamp());
    EXPECT_EQ(json::write_compact(*reply.find("outcomes")),
              R"([{"messages":["power limit 150 W","core clock cap 1500 MHz",)"
              R"("core offset +100 MHz"],"ok":true,"uuid":"GPU-a"},)"
              R"({"messages":["GPU not found"],"ok":false,"uuid":"GPU-z"}])");
    // Set by the helper, seen by this process's next read.
    const json::Value state = parse(caller.text("gpu_power_state"));
    const json::Value& gpu = (*state.find("devices")->as_array())[0];
    EXPECT_EQ(json::write_compact(*gpu.find("power_limit_w")), "150.0");
    EXPECT_EQ(json::write_compact(*gpu.find("core_offset_mhz")), "100");
}

TEST_F(PowerCommands, ApplyFailuresAreTheCommandsText) {
    zlv::app::daemon::DaemonState daemon;
    shell::Commands commands(services(daemon));
    Caller caller(commands);
    EXPECT_EQ(caller.text("gpu_power_apply", parse(R"({"requests": [{"power_limit_w": 1}]})")),
              "error: struct DeviceRequest at index 0: missing field `uuid`");
    ::setenv("ZLV_FAKE_PKEXEC_MODE", "decline", 1);
    EXPECT_EQ(caller.text("gpu_power_apply", parse(R"({"requests": [{"uuid": "GPU-a"}]})")),
              "error: Administrator permission was declined; nothing was changed.");
    EXPECT_THAT(calls("Set"), ::testing::ElementsAre());
}

}  // namespace
