// The mining loop end to end: the test pool on 127.0.0.1 (its own reading of the protocol, its
// own check of every proof with the verifier library), the runtime on its own thread with a GPU
// backend over a pack library and the real verifier library. The pack goes through the service
// start's loader: a copy without a search path of its own in a runtime folder with its manifest,
// one cc 12.0 GPU of the fake NVML. A hit is proven, checked, submitted, verified again by the
// pool and accepted; the pool's tally, the runtime's counts and the ledger's work agree, the
// events come in order and a stop ends the run cleanly. Shared by the run over the emulated pack
// and over the pack double.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/testing/b3sum.hpp"
#include "common/testing/elf_search_path.hpp"
#include "common/testing/python.hpp"
#include "core/gpu/tests/support.hpp"
#include "core/runtime/runtime.hpp"
#include "gpu/catalog.hpp"
#include "gpu/pack_discovery.hpp"
#include "platform/nvml/nvml.hpp"
#include "tools/fake-pool/fake_pool.hpp"

namespace zlv::core::runtime::test {

namespace fs = std::filesystem;
namespace cs = zlv::consensus;
using namespace std::chrono_literals;

inline constexpr const char* WALLET =
    "zlv1pqypqxpq9qcrsszg2pvxq6rs0zqg3yyc5z5tpwxqergd3c8g7rusqae3gcx";

inline fs::path nvml_scenario_path() {
    return fs::temp_directory_path() / fmt::format("zlv-runtime-e2e-{}-nvml.json", ::getpid());
}
// One cc 12.0 GPU on the fake NVML; set before main and before any thread.
struct NvmlEnvironment {
    NvmlEnvironment() {
        std::ofstream(nvml_scenario_path()) << R"({"driver_version": "581.57", "devices": [
  {"name": "NVIDIA GeForce RTX 5090", "uuid": "GPU-0", "pci_bus_id": "00000000:01:00.0",
   "memory_total": 34190917632, "cc": [12, 0]}]})";
        ::setenv("ZLV_FAKE_NVML", nvml_scenario_path().c_str(), 1);
        platform::nvml::set_library_for_tests(ZLV_FAKE_NVML_SO);
    }
    ~NvmlEnvironment() {
        std::error_code ec;
        fs::remove(nvml_scenario_path(), ec);
        fs::remove(nvml_scenario_path().string() + ".log", ec);
    }
};
inline NvmlEnvironment nvml_environment;

