#include "core/gpu/gpu_backend.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "consensus/header.hpp"

namespace zlv::core {

namespace cs = zlv::consensus;
using gpu::BackendError;
using gpu::PackError;

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

std::uint32_t saturating_inc(std::uint32_t v) {
    return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1;
}

BackendError call_failed(const char* entry, std::int32_t status) {
    return BackendError::from(PackError::failed_call(entry, status));
}

bool ends_with_mismatch(const std::string& text) {
    return text.size() >= COMMITMENT_MISMATCH.size() && text.ends_with(COMMITMENT_MISMATCH);
}

}  // namespace

// ---- the job record ----------------------------------------------------------------------------

std::uint64_t pattern_extent(const cs::PeriodicPattern& pattern) {
    std::uint64_t extent = 0;
    for (const cs::PatternDim& d : pattern.shape)
        if (d.factor > 0) extent = saturating_add(extent, std::uint64_t{d.factor - 1} * d.stride);
    return extent;
}

std::uint64_t count_tile_origins(const cs::PeriodicPattern& pattern, std::uint32_t length) {
    const std::uint64_t extent = pattern_extent(pattern);
    std::uint64_t count = 0;
    for (std::uint64_t i = 0; i + extent < length; ++i)
        if (cs::pattern_is_origin(pattern, i)) ++count;
    return count;
}

cs::U256 device_target(const cs::U256& job_target, std::uint32_t batch_tiles, bool self_check) {
    if (!self_check) return job_target;
    const std::uint32_t tiles = std::max<std::uint32_t>(batch_tiles, 1);
    const int log2 = 31 - __builtin_clz(tiles);
    const std::uint32_t shift = log2 >= 1 ? static_cast<std::uint32_t>(log2 - 1) : 0;
    cs::U256 max;
    max.bytes.fill(0xFF);
    cs::U256 eased = cs::u256_shr(max, shift);
    return cs::u256_cmp(job_target, eased) == std::strong_ordering::greater ? job_target : eased;
}

zlv_job_params make_job_params(const BackendJob& job, std::uint32_t batch_tiles, bool self_check) {
    zlv_job_params p;
    std::memset(&p, 0, sizeof p);
    p.struct_size = ZLV_JOB_PARAMS_SIZE;
    p.version = 1;
    p.epoch = static_cast<std::uint32_t>(job.epoch);
    p.cert_version = job.cert_version;
    p.k = job.config.k;
    p.noise_rank = job.config.noise_rank;
    p.m = job.m;
    p.n = job.n;
    p.tile_h = cs::pattern_size(job.config.rows_pattern);
    p.tile_w = cs::pattern_size(job.config.cols_pattern);
    const cs::U256 target = device_target(job.target, batch_tiles, self_check);
    std::memcpy(p.target, target.bytes.data(), 32);
    // The preimage of the job key exactly as it is hashed: the pool-form header, then the packed
    // configuration from the same MiningConfig as k and noise_rank above.
    const cs::JobKeyPreimage pre = cs::job_key_preimage(job.header, job.config);
    std::memcpy(p.job_key_preimage, pre.data(), pre.size());
    p.host_batch_tiles = batch_tiles;
    return p;
}

// ---- construction ------------------------------------------------------------------------------

namespace {

GpuBackendOptions with_defaults(GpuBackendOptions options) {
    if (!options.now) options.now = [] { return Clock::now(); };
    if (!options.rebuild_matrices) options.rebuild_matrices = expand_matrices_job;
    if (!options.log)
        options.log = [](const std::string& line) { fmt::print(stderr, "{}\n", line); };
    return options;
}

}  // namespace

GpuBackend::GpuBackend(gpu::BackendInit init, GpuBackendOptions options)
    : session_(std::move(init.session)),
      name_(std::move(init.name)),
      a_origin_(init.a_index_origin),
      a_step_(init.a_index_step),
      device_rotation_(init.device_rotation),
      // The rate window starts at the backend's creation (on the injected clock, when there is one).
      options_(with_defaults(options)),
      proof_tasks_(options_.max_proof_tasks, options_.max_waiting_proof_tasks,
                   options_.rebuild_matrices, [this](const std::string& line) { log(line); }),
      rate_(options.now ? options_.now() : init.created) {
    batch_tiles_ = std::max(options_.initial_batch_tiles, MIN_BATCH_TILES);
}

