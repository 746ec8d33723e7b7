// One GPU as the miner runtime drives it: the session of a loaded GPU pack, fed with the runtime's
// jobs, kept busy with one batch of tiles in flight, its triggers checked against the job and
// turned into candidates, A re-drawn after every pass, and its figures reported.
//
// Every operation runs on the runtime's mining thread, and only that thread calls the pack. The
// backend's own threads do CPU work only: "zlv-a-prefetch" expands the next A during a pass (when
// the CPU expands the matrices), "zlv-proof-matr" (zlv-proof-matrices, cut to the system's 15
// bytes) rebuilds a candidate's matrices when they live only on the device, and "zlv-self-check"
// recomputes triggered tiles while the self-check is on. None is joined on release.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "consensus/pattern.hpp"
#include "consensus/target.hpp"
#include "core/backend/backend.hpp"
#include "core/gpu/gpu_matrices.hpp"
#include "core/gpu/gpu_proof_tasks.hpp"
#include "core/gpu/gpu_rate.hpp"
#include "core/gpu/gpu_self_check.hpp"
#include "core/gpu/gpu_thread.hpp"
#include "gpu/pack_load.hpp"
#include "pack/zlv_pack_abi.h"

namespace zlv::core {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// Tiles per batch at creation; halved while the device lacks the memory for a batch, down to 256.
inline constexpr std::uint32_t INITIAL_BATCH_TILES = 1u << 25;
inline constexpr std::uint32_t MIN_BATCH_TILES = 256;
// The sync before a job is replaced and at the end of a pass.
inline constexpr std::uint64_t LONG_SYNC_US = 30'000'000;
// How often a device that cannot hold even the smallest batch is asked again.
inline constexpr std::chrono::seconds BATCH_MEMORY_RETRY{1};

struct GpuBackendOptions {
    // Monotonic time; tests drive the timing through it.
    std::function<Instant()> now;
    // One line for the service's log; standard error when not given.
    std::function<void(const std::string&)> log;
    // Proof-matrices threads running at once (each holds m x k + n x k bytes), and hits of
    // further A indices kept waiting for one of them; beyond that a hit is dropped.
    std::size_t max_proof_tasks = 2;
    std::size_t max_waiting_proof_tasks = 8;
    // Tiles of the first batch (at least MIN_BATCH_TILES); an emulated device, which evaluates
    // tiles on the CPU, starts small.
    std::uint32_t initial_batch_tiles = INITIAL_BATCH_TILES;
    // The body of a proof-matrices thread (tests wrap it to hold threads back or count them).
    std::function<std::expected<ProofMatrices, std::string>(const ProofMatricesInput&)>
        rebuild_matrices;
};

// (factor0 - 1) x stride0 + (factor1 - 1) x stride1 + (factor2 - 1) x stride2, the last offset of
// a tile, without wrap-around.
std::uint64_t pattern_extent(const consensus::PeriodicPattern& pattern);
// Indices below `length` that start a tile lying wholly inside it: the pack's origin list.
std::uint64_t count_tile_origins(const consensus::PeriodicPattern& pattern, std::uint32_t length);
// The target given to the pack: the job's, or while the self-check is on the larger of it and
// U256 max >> (floor(log2(batch_tiles)) - 1), so a batch yields about two triggers.
consensus::U256 device_target(const consensus::U256& job_target, std::uint32_t batch_tiles,
                              bool self_check);
// The pack's 256-byte job record.
zlv_job_params make_job_params(const BackendJob& job, std::uint32_t batch_tiles, bool self_check);

class GpuBackend final : public MiningBackend {
public:
    explicit GpuBackend(gpu::BackendInit init, GpuBackendOptions options = {});
    ~GpuBackend() override;

    std::expected<void, std::string> install_job(const BackendJob& job) override;
    std::expected<void, std::string> run_passes(std::uint64_t epoch) override;
    std::expected<std::optional<BackendCandidate>, std::string> poll_backend(
        std::chrono::nanoseconds wait) override;
    DeviceStatus device_status() const override;
    void set_self_check(const std::set<std::string>& window_ids) override;
    std::optional<std::chrono::nanoseconds> next_deadline() const override;

    // Figures the interface does not carry, for tests and the tuner.
    std::uint32_t batch_tiles() const { return batch_tiles_; }
    std::uint32_t next_batch_seq() const { return next_seq_; }
    std::uint32_t next_tile() const { return next_tile_; }
    std::size_t proof_tasks_running() const { return proof_tasks_.running(); }
    std::size_t proof_tasks_waiting() const { return proof_tasks_.waiting(); }
    bool self_check_on() const { return self_check_queue_ != nullptr; }
    const std::optional<MatrixState>& matrix_state() const { return matrices_.state(); }

private:
    using ExpandResult = std::expected<PreparedA, std::string>;