inline std::string u128_text(unsigned __int128 v) {
    if (v == 0) return "0";
    std::string s;
    while (v != 0) {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    return s;
}

inline std::string hex_be(const cs::U256& x) {
    std::string s;
    for (auto it = x.bytes.rbegin(); it != x.bytes.rend(); ++it) s += fmt::format("{:02x}", *it);
    return s;
}

struct TempDir {
    fs::path path =
        fs::temp_directory_path() / fmt::format("zlv-runtime-e2e-{}-{}", ::getpid(), counter()++);
    TempDir() { fs::create_directories(path); }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    static std::atomic<int>& counter() {
        static std::atomic<int> c{0};
        return c;
    }
};

// The pack library opened as the service start opens it: copied without its search path into
// the runtime folder with a manifest naming its digest (also the built-in digest), the GPU found
// in the catalog, the library checked, loaded and bound, one session. `max_tiles` above 0 puts
// the tests' shims between the backend and the pack, answering batches above that many tiles
// "too little device memory" so the backend halves them down to what the emulation evaluates
// quickly. `pack` keeps the library loaded while the shims point into it.
struct OpenedPack {
    std::shared_ptr<const gpu::LoadedPack> pack;
    gpu::OpenedDevice device;
};
inline std::optional<OpenedPack> open_pack(const char* so, const fs::path& state_dir,
                                           const gpu::LogSink& log, std::uint32_t max_tiles) {
    const fs::path folder = state_dir / "runtime" / "0.1.7";
    fs::create_directories(folder);
    const fs::path lib = folder / "zlv_pack_sm120tc_mining.so";
    fs::copy_file(so, lib, fs::copy_options::overwrite_existing);
    EXPECT_TRUE(zlv::test::strip_search_path(lib));
    const std::string digest = zlv::test::b3sum_file_hex(lib.string());
    std::ofstream(folder / "manifest.json")
        << gpu::shipped_manifest_text(std::string(64, 'a'), digest);
    const gpu::DeviceCatalog catalog = gpu::build_device_catalog(gpu::discover_packs(folder));
    auto opened = gpu::open_gpu_backends(folder, catalog, log, gpu::OpenOptions{digest});
    EXPECT_TRUE(opened.has_value()) << opened.error();
    if (!opened || opened->size() != 1) return std::nullopt;
    OpenedPack out{opened->front().init.session.pack_ref(), std::move(opened->front())};
    if (max_tiles != 0) {
        auto capped = core::test::shimmed(*out.pack);
        core::test::shim.max_prepare_tiles = max_tiles;
        auto session = gpu::create_pack_session(capped, 0);
        EXPECT_TRUE(session.has_value());
        if (!session) return std::nullopt;
        out.device.init.session = std::move(*session);  // the loader's own session is destroyed
    }
    return out;
}

// The job the pool announces: an easy target, so a pass of the small grid yields hits.
inline fake_pool::Job e2e_job() {
    cs::IncompleteHeader h;
    h.version = 0x20000000;
    h.time = 1700000000;
    h.bits = 0x1d00ffff;
    for (int i = 0; i < 32; ++i) {
        h.prev_block_hash[i] = static_cast<std::uint8_t>(i);
        h.merkle_root[i] = static_cast<std::uint8_t>(0x80 + i);
    }
    fake_pool::Job job;
    job.job_id = "e2e-1";
    job.header = cs::header_pool_bytes(h);
    // 0x3FFFFF * 256^27 per unit of work: about one tile in eight of the canonical tile meets it.
    job.target = cs::u256_shr(*cs::u256_from_compact(0x1E3FFFFF), 3);
    job.cert_version = 1;
    job.height = 812;
    return job;
}

inline std::vector<json::Object> events_of(control::Guarded<control::ControlState>& control) {
    auto state = control.lock();
    return {state->events.begin(), state->events.end()};
}

inline std::string kind_of(const json::Object& e) { return *e.find("kind")->as_string(); }
inline bool ok_of(const json::Object& e) {
    const json::Value* ok = e.find("ok");
    return ok != nullptr && ok->as_bool() && *ok->as_bool();
}

// The whole run.
inline void run_end_to_end(const char* pack_so, std::uint32_t max_batch_tiles = 0) {
    auto verify = cs::load_native_verifier(ZLV_PROOF_VERIFY_SO);
    ASSERT_TRUE(verify.has_value());
    auto check = fake_pool::verifier_library_check(ZLV_PROOF_VERIFY_SO);
    ASSERT_TRUE(check.has_value()) << check.error();
    const fake_pool::Job job = e2e_job();
    fake_pool::Options pool_options;
    pool_options.scripts = {fake_pool::standard_script(job)};
    pool_options.check = *check;
    pool_options.max_run = 120s;
    auto started = fake_pool::FakePool::start(std::move(pool_options));
    ASSERT_TRUE(started.has_value()) << started.error();
    fake_pool::FakePool& test_pool = **started;

    TempDir dir;
    control::ControlRecords records = control::new_control_state();
    const RuntimeClocks clocks = system_clocks();
    const auto log = backend_log_sink(records.control, clocks.unix_ns);
    // Declared before the runtime, so the library outlives the sessions and the shims.
    std::optional<OpenedPack> opened = open_pack(pack_so, dir.path, log, max_batch_tiles);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->device.init.name, "gpu:zlv-sm120tc-mining-v1:0");
    GpuBackendOptions backend_options;
    backend_options.now = clocks.now;
    backend_options.log = log;
    std::vector<OpenedBackend> backends;
    backends.push_back(OpenedBackend{
        opened->device.stable_id,
        std::make_unique<GpuBackend>(std::move(opened->device.init), backend_options)});

    auto address = pool::parse_pool_url(test_pool.url());
    ASSERT_TRUE(address.has_value());
    auto login = pool::build_pool_login(WALLET, "rig", "x", "zlvminer/0.1.7");
    ASSERT_TRUE(login.has_value());
    auto user_session = pool::connect_pool(*address, *login, runtime_session_config(30s));
    ASSERT_TRUE(user_session.has_value()) << user_session.error().display();

    RuntimeSetup setup;
    setup.endpoint = test_pool.url();
    setup.login = LoginValues{WALLET, "rig", "x", "zlvminer/0.1.7"};
    setup.session = std::move(*user_session);
    setup.backends = std::move(backends);
    setup.verifier = cs::ShareVerifier{*verify};
    setup.control = records.control;
    setup.status = records.status;
    setup.stats_path = dir.path / "stats.json";
    setup.ledger_path = dir.path / "fee-ledger.json";
    setup.matrix_rows = 16;
    setup.matrix_cols = 256;
    setup.scaled = true;
    setup.clocks = clocks;
    auto built = new_miner_runtime(std::move(setup));
    ASSERT_TRUE(built.has_value()) << built.error().message();
    MinerRuntime runtime = std::move(*built);

    auto stop = control::new_stop_flag();
    std::expected<void, RuntimeError> result;
    std::thread mining([&] { result = miner_runtime_run(runtime, stop); });

    const bool accepted = test_pool.wait_until(
        [](const fake_pool::FakePool& p) {
            auto t = p.tally();
            auto it = t.find(WALLET);
            return it != t.end() && it->second.accepted >= 1;
        },
        90s);
    // A stop request as the control server makes it: the phase set to stopped.
    control::set_phase(records.control->lock(), control::MiningPhase::Stopped);
    mining.join();
    ASSERT_TRUE(accepted) << "the pool accepted no share; log:\n"
                          << [&] {
                                 std::string s;
                                 for (const auto& l : records.control->lock()->log_lines)
                                     s += l + "\n";
                                 return s;
                             }();

    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(records.control->lock()->phase, control::MiningPhase::Idle);
    EXPECT_TRUE(fs::exists(dir.path / "stats.json"));
    EXPECT_TRUE(fs::exists(dir.path / "fee-ledger.json"));

    // The pool's own verdicts are the runtime's: every share it accepted counted, none refused.
    const control::RuntimeStatus status = control::snapshot_status(*records.status);
    const fake_pool::Tally tally = test_pool.tally().at(WALLET);
    EXPECT_EQ(tally.rejected, 0u);
    EXPECT_EQ(status.shares.accepted, tally.accepted);
    EXPECT_EQ(status.shares.rejected, 0u);
    // Every share sent was answered before the end (a hit queued in the last turn may stay unsent).
    EXPECT_EQ(test_pool.submits().size(), tally.accepted);
    EXPECT_EQ(runtime.tracker.in_flight.size(), 0u);
    EXPECT_EQ(status.shares.pending, runtime.tracker.queue.size());
    ASSERT_EQ(status.miners.size(), 1u);
    EXPECT_EQ(status.miners[0].accepted, tally.accepted);
    EXPECT_EQ(status.miners[0].bad_results, 0u);

    // The ledger's user work: floor(2^256 / share target) per accepted share, the share target
    // being the job target times the tile's work in scaled mode.
    const std::uint64_t factor = core::test::difficulty_factor(work::canonical_mining_config());
    std::string targets;
    for (const cs::U256& t : tally.targets) targets += fmt::format("0x{},", hex_be(t));
    ASSERT_TRUE(status.ledger.has_value());
    const zlv::test::PythonRun sum = zlv::test::run_python(
        fmt::format("print(sum((1 << 256) // (t * {}) for t in [{}]))", factor, targets), "");
    ASSERT_TRUE(sum.ok);
    EXPECT_EQ(u128_text(status.ledger->user_work) + "\n", sum.out);
    EXPECT_EQ(u128_text(status.fee.user_work), u128_text(status.ledger->user_work));

    // "job", a queued "candidate", its "submitted" and the accepted "result", in this order.
    const auto events = events_of(*records.control);
    auto find_from = [&](std::size_t from, auto pred) {
        for (std::size_t i = from; i < events.size(); ++i)
            if (pred(events[i])) return i;
        return events.size();
    };
    const std::size_t job_at =
        find_from(0, [](const json::Object& e) { return kind_of(e) == "job"; });
    ASSERT_LT(job_at, events.size());
    EXPECT_EQ(*events[job_at].find("job_id")->as_string(), "e2e-1");
    EXPECT_EQ(events[job_at].find("height")->as_u64(), 812u);
    const std::size_t candidate_at = find_from(
        job_at, [](const json::Object& e) { return kind_of(e) == "candidate" && ok_of(e); });
    ASSERT_LT(candidate_at, events.size());
    const std::size_t submitted_at =
        find_from(candidate_at, [](const json::Object& e) { return kind_of(e) == "submitted"; });
    ASSERT_LT(submitted_at, events.size());
    const auto id = events[submitted_at].find("id")->as_u64();
    const std::size_t result_at = find_from(submitted_at, [&](const json::Object& e) {
        return kind_of(e) == "result" && e.find("id")->as_u64() == id;
    });
    ASSERT_LT(result_at, events.size());
    EXPECT_EQ(*events[result_at].find("outcome")->as_string(), "accepted");
    EXPECT_EQ(events[result_at].find("device")->as_u64(), 0u);
    for (const json::Object& e : events) {
        if (kind_of(e) == "candidate") {
            EXPECT_TRUE(ok_of(e)) << json::write_compact(e);
        }
    }
}

}  // namespace zlv::core::runtime::test
