// The circuit program: the BLAKE3 chip program together with what the jackpot chip reads (tile
// shape, row lists, job key, noise seeds). It is the one record the later stages size the proof
// system from and take the tile's rows and seeds from.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zk-pow/circuit/blake3_chip.hpp"
#include "zk-pow/circuit/params.hpp"

namespace zlv::zkpow {

struct CircuitProgram {
  std::vector<BlakeStep> blake_program;
  std::uint32_t tile_h = 0;
  std::uint32_t tile_w = 0;
  std::uint32_t usable_k = 0;
  std::uint64_t routing_rows = 0;
  std::vector<std::uint64_t> a_rows;  // tile order
  std::vector<std::uint64_t> b_rows;
  std::optional<std::vector<std::uint32_t>> a_inner_indices;  // MoE only
  std::uint32_t routing_offset = 0;
  Bytes32 job_key{};
  std::uint32_t k = 0;
  std::uint16_t noise_rank = 0;
  Bytes32 noise_seed_b{};
  Bytes32 noise_seed_a{};
};

struct BuiltCircuit {
  CircuitProgram program;
  std::vector<BlockRequest> blocks;
  std::vector<CvRequest> cvs;
};

// The program with its request lists; empty when the chip program exceeds `budget`. A noise rank
// of 0 is an internal fault.
std::optional<BuiltCircuit> build_circuit_program(const PublicProofParams& params,
                                                  const ChunkBudget& budget = {});

// The program alone (the request lists dropped).
CircuitProgram circuit_program(const PublicProofParams& params);

}  // namespace zlv::zkpow
