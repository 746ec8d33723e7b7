#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/gpu_power/power.hpp"
#include "app/gpu_power/tests/fake.hpp"
#include "common/testing/python.hpp"

namespace zlv::gpu_power::test {
namespace {

using ::testing::ElementsAre;

// One GPU with every control, no default limit (so a request without a limit reports nothing for
// it) and no active offset; `extra` is merged into the device object.
std::string one_gpu(const std::string& extra = "", const std::string& top = "") {
    return fmt::format(R"({{{}"devices": [{{"uuid": "GPU-a", "name": "Card A", "limit_min": 100000,
        "limit_max": 300000, "power_limit": 200000, "memory_clocks": [9501, 405, 9501, 810],
        "graphics_clocks": [1500, 210, 2400],
        "offsets": [{{"offset": 0, "min": -500, "max": 1500}}, {{"offset": 0, "min": -500, "max": 1500}},
                    {{"offset": 0, "min": -500, "max": 1500}}]{}}}]}})",
                       top.empty() ? "" : top + ",", extra.empty() ? "" : "," + extra);
}

// The scenario with P-state `p`'s current offset set.
std::string with_offset(std::string s, int p, int offset) {
    std::size_t at = 0;
    for (int i = 0; i <= p; ++i) at = s.find("\"offset\": 0,", at + (i > 0 ? 1 : 0));
    return s.replace(at, 12, fmt::format("\"offset\": {},", offset));
}

std::string sorted(const json::Value& v) { return json::write_compact(v); }

DeviceRequest req(std::optional<std::uint32_t> limit, std::optional<std::uint32_t> mem,
                  std::optional<std::uint32_t> cap, std::optional<std::int32_t> offset,
                  std::string uuid = "GPU-a") {
    return DeviceRequest{std::move(uuid), limit, mem, cap, offset};
}

struct ApplyCase {
    const char* what;
    std::string scenario;
    DeviceRequest request;
    bool ok;
    std::vector<std::string> messages;
};

using Apply = FakeNvml;

