// The window's browser tests run against these replies. They are rendered here by the real
// control-server renderers and the real catalog writer, so a change to a reply shape shows up as
// a changed fixture. ZLV_UPDATE_UI_FIXTURES=1 rewrites the checked-in files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/json.hpp"
#include "common/testing/ui_fixtures.hpp"
#include "core/control/control_state.hpp"
#include "core/http/metrics.hpp"
#include "core/http/routes.hpp"
#include "gpu/catalog.hpp"
#include "gpu/pack_manifest.hpp"

namespace zlv::core::http {
namespace {

using control::MiningPhase;

using zlv::test::check_or_write_ui_fixture;
constexpr std::int64_t T0 = 1'797'000'000'000;  // Unix ms of the first scripted event

gpu::NvmlDevice nvml_gpu(std::uint32_t index, std::string name, std::string bus, std::string uuid,
                         gpu::ComputeCapability cc, std::uint64_t vram) {
    gpu::NvmlDevice d;
    d.name = std::move(name);
    d.compute_capability = cc;
    d.vram_bytes = vram;
    d.index = index;
    d.driver = {581, 57, 0};
    d.pci_bus_id = std::move(bus);
    d.uuid = std::move(uuid);
    return d;
}

// Two GPUs the pack serves and one it does not.
gpu::DeviceCatalog scripted_catalog() {
    const std::string zero(64, '0');
    auto manifest = gpu::parse_manifest(gpu::shipped_manifest_text(zero, zero));
    EXPECT_TRUE(manifest.has_value());
    std::vector<gpu::Manifest> packs;
    if (manifest) packs.push_back(*manifest);
    std::vector<gpu::NvmlDevice> probe{
        nvml_gpu(0, "NVIDIA GeForce RTX 5090", "00000000:01:00.0", "GPU-5f1c2a9e-0001", {12, 0},
                 32ull << 30),
        nvml_gpu(1, "NVIDIA GeForce RTX 5080", "00000000:02:00.0", "GPU-5f1c2a9e-0002", {12, 0},
                 16ull << 30),
        nvml_gpu(2, "NVIDIA GeForce RTX 3060", "00000000:03:00.0", "GPU-5f1c2a9e-0003", {8, 6},
                 12ull << 30),
    };
    return gpu::catalog_from_probe(probe, packs);
}

control::MinerStatus miner(std::uint32_t id, std::string name, std::string key, double hashrate,
                           std::uint64_t accepted, std::optional<double> temp) {
    control::MinerStatus m;
    m.id = id;
    m.name = std::move(name);
    m.key = std::move(key);
    m.hashrate = hashrate;
    m.accepted = accepted;
    m.rejected = id;
    m.checked_results = 40 + id;
    m.temperature_c = temp;
    m.mining = true;
    m.pass_done = 1200;
    m.pass_tiles = 65536;
    m.rotations = 3;
    m.grid_m = 256;
    m.grid_n = 256;
    return m;
}

void script(control::ControlRecords& r, const std::string& catalog_json) {
    publish_device_catalog(*r.control, catalog_json);
    {
        auto c = r.control->lock();
        set_phase(c, MiningPhase::Mining);
        push_log(c, "[1797000000] pool connected to stratum+tcp://pool.invalid:7048");
        push_log(c, "[1797000001] new job 7f3a height 18234");
        push_log(c, "mining start accepted");
    }
    push_event(*r.control, "job",
               json::Object{
                   {"job_id", "7f3a"}, {"height", 18234}, {"target_bits", 30}, {"block_bits", 52}});
    push_event(*r.control, "candidate",
               json::Object{{"device", 0},
                            {"row", 12},
                            {"col", 40},
                            {"hash_bits", 33},
                            {"target_bits", 30},
                            {"ok", true}});
    push_event(*r.control, "submitted",
               json::Object{{"id", 1}, {"device", 0}, {"row", 12}, {"col", 40}});
    push_event(*r.control, "result",
               json::Object{{"id", 1},
                            {"outcome", "accepted"},
                            {"device", 0},
                            {"row", 12},
                            {"col", 40},
                            {"latency_ms", 84}});
    push_event(*r.control, "candidate",
               json::Object{{"device", 1},
                            {"row", 3},
                            {"col", 7},
                            {"hash_bits", 29},
                            {"target_bits", 30},
                            {"ok", false}});
    push_event(
        *r.control, "connection",
        json::Object{{"state", "lost"}, {"reason", "pool closed the connection"}, {"retry_s", 5}});
    {
        // Fixed times, so the files do not change from run to run.
        auto c = r.control->lock();
        std::int64_t t = T0;
        for (auto& e : c->events) e.set("t", t += 1000);
    }
    auto s = r.status->lock();
    s->endpoint = "stratum+tcp://pool.invalid:7048";
    s->connected = true;
    s->latency_ms = 42;
    s->job_id = "7f3a";
    s->job_height = 18234;
    s->job_target = "00000000ffff0000000000000000000000000000000000000000000000000000";
    s->job_epoch = 7;
    s->job_cert_version = 2;
    s->shares.accepted = 17;
    s->shares.rejected = 1;
    s->shares.stale = 1;
    s->shares.pending = 1;
    s->miners.push_back(miner(0, "NVIDIA GeForce RTX 5090",
                              "nvidia:00000000:01:00.0:GPU-5f1c2a9e-0001", 4.2e12, 11, 64.0));
    s->miners.push_back(miner(1, "NVIDIA GeForce RTX 5080",
                              "nvidia:00000000:02:00.0:GPU-5f1c2a9e-0002", 2.6e12, 6,
                              std::nullopt));
}

std::string pretty(const json::Value& v) {
    return json::write_pretty(v, json::KeyOrder::as_given) + "\n";
}

TEST(UiFixturesTest, RenderedRepliesMatchTheCheckedInFiles) {
    control::ControlRecords r = control::new_control_state();
    const std::string catalog = gpu::catalog_to_json(scripted_catalog());
    script(r, catalog);
    const control::RuntimeStatus status = control::snapshot_status(*r.status);
    check_or_write_ui_fixture("catalog.json", catalog.ends_with("\n") ? catalog : catalog + "\n");
    check_or_write_ui_fixture("state.json", pretty(render_state(*r.control, status)));
    check_or_write_ui_fixture("devices.json", pretty(render_devices(*r.control)));
    check_or_write_ui_fixture("logs.json", pretty(render_logs(*r.control, DEFAULT_LOG_TAIL)));
    check_or_write_ui_fixture("events.json", pretty(render_events(*r.control, 0)));
    check_or_write_ui_fixture("metrics.txt", render_metrics(status));
}

}  // namespace
}  // namespace zlv::core::http