std::vector<OpenedBackend> make_gpu_backends(std::vector<gpu::OpenedDevice> devices,
                                             const GpuBackendOptions& options) {
    std::vector<OpenedBackend> backends;
    backends.reserve(devices.size());
    for (gpu::OpenedDevice& d : devices)
        backends.push_back(OpenedBackend{std::move(d.stable_id),
                                         std::make_unique<GpuBackend>(std::move(d.init), options)});
    return backends;
}

GpuBackend::~GpuBackend() {
    // The self-check thread ends once it has worked off its queue; the prefetch and proof threads
    // are detached by their handles and run out on their own. The session goes last.
    if (self_check_queue_) self_check_queue_->close();
}

std::string GpuBackend::format_pack_error(const BackendError& error) {
    std::string text = error.message();
    last_error_ = text;
    return text;
}

void GpuBackend::log(const std::string& text) const {
    options_.log(fmt::format("{}: {}", name_, text));
}

std::expected<zlv_sync_status, std::int32_t> GpuBackend::sync(std::uint64_t timeout_us) {
    zlv_sync_status status;
    std::memset(&status, 0, sizeof status);
    if (std::int32_t s = session_.table().zlv_session_sync(session_.handle(), timeout_us, &status);
        s != 0)
        return std::unexpected(s);
    return status;
}

// ---- install_job -------------------------------------------------------------------------------

std::expected<void, std::string> GpuBackend::install_job(const BackendJob& job) {
    if (auto retired = retire_job(); !retired)
        return std::unexpected(format_pack_error(retired.error()));
    auto prepared = prepare_install(job);
    if (!prepared) return std::unexpected(format_pack_error(prepared.error()));
    if (auto committed = commit_install(std::move(*prepared)); !committed)
        return std::unexpected(format_pack_error(committed.error()));
    return {};
}

std::expected<void, BackendError> GpuBackend::retire_job() {
    if (installed_) {
        auto status = sync(LONG_SYNC_US);
        if (status) {
            items_done_ = item_base_ + status->items_completed;
            in_flight_ = status->batches_in_flight;
        }
        // The pack frees the old job's buffers at install whatever still runs on them.
        if (!status && in_flight_ > 0)
            log(
                fmt::format("sync before the job change failed with {}; installing the new job "
                            "over {} batches in flight",
                            status.error(), in_flight_));
        else if (status && status->batches_in_flight > 0)
            log(fmt::format(
                "{} batches still in flight after a {} s sync; installing the new job over them",
                status->batches_in_flight, LONG_SYNC_US / 1'000'000));
        if (auto drained = drain_triggers(); !drained)
            return std::unexpected(std::move(drained.error()));
    }
    // From here on no job is installed until the new one is committed.
    period_start_.reset();
    last_period_.reset();
    item_base_ = items_done_;
    pass_base_ = items_done_;
    installed_.reset();
    matrices_.uninstall();
    return {};
}

