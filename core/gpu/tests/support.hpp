// Shared helpers of the GPU backend tests: a pack library loaded by path (the pack double or the
// emulated pack) behind a layer of shims that record what the backend hands the pack and can
// change what the pack answers, the double's control file, a fake clock, the canonical job, and
// b3sum as the independent oracle of the commitments.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/blake3/blake3.hpp"
#include "common/testing/b3sum.hpp"
#include "consensus/expand.hpp"
#include "consensus/header.hpp"
#include "consensus/jackpot.hpp"
#include "consensus/noise.hpp"
#include "consensus/pattern.hpp"
#include "consensus/target.hpp"
#include "consensus/testing/samples.hpp"
#include "consensus/testing/tile_hash.hpp"
#include "core/gpu/gpu_backend.hpp"
#include "gpu/pack_load.hpp"
#include "pack/zlv_pack_abi.h"
#include "work/mining_config.hpp"

namespace zlv::core::test {

namespace fs = std::filesystem;
namespace cs = zlv::consensus;

// ---- the double's control file -----------------------------------------------------------------

inline fs::path double_control_path() {
    return fs::temp_directory_path() / fmt::format("zlv-core-tests-{}-double.json", ::getpid());
}
// The environment is set once, before main and before any thread.
struct TestEnvironment {
    TestEnvironment() { ::setenv("ZLV_PACK_DOUBLE", double_control_path().c_str(), 1); }
};
inline TestEnvironment test_environment;

inline void write_control(const std::string& json) {
    std::ofstream(double_control_path(), std::ios::binary | std::ios::trunc) << json;
}

// ---- pack libraries ------------------------------------------------------------------------------

// Loads a pack library by path for the whole process (the handle is never closed) and binds its
// table and host-driven entries the way the loader does.
inline std::shared_ptr<gpu::LoadedPack> load_pack_library_for_tests(const char* path) {
    void* h = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        ADD_FAILURE() << "dlopen " << path << ": " << ::dlerror();
        return nullptr;
    }
    auto pack = std::make_shared<gpu::LoadedPack>();
    auto get = reinterpret_cast<zlv_pack_get_vtable_fn>(::dlsym(h, "zlv_pack_get_vtable"));
    if (get == nullptr || get(&pack->table, sizeof pack->table) != 0) {
        ADD_FAILURE() << "no function table in " << path;
        return nullptr;
    }
    pack->pack_id = ZLV_PACK_ID;
    pack->set_matrices = reinterpret_cast<zlv_test_session_set_matrices_fn>(
        ::dlsym(h, "zlv_test_session_set_matrices"));
    pack->generate_b =
        reinterpret_cast<zlv_test_session_generate_b_fn>(::dlsym(h, "zlv_test_session_generate_b"));
    pack->rotate_a =
        reinterpret_cast<zlv_test_session_rotate_a_fn>(::dlsym(h, "zlv_test_session_rotate_a"));
    pack->set_seeds =
        reinterpret_cast<zlv_test_session_set_seeds_fn>(::dlsym(h, "zlv_test_session_set_seeds"));
    auto set_b = reinterpret_cast<zlv_test_session_set_b_fn>(::dlsym(h, "zlv_test_session_set_b"));
    if (set_b && pack->rotate_a && pack->set_seeds && pack->generate_b) pack->set_b = set_b;
    return pack;
}

inline const gpu::LoadedPack& pack_double() {
    static std::shared_ptr<gpu::LoadedPack> p = load_pack_library_for_tests(ZLV_PACK_DOUBLE_SO);
    return *p;
}

// ---- shims -------------------------------------------------------------------------------------

// What the shims record and change. One backend under test at a time.
struct Shim {
    zlv_pack_vtable base{};
    zlv_test_session_set_matrices_fn set_matrices = nullptr;
    zlv_test_session_generate_b_fn generate_b = nullptr;
    zlv_test_session_rotate_a_fn rotate_a = nullptr;
    zlv_test_session_set_seeds_fn set_seeds = nullptr;

    // Changes.
    std::optional<cs::U256> device_target;  // replaces the target of job records
    std::optional<std::array<std::uint8_t, 32>>
        trigger_hash;                 // replaces the hash of the pack's triggers
    bool drop_pack_triggers = false;  // the pack's own triggers are discarded
    std::deque<zlv_trigger> inject;   // handed out before the pack's own
    bool corrupt_rotate_root = false;
    bool corrupt_generate_root = false;
    std::optional<std::uint32_t> max_prepare_tiles;  // prepare answers -9 above this count
    std::optional<std::int32_t> dequeue_status;
    std::optional<std::uint32_t>
        long_sync_in_flight;  // a 30 s sync reports this many still running

    // Records.
    std::vector<zlv_job_params> installs;
    std::vector<std::uint32_t> prepare_counts;
    std::vector<std::uint64_t> sync_timeouts;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> enqueued;  // (batch_seq, start)
};
inline Shim shim;