TEST_F(Apply, EdgeCases) {
    const std::string p1_active = with_offset(one_gpu(), 1, 90);
    const std::vector<ApplyCase> cases = {
        {"cap at the lowest clock",
         one_gpu(),
         req(std::nullopt, std::nullopt, 210, std::nullopt),
         true,
         {"core clock cap 210 MHz"}},
        {"cap at the highest clock",
         one_gpu(),
         req(std::nullopt, std::nullopt, 2400, std::nullopt),
         true,
         {"core clock cap 2400 MHz"}},
        {"cap one above",
         one_gpu(),
         req(std::nullopt, std::nullopt, 2401, std::nullopt),
         false,
         {"core clock cap: 2401 MHz is outside 210\u20132400 MHz"}},
        {"cap without memory clocks",
         one_gpu(R"("fail": {"nvmlDeviceGetSupportedMemoryClocks": 999})"),
         req(std::nullopt, std::nullopt, 1500, std::nullopt),
         false,
         {"core clock cap: not supported by this GPU or driver"}},
        {"unlock answering not supported",
         one_gpu(R"("fail": {"nvmlDeviceResetGpuLockedClocks": 3})"),
         req(std::nullopt, std::nullopt, std::nullopt, std::nullopt),
         true,
         {}},
        {"unlock refused",
         one_gpu(R"("fail": {"nvmlDeviceResetGpuLockedClocks": 2})"),
         req(std::nullopt, std::nullopt, std::nullopt, std::nullopt),
         false,
         {"core clock reset: invalid value"}},
        {"no offset while P-state 1 has one",
         p1_active,
         req(std::nullopt, std::nullopt, 1500, std::nullopt),
         true,
         {"core clock cap 1500 MHz"}},
        {"offset above 1000",
         one_gpu(),
         req(std::nullopt, std::nullopt, 1500, 1200),
         false,
         {"core offset: +1200 MHz is outside -500\u20131000 MHz"}},
        {"negative offset",
         one_gpu(),
         req(std::nullopt, std::nullopt, 1500, -50),
         false,
         {"core offset: -50 MHz is not a positive offset"}},
        {"offset taken by P-state 1 only",
         one_gpu(R"("offset_write_status": [3, 0, 3])"),
         req(std::nullopt, std::nullopt, 1500, 100),
         true,
         {"core clock cap 1500 MHz", "core offset +100 MHz"}},
        {"offset refused by every P-state",
         one_gpu(R"("offset_write_status": [3, 3, 2])"),
         req(std::nullopt, std::nullopt, 1500, 100),
         false,
         {"core offset: invalid value"}},
        {"driver reports 0",
         one_gpu(R"("reports_zero": true)"),
         req(std::nullopt, std::nullopt, 1500, 100),
         false,
         {"core offset: the driver accepted +100 MHz but reports 0 MHz"}},
        {"offset without a cap",
         one_gpu(),
         req(250, 810, std::nullopt, 100),
         false,
         {"power limit 250 W", "memory clock 810 MHz",
          "core offset: an offset needs a core clock cap, or it would overclock the GPU"}},
        {"offset without readable offsets",
         one_gpu(R"("offset_read_status": [3, 3, 3])"),
         req(std::nullopt, std::nullopt, 1500, 100),
         false,
         {"core offset: not supported by this GPU or driver"}},
        {"unknown GPU", one_gpu(), req(250, 810, 1500, 100, "GPU-x"), false, {"GPU not found"}},
        {"default limit",
         one_gpu(R"("default_limit": 250000)"),
         req(std::nullopt, std::nullopt, std::nullopt, std::nullopt),
         true,
         {"power limit 250 W"}},
        {"saturated limit",
         one_gpu(),
         req(5'000'000, std::nullopt, std::nullopt, std::nullopt),
         false,
         {"power limit: 4294967 W is outside 100\u2013300 W"}},
        {"limit without range",
         one_gpu(R"("fail": {"nvmlDeviceGetPowerManagementLimitConstraints": 3})"),
         req(250, std::nullopt, std::nullopt, std::nullopt),
         false,
         {"power limit: not supported by this GPU or driver"}},
        {"memory clock not listed, core still runs",
         one_gpu(),
         req(std::nullopt, 1000, 1500, std::nullopt),
         false,
         {"memory clock: 1000 MHz is not a supported memory clock", "core clock cap 1500 MHz"}},
        {"memory reset refused",
         one_gpu(R"("fail": {"nvmlDeviceResetMemoryLockedClocks": 999})"),
         req(std::nullopt, std::nullopt, std::nullopt, std::nullopt),
         false,
         {"memory clock reset: NVML error 999"}},
        {"memory clock locked",
         one_gpu(),
         req(std::nullopt, 810, std::nullopt, std::nullopt),
         true,
         {"memory clock 810 MHz"}},
        {"lock memory missing",
         one_gpu("", R"("missing": ["nvmlDeviceSetMemoryLockedClocks"])"),
         req(std::nullopt, 810, std::nullopt, std::nullopt),
         false,
         {"memory clock: not supported by this GPU or driver"}},
    };
    for (const ApplyCase& c : cases) {
        SCOPED_TRACE(c.what);
        scenario(c.scenario);
        auto out = apply_device_requests(std::vector{c.request});
        ASSERT_TRUE(out) << out.error().text;
        ASSERT_EQ(out->size(), 1u);
        EXPECT_EQ((*out)[0].uuid, c.request.uuid);
        EXPECT_EQ((*out)[0].ok, c.ok);
        EXPECT_EQ((*out)[0].messages, c.messages);
        EXPECT_THAT(log("violation"), ElementsAre());
        if (c.scenario == p1_active)
            EXPECT_THAT(
                calls("nvmlDeviceSetClockOffsets"),
                ElementsAre("nvmlDeviceSetClockOffsets 0 0 0", "nvmlDeviceSetClockOffsets 0 1 0",
                            "nvmlDeviceSetClockOffsets 0 2 0"));
    }
}

TEST_F(Apply, WithoutTheMarkerSettingsNeedAdministratorRights) {
    ::unsetenv("ZLV_FAKE_NVML_ELEVATED");
    scenario(one_gpu());
    auto out = apply_device_requests(std::vector{req(250, 810, 1500, std::nullopt)});
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)[0].messages,
              (std::vector<std::string>{"power limit: administrator rights are required",
                                        "memory clock: administrator rights are required",
                                        "core clock cap: administrator rights are required"}));
    EXPECT_EQ(state(), json::Value(json::Object{}));
}

