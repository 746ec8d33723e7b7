// The GPU backend on the emulated pack (the pack's own kernels on the CUDA emulation): its hits
// become proofs that the CPU check and the verifier library accept, with the matrices the
// consensus rules expand and the hashes the CPU recomputes, each hit once though batches outrun
// their pass; the self-check finds no bad result.
// Batches are held to 256 tiles (the pack answers "no memory" above that), which the emulation
// evaluates in a fraction of a second.
#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "end_to_end.hpp"

namespace zlv::core::test {
namespace {

using namespace std::chrono_literals;

const gpu::LoadedPack& emulated_pack() {
    static std::shared_ptr<gpu::LoadedPack> p = load_pack_library_for_tests(ZLV_PACK_EMULATED_SO);
    return *p;
}

Harness emulated_backend(bool rotation, std::uint64_t origin = 0, std::uint64_t step = 1) {
    Harness h = make_backend(emulated_pack(), rotation, origin, step);
    shim.max_prepare_tiles = 256;
    return h;
}

class EmulatedPack : public ::testing::TestWithParam<bool> {};

TEST_P(EmulatedPack, CandidatesBecomeValidProofs) {
    Harness h = emulated_backend(GetParam(), 1, 2);
    const BackendJob job = make_job();
    ASSERT_TRUE(h.backend->install_job(job).has_value())
        << h.backend->device_status().last_error.value_or("");
    ASSERT_TRUE(h.backend->run_passes(job.epoch).has_value())
        << h.backend->device_status().last_error.value_or("");
    auto candidates = poll_candidates(*h.backend, 3);
    ASSERT_EQ(candidates.size(), 3u) << h.backend->device_status().last_error.value_or("");
    EXPECT_EQ(h.backend->batch_tiles(), 256u);
    expect_valid_candidates(job, candidates, 1, 2);
    EXPECT_EQ(h.backend->device_status().commitment_mismatches, 0u);
}

TEST_P(EmulatedPack, CorruptedHashesAreRejected) {
    Harness h = emulated_backend(GetParam());
    const BackendJob job =
        make_job(16, 256, 7, 0, share_target_of_bits(HARD_BITS, work::canonical_mining_config()));
    shim.device_target = u256_max();
    shim.trigger_hash = std::array<std::uint8_t, 32>{};
    ASSERT_TRUE(h.backend->install_job(job).has_value());
    ASSERT_TRUE(h.backend->run_passes(job.epoch).has_value());
    auto candidates = poll_candidates(*h.backend, 2);
    ASSERT_EQ(candidates.size(), 2u);
    expect_rejected_candidates(job, candidates);
}

// The eased target of a 256-tile batch (U256 max >> 7) yields about two hits a batch, all
// recomputed on the CPU; none is above the job's own target, so none becomes a candidate.
TEST_P(EmulatedPack, SelfCheckAgreesWithTheDevice) {
    Harness h = emulated_backend(GetParam());
    const BackendJob job =
        make_job(16, 256, 7, 0, share_target_of_bits(HARD_BITS, work::canonical_mining_config()));
    ASSERT_TRUE(h.backend->install_job(job).has_value());
    ASSERT_TRUE(h.backend->run_passes(job.epoch).has_value());
    h.backend->set_self_check({"window"});
    ASSERT_EQ(h.backend->batch_tiles(), 256u);
    const cs::U256 eased = cs::u256_shr(u256_max(), 7);
    EXPECT_EQ(0, std::memcmp(shim.installs.back().target, eased.bytes.data(), 32));
    for (int i = 0; i < 5000 && h.backend->device_status().checked_results < 4; ++i) {
        auto r = h.backend->poll_backend(0ns);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_FALSE(r->has_value());
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_GE(h.backend->device_status().checked_results, 4u);
    EXPECT_EQ(h.backend->device_status().bad_results, 0u);
}

// A hit as the runtime tells hits apart.
using Hit = std::tuple<std::uint32_t, std::uint32_t, std::array<std::uint8_t, 32>>;

// The consensus code's hits of one pass: every tile of the grid on A `a_index`, its hash
// recomputed on the CPU and kept when it meets the job's target.
std::set<Hit> oracle_hits(const BackendJob& job, std::uint64_t a_index) {
    const std::uint32_t k = job.config.k;
    const AExpansionInput in{job.job_key, {}, a_index, job.cert_version, job.m, job.n, k};
    auto a = cs::expand_matrix(backend_a_seed(in), job.m, k);
    auto bt = cs::expand_matrix(job.job_key, job.n, k);
    EXPECT_TRUE(a && bt);
    if (!a || !bt) return {};
    BackendCandidate tile;
    tile.a = std::make_shared<const cs::ExpandedMatrix>(std::move(*a));
    tile.bt = std::make_shared<const cs::ExpandedMatrix>(std::move(*bt));
    tile.epoch = job.epoch;
    auto origins = [](const cs::PeriodicPattern& p, std::uint32_t length) {
        const std::vector<std::uint32_t> offsets = cs::pattern_offsets(p);
        const std::uint64_t extent = *std::max_element(offsets.begin(), offsets.end());
        std::vector<std::uint32_t> out;
        for (std::uint32_t i = 0; i + extent < length; ++i)
            if (cs::pattern_is_origin(p, i)) out.push_back(i);
        return out;
    };
    std::set<Hit> hits;
    for (std::uint32_t row : origins(job.config.rows_pattern, job.m)) {
        for (std::uint32_t col : origins(job.config.cols_pattern, job.n)) {
            tile.tile_row = row;
            tile.tile_col = col;
            const auto hash = recompute_candidate_hash(job, tile);
            EXPECT_TRUE(hash.has_value());
            if (hash && cs::u256_cmp(cs::U256{*hash}, job.target) != std::strong_ordering::greater)
                hits.insert(Hit{row, col, *hash});
        }
    }
    return hits;
}

// The 16 x 256 grid has 32 tiles and a batch 256, so every batch evaluates each tile of its pass
// eight times on the same A (the pack wraps tile indices past the pass). Each hit still comes
// once, and every candidate is a hit the consensus code finds on its A. The job is chosen so that
// A index 0 has one hit: its eight evaluations just fill the slot's ring of eight triggers, so
// that pass's candidates are exactly the consensus code's hits.
TEST_P(EmulatedPack, EachHitOfAPassComesOnce) {
    Harness h = emulated_backend(GetParam());
    const cs::U256 target =
        cs::u256_shr(share_target_of_bits(EASY_BITS, work::canonical_mining_config()), 5);
    const BackendJob job = make_job(16, 256, 7, 1, target);
    std::map<std::uint64_t, std::set<Hit>> oracle;
    oracle[0] = oracle_hits(job, 0);
    ASSERT_EQ(oracle[0].size(), 1u);
    ASSERT_TRUE(h.backend->install_job(job).has_value())
        << h.backend->device_status().last_error.value_or("");
    ASSERT_TRUE(h.backend->run_passes(job.epoch).has_value());

    // The hits of one A come out together, so a candidate of another A after the first pass's
    // hit shows that whatever the backend queued for that pass has come out.
    std::map<std::uint64_t, std::vector<Hit>> seen;
    bool later_after_first = false;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!later_after_first && std::chrono::steady_clock::now() < deadline) {
        auto r = h.backend->poll_backend(0ns);
        ASSERT_TRUE(r.has_value()) << r.error();
        if (!*r) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        const BackendCandidate& c = **r;
        const auto index = a_index_of(job, *c.a, 0, 1, 16);
        ASSERT_TRUE(index.has_value());
        later_after_first = *index != 0 && !seen[0].empty();
        seen[*index].push_back(Hit{c.tile_row, c.tile_col, c.jackpot_hash});
    }
    ASSERT_TRUE(later_after_first) << h.backend->device_status().last_error.value_or("");
    for (const auto& [i, hits] : seen) {
        SCOPED_TRACE(fmt::format("A index {}", i));
        const std::set<Hit> distinct(hits.begin(), hits.end());
        EXPECT_EQ(distinct.size(), hits.size());  // no hit twice
        if (!oracle.contains(i)) oracle[i] = oracle_hits(job, i);
        EXPECT_TRUE(
            std::includes(oracle[i].begin(), oracle[i].end(), distinct.begin(), distinct.end()));
    }
    EXPECT_EQ(std::set<Hit>(seen[0].begin(), seen[0].end()), oracle[0]);
    EXPECT_EQ(h.backend->device_status().commitment_mismatches, 0u);
}

INSTANTIATE_TEST_SUITE_P(MatrixPaths, EmulatedPack, ::testing::Values(false, true),
                         [](const auto& info) {
                             return info.param ? "DeviceGenerates" : "CpuExpands";
                         });

}  // namespace
}  // namespace zlv::core::test
