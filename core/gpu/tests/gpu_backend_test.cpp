// The GPU backend on the pack double (real tile hashes from the consensus code) behind the test
// shims: candidates on both matrix paths, the batch-size halving, timing and rate with a fake
// clock, install failures, triggers outside the job, hits reported again, the self-check, device
// commitments that the CPU does not reproduce, and the bound on proof-matrices threads.
#include <pthread.h>

#include <condition_variable>
#include <map>
#include <set>
#include <stdexcept>

#include "support.hpp"

namespace zlv::core::test {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

class Backend : public ::testing::Test {
protected:
    void SetUp() override { write_control("{}"); }
    void TearDown() override { write_control("{}"); }
};

bool has_log(const Harness& h, const std::string& line) {
    return std::find(h.logs->begin(), h.logs->end(), line) != h.logs->end();
}

std::size_t count_logs(const Harness& h, const std::string& prefix) {
    return std::count_if(h.logs->begin(), h.logs->end(),
                         [&](const std::string& l) { return l.starts_with(prefix); });
}

void expect_ok(const std::expected<void, std::string>& r) {
    EXPECT_TRUE(r.has_value()) << r.error();
}

TEST_F(Backend, BeforeAnyInstall) {
    Harness h = make_backend(pack_double(), false);
    auto polled = h.backend->poll_backend(0ns);
    ASSERT_TRUE(polled.has_value());
    EXPECT_FALSE(polled->has_value());
    EXPECT_EQ(h.backend->next_deadline(), nanoseconds(1s));
    EXPECT_EQ(h.backend->run_passes(7).error(), "no job installed");
    const DeviceStatus s = h.backend->device_status();
    EXPECT_EQ(s.name, "gpu:test:0");
    EXPECT_FALSE(s.mining);
    EXPECT_EQ(s.last_error, "no job installed");
    EXPECT_EQ(h.backend->device_statuses().size(), 1u);
    EXPECT_TRUE(shim.sync_timeouts.empty());  // nothing was asked of the pack
}

// The opened devices become backends in their order, each with its own id, name and A indices.
TEST_F(Backend, BackendsOfTheOpenedDevices) {
    auto pack = shimmed(pack_double());
    std::vector<gpu::OpenedDevice> devices;
    for (std::uint32_t i = 0; i < 2; ++i) {
        auto session = gpu::create_pack_session(pack, i);
        ASSERT_TRUE(session.has_value());
        devices.push_back(
            gpu::OpenedDevice{fmt::format("nvidia:{}", i),
                              gpu::BackendInit{std::move(*session), fmt::format("gpu:test:{}", i),
                                               i, 2, false, Clock::now()}});
    }
    std::vector<OpenedBackend> backends = make_gpu_backends(std::move(devices));
    ASSERT_EQ(backends.size(), 2u);
    for (std::uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(backends[i].stable_id, fmt::format("nvidia:{}", i));
        EXPECT_EQ(backends[i].backend->device_status().name, fmt::format("gpu:test:{}", i));
        auto& gpu = dynamic_cast<GpuBackend&>(*backends[i].backend);
        expect_ok(gpu.install_job(make_job()));
        EXPECT_EQ(gpu.matrix_state()->a_index, i);  // A index origin i, step 2
    }
}

// Candidates on the CPU path: both matrices are the consensus expansions (A of this GPU's odd
// indices 1, 3, 5, ...), and every hash is the tile's recomputed from them.
TEST_F(Backend, CandidatesWhenTheCpuExpands) {
    Harness h = make_backend(pack_double(), false, 1, 2);
    const BackendJob job = make_job();
    expect_ok(h.backend->install_job(job));
    expect_ok(h.backend->run_passes(job.epoch));
    auto candidates = poll_candidates(*h.backend, 20);
    ASSERT_EQ(candidates.size(), 20u);
    const auto bt = cs::expand_matrix(job.job_key, job.n, job.config.k);
    std::set<std::uint64_t> indices;
    for (const BackendCandidate& c : candidates) {
        EXPECT_EQ(c.epoch, job.epoch);
        EXPECT_EQ(c.bt->data, bt->data);
        auto index = a_index_of(job, *c.a, 1, 2, 8);
        ASSERT_TRUE(index.has_value());
        indices.insert(*index);
        EXPECT_EQ(recompute_candidate_hash(job, c), c.jackpot_hash);
    }
    EXPECT_GE(indices.size(), 2u);  // A was rotated between passes
    const DeviceStatus s = h.backend->device_status();
    EXPECT_EQ(s.candidates_found, 20u);
    EXPECT_GE(s.rotations, 2u);
    EXPECT_EQ(s.pass_tiles, 32u);
    EXPECT_EQ(s.grid_m, 16u);
    EXPECT_EQ(s.grid_n, 256u);
    EXPECT_TRUE(s.mining);
    EXPECT_EQ(h.backend->matrix_state()->a_index % 2, 1u);
    // The record the pack received is the one make_job_params builds.
    ASSERT_FALSE(shim.installs.empty());
    const zlv_job_params want = make_job_params(job, INITIAL_BATCH_TILES, false);
    EXPECT_EQ(0, std::memcmp(&shim.installs[0], &want, sizeof want));
}

// With device rotation the matrices are rebuilt on a proof-matrices thread and checked against
// the roots the pack answered before the hits become candidates.
TEST_F(Backend, CandidatesWhenTheDeviceGenerates) {
    // Shared with the proof-matrices threads, which are not joined and may outlive the test body.
    struct Names {
        std::mutex mutex;
        std::vector<std::string> seen;
    };
    auto names = std::make_shared<Names>();
    GpuBackendOptions options;
    options.rebuild_matrices = [names](const ProofMatricesInput& in) {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        {
            std::lock_guard lock(names->mutex);
            names->seen.push_back(name);
        }
        return expand_matrices_job(in);
    };
    Harness h = make_backend(pack_double(), true, 0, 1, options);
    const BackendJob job = make_job();
    expect_ok(h.backend->install_job(job));
    EXPECT_FALSE(h.backend->matrix_state()->a);  // nothing on the host yet
    expect_ok(h.backend->run_passes(job.epoch));
    auto candidates = poll_candidates(*h.backend, 20);
    ASSERT_EQ(candidates.size(), 20u);
    const auto bt = cs::expand_matrix(job.job_key, job.n, job.config.k);
    for (const BackendCandidate& c : candidates) {
        EXPECT_EQ(c.bt->data, bt->data);
        EXPECT_TRUE(a_index_of(job, *c.a, 0, 1, 12).has_value());
        EXPECT_EQ(recompute_candidate_hash(job, c), c.jackpot_hash);
    }
    EXPECT_EQ(h.backend->device_status().commitment_mismatches, 0u);
    EXPECT_TRUE(h.backend->matrix_state()->bt);  // B^T stays on the host once rebuilt
    std::lock_guard lock(names->mutex);
    ASSERT_FALSE(names->seen.empty());
    for (const std::string& n : names->seen) EXPECT_EQ(n, "zlv-proof-matr");
}

TEST_F(Backend, BatchHalvingAndADeviceThatCannotHoldOne) {
    Harness h = make_backend(pack_double(), false);
    const BackendJob job =
        make_job(16, 256, 7, 0, share_target_of_bits(HARD_BITS, work::canonical_mining_config()));
    shim.max_prepare_tiles = 4096;
    expect_ok(h.backend->install_job(job));
    expect_ok(h.backend->run_passes(job.epoch));
    std::vector<std::uint32_t> halving;
    for (std::uint32_t t = 1u << 25; t >= 4096; t >>= 1) halving.push_back(t);
    EXPECT_EQ(shim.prepare_counts, halving);
    EXPECT_EQ(h.backend->batch_tiles(), 4096u);

    // The smaller size stays for later jobs, and batch numbers go on.
    const BackendJob second = make_job(16, 256, 8, 1, job.target);
    expect_ok(h.backend->install_job(second));
    EXPECT_EQ(shim.installs.back().host_batch_tiles, 4096u);
    shim.prepare_counts.clear();
    expect_ok(h.backend->run_passes(second.epoch));
    EXPECT_EQ(shim.prepare_counts, std::vector<std::uint32_t>{4096});
    ASSERT_EQ(shim.enqueued.size(), 2u);
    EXPECT_EQ(shim.enqueued[1].first, shim.enqueued[0].first + 1);

    // No size fits: down to 256, then the device's error, one log line, and a deadline instead
    // of a poll in a loop.
    shim.max_prepare_tiles = 100;
    shim.prepare_counts.clear();
    auto polled = h.backend->poll_backend(0ns);
    ASSERT_TRUE(polled.has_value()) << polled.error();
    EXPECT_EQ(shim.prepare_counts, (std::vector<std::uint32_t>{4096, 2048, 1024, 512, 256}));
    const std::string text = "pack cannot hold a 256-nonce batch in VRAM";
    EXPECT_EQ(h.backend->device_status().last_error, text);
    EXPECT_TRUE(has_log(h, "gpu:test:0: " + text));
    EXPECT_EQ(h.backend->next_deadline(), nanoseconds(1s));

    shim.prepare_counts.clear();
    ASSERT_TRUE(h.backend->poll_backend(0ns).has_value());
    h.clock->advance(999ms);
    EXPECT_EQ(h.backend->next_deadline(), nanoseconds(1ms));
    ASSERT_TRUE(h.backend->poll_backend(0ns).has_value());
    EXPECT_TRUE(shim.prepare_counts.empty());  // not asked again before the retry time
    h.clock->advance(1ms);
    ASSERT_TRUE(h.backend->poll_backend(0ns).has_value());
    EXPECT_EQ(shim.prepare_counts, std::vector<std::uint32_t>{256});
    EXPECT_EQ(count_logs(h, "gpu:test:0: pack cannot hold"), 1u);

    // Memory again: the batch runs and the error goes.
    shim.max_prepare_tiles = 1000;
    h.clock->advance(1s);
    ASSERT_TRUE(h.backend->poll_backend(0ns).has_value());
    EXPECT_EQ(h.backend->batch_tiles(), 256u);
    EXPECT_EQ(h.backend->device_status().last_error, std::nullopt);
    EXPECT_EQ(shim.enqueued.size(), 3u);
}

// next_deadline and the rate estimate, driven by the fake clock while the double holds batches.
TEST_F(Backend, DeadlineAndRateWithAFakeClock) {
    write_control(R"({"hold_batches": true})");
    Harness h = make_backend(pack_double(), false);
    const BackendJob job =
        make_job(16, 256, 7, 0, share_target_of_bits(HARD_BITS, work::canonical_mining_config()));
    expect_ok(h.backend->install_job(job));
    expect_ok(h.backend->run_passes(job.epoch));
    EXPECT_EQ(h.backend->next_deadline(), std::nullopt);  // no batch time measured yet
    h.clock->advance(200ms);
    ASSERT_TRUE(h.backend->poll_backend(0ns).has_value());
    EXPECT_EQ(h.backend->next_deadline(), std::nullopt);

    const double work = 2048.0 * 64 * 2;
    const double batch = 1u << 25;
    struct Step {
        bool hold;
        nanoseconds advance;
        std::optional<nanoseconds> deadline;  // after the poll
        double hashrate;
    } steps[] = {
        // The batch completes 800 ms after it started; the next one starts at once.
        {false, 600ms, nanoseconds(700ms), work * batch / 0.8},
        {true, 300ms, nanoseconds(400ms), work * batch / 0.8},
        {true, 400ms, std::nullopt, work * batch / 0.8},   // 7/8 of 800 ms have passed
        {true, 3200ms, std::nullopt, work * batch / 0.8},  // 3.9 s since the window restarted
        {true, 900ms, std::nullopt, work * batch / 0.8},   // 4.8 s without progress: kept
        {true, 200ms, std::nullopt, 0},                    // 5 s: dropped, window restarted
        {false, 300ms, std::nullopt, 0},                   // progress within 0.5 s: kept
        {false, 300ms, std::nullopt, work * 2 * batch / 0.6},
    };
    int i = 0;
    for (const Step& s : steps) {
        write_control(s.hold ? R"({"hold_batches": true})" : "{}");
        h.clock->advance(s.advance);
        ASSERT_TRUE(h.backend->poll_backend(0ns).has_value()) << i;
        if (i <= 2) {
            EXPECT_EQ(h.backend->next_deadline(), s.deadline) << i;
        }
        EXPECT_DOUBLE_EQ(h.backend->device_status().hashrate, s.hashrate) << i;
        ++i;
    }
    EXPECT_EQ(h.backend->device_status().items_done, 3 * (1ull << 25));
}

TEST_F(Backend, EndOfPassThatDoesNotComplete) {
    Harness h = make_backend(pack_double(), false);
    const BackendJob job =
        make_job(16, 256, 7, 0, share_target_of_bits(HARD_BITS, work::canonical_mining_config()));
    expect_ok(h.backend->install_job(job));
    expect_ok(h.backend->run_passes(job.epoch));
    const Bytes32 hash_a = h.backend->matrix_state()->hash_a;
    shim.long_sync_in_flight = 1;
    auto polled = h.backend->poll_backend(0ns);
    ASSERT_FALSE(polled.has_value());
    EXPECT_EQ(polled.error(), "GPU device query failed: the GPU did not finish its pass in time");
    EXPECT_EQ(shim.sync_timeouts.back(), LONG_SYNC_US);
    EXPECT_EQ(h.backend->device_status().rotations, 0u);
    EXPECT_EQ(h.backend->matrix_state()->hash_a, hash_a);
    shim.long_sync_in_flight.reset();
    ASSERT_TRUE(h.backend->poll_backend(0ns).has_value());
    EXPECT_EQ(h.backend->device_status().rotations, 1u);
    EXPECT_EQ(h.backend->matrix_state()->a_index, 1u);
    EXPECT_EQ(h.backend->next_tile(), INITIAL_BATCH_TILES);
}

TEST_F(Backend, RunPassesWithAnotherEpoch) {
    Harness h = make_backend(pack_double(), false);
    const BackendJob job = make_job();
    expect_ok(h.backend->install_job(job));
    EXPECT_EQ(h.backend->run_passes(8).error(), "GPU device query failed: epoch is not installed");
    EXPECT_TRUE(shim.prepare_counts.empty());
}

TEST_F(Backend, JobChangeOverBatchesStillRunning) {
    write_control(R"({"hold_batches": true})");
    Harness h = make_backend(pack_double(), false);
    const BackendJob job = make_job();
    expect_ok(h.backend->install_job(job));
    expect_ok(h.backend->run_passes(job.epoch));
    expect_ok(h.backend->install_job(make_job(16, 256, 8, 1)));
    EXPECT_EQ(shim.sync_timeouts.back(), LONG_SYNC_US);
    EXPECT_TRUE(has_log(h,
                        "gpu:test:0: 1 batches still in flight after a 30 s sync; installing the "
                        "new job over them"));
}

TEST_F(Backend, AcceptedBoundaries) {
    Harness h = make_backend(pack_double(), false);
    expect_ok(h.backend->install_job(make_job(9, 256)));   // row extent 8 = m - 1
    expect_ok(h.backend->install_job(make_job(16, 250)));  // column extent 249 = n - 1
    expect_ok(h.backend->install_job(make_job(16, 256, 0xFFFFFFFFull)));  // the largest epoch
}

// Every failing install leaves the matrices of before (a later install of that job reuses them),
// no job installed, and the queued candidates held back until the next successful install.
TEST_F(Backend, InstallFailuresLeaveTheOldState) {
    const BackendJob x = make_job();
    struct Case {
        const char* name;
        bool rotation;
        BackendJob job;
        std::string control;
        std::function<void()> setup;
        std::string text;
    };
    const BackendJob y = make_job(16, 256, 9, 5);
    BackendJob huge_epoch = y;
    huge_epoch.epoch = 1ull << 32;
    const Case cases[] = {
        {"zero m",
         false,
         make_job(0, 256, 9),
         "{}",
         {},
         "pack does not support m=0 n=256 k=2048: zero dimension"},
        {"zero n",
         true,
         make_job(16, 0, 9),
         "{}",
         {},
         "pack does not support m=16 n=0 k=2048: zero dimension"},
        {"row extent",
         false,
         make_job(8, 256, 9),
         "{}",
         {},
         "pack does not support m=8 n=256 k=2048: tile pattern does not fit the matrix"},
        {"column extent",
         true,
         make_job(16, 249, 9),
         "{}",
         {},
         "pack does not support m=16 n=249 k=2048: tile pattern does not fit the matrix"},
        {"epoch",
         false,
         huge_epoch,
         "{}",
         {},
         "epoch 4294967296 does not fit the pack's u32 field"},
        {"pack refuses",
         true,
         y,
         R"({"fail": {"zlv_session_install_job": -2}})",
         {},
         "pack does not support m=16 n=256 k=2048: pack rejected install_job with -2"},
        {"upload",
         false,
         y,
         R"({"fail": {"zlv_test_session_set_matrices": -6}})",
         {},
         "kernel pack call zlv_test_session_set_matrices failed with -6"},
        {"generate B^T",
         true,
         y,
         R"({"fail": {"zlv_test_session_generate_b": -6}})",
         {},
         "kernel pack call zlv_test_session_generate_b failed with -6"},
        {"rotate A",
         true,
         y,
         R"({"fail": {"zlv_test_session_rotate_a": -5}})",
         {},
         "kernel pack call zlv_test_session_rotate_a failed with -5"},
        {"noise seeds",
         true,
         y,
         R"({"fail": {"zlv_test_session_set_seeds": -4}})",
         {},
         "kernel pack call zlv_test_session_set_seeds failed with -4"},
        {"other B^T root", true, x, "{}", [] { shim.corrupt_generate_root = true; },
         "GPU device query failed: device B^T root changed for the same bseed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_control("{}");
        Harness h = make_backend(pack_double(), c.rotation, 0, 3);
        expect_ok(h.backend->install_job(x));
        expect_ok(h.backend->run_passes(x.epoch));
        // Hits of x wait in the queue (one comes out per poll).
        std::optional<BackendCandidate> first;
        for (int i = 0; i < 50 && !first; ++i) {
            auto r = h.backend->poll_backend(0ns);
            ASSERT_TRUE(r.has_value()) << r.error();
            first = std::move(*r);
            if (!first) std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(first.has_value());
        const MatrixState before = *h.backend->matrix_state();

        write_control(c.control);
        if (c.setup) c.setup();
        auto failed = h.backend->install_job(c.job);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error(), c.text);
        const DeviceStatus s = h.backend->device_status();
        EXPECT_FALSE(s.mining);
        EXPECT_EQ(s.grid_m, 0u);
        EXPECT_EQ(s.last_error, c.text);
        EXPECT_EQ(h.backend->matrix_state()->job_key, before.job_key);
        EXPECT_EQ(h.backend->matrix_state()->hash_a, before.hash_a);
        EXPECT_EQ(h.backend->matrix_state()->a_index, before.a_index);
        EXPECT_EQ(h.backend->next_deadline(), nanoseconds(1s));
        auto held = h.backend->poll_backend(0ns);
        ASSERT_TRUE(held.has_value());
        EXPECT_FALSE(held->has_value());

        write_control("{}");
        shim.corrupt_generate_root = false;
        expect_ok(h.backend->install_job(x));
        const MatrixState& after = *h.backend->matrix_state();
        if (c.rotation) {
            EXPECT_EQ(after.a_index, before.a_index + 3);  // reused, and rotated on
        } else {
            EXPECT_EQ(after.a.get(), before.a.get());  // reused without a new expansion
        }
        auto released = h.backend->poll_backend(0ns);
        ASSERT_TRUE(released.has_value());
        ASSERT_TRUE(released->has_value());
        EXPECT_EQ((*released)->epoch, x.epoch);
    }
}

TEST_F(Backend, FailedDrainKeepsTheOldJob) {
    Harness h = make_backend(pack_double(), false);
    const BackendJob x = make_job();
    expect_ok(h.backend->install_job(x));
    shim.dequeue_status = ZLV_E_CUDA;
    EXPECT_EQ(h.backend->install_job(make_job(16, 256, 9, 5)).error(),
              "kernel pack call zlv_session_try_dequeue_trigger failed with -6");
    EXPECT_TRUE(h.backend->device_status().mining);
    shim.dequeue_status.reset();
    expect_ok(h.backend->run_passes(x.epoch));  // still the old job
}

zlv_trigger trigger(std::uint32_t row, std::uint32_t col, std::uint32_t epoch) {
    zlv_trigger t;
    std::memset(&t, 0, sizeof t);
    t.struct_size = ZLV_TRIGGER_SIZE;
    t.version = 1;
    t.epoch = epoch;
    t.tile_row = row;
    t.tile_col = col;
    return t;  // a zero hash meets every target
}

// The tile's last row and column (the patterns' extents 8 and 249, not the tile's 2 x 64) must lie
// inside the 16 x 256 grid, and the epoch must be the job's.
TEST_F(Backend, TriggersOutsideTheJob) {
    struct Case {
        zlv_trigger t;
        bool accepted;
    } cases[] = {
        {trigger(7, 6, 7), true},
        {trigger(8, 0, 7), false},  // row 8 + 8 = 16
        {trigger(0, 7, 7), false},  // column 7 + 249 = 256
        {trigger(0xFFFFFFF8u, 0, 7), false},
        {trigger(0, 0, 8), false},
    };
    Harness h = make_backend(pack_double(), false);
    const BackendJob job = make_job();
    expect_ok(h.backend->install_job(job));
    shim.drop_pack_triggers = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} {}", c.t.tile_row, c.t.tile_col, c.t.epoch));
        shim.inject.push_back(c.t);
        auto r = h.backend->poll_backend(0ns);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->has_value(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ((*r)->tile_row, c.t.tile_row);
            EXPECT_EQ((*r)->tile_col, c.t.tile_col);
        } else {
            EXPECT_EQ(h.backend->device_status().last_error,
                      fmt::format("pack trigger outside the job: tile=({}, {}) epoch={}",
                                  c.t.tile_row, c.t.tile_col, c.t.epoch));
        }
    }
}