namespace shims {
inline std::int32_t install_job(std::uint64_t h, const zlv_job_params* p) {
    shim.installs.push_back(*p);
    zlv_job_params copy = *p;
    if (shim.device_target) std::memcpy(copy.target, shim.device_target->bytes.data(), 32);
    return shim.base.zlv_session_install_job(h, &copy);
}
inline std::int32_t prepare(std::uint64_t h, const zlv_batch_request* r, zlv_batch_ticket* t) {
    shim.prepare_counts.push_back(r->count);
    if (shim.max_prepare_tiles && r->count > *shim.max_prepare_tiles) {
        std::memset(t, 0, sizeof *t);
        t->struct_size = ZLV_BATCH_TICKET_SIZE;
        t->version = 1;
        return ZLV_E_BUFFER;
    }
    return shim.base.zlv_session_prepare_batch(h, r, t);
}
inline std::int32_t enqueue(std::uint64_t h, const zlv_batch_ticket* t) {
    std::int32_t s = shim.base.zlv_session_enqueue_batch(h, t);
    if (s == 0) shim.enqueued.emplace_back(t->batch_seq, 0);
    return s;
}
inline std::int32_t sync(std::uint64_t h, std::uint64_t timeout_us, zlv_sync_status* st) {
    shim.sync_timeouts.push_back(timeout_us);
    std::int32_t s = shim.base.zlv_session_sync(h, timeout_us, st);
    if (s == 0 && timeout_us >= LONG_SYNC_US && shim.long_sync_in_flight)
        st->batches_in_flight = *shim.long_sync_in_flight;
    return s;
}
inline std::int32_t dequeue(std::uint64_t h, zlv_trigger* out, std::uint64_t size) {
    if (shim.dequeue_status) return *shim.dequeue_status;
    if (!shim.inject.empty()) {
        *out = shim.inject.front();
        shim.inject.pop_front();
        return 0;
    }
    for (;;) {
        std::int32_t s = shim.base.zlv_session_try_dequeue_trigger(h, out, size);
        if (s == 0 && shim.drop_pack_triggers) continue;
        if (s == 0 && shim.trigger_hash)
            std::memcpy(out->jackpot_hash, shim.trigger_hash->data(), 32);
        return s;
    }
}
inline std::int32_t rotate_a(std::uint64_t h, const std::uint8_t* seed, const std::uint8_t* key,
                             std::uint8_t* root) {
    std::int32_t s = shim.rotate_a(h, seed, key, root);
    if (s == 0 && shim.corrupt_rotate_root) root[0] ^= 1;
    return s;
}
inline std::int32_t generate_b(std::uint64_t h, const std::uint8_t* seed, const std::uint8_t* key,
                               std::uint8_t* root) {
    std::int32_t s = shim.generate_b(h, seed, key, root);
    if (s == 0 && shim.corrupt_generate_root) root[0] ^= 1;
    return s;
}
}  // namespace shims

// The pack behind the shims, with a fresh record. `rotation_entries` false drops the
// host-driven entries that let the pack generate the matrices.
inline std::shared_ptr<const gpu::LoadedPack> shimmed(const gpu::LoadedPack& base) {
    shim = Shim{};
    shim.base = base.table;
    shim.set_matrices = base.set_matrices;
    shim.generate_b = base.generate_b;
    shim.rotate_a = base.rotate_a;
    shim.set_seeds = base.set_seeds;
    auto p = std::make_shared<gpu::LoadedPack>();
    p->pack_id = base.pack_id;
    p->table = base.table;
    p->table.zlv_session_install_job = shims::install_job;
    p->table.zlv_session_prepare_batch = shims::prepare;
    p->table.zlv_session_enqueue_batch = shims::enqueue;
    p->table.zlv_session_sync = shims::sync;
    p->table.zlv_session_try_dequeue_trigger = shims::dequeue;
    p->set_matrices = base.set_matrices;
    p->set_b = base.set_b;
    p->set_seeds = base.set_seeds;
    p->generate_b = base.generate_b ? shims::generate_b : nullptr;
    p->rotate_a = base.rotate_a ? shims::rotate_a : nullptr;
    return p;
}

// ---- time --------------------------------------------------------------------------------------

struct FakeClock {
    Instant t = Instant{} + std::chrono::hours(1);
    void advance(std::chrono::nanoseconds d) { t += d; }
};

// ---- backends ----------------------------------------------------------------------------------

struct Harness {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<std::vector<std::string>> logs = std::make_shared<std::vector<std::string>>();
    std::unique_ptr<GpuBackend> backend;
};

// A backend on the shimmed pack: device rotation on or off, A indices origin, origin + step, ...
inline Harness make_backend(const gpu::LoadedPack& base, bool rotation, std::uint64_t origin = 0,
                            std::uint64_t step = 1, GpuBackendOptions options = {}) {
    Harness h;
    auto pack = shimmed(base);
    auto session = gpu::create_pack_session(pack, 0);
    EXPECT_TRUE(session.has_value());
    if (!options.now) options.now = [clock = h.clock] { return clock->t; };
    options.log = [logs = h.logs](const std::string& line) { logs->push_back(line); };
    gpu::BackendInit init{std::move(*session), "gpu:test:0", origin, step, rotation, Clock::now()};
    h.backend = std::make_unique<GpuBackend>(std::move(init), std::move(options));
    return h;
}