TEST_F(Apply, OffsetCallsInOrderAndWhatStays) {
    scenario(with_offset(one_gpu(), 1, 90));
    auto out = apply_device_requests(std::vector{req(std::nullopt, std::nullopt, 1500, 100)});
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)[0].messages,
              (std::vector<std::string>{"core clock cap 1500 MHz", "core offset +100 MHz"}));
    EXPECT_THAT(calls("ClockOffsets"),
                ElementsAre("nvmlDeviceGetClockOffsets 0 0", "nvmlDeviceGetClockOffsets 0 1",
                            "nvmlDeviceSetClockOffsets 0 0 0", "nvmlDeviceSetClockOffsets 0 1 0",
                            "nvmlDeviceSetClockOffsets 0 2 0", "nvmlDeviceSetClockOffsets 0 0 100",
                            "nvmlDeviceSetClockOffsets 0 1 100",
                            "nvmlDeviceSetClockOffsets 0 2 100", "nvmlDeviceGetClockOffsets 0 0",
                            "nvmlDeviceGetClockOffsets 0 1", "nvmlDeviceGetClockOffsets 0 2"));
    // The cap lies between the zeros and the offset.
    auto all = calls("nvmlDevice");
    auto at = [&](const std::string& c) {
        return std::find(all.begin(), all.end(), c) - all.begin();
    };
    EXPECT_LT(at("nvmlDeviceSetClockOffsets 0 2 0"), at("nvmlDeviceSetGpuLockedClocks 0 210 1500"));
    EXPECT_LT(at("nvmlDeviceSetGpuLockedClocks 0 210 1500"),
              at("nvmlDeviceSetClockOffsets 0 0 100"));
    // A failed read-back keeps the cap.
    scenario(one_gpu(R"("reports_zero": true)"));
    ASSERT_TRUE(apply_device_requests(std::vector{req(std::nullopt, std::nullopt, 1500, 100)}));
    EXPECT_EQ(sorted(state()),
              sorted(*json::parse(R"({"0":{"gpu_lock":[210,1500],"memory_lock":null,"offset0":100,
                                                       "offset1":100,"offset2":100}})")));
}

TEST_F(Apply, EveryValueAbsentResetsEverything) {
    scenario(with_offset(one_gpu(R"("default_limit": 250000)"), 0, 50));
    auto out = apply_device_requests(
        std::vector{req(std::nullopt, std::nullopt, std::nullopt, std::nullopt)});
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)[0].messages, std::vector<std::string>{"power limit 250 W"});
    EXPECT_EQ(sorted(state()),
              sorted(*json::parse(R"({"0":{"power_limit":250000,"memory_lock":null,"offset0":0,
                                                       "offset1":0,"offset2":0,"gpu_lock":null}})")));
}

TEST_F(Apply, RequestCountGate) {
    scenario(one_gpu());
    std::vector<DeviceRequest> many(17,
                                    req(std::nullopt, std::nullopt, std::nullopt, std::nullopt));
    auto refused = apply_device_requests(many);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "too many GPUs in one request");
    EXPECT_THAT(log(), ElementsAre());  // NVML never touched
    many.pop_back();
    auto applied = apply_device_requests(many);
    ASSERT_TRUE(applied);
    EXPECT_EQ(applied->size(), 16u);
    auto empty = apply_device_requests({});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(log("init").size(), 2u);
    EXPECT_EQ(log("shutdown").size(), 2u);
}