std::expected<GpuBackend::PreparedInstall, BackendError> GpuBackend::prepare_install(
    const BackendJob& job) const {
    const std::uint32_t m = job.m, n = job.n, k = job.config.k;
    if (m == 0 || k == 0 || n == 0)
        return std::unexpected(BackendError::unsupported_shape(m, n, k, "zero dimension"));
    PreparedInstall p;
    p.installed.job = job;
    p.installed.row_extent = pattern_extent(job.config.rows_pattern);
    p.installed.col_extent = pattern_extent(job.config.cols_pattern);
    if (p.installed.row_extent >= m || p.installed.col_extent >= n)
        return std::unexpected(
            BackendError::unsupported_shape(m, n, k, "tile pattern does not fit the matrix"));
    if (job.epoch > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(BackendError::epoch_too_large(job.epoch));
    p.installed.row_offsets = cs::pattern_offsets(job.config.rows_pattern);
    p.installed.col_offsets = cs::pattern_offsets(job.config.cols_pattern);

    // The matrices: reuse those of the same job, or prepare new ones. The state is a copy, so a
    // failure before the commit leaves the previous one for a later install of the same job.
    p.reuse = matrices_.reusable_for(job.job_key, job.cert_version, m, n, k);
    MatrixState& state = p.state;
    if (p.reuse) {
        state = *matrices_.state();
    } else {
        state.job_key = job.job_key;
        state.cert_version = job.cert_version;
        state.m = m;
        state.n = n;
        state.k = k;
        if (!device_rotation_) {
            auto bt = expand_bt(job.job_key, n, k);
            if (!bt) return std::unexpected(BackendError::unsupported_shape(m, n, k, bt.error()));
            state.bt = bt->bt;
            state.hash_b = bt->hash_b;
            auto a = expand_a(state.a_input(a_origin_));
            if (!a) return std::unexpected(BackendError::unsupported_shape(m, n, k, a.error()));
            state.a = std::move(a->a);
            state.hash_a = a->hash_a;
            state.noise_seed_a = a->noise_seed_a;
            state.noise_seed_b = a->noise_seed_b;
            state.a_index = a_origin_;
        }
    }
    return p;
}

std::expected<void, BackendError> GpuBackend::commit_install(PreparedInstall p) {
    const BackendJob& job = p.installed.job;
    const std::uint32_t m = job.m, n = job.n, k = job.config.k;
    MatrixState& state = p.state;
    const zlv_job_params params = make_job_params(job, batch_tiles_, self_check_on());
    if (std::int32_t c = session_.table().zlv_session_install_job(session_.handle(), &params);
        c != 0)
        return std::unexpected(BackendError::unsupported_shape(
            m, n, k, fmt::format("pack rejected install_job with {}", c)));

    if (device_rotation_) {
        auto root =
            gpu::generate_b_on_device(session_.pack(), session_.handle(), job.job_key, job.job_key);
        if (!root) return std::unexpected(BackendError::from(std::move(root.error())));
        if (p.reuse && state.hash_b != *root)
            return std::unexpected(
                BackendError::device("device B^T root changed for the same bseed"));
        state.hash_b = *root;
        auto rotated = set_seeds_or_rotate(session_.pack(), session_.handle(), state,
                                           p.reuse ? state.a_index + a_step_ : a_origin_);
        if (!rotated) return std::unexpected(std::move(rotated.error()));
    } else if (auto uploaded = upload_matrices(state); !uploaded) {
        return std::unexpected(std::move(uploaded.error()));
    }

    const std::uint32_t rank = job.config.noise_rank;
    work_per_tile_ = static_cast<double>(k - (rank == 0 ? 0 : k % rank)) *
                     cs::pattern_size(job.config.cols_pattern) *
                     cs::pattern_size(job.config.rows_pattern);
    const std::uint64_t tiles = count_tile_origins(job.config.rows_pattern, m) *
                                count_tile_origins(job.config.cols_pattern, n);
    installed_ = std::move(p.installed);
    matrices_.install(std::move(state));
    next_tile_ = 0;
    in_flight_ = 0;
    pass_tiles_ = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(tiles, std::numeric_limits<std::uint32_t>::max()));
    memory_retry_at_.reset();
    last_error_.reset();
    if (!device_rotation_) spawn_a_prefetch();
    return {};
}