// ---- jobs --------------------------------------------------------------------------------------

inline cs::U256 u256_max() {
    cs::U256 x;
    x.bytes.fill(0xFF);
    return x;
}

// tile_h * tile_w * (k - k mod rank) of a configuration.
inline std::uint64_t difficulty_factor(const cs::MiningConfig& c) {
    return std::uint64_t{cs::pattern_size(c.rows_pattern)} * cs::pattern_size(c.cols_pattern) *
           (c.k - c.k % c.noise_rank);
}

// The share target that compact `bits` (the verifier library's share bits) stands for.
inline cs::U256 share_target_of_bits(cs::CompactTarget bits, const cs::MiningConfig& c) {
    return *cs::scale_target(*cs::u256_from_compact(bits), true, false,
                             cs::pattern_size(c.rows_pattern), cs::pattern_size(c.cols_pattern),
                             c.k, c.noise_rank);
}
// The easiest share bits for the canonical tile (2^18 units per tile): 0x3FFFFF * 256^27, a share
// target of 2^256 - 2^234 that almost every tile meets. HARD_BITS: a target of 2^18 that none meets.
inline constexpr cs::CompactTarget EASY_BITS = 0x1E3FFFFF;
inline constexpr cs::CompactTarget HARD_BITS = 0x03000001;

// The canonical job (2 x 64 tile, k 2048, rank 128) over an m x n grid.
inline BackendJob make_job(std::uint32_t m = 16, std::uint32_t n = 256, std::uint64_t epoch = 7,
                           std::uint32_t variant = 0, std::optional<cs::U256> target = std::nullopt,
                           std::uint32_t cert_version = 1) {
    BackendJob job;
    job.config = work::canonical_mining_config();
    job.header.version = 0x20000000;
    job.header.time = 1700000000 + variant;
    job.header.bits = 0x1d00ffff;
    for (int i = 0; i < 32; ++i) {
        job.header.prev_block_hash[i] = static_cast<std::uint8_t>(i);
        job.header.merkle_root[i] = static_cast<std::uint8_t>(0x80 + i);
    }
    job.job_key = cs::job_key(job.header, job.config);
    job.target = target ? *target : share_target_of_bits(EASY_BITS, job.config);
    job.epoch = epoch;
    job.cert_version = cert_version;
    job.m = m;
    job.n = n;
    return job;
}

// ---- oracles -----------------------------------------------------------------------------------

inline std::string hex(std::span<const std::uint8_t> bytes) {
    std::string s;
    for (std::uint8_t b : bytes) s += fmt::format("{:02x}", b);
    return s;
}

// b3sum --keyed over `bytes` (the key on standard input): the commitments' oracle.
inline std::string b3sum_keyed(const std::array<std::uint8_t, 32>& key,
                               std::span<const std::uint8_t> bytes) {
    return zlv::test::b3sum_hex(bytes, &key);
}

// The tile's hash recomputed from the candidate's own matrices: the noise seeds come from the
// commitments of exactly these bytes, so a match shows the hash belongs to them.
inline std::optional<cs::JackpotHash> recompute_candidate_hash(const BackendJob& job,
                                                               const BackendCandidate& c) {
    return cs::testing::tile_hash(job.job_key, job.cert_version, job.m, job.n, job.config, *c.a,
                                  *c.bt, c.tile_row, c.tile_col);
}

// The A index (among the first `count` of this GPU's) whose expansion `a` is; none when none is.
inline std::optional<std::uint64_t> a_index_of(const BackendJob& job, const cs::ExpandedMatrix& a,
                                               std::uint64_t origin, std::uint64_t step,
                                               std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
        AExpansionInput in{job.job_key, {},    origin + i * step, job.cert_version,
                           job.m,       job.n, job.config.k};
        auto x = cs::expand_matrix(backend_a_seed(in), job.m, job.config.k);
        if (x && x->data == a.data) return origin + i * step;
    }
    return std::nullopt;
}

// Polls until `want` candidates came out or `max_polls` turns passed.
// Polls until `want` candidates have come or `bound` has passed. The bound only ends a test
// whose candidates never come: on a loaded machine the emulated kernels and the proof-matrices
// threads take far longer than a fixed number of polls allows.
inline std::vector<BackendCandidate> poll_candidates(
    GpuBackend& b, std::size_t want, std::chrono::seconds bound = std::chrono::seconds(120)) {
    std::vector<BackendCandidate> out;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (out.size() < want && std::chrono::steady_clock::now() < deadline) {
        auto r = b.poll_backend(std::chrono::nanoseconds(0));
        EXPECT_TRUE(r.has_value()) << r.error();
        if (!r) break;
        if (*r) out.push_back(std::move(**r));
        else  // the device (or a proof-matrices thread) is still at work
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return out;
}

}  // namespace zlv::core::test
