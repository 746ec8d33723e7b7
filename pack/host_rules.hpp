// The pack's CPU twins of two consensus rules: the noise seeds of a job's matrices and one row
// of a matrix's noise factor. They follow the consensus rules bit for bit, with the pack's own
// leniency: every certificate version other than 3 binds the roots as they are.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "pack/zlv_pack_abi.h"

namespace zlv::pack {

using Bytes32 = std::array<std::uint8_t, 32>;

// "A_tensor" / "B_tensor" followed by 24 zero bytes.
Bytes32 noise_label_a();
Bytes32 noise_label_b();

// Note the order: the pack answers (a, b), the consensus rule (b, a).
struct JobNoiseSeeds {
  Bytes32 noise_seed_a{};
  Bytes32 noise_seed_b{};
  Bytes32 job_key{};
};

// job_key = BLAKE3(preimage); hash_a / hash_b = BLAKE3 keyed with the job key over exactly the
// m*k bytes of A and n*k bytes of B^T (no padding); for cert_version 3 each is bound to its row
// count under the domain keys; noise_seed_b = BLAKE3(job_key || bound_b) and noise_seed_a =
// BLAKE3(noise_seed_b || bound_a).
JobNoiseSeeds derive_job_noise_seeds(const zlv_job_params& job, const std::int8_t* a,
                                     const std::int8_t* b);

// Row `row`'s noise_rank factor values: for t = 0 .. noise_rank/32 - 1 the keyed hash (key
// `seed`) of the 64 bytes (u32 LE row * (noise_rank/32) + t + 1, 28 zero bytes, label), each
// output byte mapped to (b & 0x3f) - 32.
std::vector<std::int8_t> noise_factor_rows_cpu(const Bytes32& seed, const Bytes32& label,
                                               std::uint32_t noise_rank, std::uint32_t row);

}  // namespace zlv::pack
