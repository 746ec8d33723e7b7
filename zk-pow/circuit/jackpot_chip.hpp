// The jackpot chip's computation: the winning tile recomputed from the opened strips and their
// noise, folded chunk by chunk (r columns each) into 16 transcript words, and the keyed hash the
// difficulty test compares. Same words and hash as the main program's jackpot tile; the verifier
// adds each noise value to its matrix value as it multiplies and reads exactly ⌊k / r⌋·r columns.
#pragma once

#include <array>
#include <cstdint>

#include "zk-pow/blake3_merkle.hpp"
#include "zk-pow/circuit/blake3_chip.hpp"
#include "zk-pow/circuit/program.hpp"
#include "zk-pow/circuit/verifier_noise.hpp"

namespace zlv::zkpow {

using TranscriptWords = std::array<std::uint32_t, 16>;

// Strip p of A (tile_h of them) against strip q of B^T (tile_w), with the noise rows of the same
// positions. A missing strip or noise row, or one shorter than ⌊k / r⌋·r, is an internal fault.
TranscriptWords jackpot_transcript(const CircuitProgram& program, const StripSet& a_strips,
                                   const StripSet& b_strips, const VerifierNoise& noise);

// Keyed BLAKE3 (noise_seed_a) of the 16 words as 64 little-endian bytes.
Bytes32 jackpot_hash(const TranscriptWords& words, const Bytes32& noise_seed_a);

}  // namespace zlv::zkpow