// A gate that holds proof-matrices threads until it opens.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    void wait() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return open; });
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
};

// Hits of one turn, in the pack's queue order. On the CPU path they all become candidates in
// that turn; with device rotation the first hit of an A starts the one task that rebuilds its
// matrices, later hits of that A wait in it, and once it has delivered they become candidates
// at once. No batch runs (the device "has no memory"), so A is not rotated meanwhile.
TEST_F(Backend, HitsOfOneTurnInQueueOrder) {
    using Tiles = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    const Tiles first_hits{{5, 4}, {0, 2}, {7, 0}};
    const Tiles later_hits{{6, 1}, {0, 3}, {2, 5}};  // other tiles: a repeat is no new hit
    Tiles tiles = first_hits;
    auto inject = [&] {
        for (auto [row, col] : tiles) shim.inject.push_back(trigger(row, col, 7));
    };
    auto expect_in_order = [&](GpuBackend& b) {
        for (auto [row, col] : tiles) {
            auto r = poll_candidates(b, 1);
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0].tile_row, row);
            EXPECT_EQ(r[0].tile_col, col);
        }
    };
    {
        SCOPED_TRACE("CPU path");
        Harness h = make_backend(pack_double(), false);
        expect_ok(h.backend->install_job(make_job()));
        shim.max_prepare_tiles = 0;
        shim.drop_pack_triggers = true;
        inject();
        auto first = h.backend->poll_backend(0ns);
        ASSERT_TRUE(first.has_value() && first->has_value());
        EXPECT_TRUE(shim.inject.empty());
        EXPECT_EQ((*first)->tile_row, 5u);
        shim.dequeue_status = ZLV_E_EMPTY;  // nothing new: the others were queued by that turn
        for (std::size_t i = 1; i < tiles.size(); ++i) {
            auto r = h.backend->poll_backend(0ns);
            ASSERT_TRUE(r.has_value() && r->has_value());
            EXPECT_EQ((*r)->tile_row, tiles[i].first);
            EXPECT_EQ((*r)->tile_col, tiles[i].second);
        }
    }
    {
        SCOPED_TRACE("device rotation");
        auto gate = std::make_shared<Gate>();
        auto rebuilds = std::make_shared<std::atomic<int>>(0);
        GpuBackendOptions options;
        options.rebuild_matrices = [gate, rebuilds](const ProofMatricesInput& in) {
            ++*rebuilds;
            gate->wait();
            return expand_matrices_job(in);
        };
        Harness h = make_backend(pack_double(), true, 0, 1, options);
        expect_ok(h.backend->install_job(make_job()));
        shim.max_prepare_tiles = 0;
        shim.drop_pack_triggers = true;
        inject();
        auto r = h.backend->poll_backend(0ns);
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(r->has_value());
        EXPECT_EQ(h.backend->proof_tasks_running(), 1u);
        gate->release();
        expect_in_order(*h.backend);
        tiles = later_hits;
        inject();
        expect_in_order(*h.backend);
        EXPECT_EQ(h.backend->proof_tasks_running(), 0u);
        EXPECT_EQ(rebuilds->load(), 1);
    }
}