TEST_F(Apply, LoadFailures) {
    scenario(one_gpu("", R"("missing": ["nvmlDeviceGetUUID"])"));
    auto r = apply_device_requests({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "NVML is missing the export nvmlDeviceGetUUID");
    scenario(one_gpu("", R"("missing": ["nvmlShutdown"])"));
    EXPECT_TRUE(apply_device_requests({}));
    EXPECT_THAT(log("shutdown"), ElementsAre());
    scenario(one_gpu("", R"("init": 4)"));
    r = apply_device_requests({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "nvmlInit_v2 failed: administrator rights are required");
    platform::nvml::set_library_for_tests("/nonexistent/libnvidia-ml.so.1");
    r = apply_device_requests({});
    ASSERT_FALSE(r);
    EXPECT_TRUE(
        r.error().text.starts_with("could not load NVML: loading libnvidia-ml.so.1 failed: "))
        << r.error().text;
    auto reply = gpu_power_state_reply();
    EXPECT_EQ(reply.find("available")->as_bool() != nullptr && !*reply.find("available")->as_bool(),
              true);
    EXPECT_EQ(*reply.find("reason")->as_string(), r.error().text);
}

TEST(PowerText, StatusTexts) {
    EXPECT_EQ(gpu_power_error_text(2), "invalid value");
    EXPECT_EQ(gpu_power_error_text(3), "not supported by this GPU or driver");
    EXPECT_EQ(gpu_power_error_text(4), "administrator rights are required");
    EXPECT_EQ(gpu_power_error_text(-7), "NVML error -7");
}

using State = FakeNvml;

TEST_F(State, ReadAgainstHandWrittenValues) {
    scenario(R"({"devices": [
      {"uuid": " GPU-a ", "name": "Card A", "limit_min": 100000, "limit_max": 300500, "power_limit": 200000,
       "default_limit": 250000, "power_draw": 150250, "clock_memory": 9501, "clock_graphics": 0,
       "memory_clocks": [7001, 405, 7001], "graphics_clocks": [1500, 210, 2400],
       "fail": {"nvmlDeviceGetMaxClockInfo": 3},
       "offsets": [{"offset": 0, "min": -500, "max": 1500}, {"offset": 0, "min": -400, "max": 800},
                   {"offset": 0, "min": 0, "max": 0}]},
      {"uuid": "GPU-b", "name": "Card B", "max_clock": 2100, "event_reasons": 4, "memory_clocks": [405],
       "graphics_clocks": [300, 600], "offset_read_status": [3, 3, 3]},
      {"uuid": "GPU-c", "name": "Card C", "offsets": [{"offset": 0, "min": 0, "max": 0},
       {"offset": 75, "min": -100, "max": 200}, {"offset": 0, "min": 0, "max": 0}]}],
      "missing": ["nvmlDeviceGetCurrentClocksEventReasons"]})");
    auto states = read_power_states();
    ASSERT_TRUE(states) << states.error().text;
    GpuPowerState a;
    a.index = 0;
    a.uuid = "GPU-a";
    a.name = "Card A";
    a.power_limit_w = 200.0;
    a.default_limit_w = 250.0;
    a.min_limit_w = 100.0;
    a.max_limit_w = 300.5;
    a.power_draw_w = 150.25;
    a.memory_clock_mhz = 9501;
    a.memory_clocks_mhz = {7001, 405};
    a.core_max_clock_mhz = 2400;  // the maximum-clock read fails: the highest supported one
    a.core_min_clock_mhz = 210;
    a.core_offset_mhz = 0;
    a.core_offset_max_mhz = 1000;
    a.can_lock_memory = true;
    a.can_cap_core = true;
    a.can_offset_core = true;
    GpuPowerState b;
    b.index = 1;
    b.uuid = "GPU-b";
    b.name = "Card B";
    b.memory_clocks_mhz = {405};
    b.core_max_clock_mhz = 2100;
    b.core_min_clock_mhz = 300;
    b.power_capped = true;  // read through the older name of the entry
    b.can_cap_core = true;
    GpuPowerState c;
    c.index = 2;
    c.uuid = "GPU-c";
    c.name = "Card C";
    c.core_offset_mhz = 75;
    c.core_offset_max_mhz = 200;
    EXPECT_EQ(*states, (std::vector<GpuPowerState>{a, b, c}));
    EXPECT_THAT(log("violation"), ElementsAre());

    auto reply = gpu_power_state_reply();
    EXPECT_TRUE(*reply.find("available")->as_bool());
    EXPECT_TRUE(reply.find("elevated")->is_bool());
    EXPECT_TRUE(reply.find("boot")->is_string());
    EXPECT_EQ(reply.find("devices")->as_array()->size(), 3u);
}

TEST(PowerJson, RequestsAsPythonReadsThem) {
    std::vector<DeviceRequest> list{req(250, 9501, 1800, 100, "GPU-\u00e9\"a"),
                                    req(std::nullopt, std::nullopt, std::nullopt, -5, "b")};
    const std::string text = write_requests(list);
    auto run = zlv::test::run_python(R"(
import json, sys
v = json.load(open(sys.argv[1]), object_pairs_hook=lambda p: p)
want = [[("uuid", "GPU-\u00e9\"a"), ("power_limit_w", 250), ("memory_clock_mhz", 9501),
         ("core_clock_cap_mhz", 1800), ("core_offset_mhz", 100)],
        [("uuid", "b"), ("power_limit_w", None), ("memory_clock_mhz", None),
         ("core_clock_cap_mhz", None), ("core_offset_mhz", -5)]]
print("same" if v == want else repr(v))
)",
                                     text);
    ASSERT_TRUE(run.ok);
    EXPECT_EQ(run.out, "same\n");
    EXPECT_EQ(text.find(' '), std::string::npos);
    auto back = parse_requests(*json::parse(text));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, list);
}

TEST(PowerJson, ParseRequestsIgnoresUnknownKeysAndRefusesBadOnes) {
    auto ok = parse_requests(*json::parse(R"([{"uuid": "a", "extra": 1, "power_limit_w": null}])"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, std::vector<DeviceRequest>{
                       req(std::nullopt, std::nullopt, std::nullopt, std::nullopt, "a")});
    for (const char* bad : {R"({"uuid": "a"})", R"([{"power_limit_w": 1}])", R"([{"uuid": 5}])",
                            R"([{"uuid": "a", "power_limit_w": -1}])",
                            R"([{"uuid": "a", "core_offset_mhz": 2147483648}])",
                            R"([{"uuid": "a", "memory_clock_mhz": "810"}])"}) {
        SCOPED_TRACE(bad);
        auto r = parse_requests(*json::parse(bad));
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().text.find("DeviceRequest"), std::string::npos);
    }
}

}  // namespace
}  // namespace zlv::gpu_power::test
