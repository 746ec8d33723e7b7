#include "zk-pow/circuit/program.hpp"

namespace zlv::zkpow {

std::optional<BuiltCircuit> build_circuit_program(const PublicProofParams& params,
                                                  const ChunkBudget& budget) {
  auto chip = build_blake_program(params, budget);
  if (!chip) return std::nullopt;
  BuiltCircuit out;
  CircuitProgram& p = out.program;
  p.blake_program = std::move(chip->steps);
  p.tile_h = chip->tile_h;
  p.tile_w = chip->tile_w;
  p.usable_k = chip->usable_k;
  p.routing_rows = chip->routing_rows;
  out.blocks = std::move(chip->blocks);
  out.cvs = std::move(chip->cvs);

  p.job_key = compute_job_key(params);
  if (params.has_moe()) {
    p.a_inner_indices = tile_inner_indices(params);
    p.routing_offset = routing_offset(params);
  }
  p.a_rows = tile_a_rows(params);
  p.b_rows = tile_b_rows(params);
  p.k = params.mining_config.k;
  p.noise_rank = params.mining_config.noise_rank;
  const NoiseSeeds seeds = derive_proof_noise_seeds(p.job_key, params);
  p.noise_seed_b = seeds.noise_seed_b;
  p.noise_seed_a = seeds.noise_seed_a;
  return out;
}

CircuitProgram circuit_program(const PublicProofParams& params) {
  auto built = build_circuit_program(params);
  return std::move(built->program);  // an unlimited budget always yields a program
}

}  // namespace zlv::zkpow