// A tile evaluated again on the same A gives its trigger again: a batch that reaches past the end
// of its pass wraps to the pass's first tiles, and a re-install of the same job starts the pass of
// the same A over. The runtime would refuse a second candidate as a duplicate, so only the first
// becomes one; the same tile with another hash, under another epoch or on the next A is new.
TEST_F(Backend, ARepeatedHitOfOneABecomesOneCandidate) {
    using Tiles = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    Harness h = make_backend(pack_double(), false);
    expect_ok(h.backend->install_job(make_job()));
    shim.max_prepare_tiles = 0;  // no batch runs, so A stays until the last step
    shim.drop_pack_triggers = true;
    auto candidates_of = [&](std::vector<zlv_trigger> triggers) {
        shim.inject.assign(triggers.begin(), triggers.end());
        Tiles out;
        for (;;) {  // the CPU path queues a turn's hits at once
            auto r = h.backend->poll_backend(0ns);
            EXPECT_TRUE(r.has_value()) << r.error();
            if (!r || !*r) return out;
            out.emplace_back((*r)->tile_row, (*r)->tile_col);
        }
    };
    zlv_trigger other_hash = trigger(3, 4, 7);
    other_hash.jackpot_hash[0] = 1;

    EXPECT_EQ(candidates_of({trigger(3, 4, 7), trigger(3, 4, 7), trigger(5, 0, 7)}),
              (Tiles{{3, 4}, {5, 0}}));
    EXPECT_EQ(candidates_of({trigger(3, 4, 7)}), Tiles{});
    EXPECT_EQ(candidates_of({other_hash}), (Tiles{{3, 4}}));
    expect_ok(h.backend->install_job(make_job()));  // the same job: the same A again
    EXPECT_EQ(candidates_of({trigger(3, 4, 7), trigger(5, 0, 7)}), Tiles{});
    expect_ok(h.backend->install_job(make_job(16, 256, 8)));  // the same A under another epoch
    EXPECT_EQ(candidates_of({trigger(3, 4, 8)}), (Tiles{{3, 4}}));

    shim.max_prepare_tiles = 256;
    h.clock->advance(BATCH_MEMORY_RETRY);  // the device is asked for a batch again
    for (int i = 0; i < 1000 && h.backend->device_status().rotations == 0; ++i)
        ASSERT_TRUE(h.backend->poll_backend(0ns).has_value());
    ASSERT_EQ(h.backend->device_status().rotations, 1u);
    shim.max_prepare_tiles = 0;
    EXPECT_EQ(candidates_of({trigger(3, 4, 8)}), (Tiles{{3, 4}}));
}

