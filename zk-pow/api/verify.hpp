// The verifier's whole check of one decoded proof, stage by stage in a fixed order; the first
// failing stage's text is the answer.
#pragma once

#include <cstdint>

#include "zk-pow/api/proof.hpp"
#include "zk-pow/circuit/jackpot_chip.hpp"
#include "zk-pow/circuit/params.hpp"
#include "zk-pow/error.hpp"

namespace zlv::zkpow {

// The tile as the pipeline recomputed it (for tests and tools that compare it with the main
// program's jackpot tile).
struct RecomputedTile {
  TranscriptWords transcript{};
  Bytes32 jackpot_hash{};
};

// `use_share_bits` selects `share_bits` over the header's bits as the difficulty base. When
// `tile` is given and the pipeline gets as far as the hash, the transcript and hash land there.
Result<void> verify_plain_proof(const IncompleteHeader& header, const PlainProof& proof,
                                bool use_share_bits, std::uint32_t share_bits, bool is_v3,
                                RecomputedTile* tile = nullptr);

}  // namespace zlv::zkpow