    // What the installed job adds to its matrices: the job and its tile geometry.
    struct InstalledJob {
        BackendJob job;
        std::uint64_t row_extent = 0;
        std::uint64_t col_extent = 0;
        std::vector<std::uint32_t> row_offsets;
        std::vector<std::uint32_t> col_offsets;
    };
    // A hit as the runtime tells hits apart; with the A it was found on, one tile gives one hit.
    struct ReportedHit {
        std::uint32_t tile_row = 0;
        std::uint32_t tile_col = 0;
        std::array<std::uint8_t, 32> jackpot_hash{};
        friend auto operator<=>(const ReportedHit&, const ReportedHit&) = default;
    };
    // A job checked and its matrices prepared on the host, before the pack has seen anything.
    struct PreparedInstall {
        InstalledJob installed;
        MatrixState state;
        bool reuse = false;
    };

    // The one way a failure leaves the backend: its display text, also kept as last_error.
    std::string format_pack_error(const gpu::BackendError& error);
    void log(const std::string& text) const;
    Instant now() const { return options_.now(); }

    std::expected<zlv_sync_status, std::int32_t> sync(std::uint64_t timeout_us);
    // install_job's steps: the old job's work collected, the new one checked and prepared, then
    // handed to the pack and made the installed one.
    std::expected<void, gpu::BackendError> retire_job();
    std::expected<PreparedInstall, gpu::BackendError> prepare_install(const BackendJob& job) const;
    std::expected<void, gpu::BackendError> commit_install(PreparedInstall prepared);
    std::expected<void, gpu::BackendError> refill(std::uint32_t epoch);
    std::expected<bool, gpu::BackendError> enqueue_batches(std::uint32_t epoch);
    std::expected<void, gpu::BackendError> run_one_pass();
    std::expected<void, gpu::BackendError> upload_matrices(const MatrixState& state);
    std::expected<void, gpu::BackendError> drain_triggers();
    void collect_proof_tasks();
    void finish_proof_task(FinishedProofTask task);
    void spawn_a_prefetch();

    gpu::DeviceSession session_;
    std::string name_;
    std::uint64_t a_origin_;
    std::uint64_t a_step_;
    bool device_rotation_;
    GpuBackendOptions options_;

    std::optional<InstalledJob> installed_;
    JobMatrices matrices_;
    std::optional<APrefetch> prefetch_;
    ProofTaskPool proof_tasks_;
    std::deque<BackendCandidate> candidates_;
    // The hits already made candidates on the device's current A under the installed epoch. A
    // batch that reaches past the end of a pass evaluates the pass's first tiles again with the
    // same A (the pack wraps the tile indices), and a re-install of the same job on the CPU path
    // starts the pass of the same A over: both give triggers the runtime already has.
    std::optional<std::pair<AExpansionInput, std::uint64_t>> reported_on_;
    std::set<ReportedHit> reported_;
    std::shared_ptr<SelfCheckQueue> self_check_queue_;  // the sending end while the check is on
    std::shared_ptr<SelfCheckCounters> self_check_counters_ = std::make_shared<SelfCheckCounters>();

    std::uint32_t batch_tiles_ = INITIAL_BATCH_TILES;
    std::uint32_t next_tile_ = 0;
    std::uint32_t next_seq_ = 1;
    std::uint32_t in_flight_ = 0;
    std::uint32_t in_flight_target_ = 1;
    std::uint32_t pass_tiles_ = 0;
    // Set while the device cannot hold the smallest batch: no prepare before this instant.
    std::optional<Instant> memory_retry_at_;

    std::uint64_t items_done_ = 0;
    std::uint64_t item_base_ = 0;
    std::uint64_t pass_base_ = 0;
    std::uint64_t rotations_ = 0;
    std::uint64_t commitment_mismatches_ = 0;
    std::uint64_t candidates_found_ = 0;

    std::optional<Instant> period_start_;
    std::optional<std::chrono::nanoseconds> last_period_;

    double work_per_tile_ = 0;
    RateWindow rate_;

    std::optional<std::string> last_error_;
};

// The backends of the GPUs that open_gpu_backends opened, in its order.
std::vector<OpenedBackend> make_gpu_backends(std::vector<gpu::OpenedDevice> devices,
                                             const GpuBackendOptions& options = {});

}  // namespace zlv::core