std::expected<void, BackendError> GpuBackend::upload_matrices(const MatrixState& state) {
    const gpu::LoadedPack& pack = session_.pack();
    if (pack.set_matrices == nullptr)
        return std::unexpected(
            BackendError::from(PackError::missing_symbol("zlv_test_session_set_matrices")));
    auto fits = [](const SharedMatrix& x, std::uint32_t rows, std::uint32_t cols) {
        return x && x->rows == rows && x->cols == cols &&
               x->data.size() >= std::uint64_t{rows} * cols;
    };
    if (!fits(state.a, state.m, state.k) || !fits(state.bt, state.n, state.k))
        return std::unexpected(call_failed("zlv_test_session_set_matrices", ZLV_E_RECORD));
    if (std::int32_t s = pack.set_matrices(
            session_.handle(), reinterpret_cast<const std::int8_t*>(state.a->data.data()),
            reinterpret_cast<const std::int8_t*>(state.bt->data.data()), state.m, state.n, state.k,
            state.noise_seed_a.data(), state.noise_seed_b.data());
        s != 0)
        return std::unexpected(call_failed("zlv_test_session_set_matrices", s));
    return {};
}

// ---- passes and batches ------------------------------------------------------------------------

std::expected<void, std::string> GpuBackend::run_passes(std::uint64_t epoch) {
    if (!installed_) return std::unexpected(format_pack_error(BackendError::no_job()));
    if (epoch != installed_->job.epoch)
        return std::unexpected(format_pack_error(BackendError::device("epoch is not installed")));
    if (epoch > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(format_pack_error(BackendError::epoch_too_large(epoch)));
    if (auto status = sync(0)) {
        in_flight_ = status->batches_in_flight;
        items_done_ = item_base_ + status->items_completed;
    }
    if (auto r = refill(static_cast<std::uint32_t>(epoch)); !r)
        return std::unexpected(format_pack_error(r.error()));
    return {};
}

std::expected<void, BackendError> GpuBackend::refill(std::uint32_t epoch) {
    while (in_flight_ < in_flight_target_) {
        if (auto pass = run_one_pass(); !pass) return std::unexpected(std::move(pass.error()));
        auto enqueued = enqueue_batches(epoch);
        if (!enqueued) return std::unexpected(std::move(enqueued.error()));
        if (!*enqueued) break;
    }
    return {};
}

std::expected<bool, BackendError> GpuBackend::enqueue_batches(std::uint32_t epoch) {
    // A device that cannot hold even the smallest batch is asked again only now and then, and the
    // deadline meanwhile lets the mining thread sleep instead of polling in a loop.
    if (memory_retry_at_ && now() < *memory_retry_at_) return false;
    for (;;) {
        zlv_batch_request request;
        std::memset(&request, 0, sizeof request);
        request.struct_size = ZLV_BATCH_REQUEST_SIZE;
        request.version = 1;
        request.batch_seq = next_seq_;
        request.epoch = epoch;
        request.start = next_tile_;
        request.count = batch_tiles_;
        zlv_batch_ticket ticket;
        std::memset(&ticket, 0, sizeof ticket);
        const std::int32_t s =
            session_.table().zlv_session_prepare_batch(session_.handle(), &request, &ticket);
        if (s == 0) {
            if (std::int32_t e =
                    session_.table().zlv_session_enqueue_batch(session_.handle(), &ticket);
                e != 0)
                return std::unexpected(call_failed("zlv_session_enqueue_batch", e));
            ++next_seq_;
            next_tile_ += batch_tiles_;
            if (in_flight_ == 0) period_start_ = now();
            in_flight_ = saturating_inc(in_flight_);
            if (memory_retry_at_) {
                memory_retry_at_.reset();
                if (last_error_ == BackendError::batch_too_large(batch_tiles_).message())
                    last_error_.reset();
            }
            return true;
        }
        if (s != ZLV_E_BUFFER) return std::unexpected(call_failed("zlv_session_prepare_batch", s));
        if (batch_tiles_ <= MIN_BATCH_TILES) {
            if (!memory_retry_at_) log(BackendError::batch_too_large(batch_tiles_).message());
            last_error_ = BackendError::batch_too_large(batch_tiles_).message();
            memory_retry_at_ = now() + BATCH_MEMORY_RETRY;
            return false;
        }
        batch_tiles_ >>= 1;
    }
}

std::expected<void, BackendError> GpuBackend::run_one_pass() {
    if (pass_tiles_ == 0 || next_tile_ < pass_tiles_) return {};
    auto status = sync(LONG_SYNC_US);
    if (!status) return std::unexpected(call_failed("zlv_session_sync", status.error()));
    in_flight_ = status->batches_in_flight;
    items_done_ = item_base_ + status->items_completed;
    if (in_flight_ > 0)
        return std::unexpected(BackendError::device("the GPU did not finish its pass in time"));
    if (auto drained = drain_triggers(); !drained)
        return std::unexpected(std::move(drained.error()));

    std::optional<MatrixState> taken = matrices_.take();
    if (!taken) return std::unexpected(BackendError::no_job());
    MatrixState state = std::move(*taken);
    // Every way out puts a state back.
    auto put_back = [&](MatrixState s) { matrices_.kept_back(std::move(s)); };

    const std::uint64_t next_index = state.a_index + a_step_;
    if (!device_rotation_) {
        const AExpansionInput wanted = state.a_input(next_index);
        std::optional<APrefetch> prefetch = std::move(prefetch_);
        prefetch_.reset();
        ExpandResult prepared = take_prefetched_a(std::move(prefetch), wanted);
        if (!prepared) {
            put_back(std::move(state));
            return std::unexpected(
                BackendError::unsupported_shape(wanted.m, wanted.n, wanted.k, prepared.error()));
        }
        state.a = std::move(prepared->a);
        state.hash_a = prepared->hash_a;
        state.noise_seed_a = prepared->noise_seed_a;
        state.noise_seed_b = prepared->noise_seed_b;
        state.a_index = next_index;
        if (auto uploaded = upload_matrices(state); !uploaded) {
            // The state keeps the new A; the installed job and the device keep the old one.
            put_back(std::move(state));
            return std::unexpected(std::move(uploaded.error()));
        }
    } else if (auto rotated =
                   set_seeds_or_rotate(session_.pack(), session_.handle(), state, next_index);
               !rotated) {
        put_back(std::move(state));
        return std::unexpected(std::move(rotated.error()));
    }

    matrices_.rotated(std::move(state));
    next_tile_ = 0;
    rotations_ =
        rotations_ == std::numeric_limits<std::uint64_t>::max() ? rotations_ : rotations_ + 1;
    pass_base_ = items_done_;
    if (!device_rotation_) spawn_a_prefetch();
    return {};
}

void GpuBackend::spawn_a_prefetch() {
    const std::optional<MatrixState>& state = matrices_.state();
    if (!state) return;
    const AExpansionInput wanted = state->a_input(state->a_index + a_step_);
    if (prefetch_ && prefetch_->input == wanted) return;
    prefetch_.reset();  // released without a join; its result is lost
    if (auto started = spawn_a_prefetch_thread(wanted)) prefetch_.emplace(std::move(*started));
}

// ---- polling -----------------------------------------------------------------------------------

std::expected<std::optional<BackendCandidate>, std::string> GpuBackend::poll_backend(
    std::chrono::nanoseconds wait) {
    if (!installed_) {
        std::this_thread::yield();
        return std::nullopt;
    }
    auto status = sync(0);
    if (!status)
        return std::unexpected(format_pack_error(call_failed("zlv_session_sync", status.error())));
    in_flight_ = status->batches_in_flight;
    items_done_ = item_base_ + status->items_completed;
    const Instant t = now();
    if (in_flight_ == 0 && period_start_) {
        last_period_ =
            std::max(std::chrono::nanoseconds(0),
                     std::chrono::duration_cast<std::chrono::nanoseconds>(t - *period_start_));
        period_start_.reset();
    }
    rate_.update(t, items_done_, work_per_tile_);
    if (auto drained = drain_triggers(); !drained)
        return std::unexpected(format_pack_error(drained.error()));
    if (auto r = refill(static_cast<std::uint32_t>(installed_->job.epoch)); !r)
        return std::unexpected(format_pack_error(r.error()));
    collect_proof_tasks();
    if (!candidates_.empty()) {
        BackendCandidate c = std::move(candidates_.front());
        candidates_.pop_front();
        candidates_found_ = candidates_found_ == std::numeric_limits<std::uint64_t>::max()
                                ? candidates_found_
                                : candidates_found_ + 1;
        last_error_.reset();
        return c;
    }
    if (wait != std::chrono::nanoseconds::zero()) std::this_thread::yield();
    return std::nullopt;
}

std::optional<std::chrono::nanoseconds> GpuBackend::next_deadline() const {
    using std::chrono::nanoseconds;
    if (!installed_) return std::chrono::seconds(1);
    if (!candidates_.empty()) return std::nullopt;
    if (in_flight_ == 0) {
        // Nothing runs because the device cannot hold a batch: wait for the next attempt.
        if (memory_retry_at_) {
            const Instant t = now();
            if (*memory_retry_at_ > t)
                return std::chrono::duration_cast<nanoseconds>(*memory_retry_at_ - t);
        }
        return std::nullopt;
    }
    if (!period_start_ || !last_period_) return std::nullopt;
    const nanoseconds length = *last_period_;
    const Instant deadline = *period_start_ + length - length / 8;
    const Instant t = now();
    if (deadline <= t) return std::nullopt;
    return std::chrono::duration_cast<nanoseconds>(deadline - t);
}

DeviceStatus GpuBackend::device_status() const {
    DeviceStatus s;
    s.name = name_;
    s.last_error = last_error_;
    s.hashrate = rate_.rate();
    s.items_done = items_done_;
    s.candidates_found = candidates_found_;
    const std::uint64_t in_pass = items_done_ > pass_base_ ? items_done_ - pass_base_ : 0;
    s.pass_done = std::min<std::uint64_t>(pass_tiles_, in_pass);
    s.pass_tiles = pass_tiles_;
    s.rotations = rotations_;
    s.commitment_mismatches = commitment_mismatches_;
    s.checked_results = self_check_counters_->checked_results.load(std::memory_order_relaxed);
    s.bad_results = self_check_counters_->bad_results.load(std::memory_order_relaxed);
    if (installed_) {
        s.grid_m = installed_->job.m;
        s.grid_n = installed_->job.n;
        s.mining = true;
    }
    return s;
}

// ---- triggers and candidates -------------------------------------------------------------------

std::expected<void, BackendError> GpuBackend::drain_triggers() {
    for (;;) {
        zlv_trigger t;
        std::memset(&t, 0, sizeof t);
        const std::int32_t s =
            session_.table().zlv_session_try_dequeue_trigger(session_.handle(), &t, sizeof t);
        if (s == ZLV_E_EMPTY) return {};
        if (s != 0) return std::unexpected(call_failed("zlv_session_try_dequeue_trigger", s));
        if (!installed_ || !matrices_.device()) continue;
        const InstalledJob& job = *installed_;
        const DeviceMatrices& device = *matrices_.device();

        // The tile's last row and column (the patterns' extents, not their sizes) must lie inside
        // the matrices, and the trigger must belong to this job.
        if (t.tile_row + job.row_extent >= job.job.m || t.tile_col + job.col_extent >= job.job.n ||
            t.epoch != job.job.epoch) {
            last_error_ = fmt::format("pack trigger outside the job: tile=({}, {}) epoch={}",
                                      t.tile_row, t.tile_col, t.epoch);
            continue;
        }
        std::array<std::uint8_t, 32> hash;
        std::memcpy(hash.data(), t.jackpot_hash, 32);

        if (matrices_.state() && self_check_queue_) {
            SelfCheckRequest r;
            bool fits = true;
            for (std::uint32_t o : job.row_offsets) {
                fits = fits && o <= std::numeric_limits<std::uint32_t>::max() - t.tile_row;
                r.rows.push_back(o + t.tile_row);
            }
            for (std::uint32_t o : job.col_offsets) {
                fits = fits && o <= std::numeric_limits<std::uint32_t>::max() - t.tile_col;
                r.cols.push_back(o + t.tile_col);
            }
            if (fits) {
                r.aseed = backend_a_seed(device.a_input);
                r.job_key = job.job.job_key;
                r.noise_seed_a = matrices_.state()->noise_seed_a;
                r.noise_seed_b = matrices_.state()->noise_seed_b;
                r.jackpot_hash = hash;
                r.k = job.job.config.k;
                r.noise_rank = job.job.config.noise_rank;
                (void)self_check_queue_->try_push(std::move(r));  // a full queue drops it
            }
        }

        // Hits of the eased self-check target end here; only the job's own target makes shares.
        if (cs::u256_cmp(cs::U256{hash}, job.job.target) == std::strong_ordering::greater) continue;

        // A tile evaluated again on the same A is the same hit: it becomes a candidate once.
        if (!reported_on_ || reported_on_->first != device.a_input ||
            reported_on_->second != job.job.epoch) {
            reported_on_.emplace(device.a_input, job.job.epoch);
            reported_.clear();
        }
        if (!reported_.insert(ReportedHit{t.tile_row, t.tile_col, hash}).second) continue;

        if (device.a && device.bt) {
            candidates_.push_back(
                BackendCandidate{device.a, device.bt, job.job.epoch, hash, t.tile_row, t.tile_col});
            continue;
        }
        const PendingTrigger pending{job.job.epoch, t.tile_row, t.tile_col, hash};
        const ProofMatricesInput input{device.hash_a, device.bt, device.a, device.a_input};
        if (auto added = proof_tasks_.add(
                input, pending,
                [this](const AExpansionInput& in) { return matrices_.host_bt(in); });
            !added) {
            reported_.erase(ReportedHit{t.tile_row, t.tile_col, hash});  // lost: a repeat may try
            last_error_ = std::move(added.error());
        }
    }
}

void GpuBackend::collect_proof_tasks() {
    for (FinishedProofTask& task : proof_tasks_.collect_finished())
        finish_proof_task(std::move(task));
    if (auto failed = proof_tasks_.start_waiting(
            [this](const AExpansionInput& in) { return matrices_.host_bt(in); }))
        last_error_ = std::move(*failed);
}

void GpuBackend::finish_proof_task(FinishedProofTask task) {
    if (!task.result) {
        last_error_ = "proof worker panicked";
        return;
    }
    if (!*task.result) {
        if (ends_with_mismatch(task.result->error()))
            commitment_mismatches_ =
                commitment_mismatches_ == std::numeric_limits<std::uint64_t>::max()
                    ? commitment_mismatches_
                    : commitment_mismatches_ + 1;
        last_error_ = task.result->error();
        return;
    }
    const SharedMatrix a = (*task.result)->a;
    const SharedMatrix bt = (*task.result)->bt;
    matrices_.adopt(task.input.input, a, bt);
    for (const PendingTrigger& p : task.pending)
        candidates_.push_back(
            BackendCandidate{a, bt, p.epoch, p.jackpot_hash, p.tile_row, p.tile_col});
}

// ---- self-check --------------------------------------------------------------------------------

void GpuBackend::set_self_check(const std::set<std::string>& window_ids) {
    if (self_check_on() == !window_ids.empty()) return;
    if (window_ids.empty()) {
        self_check_queue_->close();  // the thread ends once it has worked off what is queued
        self_check_queue_.reset();
    } else {
        auto queue = std::make_shared<SelfCheckQueue>();
        auto started = start_worker_thread(
            SELF_CHECK_THREAD,
            [queue, counters = self_check_counters_] { self_check_worker_main(queue, counters); });
        if (!started) return;
        started->detach();
        self_check_queue_ = std::move(queue);
    }
    // The device target follows the new state. The operation answers nothing, so a failed
    // re-install stays visible as the device's last error (install_job keeps its text there).
    if (installed_) {
        const BackendJob job = installed_->job;
        if (auto reinstalled = install_job(job); !reinstalled)
            last_error_ = std::move(reinstalled.error());
    }
}

}  // namespace zlv::core