void wait_for(const std::function<bool()>& done, GpuBackend& b) {
    for (int i = 0; i < 20000 && !done(); ++i) {
        ASSERT_TRUE(b.poll_backend(0ns).has_value());
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(done());
}

TEST_F(Backend, SelfCheck) {
    Harness h = make_backend(pack_double(), false);
    const BackendJob job =
        make_job(16, 256, 7, 0, share_target_of_bits(HARD_BITS, work::canonical_mining_config()));
    // On while no job is installed: only the thread starts; the install then eases the target.
    h.backend->set_self_check({"w1"});
    EXPECT_TRUE(shim.installs.empty());
    h.backend->set_self_check({"w1", "w2"});
    EXPECT_TRUE(shim.installs.empty());
    shim.device_target = u256_max();  // the double evaluates 32 tiles a batch, not 2^25
    expect_ok(h.backend->install_job(job));
    const cs::U256 eased = cs::u256_shr(u256_max(), 24);
    EXPECT_EQ(0, std::memcmp(shim.installs.back().target, eased.bytes.data(), 32));
    expect_ok(h.backend->run_passes(job.epoch));
    wait_for([&] { return h.backend->device_status().checked_results >= 16; }, *h.backend);
    EXPECT_EQ(h.backend->device_status().bad_results, 0u);
    EXPECT_EQ(h.backend->device_status().candidates_found, 0u);  // above the job's own target

    // A GPU hash unlike the CPU's is a bad result (and, above the target, still no candidate).
    std::array<std::uint8_t, 32> wrong;
    wrong.fill(0xEE);
    shim.trigger_hash = wrong;
    wait_for([&] { return h.backend->device_status().bad_results >= 4; }, *h.backend);
    EXPECT_EQ(h.backend->device_status().candidates_found, 0u);

    // Off: the job goes back to its own target; the counters keep their values.
    const std::size_t installs = shim.installs.size();
    const std::uint64_t checked = h.backend->device_status().checked_results;
    h.backend->set_self_check({});
    ASSERT_EQ(shim.installs.size(), installs + 1);
    EXPECT_EQ(0, std::memcmp(shim.installs.back().target, job.target.bytes.data(), 32));
    EXPECT_FALSE(h.backend->self_check_on());
    h.backend->set_self_check({});
    EXPECT_EQ(shim.installs.size(), installs + 1);
    EXPECT_GE(h.backend->device_status().checked_results, checked);
    h.backend->set_self_check({"w3"});
    EXPECT_EQ(shim.installs.size(), installs + 2);
    EXPECT_GE(h.backend->device_status().checked_results, checked);
}

// The device answers roots that the CPU's rebuild does not reproduce: counted, kept as the last
// error, and no candidate.
// The re-install that follows the switch is not answered, but its failure is not lost: the device
// shows it as its last error and mines no more until the next install.
TEST_F(Backend, SelfCheckReinstallThatFails) {
    Harness h = make_backend(pack_double(), false);
    const BackendJob job = make_job();
    expect_ok(h.backend->install_job(job));
    write_control(R"({"fail": {"zlv_session_install_job": -2}})");
    h.backend->set_self_check({"w1"});
    EXPECT_TRUE(h.backend->self_check_on());
    const DeviceStatus s = h.backend->device_status();
    EXPECT_EQ(s.last_error,
              "pack does not support m=16 n=256 k=2048: pack rejected install_job with -2");
    EXPECT_FALSE(s.mining);
    write_control("{}");
    expect_ok(h.backend->install_job(job));
    EXPECT_TRUE(h.backend->device_status().mining);
    h.backend->set_self_check({});
}

TEST_F(Backend, DeviceRootsThatDoNotMatch) {
    struct Case {
        bool corrupt_a;
        std::string text;
    } cases[] = {
        {true, "CPU A for rotation 0 does not match the device commitment"},
        {false, "CPU B^T does not match the device commitment"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Harness h = make_backend(pack_double(), true);
        shim.corrupt_rotate_root = c.corrupt_a;
        shim.corrupt_generate_root = !c.corrupt_a;
        const BackendJob job = make_job();
        expect_ok(h.backend->install_job(job));
        expect_ok(h.backend->run_passes(job.epoch));
        std::optional<std::string> first_error;
        std::size_t candidates = 0;
        for (int i = 0; i < 20000 && h.backend->device_status().commitment_mismatches < 3; ++i) {
            auto r = h.backend->poll_backend(0ns);
            ASSERT_TRUE(r.has_value()) << r.error();
            if (*r) ++candidates;
            if (!first_error && h.backend->device_status().last_error)
                first_error = h.backend->device_status().last_error;
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_GE(h.backend->device_status().commitment_mismatches, 3u);
        EXPECT_EQ(first_error, c.text);
        EXPECT_EQ(candidates, 0u);
        EXPECT_EQ(h.backend->device_status().candidates_found, 0u);
    }
}

// At most two proof-matrices threads run; the hits of a third A index wait for one of them, those
// of a fourth are dropped with a log line.
TEST_F(Backend, ProofMatricesThreadsAreBounded) {
    auto gate = std::make_shared<Gate>();
    GpuBackendOptions options;
    options.max_proof_tasks = 2;
    options.max_waiting_proof_tasks = 1;
    options.rebuild_matrices = [gate](const ProofMatricesInput& in) {
        gate->wait();
        return expand_matrices_job(in);
    };
    Harness h = make_backend(pack_double(), true, 0, 1, options);
    const BackendJob job = make_job();
    expect_ok(h.backend->install_job(job));
    expect_ok(h.backend->run_passes(job.epoch));
    // Each poll collects the hits of one A index and rotates to the next.
    for (int i = 0; i < 4; ++i) {
        auto r = h.backend->poll_backend(0ns);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_FALSE(r->has_value());
    }
    EXPECT_EQ(h.backend->proof_tasks_running(), 2u);
    EXPECT_EQ(h.backend->proof_tasks_waiting(), 1u);
    EXPECT_TRUE(
        has_log(h, "gpu:test:0: proof matrices of A index 2 wait for one of 2 running tasks"));
    EXPECT_EQ(count_logs(h, "gpu:test:0: proof matrices: dropping "), 1u);
    EXPECT_TRUE(std::any_of(h.logs->begin(), h.logs->end(), [](const std::string& l) {
        return l ==
               "gpu:test:0: proof matrices: dropping hits of A index 3: 2 tasks running and 1 "
               "waiting";
    }));

    shim.drop_pack_triggers = true;  // no hits from here on
    gate->release();
    std::map<std::uint64_t, int> per_index;
    for (int i = 0; i < 20000 &&
                    (h.backend->proof_tasks_running() > 0 || h.backend->proof_tasks_waiting() > 0);
         ++i) {
        auto r = h.backend->poll_backend(0ns);
        ASSERT_TRUE(r.has_value()) << r.error();
        if (*r) ++per_index[*a_index_of(job, *(*r)->a, 0, 1, 5)];
        std::this_thread::sleep_for(1ms);
    }
    for (;;) {  // the candidates still queued
        auto r = h.backend->poll_backend(0ns);
        ASSERT_TRUE(r.has_value());
        if (!*r) break;
        ++per_index[*a_index_of(job, *(*r)->a, 0, 1, 5)];
    }
    EXPECT_EQ(per_index.size(), 3u);
    EXPECT_GT(per_index[0], 0);
    EXPECT_GT(per_index[1], 0);
    EXPECT_GT(per_index[2], 0);
    EXPECT_EQ(per_index.count(3), 0u);
}

TEST_F(Backend, ProofWorkerThatThrows) {
    GpuBackendOptions options;
    options.rebuild_matrices =
        [](const ProofMatricesInput&) -> std::expected<ProofMatrices, std::string> {
        throw std::runtime_error("boom");
    };
    Harness h = make_backend(pack_double(), true, 0, 1, options);
    const BackendJob job = make_job();
    expect_ok(h.backend->install_job(job));
    expect_ok(h.backend->run_passes(job.epoch));
    wait_for([&] { return h.backend->device_status().last_error == "proof worker panicked"; },
             *h.backend);
    EXPECT_EQ(h.backend->device_status().candidates_found, 0u);
}

}  // namespace
}  // namespace zlv::core::test
