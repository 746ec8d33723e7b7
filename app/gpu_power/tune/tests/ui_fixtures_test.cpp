// The window's browser tests show this reply of "gpu_tune_status". It is rendered here from a
// status the helper wrote during a run on the simulated GPU, through the command's own page form,
// so a change to the status or its form shows up as a changed fixture.
// ZLV_UPDATE_UI_FIXTURES=1 rewrites the checked-in file.
#include <gtest/gtest.h>

#include <string>

#include "app/gpu_power/helper_args.hpp"
#include "app/gpu_power/tune/commands.hpp"
#include "app/gpu_power/tune/run.hpp"
#include "app/gpu_power/tune/status.hpp"
#include "app/gpu_power/tune/tests/sim.hpp"
#include "common/testing/ui_fixtures.hpp"

namespace zlv::gpu_power::tune::test {
namespace {

TEST(TuneUiFixture, TheSecondOffsetStepMeasuringAsTheStatusCommandRendersIt) {
    // The first card of the power fixtures (offsets up to 1000 MHz, 210 to 3090 MHz), tested at
    // 2700 MHz: its miner row is the state fixtures' first.
    GpuPowerState gpu;
    gpu.core_min_clock_mhz = 210;
    gpu.core_max_clock_mhz = 3090;
    gpu.core_offset_max_mhz = 1000;
    Sim sim;
    sim.miner_key = "nvidia:00000000:01:00.0:GPU-5f1c2a9e-0001";
    const TunePlan plan =
        build_plan(TuneStartArgs{"GPU-sim", sim.miner_key, 2700, std::nullopt, 2700}, gpu);
    sim.model = [](std::uint32_t cap, std::int32_t offset, const std::string&) {
        return Point{cap - 4.0, 402.0 - offset / 10.0, 4.1e12};
    };
    const TuneEnv env = sim_env(sim);
    ASSERT_EQ(run_tuner(encode_hex_arg(write_plan(plan)), "/tmp/zlv-gpu-tune-1-2.json", env), 0);
    const TuneStatus* shown = nullptr;
    for (const TuneStatus& s : sim.writes)
        if (s.step == 2 && s.phase == "measuring") {
            shown = &s;
            break;
        }
    ASSERT_NE(shown, nullptr);
    ASSERT_EQ(shown->results.size(), 1u);
    zlv::test::check_or_write_ui_fixture(
        "tune.json", json::write_pretty(page_form(*shown), json::KeyOrder::as_given) + "\n");
}

}  // namespace
}  // namespace zlv::gpu_power::tune::test
